#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# scale.sh: many small files at once. Files per second of
# `quarnel-verify -j N` over the 1,000 signed 64 KiB files that
# bench/make-data.sh writes to DATA/many/, against
# `xargs -P N osslsigncode verify` (one process per file) on the same files,
# for N = 1, 2, 4, 8 and the core count; alternating runs, medians.
# Reports only, no pass/fail.
#
#   bench/scale.sh [--runs R] [--files K] [--out TSV] [--data DIR] [--tool PATH] [N ...]
#
# R defaults to 3, K (how many of the files) to all, DIR to build/bench-data,
# PATH to the quarnel-verify of
# $BUILD (default build/default). Both sides check the signature and the
# chain against the bench root: quarnel-verify with --trust (the root's
# thumbprint), osslsigncode with -CAfile. --out writes rows for plot.sh.
set -eu

runs=3
files=0
out=
data=build/bench-data
build=${BUILD:-build/default}
tool=
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    *) break ;;
    esac
done
cores=$(nproc)
levels=${*:-1 2 4 8 $cores}
[ -n "$tool" ] || tool=$(find "$build" -name quarnel-verify -type f -perm -u+x 2>/dev/null | head -1)
if [ -z "$tool" ] || [ ! -x "$tool" ]; then
    echo "scale.sh: quarnel-verify not built in $build (tools/quarnel-verify); pass --tool PATH" >&2
    exit 2
fi
command -v osslsigncode >/dev/null || { echo "scale.sh: osslsigncode not installed" >&2; exit 2; }
[ -s "$data/many/1000.efi" ] || { echo "scale.sh: $data/many/ missing (bench/make-data.sh $data 64K)" >&2; exit 2; }
thumb=$(cat "$data/root.sha1")
root=$data/root.pem
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-scale.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
# The list of files, NUL-separated, made once.
find "$data/many" -name '*.efi' | sort >"$tmp/all"
[ "$files" -gt 0 ] && head -n "$files" "$tmp/all" >"$tmp/list" || cp "$tmp/all" "$tmp/list"
tr '\n' '\0' <"$tmp/list" >"$tmp/list0"
count=$(wc -l <"$tmp/list")

now() { date +%s.%N; }
# Seconds one command takes over every file.
ours() {
    t0=$(now)
    xargs -0 "$tool" --trust "$thumb" -j "$1" <"$tmp/list0" >/dev/null 2>&1 || true
    t1=$(now)
    echo "$t1 - $t0" | bc
}
theirs() {
    t0=$(now)
    xargs -0 -P "$1" -n 1 sh -c 'osslsigncode verify -CAfile "$0" -in "$1" >/dev/null 2>&1' "$root" <"$tmp/list0" || true
    t1=$(now)
    echo "$t1 - $t0" | bc
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "$count files of $(stat -c %s "$data/many/1.efi") bytes, $cores cores; $runs alternating runs per level"
printf '%4s %14s %9s %14s %9s %7s\n' N "quarnel f/s" speed-up "osslsigncode" speed-up ratio
[ -z "$out" ] || printf 'n\tquarnel_fps\tosslsigncode_fps\n' >"$out"
base_q=
base_o=
for n in $levels; do
    : >"$tmp/q"
    : >"$tmp/o"
    i=0
    while [ "$i" -lt "$runs" ]; do
        ours "$n" >>"$tmp/q"
        theirs "$n" >>"$tmp/o"
        i=$((i + 1))
    done
    q=$(median <"$tmp/q")
    o=$(median <"$tmp/o")
    fq=$(echo "$count / $q" | bc -l)
    fo=$(echo "$count / $o" | bc -l)
    [ -n "$base_q" ] || { base_q=$fq; base_o=$fo; }
    awk -v n="$n" -v fq="$fq" -v fo="$fo" -v bq="$base_q" -v bo="$base_o" \
        'BEGIN {printf "%4d %14.0f %8.2fx %14.0f %8.2fx %6.1fx\n", n, fq, fq / bq, fo, fo / bo, fq / fo}'
    [ -z "$out" ] || printf '%s\t%.1f\t%.1f\n' "$n" "$fq" "$fo" >>"$out"
done
