#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# plot.sh: draws the figures of bench/README.md with gnuplot from the rows
# that compare.py and scale.sh write.
#
#   bench/plot.sh [RESULTS_DIR] [PLOTS_DIR]
#
# RESULTS_DIR (default build/bench-results) holds verify.tsv
# (compare.py verify --out) and, when measured, scale.tsv (scale.sh --out)
# and targets.tsv (targets.py --out); the PNGs go to PLOTS_DIR (default
# bench/plots): time-vs-size.png, files-per-second.png and targets.png.
set -eu

results=${1:-build/bench-results}
plots=${2:-bench/plots}
command -v gnuplot >/dev/null || { echo "plot.sh: gnuplot not installed (apt-get install gnuplot-nox)" >&2; exit 2; }
[ -s "$results/verify.tsv" ] || { echo "plot.sh: $results/verify.tsv missing (bench/compare.py verify --out ...)" >&2; exit 2; }
mkdir -p "$plots"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-plot.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM

# One file per tool: bytes, seconds.
for tool in "quarnel" "openssl dgst -sha256" "osslsigncode verify" "sbverify"; do
    awk -F'\t' -v t="$tool" 'NR > 1 && $3 == t {print $1 "\t" $4}' "$results/verify.tsv" >"$tmp/$(echo "$tool" | tr ' ' _).dat"
done

gnuplot <<EOF
set terminal pngcairo size 720,440 font "sans,10"
set output "$plots/time-vs-size.png"
set title "Whole process, signed file in the page cache (median of alternating runs)"
set logscale xy
set xlabel "file size"
set ylabel "seconds"
set xtics ("64 KiB" 65536, "1 MiB" 1048576, "16 MiB" 16777216, "256 MiB" 268435456, "1 GiB" 1073741824)
set key top left
set grid
plot "$tmp/quarnel.dat" using 1:2 with linespoints lw 2 title "quarnel (verify_file, root trusted by policy)", \
     "$tmp/openssl_dgst_-sha256.dat" using 1:2 with linespoints title "openssl dgst -sha256", \
     "$tmp/osslsigncode_verify.dat" using 1:2 with linespoints title "osslsigncode verify", \
     "$tmp/sbverify.dat" using 1:2 with linespoints title "sbverify"
EOF
echo "$plots/time-vs-size.png"

if [ -s "$results/scale.tsv" ]; then
    gnuplot <<EOF
set terminal pngcairo size 720,440 font "sans,10"
set output "$plots/files-per-second.png"
set title "1,000 signed 64 KiB files (median of alternating runs)"
set xlabel "parallel jobs N"
set ylabel "files per second"
set logscale x 2
set key top left
set grid
plot "$results/scale.tsv" using 1:2 skip 1 with linespoints lw 2 title "quarnel-verify -j N", \
     "$results/scale.tsv" using 1:3 skip 1 with linespoints title "xargs -P N osslsigncode verify"
EOF
    echo "$plots/files-per-second.png"
fi

if [ -s "$results/targets.tsv" ]; then
    # Each figure that has a target, as a share of its limit (at most 1: met).
    awk -F'\t' 'NR > 1 && $4 != "" {
        split($4, g, " "); v = g[1] == "max" ? $3 / g[2] : ($3 > 0 ? g[2] / $3 : 9)
        label = "T" $1 ": " $2; gsub(/"/, "", label); printf "%s\t\"%s\"\n", v, label }' \
        "$results/targets.tsv" >"$tmp/targets.dat"
    rows=$(wc -l <"$tmp/targets.dat")
    gnuplot <<EOF
set terminal pngcairo noenhanced size 900,$((120 + 22 * rows)) font "sans,9"
set output "$plots/targets.png"
set title "Each target's figure as a share of its limit (at most 1: reached)"
set style fill solid 0.6
set yrange [-0.5:$rows - 0.5]
set xrange [0:*]
set grid x
set arrow from 1, graph 0 to 1, graph 1 nohead lw 2 lc rgb "red"
plot "$tmp/targets.dat" using (\$1 / 2):0:(\$1 / 2):(0.3):ytic(2) with boxxyerrorbars notitle
EOF
    echo "$plots/targets.png"
fi
