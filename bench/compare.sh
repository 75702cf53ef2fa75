#!/bin/sh
# compare.sh: whole-process image digest of one large signed file, hash_file
# (GetFileHash) against `openssl dgst`, in alternating runs; prints the
# medians, their ratio and each side's peak RSS. Reports only, no pass/fail.
#
#   bench/compare.sh [BUILD_DIR] [SIZE_MIB] [RUNS] [DIGEST]
#
# BUILD_DIR is a build configured with -DQUARNEL_BUILD_BENCH=ON (default
# build-bench), SIZE_MIB the file size (default 1024), RUNS the runs per side
# (default 7), DIGEST one of sha1 md5 sha256 sha384 sha512 (default sha256).
# The file goes to ${TMPDIR:-/tmp} and is deleted afterwards.
set -eu

build=${1:-build-bench}
size=${2:-1024}
runs=${3:-7}
digest=${4:-sha256}

bench_bin=$build/bench/filehash_bench
hash_bin=$build/bench/hash_file
for f in "$bench_bin" "$hash_bin"; do
    [ -x "$f" ] || { echo "compare.sh: $f not built (configure with -DQUARNEL_BUILD_BENCH=ON)" >&2; exit 2; }
done
command -v openssl >/dev/null || { echo "compare.sh: openssl not installed" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "compare.sh: /usr/bin/time (package time) not installed" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-compare.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
file=$dir/signed.efi
"$bench_bin" --make-file "$file" "$size"
echo "file: $file, $(stat -c %s "$file") bytes, in the page cache"

# One timed run: prints "seconds peak-KiB".
run() {
    /usr/bin/time -f '%e %M' -o "$dir/t" "$@" >/dev/null
    cat "$dir/t"
}

: >"$dir/ours"
: >"$dir/theirs"
i=0
while [ "$i" -lt "$runs" ]; do
    run "$hash_bin" "$digest" "$file" >>"$dir/ours"
    run openssl dgst "-$digest" "$file" >>"$dir/theirs"
    i=$((i + 1))
done

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ours=$(cut -d' ' -f1 "$dir/ours" | median)
theirs=$(cut -d' ' -f1 "$dir/theirs" | median)
ours_rss=$(cut -d' ' -f2 "$dir/ours" | sort -n | tail -1)
theirs_rss=$(cut -d' ' -f2 "$dir/theirs" | sort -n | tail -1)
echo "hash_file $digest:    median ${ours} s, peak RSS ${ours_rss} KiB"
echo "openssl dgst -$digest: median ${theirs} s, peak RSS ${theirs_rss} KiB"
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "ratio hash_file / openssl dgst: %.3f (below 1: faster)\n", a / b}'
