#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Peak resident memory of one VerifySignature call on each hostile input and
# on real signatures: builds the inputs (hostile_shapes), then runs
# verify_once under /usr/bin/time -v for each. Reports; sets no pass/fail.
# Usage: bench/hostile_peak.sh [BUILD_DIR]   (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bench/hostile_shapes" "$dir" >/dev/null
root=$(cat "$dir/root.sha1")
printf '%-32s %10s %9s  %s\n' file bytes "peak KiB" result
for f in tests/data/*.efi.signed "$dir"/*.exe; do
    out=$( { /usr/bin/time -v "$build/bench/verify_once" "$f" "$root" 2>"$dir/time" ; } )
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time")
    printf '%-32s %10s %9s  %s\n' "$(basename "$f")" "$(stat -c %s "$f")" "$peak" "$out"
done
