#!/usr/bin/env bash
# Checks the Debian packages that `cmake --build --preset X --target package`
# made in build/default (amd64) and build/aarch64 (arm64): lintian reports no
# error; the control fields and the files are right; the amd64 packages,
# unpacked into a scratch root, build and run the README's C example through
# pkg-config and through find_package(quarnel), and run the tool; the arm64
# packages hold arm64 code in the arm64 multiarch directory, and the unpacked
# tool and the example cross-built against them run under qemu-aarch64.
# Usage: tests/package/check.sh [amd64-build-dir [arm64-build-dir]]
set -euo pipefail
cd "$(dirname "$0")/../.."
amd64_dir=$(realpath "${1:-build/default}")
arm64_dir=$(realpath "${2:-build/aarch64}")

version=$(sed -n '1s/^quarnel (\([^)]*\)).*/\1/p' cmake/debian/changelog)
upstream=${version%-*}
fixture=tests/data/fwupdx64.efi.signed
publisher="Debian Secure Boot Signer 2022 - fwupd"
thumbprint=82A0D6A3CE1B56EEFF87A6467E57AA155F63A268
with_tools=0
[ -f tools/quarnel-verify/CMakeLists.txt ] && with_tools=1

work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# expect NAME WANT_STATUS WANT_LINE COMMAND...: runs COMMAND, checks its exit
# status and that a line of its output matches the extended regex WANT_LINE.
expect() {
    local name=$1 want_status=$2 want_line=$3 status=0 out
    shift 3
    out=$("$@" 2>&1) || status=$?
    if [ "${status}" != "${want_status}" ] || ! grep -qE -- "${want_line}" <<<"${out}"; then
        fail "${name}: exit ${status} (want ${want_status}), output:"$'\n'"${out}"$'\n'"(want a line: ${want_line})"
    else
        pass "${name}"
    fi
}

# A copy of the fixture with one byte of its code changed: the image digest no
# longer matches.
tampered=${work}/tampered.efi
cp "${fixture}" "${tampered}"
printf '\x5a' | dd of="${tampered}" bs=1 seek=4096 conv=notrunc status=none
cmp -s "${fixture}" "${tampered}" && printf '\xa5' | dd of="${tampered}" bs=1 seek=4096 conv=notrunc status=none

# The README's C example, the first ```c block, built as the user would.
example=${work}/example.c
awk '/^```c$/ {on = 1; next} on && /^```$/ {exit} on {print}' README.md >"${example}"
[ -s "${example}" ] || fail "README.md has no \`\`\`c example"

field() { dpkg-deb --field "$1" "$2"; }

# check_packages ARCH TRIPLET DIR: control fields, files and lintian.
check_packages() {
    local arch=$1 triplet=$2 dir=$3 deb name before=${failures}
    local names=(libquarnel9 libquarnel-dev)
    [ "${with_tools}" = 1 ] && names+=(quarnel-tools)
    for name in "${names[@]}"; do
        deb=${dir}/${name}_${version}_${arch}.deb
        if [ ! -f "${deb}" ]; then
            fail "${deb} was not made"
            continue
        fi
        [ "$(field "${deb}" Package)" = "${name}" ] && [ "$(field "${deb}" Version)" = "${version}" ] &&
            [ "$(field "${deb}" Architecture)" = "${arch}" ] ||
            fail "${name} ${arch}: Package/Version/Architecture are $(field "${deb}" Package Version Architecture | tr '\n' ' ')"
        dpkg-deb --contents "${deb}" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}' | sed 's,^\./,/,' >"${work}/${name}.${arch}.list"
        grep -qx "/usr/share/doc/${name}/copyright" "${work}/${name}.${arch}.list" &&
            grep -qx "/usr/share/doc/${name}/changelog.Debian.gz" "${work}/${name}.${arch}.list" ||
            fail "${name} ${arch}: no copyright or changelog.Debian.gz"
        # A cross build must depend on the arm64 packages of the multiarch
        # directories, never on the cross toolchain's own copies.
        if field "${deb}" Depends | grep -q -- '-cross'; then
            fail "${name} ${arch} depends on a cross-toolchain package: $(field "${deb}" Depends)"
        fi
        local report status=0
        report=$(lintian --fail-on error "${deb}" 2>&1) || status=$?
        report=$(grep -v 'running with root privileges' <<<"${report}" || true)
        echo "lintian ${name}_${version}_${arch}.deb:"
        sed 's/^/    /' <<<"${report:-no tags}"
        [ "${status}" = 0 ] || fail "lintian reports an error on ${deb}"
    done

    local lib=${work}/libquarnel9.${arch}.list dev=${work}/libquarnel-dev.${arch}.list
    local d=/usr/lib/${triplet}
    for want in "${d}/libquarnel.so.${upstream}" "${d}/libquarnel.so.${upstream%%.*} -> libquarnel.so.${upstream}" \
        "${d}/libquarnel-platform.so.1.0.0" "${d}/libquarnel-platform.so.1 -> libquarnel-platform.so.1.0.0"; do
        grep -qxF "${want}" "${lib}" || fail "libquarnel9 ${arch} lacks ${want}"
    done
    for want in /usr/include/quarnel.h "${d}/libquarnel.so -> libquarnel.so.${upstream%%.*}" \
        "${d}/pkgconfig/quarnel.pc" "${d}/cmake/quarnel/quarnelConfig.cmake" "${d}/cmake/quarnel/quarnelTargets.cmake"; do
        grep -qxF "${want}" "${dev}" || fail "libquarnel-dev ${arch} lacks ${want}"
    done
    local stray
    stray=$(cat "${lib}" "${dev}" | grep '\.so' | grep -v "^${d}/" || true)
    [ -z "${stray}" ] || fail "${arch}: libraries outside ${d}: ${stray}"
    if grep -q "^${d}/libquarnel\.so " "${lib}"; then fail "libquarnel9 ${arch} holds the unversioned link"; fi

    local depends
    depends=$(field "${dir}/libquarnel9_${version}_${arch}.deb" Depends)
    grep -q 'libssl3' <<<"${depends}" || fail "libquarnel9 ${arch} does not depend on libssl3: ${depends}"
    grep -q 'libc6' <<<"${depends}" || fail "libquarnel9 ${arch} does not depend on libc6: ${depends}"
    depends=$(field "${dir}/libquarnel-dev_${version}_${arch}.deb" Depends)
    grep -qF "libquarnel9 (= ${version})" <<<"${depends}" || fail "libquarnel-dev ${arch} Depends: ${depends}"
    if [ "${with_tools}" = 1 ]; then
        local tools=${work}/quarnel-tools.${arch}.list
        depends=$(field "${dir}/quarnel-tools_${version}_${arch}.deb" Depends)
        grep -qF "libquarnel9 (= ${version})" <<<"${depends}" || fail "quarnel-tools ${arch} Depends: ${depends}"
        for want in /usr/bin/quarnel-verify /usr/share/man/man1/quarnel-verify.1.gz; do
            grep -qxF "${want}" "${tools}" || fail "quarnel-tools ${arch} lacks ${want}"
        done
    fi
    [ "${failures}" != "${before}" ] || pass "${arch}: control fields, files and lintian"
}

# unpack ARCH DIR ROOT: every package of ARCH into ROOT, as dpkg would place them.
unpack() {
    local deb
    mkdir -p "$3"
    for deb in "$2"/*_"${version}_$1".deb; do dpkg -x "${deb}" "$3"; done
}

echo "=== amd64 packages (${amd64_dir})"
check_packages amd64 x86_64-linux-gnu "${amd64_dir}"
root=$(realpath -m "${work}/amd64")
unpack amd64 "${amd64_dir}" "${root}"
libdir=${root}/usr/lib/x86_64-linux-gnu

# Through pkg-config, with only the scratch root's files in view.
export PKG_CONFIG_LIBDIR=${libdir}/pkgconfig
[ "$(pkg-config --modversion quarnel)" = "${upstream}" ] || fail "pkg-config --modversion quarnel: $(pkg-config --modversion quarnel)"
cflags=$(pkg-config --cflags quarnel | xargs)
libs=$(pkg-config --libs quarnel | xargs)
unset PKG_CONFIG_LIBDIR
[[ "$(realpath -m "${cflags#-I}")" = "${root}/usr/include" ]] || fail "pkg-config --cflags quarnel gives ${cflags}"
cc -std=c11 -Wall -Wextra -Werror -pedantic ${cflags} "${example}" ${libs} -o "${work}/example-pc" ||
    fail "the example does not build through pkg-config"
if [ -x "${work}/example-pc" ]; then
    LD_LIBRARY_PATH=${libdir} ldd "${work}/example-pc" | grep -q "libquarnel.so.9 => ${libdir}/libquarnel.so.9" ||
        fail "the pkg-config build does not load the packaged library"
    expect "pkg-config build verifies the signed file" 0 "^verified$" env LD_LIBRARY_PATH="${libdir}" "${work}/example-pc" "${fixture}"
    expect "pkg-config build refuses the tampered file" 1 "^not verified$" env LD_LIBRARY_PATH="${libdir}" "${work}/example-pc" "${tampered}"
fi

# Through find_package(quarnel), with the scratch root as the only prefix.
if cmake -S tests/package -B "${work}/consumer" -DCMAKE_PREFIX_PATH="${root}/usr" -DEXAMPLE_SOURCE="${example}" \
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >"${work}/consumer.log" 2>&1 &&
    cmake --build "${work}/consumer" >>"${work}/consumer.log" 2>&1; then
    grep -qF "quarnel package: ${libdir}/cmake/quarnel" "${work}/consumer.log" ||
        fail "find_package(quarnel) did not find the packaged CMake package: $(grep 'quarnel package' "${work}/consumer.log")"
    ldd "${work}/consumer/example" | grep -q "libquarnel.so.9 => ${libdir}/libquarnel.so.9" ||
        fail "the find_package build does not load the packaged library"
    expect "find_package build verifies the signed file" 0 "^verified$" "${work}/consumer/example" "${fixture}"
    expect "find_package build refuses the tampered file" 1 "^not verified$" "${work}/consumer/example" "${tampered}"
else
    fail "the example does not build through find_package(quarnel):"$'\n'"$(cat "${work}/consumer.log")"
fi

if [ "${with_tools}" = 1 ]; then
    tool=("env" "LD_LIBRARY_PATH=${libdir}" "${root}/usr/bin/quarnel-verify")
    expect "amd64 tool: --version" 0 "${upstream//./\\.}" "${tool[@]}" --version
    expect "amd64 tool verifies the signed file" 0 "^${fixture}: verified$" \
        "${tool[@]}" --publisher "${publisher}" --trust "${thumbprint}" "${fixture}"
    expect "amd64 tool refuses the tampered file" 1 "^${tampered}: not verified: " \
        "${tool[@]}" --publisher "${publisher}" --trust "${thumbprint}" "${tampered}"
fi

echo "=== arm64 packages (${arm64_dir})"
check_packages arm64 aarch64-linux-gnu "${arm64_dir}"
root=$(realpath -m "${work}/arm64")
unpack arm64 "${arm64_dir}" "${root}"
libdir=${root}/usr/lib/aarch64-linux-gnu
for f in "${libdir}"/libquarnel.so.${upstream} "${libdir}"/libquarnel-platform.so.1.0.0 \
    $([ "${with_tools}" = 1 ] && echo "${root}/usr/bin/quarnel-verify"); do
    file -L "${f}" | grep -q 'ELF 64-bit LSB .*ARM aarch64' || fail "not arm64 code: $(file -L "${f}")"
done
# qemu-aarch64 finds the arm64 loader and libssl3:arm64 in the multiarch
# directories; the packaged libraries come from the scratch root.
emulate=(qemu-aarch64 -E "LD_LIBRARY_PATH=${libdir}")
aarch64-linux-gnu-gcc -std=c11 -Wall -Wextra -Werror $(PKG_CONFIG_LIBDIR=${libdir}/pkgconfig pkg-config --cflags quarnel) \
    "${example}" $(PKG_CONFIG_LIBDIR=${libdir}/pkgconfig pkg-config --libs quarnel) -o "${work}/example-arm64" ||
    fail "the example does not cross-build against the arm64 packages"
if [ -x "${work}/example-arm64" ]; then
    expect "arm64 example verifies the signed file under qemu" 0 "^verified$" "${emulate[@]}" "${work}/example-arm64" "${fixture}"
    expect "arm64 example refuses the tampered file under qemu" 1 "^not verified$" "${emulate[@]}" "${work}/example-arm64" "${tampered}"
fi
if [ "${with_tools}" = 1 ]; then
    expect "arm64 tool verifies the signed file under qemu" 0 "^${fixture}: verified$" \
        "${emulate[@]}" "${root}/usr/bin/quarnel-verify" --publisher "${publisher}" --trust "${thumbprint}" "${fixture}"
    expect "arm64 tool refuses the tampered file under qemu" 1 "^${tampered}: not verified: " \
        "${emulate[@]}" "${root}/usr/bin/quarnel-verify" --publisher "${publisher}" --trust "${thumbprint}" "${tampered}"
fi
[ "${with_tools}" = 1 ] || echo "note: tools/quarnel-verify is not in this tree, so there is no quarnel-tools package to check"

if [ "${failures}" != 0 ]; then
    echo "package check: ${failures} failed" >&2
    exit 1
fi
echo "package check: all passed"
