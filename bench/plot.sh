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
# bench/plots): time-vs-size.png, files-per-second.png and targets.png
# (each target before and after, from targets.py --also).
set -eu

results=${1:-build/bench-results}
plots=${2:-bench/plots}
command -v gnuplot >/dev/null || { echo "plot.sh: gnuplot not installed (apt-get install gnuplot-nox)" >&2; exit 2; }
mkdir -p "$plots"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-plot.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM

if [ -s "$results/verify.tsv" ]; then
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
else
    echo "plot.sh: no $results/verify.tsv (bench/compare.py verify --out ...): time-vs-size.png not drawn" >&2
fi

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
    # Each figure that has a target, as a share of its limit (at most 1:
    # reached), for this build and, beside it, for the first other build of
    # the same run (targets.py --also), drawn as "before". A limit of 0 (no
    # system call) shows 0 as 0 and anything else as 2.
    awk -F'\t' '
        function share(v, goal,   g) {
            split(goal, g, " ")
            if (g[1] == "max") return g[2] == 0 ? (v == 0 ? 0 : 2) : v / g[2]
            return v > 0 ? g[2] / v : 9
        }
        NR > 1 && $4 != "" {
            key = "T" $1 ": " $2; gsub(/"/, "", key)
            if (!(key in seen)) { seen[key] = 1; order[++n] = key }
            b = ($5 == "" ? "this" : $5)
            if (b == "this") now[key] = share($3, $4); else if (!(key in before)) before[key] = share($3, $4)
        }
        END {
            for (i = n; i >= 1; --i) {
                k = order[i]
                printf "%s\t%s\t\"%s\"\n", (k in before ? before[k] : "NaN"), (k in now ? now[k] : "NaN"), k
            }
        }' "$results/targets.tsv" >"$tmp/targets.dat"
    rows=$(wc -l <"$tmp/targets.dat")
    gnuplot <<EOF
set terminal pngcairo noenhanced size 1100,$((140 + 26 * rows)) font "sans,9"
set output "$plots/targets.png"
set title "Share of each limit (at most 1: reached), before and after"
set style fill solid 0.7
set yrange [-0.6:$rows - 0.4]
set xrange [0:2.2]
set xtics 0.25
set grid x
set key bottom right
set arrow from 1, graph 0 to 1, graph 1 nohead lw 2 lc rgb "red"
plot "$tmp/targets.dat" using (\$1 / 2):(\$0 + 0.18):(\$1 / 2):(0.16):ytic(3) with boxxyerrorbars lc rgb "#b0b0b0" title "before", \
     "$tmp/targets.dat" using (\$2 / 2):(\$0 - 0.18):(\$2 / 2):(0.16) with boxxyerrorbars lc rgb "#2060c0" title "after"
EOF
    echo "$plots/targets.png"
fi
