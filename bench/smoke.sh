#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# smoke.sh: builds nothing, runs every benchmark once, briefly, so that CI
# knows they still work: the data script (64 KiB and 1 MiB files), each
# Google Benchmark program for one short iteration, the whole-process
# comparisons for one run, the scaling script and the targets' benchmarks
# over a few files when quarnel-verify is built, the Python module's benchmark when it is built, and the
# plot script into a scratch directory.
# No figure is checked: only that each program runs and exits 0.
#
#   bench/smoke.sh [BUILD_DIR]      (default build/default)
set -eu

build=${1:-build/default}
data=$build/bench-smoke-data
results=$build/bench-smoke-results
mkdir -p "$results"
export BUILD="$build"
quiet() { "$@" >"$results/last.log" 2>&1 || { cat "$results/last.log"; echo "bench smoke: failed: $*" >&2; exit 1; }; }

quiet bench/make-data.sh "$data" 64K 1M
quiet "$build/bench/verify_bench" --data="$data" --benchmark_min_time=0.001
"$build/bench/verify_bench" --first-call "$data/signed-64K.efi" 1 >"$results/first-call.txt"
quiet "$build/bench/filehash_bench" --sizes=1 --types=2 --benchmark_min_time=0.001 --benchmark_repetitions=1
quiet bench/compare.py verify --build "$build" --data "$data" --runs 1 --out "$results/verify.tsv" 64K 1M
quiet bench/compare.py digest --build "$build" --data "$data" --runs 1 --size 1M
quiet "$build/bench/large_bench" --data="$data" --size=1M --benchmark_min_time=0.001
if find "$build" -name quarnel-verify -type f -perm -u+x | grep -q .; then
    quiet bench/targets.py all --build "$build" --data "$data" --runs 1 --files 20 --jobs-files 40 --size 1M \
        --min-time 0.001 \
        --out "$results/targets.tsv"
fi
if find "$build" -name quarnel-verify -type f -perm -u+x | grep -q .; then
    quiet bench/scale.sh --data "$data" --runs 1 --files 20 --out "$results/scale.tsv" 1 2
else
    echo "bench smoke: quarnel-verify not built, scale.sh skipped"
fi
if find "$build/python" -name '__init__*.so' 2>/dev/null | grep -q . && [ -x /usr/bin/python3 ]; then
    quiet /usr/bin/python3 bench/python_bench.py all --build "$build" --data "$data" --runs 1 --files 20 --calls 20 \
        --jobs 1,2
else
    echo "bench smoke: the Python module not built, python_bench.py skipped"
fi
if command -v gnuplot >/dev/null; then
    quiet bench/plot.sh "$results" "$results/plots"
fi
echo "bench smoke: every benchmark ran (figures in $results, not checked)"
