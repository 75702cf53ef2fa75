#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite, four ways: native, under ASan+UBSan, under TSan, and
# cross-built for aarch64 with every test run under qemu. Then the Debian
# packages for amd64 and arm64, built by dpkg-buildpackage (natively and
# cross) and checked (tests/package/check.sh), the end-to-end suite
# under valgrind's memcheck, each benchmark once briefly (bench/smoke.sh: it
# runs them, no timing is checked), and each fuzzer for 60 seconds when clang
# is present.
# Usage: tests/run-all.sh [preset ...]   (default: every stage)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(default asan tsan aarch64 package valgrind bench fuzz)

passed=0
run_preset() {
    local preset=$1 summary
    echo "=== ${preset}: configure, build, test"
    cmake --preset "${preset}" >/dev/null
    cmake --build --preset "${preset}" -j "${jobs}"
    summary=$(mktemp)
    ctest --preset "${preset}" -j "${jobs}" | tee "${summary}"
    passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "${summary}")))
    rm -f "${summary}"
}

run_valgrind() {
    echo "=== valgrind: end-to-end suite under memcheck"
    [ -d build/default ] || run_preset default
    local found=0
    for t in build/default/tests/verify*_test; do
        [ -x "$t" ] || continue
        found=1
        valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
            --suppressions=tests/valgrind.supp "$t" --gtest_brief=1
    done
    [ "$found" = 1 ] || { echo "no end-to-end suite found"; return 1; }
}

run_package() {
    echo "=== package: Debian packages for amd64 and arm64 (dpkg-buildpackage), lintian, symbols, ABI, consumers"
    local arch summary
    for arch in amd64 arm64; do
        JOBS=${jobs} bash tests/package/build-debs.sh "${arch}" build/deb
    done
    summary=$(mktemp)
    bash tests/package/check.sh build/deb | tee "${summary}"
    passed=$((passed + $(grep -c '^ok: ' "${summary}")))
    rm -f "${summary}"
}

run_bench() {
    echo "=== bench: each benchmark once, briefly (no timing is checked)"
    [ -d build/default ] || run_preset default
    bench/smoke.sh build/default
}

run_fuzz() {
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "=== fuzz: clang not present, skipped"
        return 0
    fi
    echo "=== fuzz: each target for 60 seconds"
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "${jobs}"
    for f in build/fuzz/fuzz/*_fuzz; do
        [ -x "$f" ] || continue
        local name corpus work dict=()
        name=$(basename "$f" _fuzz)
        corpus=fuzz/corpus/${name}
        [ -f "fuzz/${name}.dict" ] && dict=("-dict=fuzz/${name}.dict")
        work=$(mktemp -d)
        mkdir "${work}/corpus"
        [ -d "${corpus}" ] && cp -r "${corpus}/." "${work}/corpus/"
        if ! "$f" -max_total_time=60 -print_final_stats=1 "${dict[@]}" -artifact_prefix="${work}/" "${work}/corpus" \
            >"${work}/log" 2>&1; then
            tail -n 60 "${work}/log"
            echo "fuzz: ${name} failed; its inputs are in ${work}" >&2
            return 1
        fi
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done|inputs verified)' "${work}/log" | sed "s/^/${name}: /"
        rm -rf "${work}"
    done
}

for stage in "${stages[@]}"; do
    case "${stage}" in
        default | asan | aarch64 | tsan) run_preset "${stage}" ;;
        package) run_package ;;
        valgrind) run_valgrind ;;
        bench) run_bench ;;
        fuzz) run_fuzz ;;
        *) echo "unknown stage ${stage}" >&2; exit 2 ;;
    esac
done
echo "=== all stages passed: ${stages[*]}"
echo "all: ${passed} passed, 0 failed"
