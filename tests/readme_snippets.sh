#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Every C program of the README, built as a user of the build tree builds it
# (pkg-config through quarnel-uninstalled.pc, -std=c11 -Wall -Wextra -Werror
# -pedantic) and run on a real signed file that each of them must verify
# (exit 0), and on a copy with one byte of its code changed that each must
# refuse (exit 1).
#
# Usage: readme_snippets.sh README BUILD_DIR CC FIXTURE WORK_DIR [EXTRA_CFLAGS [EMULATOR]]
set -u
readme=$1 build=$2 cc=$3 fixture=$4 work=$5 extra=${6:-} emulator=${7:-}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "${work}" && mkdir -p "${work}"
# One file per ```c block, in order.
awk -v dir="${work}" '
    /^```c$/ {n++; on = 1; file = sprintf("%s/snippet%d.c", dir, n); next}
    on && /^```$/ {on = 0; close(file); next}
    on {print > file}' "${readme}"
snippets=("${work}"/snippet*.c)
[ -e "${snippets[0]}" ] || { echo "FAIL: ${readme} has no \`\`\`c block" >&2; exit 1; }

# Only the build tree in view: pkg-config must take quarnel-uninstalled.pc.
export PKG_CONFIG_LIBDIR=${build}
unset PKG_CONFIG_PATH PKG_CONFIG_DISABLE_UNINSTALLED
cflags=$(pkg-config --cflags quarnel) || { echo "FAIL: pkg-config --cflags quarnel" >&2; exit 1; }
libs=$(pkg-config --libs quarnel) || { echo "FAIL: pkg-config --libs quarnel" >&2; exit 1; }
source_include=$(realpath "$(dirname "${readme}")/include")
[ "$(realpath -m "$(xargs <<<"${cflags}" | sed 's/^-I//')")" = "${source_include}" ] ||
    fail "pkg-config --cflags quarnel gives '${cflags}', want -I${source_include}"
grep -qF -- "-L$(realpath "${build}")" <<<"${libs}" || fail "pkg-config --libs quarnel gives '${libs}', not the build tree"

tampered=${work}/tampered.efi
cp "${fixture}" "${tampered}"
printf '\x5a' | dd of="${tampered}" bs=1 seek=4096 conv=notrunc status=none
cmp -s "${fixture}" "${tampered}" && printf '\xa5' | dd of="${tampered}" bs=1 seek=4096 conv=notrunc status=none

run() { ${emulator} "$@"; }
for src in "${snippets[@]}"; do
    name=$(basename "${src}" .c)
    # shellcheck disable=SC2086 # flag lists
    if ! "${cc}" -std=c11 -Wall -Wextra -Werror -pedantic ${extra} ${cflags} "${src}" ${libs} -o "${work}/${name}" \
        2>"${work}/${name}.build.log"; then
        fail "${name} does not build:"$'\n'"$(cat "${work}/${name}.build.log")"$'\n'"--- ${name}.c:"$'\n'"$(cat -n "${src}")"
        continue
    fi
    if [ -z "${emulator}" ] && ! ldd "${work}/${name}" | grep -qF "libquarnel.so.9 => $(realpath "${build}")/"; then
        fail "${name} does not load the build tree's library: $(ldd "${work}/${name}" | grep quarnel)"
    fi
    run "${work}/${name}" "${fixture}" >"${work}/${name}.out" 2>&1
    status=$?
    [ "${status}" = 0 ] || fail "${name} on ${fixture}: exit ${status}, want 0:"$'\n'"$(cat "${work}/${name}.out")"
    run "${work}/${name}" "${tampered}" >"${work}/${name}.tampered.out" 2>&1
    status=$?
    [ "${status}" = 1 ] || fail "${name} on the tampered copy: exit ${status}, want 1:"$'\n'"$(cat "${work}/${name}.tampered.out")"
    echo "${name}: builds, verifies the file, refuses the tampered copy"
done

if [ "${failures}" != 0 ]; then
    echo "README snippets: ${failures} failed" >&2
    exit 1
fi
echo "README snippets: ${#snippets[@]} built and run"
