#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the Debian packages that tests/package/build-debs.sh made for amd64
# and arm64 in one directory: lintian reports no error and no warning (on the
# source package and on each architecture's .changes, -dbgsym packages
# included); the control fields, Multi-Arch and files are right, and the ELF
# files carry the hardening flags; the symbols file lists exactly the exported
# names; both architectures' libquarnel9 and libquarnel-dev install side by
# side (with the amd64 tool) into a scratch dpkg root, from which the README's
# C example builds and runs through pkg-config and find_package(quarnel) for
# amd64, and cross-built for arm64 under qemu-aarch64, as does the tool; and
# the library keeps the ABI of 9.0.0, built from git: abidiff finds additions
# only, and a program linked against 9.0.0 runs against it. Both
# architectures' python3-quarnel install side by side too, and the module
# imports and verifies: the amd64 one with Debian's python3, the arm64 one
# under qemu-aarch64 in an arm64 interpreter built here against
# libpython3.11:arm64 (python3 itself cannot be installed for both).
# Usage: tests/package/check.sh [deb-dir]    (default: build/deb)
set -euo pipefail
debs=$(realpath -m "${1:-$(dirname "$0")/../../build/deb}")
cd "$(dirname "$0")/../.."

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
# The commit that shipped 9.0.0, whose ABI every 9.x keeps.
abi_base=e4202cf65e4e5a1f5afa0206ff04d8ba5c7eb553
fixture=tests/data/fwupdx64.efi.signed
publisher="Debian Secure Boot Signer 2022 - fwupd"
thumbprint=82A0D6A3CE1B56EEFF87A6467E57AA155F63A268
with_tools=0
[ -f tools/quarnel-verify/CMakeLists.txt ] && with_tools=1
with_python=0
[ -f python/CMakeLists.txt ] && with_python=1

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

# run_lintian WHAT FILE: no error (E:) and no warning (W:). Every other tag is
# shown, the overridden ones as O:; those overrides, each with its reason,
# are the lintian-overrides files under debian/.
run_lintian() {
    local report status=0
    report=$(lintian --fail-on none --display-info --show-overrides "$2" 2>&1) || status=$?
    report=$(grep -v -e 'running with root privileges' -e '^N: ' <<<"${report}" || true)
    echo "lintian $1:"
    sed 's/^/    /' <<<"${report:-no tags}"
    if [ "${status}" != 0 ]; then
        fail "lintian $1 failed (exit ${status})"
    elif grep -qE '^[EW]: ' <<<"${report}"; then
        fail "lintian $1 reports an error or a warning"
    else
        pass "lintian $1: no error, no warning"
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
# And its example of the logging service: the installed quarnel/log_printf.h,
# and the stand-in's handler through the same link line.
log_example=${work}/log-example.c
awk '/^```c$/ {on = 1; text = ""; next} on && /^```$/ {on = 0; if (text ~ /QuarnelLogSetHandler/) {printf "%s", text; exit}; next}
    on {text = text $0 "\n"}' README.md >"${log_example}"
[ -s "${log_example}" ] || fail "README.md has no \`\`\`c example of QuarnelLogSetHandler"

field() { dpkg-deb --field "$1" "$2"; }

# check_packages ARCH TRIPLET: control fields, files, hardening and lintian.
check_packages() {
    local arch=$1 triplet=$2 deb name before=${failures}
    local names=(libquarnel9 libquarnel9-dbgsym libquarnel-dev)
    [ "${with_tools}" = 1 ] && names+=(quarnel-tools quarnel-tools-dbgsym)
    [ "${with_python}" = 1 ] && names+=(python3-quarnel python3-quarnel-dbgsym)
    for name in "${names[@]}"; do
        deb=${debs}/${name}_${version}_${arch}.deb
        [ "$(field "${deb}" Package)" = "${name}" ] && [ "$(field "${deb}" Version)" = "${version}" ] &&
            [ "$(field "${deb}" Architecture)" = "${arch}" ] ||
            fail "${name} ${arch}: Package/Version/Architecture are $(field "${deb}" Package Version Architecture | tr '\n' ' ')"
        dpkg-deb --contents "${deb}" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}' | sed 's,^\./,/,' >"${work}/${name}.${arch}.list"
        case ${name} in
            *-dbgsym)
                # One detached debug file per Build-Id the package names.
                local id ids
                ids=$(field "${deb}" Build-Ids)
                [ -n "${ids}" ] || fail "${name} ${arch} names no Build-Ids"
                for id in ${ids}; do
                    grep -qx "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" "${work}/${name}.${arch}.list" ||
                        fail "${name} ${arch} lacks the debug file of ${id}"
                done
                ;;
            *)
                grep -qx "/usr/share/doc/${name}/copyright" "${work}/${name}.${arch}.list" &&
                    grep -qx "/usr/share/doc/${name}/changelog.Debian.gz" "${work}/${name}.${arch}.list" ||
                    fail "${name} ${arch}: no copyright or changelog.Debian.gz"
                ;;
        esac
        # A cross build must depend on the arm64 packages of the multiarch
        # directories, never on the cross toolchain's own copies.
        if field "${deb}" Depends | grep -q -- '-cross'; then
            fail "${name} ${arch} depends on a cross-toolchain package: $(field "${deb}" Depends)"
        fi
    done
    local want_ma
    for name in libquarnel9 libquarnel-dev $([ "${with_tools}" = 1 ] && echo quarnel-tools) \
        $([ "${with_python}" = 1 ] && echo python3-quarnel); do
        deb=${debs}/${name}_${version}_${arch}.deb
        want_ma=same
        [ "${name}" = quarnel-tools ] && want_ma=foreign
        [ "$(field "${deb}" Multi-Arch)" = "${want_ma}" ] ||
            fail "${name} ${arch}: Multi-Arch is '$(field "${deb}" Multi-Arch)', want ${want_ma}"
    done

    local lib=${work}/libquarnel9.${arch}.list dev=${work}/libquarnel-dev.${arch}.list
    local d=/usr/lib/${triplet}
    for want in "${d}/libquarnel.so.${upstream}" "${d}/libquarnel.so.${upstream%%.*} -> libquarnel.so.${upstream}" \
        "${d}/libquarnel-platform.so.1.0.0" "${d}/libquarnel-platform.so.1 -> libquarnel-platform.so.1.0.0"; do
        grep -qxF "${want}" "${lib}" || fail "libquarnel9 ${arch} lacks ${want}"
    done
    for want in /usr/include/quarnel.h /usr/include/quarnel/log_printf.h "${d}/libquarnel.so -> libquarnel.so.${upstream%%.*}" \
        "${d}/pkgconfig/quarnel.pc" "${d}/cmake/quarnel/quarnelConfig.cmake" "${d}/cmake/quarnel/quarnelTargets.cmake"; do
        grep -qxF "${want}" "${dev}" || fail "libquarnel-dev ${arch} lacks ${want}"
    done
    local stray
    stray=$(cat "${lib}" "${dev}" | grep '\.so' | grep -v "^${d}/" || true)
    [ -z "${stray}" ] || fail "${arch}: libraries outside ${d}: ${stray}"
    if grep -q "^${d}/libquarnel\.so " "${lib}"; then fail "libquarnel9 ${arch} holds the unversioned link"; fi
    # The symbols file went in, so that other packages depend on the version
    # that brought the names they use.
    grep -qx './symbols' <<<"$(dpkg-deb --ctrl-tarfile "${debs}/libquarnel9_${version}_${arch}.deb" | tar -t)" ||
        fail "libquarnel9 ${arch} has no symbols control file"

    local depends
    depends=$(field "${debs}/libquarnel9_${version}_${arch}.deb" Depends)
    grep -q 'libssl3' <<<"${depends}" || fail "libquarnel9 ${arch} does not depend on libssl3: ${depends}"
    grep -q 'libc6' <<<"${depends}" || fail "libquarnel9 ${arch} does not depend on libc6: ${depends}"
    depends=$(field "${debs}/libquarnel-dev_${version}_${arch}.deb" Depends)
    grep -qF "libquarnel9 (= ${version})" <<<"${depends}" || fail "libquarnel-dev ${arch} Depends: ${depends}"
    if [ "${with_tools}" = 1 ]; then
        local tools=${work}/quarnel-tools.${arch}.list
        depends=$(field "${debs}/quarnel-tools_${version}_${arch}.deb" Depends)
        grep -qF "libquarnel9 (= ${version})" <<<"${depends}" || fail "quarnel-tools ${arch} Depends: ${depends}"
        for want in /usr/bin/quarnel-verify /usr/share/man/man1/quarnel-verify.1.gz \
            /usr/share/quarnel-verify/quarnel-verify.schema.json; do
            grep -qxF "${want}" "${tools}" || fail "quarnel-tools ${arch} lacks ${want}"
        done
    fi
    local module=/usr/lib/python3/dist-packages/quarnel/__init__.cpython-311-${triplet}.so
    if [ "${with_python}" = 1 ]; then
        local python=${work}/python3-quarnel.${arch}.list
        # dh-python's python3 range and the library's version of the names it uses.
        depends=$(field "${debs}/python3-quarnel_${version}_${arch}.deb" Depends)
        grep -qE 'python3 \(>= 3\.[0-9]+~\)' <<<"${depends}" && grep -qE 'libquarnel9 \(>= 9\.' <<<"${depends}" ||
            fail "python3-quarnel ${arch} Depends: ${depends}"
        for want in "${module}" /usr/lib/python3/dist-packages/quarnel/__init__.pyi \
            /usr/lib/python3/dist-packages/quarnel/py.typed; do
            grep -qxF "${want}" "${python}" || fail "python3-quarnel ${arch} lacks ${want}"
        done
    fi

    # Hardening as dpkg-buildflags gives it (hardening=+all): full RELRO with
    # immediate binding, stack protector and fortified calls in every ELF
    # file, and a position-independent tool.
    local elfs=${work}/elf.${arch} f
    rm -rf "${elfs}"
    dpkg -x "${debs}/libquarnel9_${version}_${arch}.deb" "${elfs}"
    [ "${with_tools}" = 1 ] && dpkg -x "${debs}/quarnel-tools_${version}_${arch}.deb" "${elfs}"
    [ "${with_python}" = 1 ] && dpkg -x "${debs}/python3-quarnel_${version}_${arch}.deb" "${elfs}"
    for f in "${elfs}${d}/libquarnel.so.${upstream}" "${elfs}${d}/libquarnel-platform.so.1.0.0" \
        $([ "${with_tools}" = 1 ] && echo "${elfs}/usr/bin/quarnel-verify") \
        $([ "${with_python}" = 1 ] && echo "${elfs}${module}"); do
        [ -f "${f}" ] || continue
        # Whole outputs, not pipes into grep -q, whose early exit would fail
        # the pipeline.
        local segments dynamic symbols
        segments=$(readelf -lW "${f}")
        dynamic=$(readelf -dW "${f}")
        symbols=$(readelf --dyn-syms -W "${f}")
        grep -q GNU_RELRO <<<"${segments}" || fail "${arch} ${f#"${elfs}"}: no RELRO segment"
        grep -q 'FLAGS.*BIND_NOW' <<<"${dynamic}" || fail "${arch} ${f#"${elfs}"}: not linked with -z now"
        grep -q ' __stack_chk_fail@' <<<"${symbols}" || fail "${arch} ${f#"${elfs}"}: no stack protector"
        grep -qE ' __[a-z0-9_]+_chk@' <<<"${symbols}" || fail "${arch} ${f#"${elfs}"}: no fortified call"
        if [ "${f##*/}" = quarnel-verify ]; then
            grep -q 'FLAGS_1.*PIE' <<<"${dynamic}" || fail "${arch} quarnel-verify is not PIE"
        fi
    done
    [ "${failures}" != "${before}" ] || pass "${arch}: control fields, Multi-Arch, files, debug symbols and hardening"

    run_lintian "quarnel_${version}_${arch}.changes" "${debs}/quarnel_${version}_${arch}.changes"
}

# Everything the build makes, or nothing else is worth checking.
missing=()
for arch in amd64 arm64; do
    for name in libquarnel9 libquarnel9-dbgsym libquarnel-dev $([ "${with_tools}" = 1 ] && echo quarnel-tools quarnel-tools-dbgsym) \
        $([ "${with_python}" = 1 ] && echo python3-quarnel python3-quarnel-dbgsym); do
        [ -f "${debs}/${name}_${version}_${arch}.deb" ] || missing+=("${name}_${version}_${arch}.deb")
    done
    [ -f "${debs}/quarnel_${version}_${arch}.changes" ] || missing+=("quarnel_${version}_${arch}.changes")
done
[ -f "${debs}/quarnel_${version}.dsc" ] || missing+=("quarnel_${version}.dsc")
if [ ${#missing[@]} != 0 ]; then
    echo "FAIL: not in ${debs} (tests/package/build-debs.sh makes them): ${missing[*]}" >&2
    exit 1
fi

echo "=== source package"
run_lintian "quarnel_${version}.dsc" "${debs}/quarnel_${version}.dsc"
# The symbols file lists exactly the names the library is meant to export.
sed -n '/^libquarnel\.so\.9 /,/^[^ *]/{s/^ \([^@ ]*\)@.*/\1/p}' debian/libquarnel9.symbols | grep -v '^QUARNEL_' | sort >"${work}/symbols.names"
if diff <(sort tests/exported-symbols.txt) "${work}/symbols.names" >"${work}/symbols.diff"; then
    pass "debian/libquarnel9.symbols lists exactly tests/exported-symbols.txt"
else
    fail "debian/libquarnel9.symbols and tests/exported-symbols.txt differ (< only in the list, > only in the symbols file):"$'\n'"$(cat "${work}/symbols.diff")"
fi

echo "=== amd64 packages"
check_packages amd64 x86_64-linux-gnu
echo "=== arm64 packages"
check_packages arm64 aarch64-linux-gnu

# Both architectures' libraries and development files installed side by
# side, with the amd64 tool, by dpkg into a scratch root of its own: dpkg
# refuses a Multi-Arch: same package whose shared files differ between
# architectures. The packages' own dependencies (libc6, libssl3) are not in
# that root, hence --force-depends.
echo "=== amd64 and arm64 installed side by side"
root=$(realpath -m "${work}/root")
mkdir -p "${root}/var/lib/dpkg/info" "${root}/var/lib/dpkg/updates" "${root}/var/lib/dpkg/triggers"
touch "${root}/var/lib/dpkg/status" "${root}/var/lib/dpkg/available"
rootdpkg=(dpkg --root="${root}" --log=/dev/null --force-not-root)
"${rootdpkg[@]}" --add-architecture arm64
coinstall=()
for name in libquarnel9 libquarnel-dev; do coinstall+=("${debs}/${name}_${version}_amd64.deb" "${debs}/${name}_${version}_arm64.deb"); done
[ "${with_tools}" = 1 ] && coinstall+=("${debs}/quarnel-tools_${version}_amd64.deb")
[ "${with_python}" = 1 ] && coinstall+=("${debs}/python3-quarnel_${version}_amd64.deb" "${debs}/python3-quarnel_${version}_arm64.deb")
if "${rootdpkg[@]}" --force-depends -i "${coinstall[@]}" >"${work}/coinstall.log" 2>&1; then
    installed=$("${rootdpkg[@]}" -l | awk '$1 == "ii" {print $2}' | sort | xargs)
    want="libquarnel-dev:amd64 libquarnel-dev:arm64 libquarnel9:amd64 libquarnel9:arm64$([ "${with_python}" = 1 ] && echo " python3-quarnel:amd64 python3-quarnel:arm64")$([ "${with_tools}" = 1 ] && echo " quarnel-tools")"
    [ "${installed}" = "${want}" ] && pass "dpkg installs ${want} side by side" ||
        fail "installed side by side: '${installed}', want '${want}'"
else
    fail "dpkg does not install both architectures side by side:"$'\n'"$(grep -v '^\(Selecting\|Preparing\|Unpacking\|Setting up\|(Reading\)' "${work}/coinstall.log")"
fi

echo "=== amd64 consumers, from the side-by-side root"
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
    # Built against this library, the program asks for the names' version node.
    grep -qE '\(QUARNEL_9\.0\) +VerifySignatureWithPolicy$' <<<"$(objdump -T "${work}/example-pc")" ||
        fail "the pkg-config build does not reference VerifySignatureWithPolicy@QUARNEL_9.0"
    expect "pkg-config build verifies the signed file" 0 "^verified$" env LD_LIBRARY_PATH="${libdir}" "${work}/example-pc" "${fixture}"
    expect "pkg-config build refuses the tampered file" 1 "^not verified$" env LD_LIBRARY_PATH="${libdir}" "${work}/example-pc" "${tampered}"
fi
cc -std=c11 -Wall -Wextra -Werror -pedantic ${cflags} "${log_example}" ${libs} -o "${work}/log-example-pc" ||
    fail "the logging example does not build through pkg-config"
if [ -x "${work}/log-example-pc" ]; then
    expect "pkg-config build of the logging example verifies the signed file" 0 "^verified$" \
        env LD_LIBRARY_PATH="${libdir}" "${work}/log-example-pc" "${fixture}"
    expect "pkg-config build of the logging example routes the refusal of the tampered file" 1 \
        "^quarnel: .*File hash does not match" env LD_LIBRARY_PATH="${libdir}" "${work}/log-example-pc" "${tampered}"
fi

# Through find_package(quarnel), with the scratch root as the only prefix: of
# the two architectures' CMake packages there, it must pick its own.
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
    expect "amd64 tool verifies the signed file" 0 "^${fixture}: verified: ${publisher} \(signature 0 of 1, SHA256\)$" \
        "${tool[@]}" --publisher "${publisher}" --trust "${thumbprint}" "${fixture}"
    expect "amd64 tool refuses the tampered file" 1 "^${tampered}: not verified \(digest\): the image digest does not match: " \
        "${tool[@]}" --publisher "${publisher}" --trust "${thumbprint}" "${tampered}"
fi

# The installed module: its verdicts on the signed and the tampered file,
# from the scratch root's dist-packages and libraries only.
python_check='import sys, quarnel
policy = quarnel.Policy(publishers=[sys.argv[1]], thumbprints=[sys.argv[2]])
print(quarnel.__version__, quarnel.__file__)
for path in sys.argv[3:]:
    print(path, policy.verify(path).status)'
python_site=${root}/usr/lib/python3/dist-packages
if [ "${with_python}" = 1 ]; then
    expect "amd64 module imports from the package" 0 "^${upstream//./\\.} ${python_site}/quarnel/__init__\\.cpython-311-x86_64-linux-gnu\\.so$" \
        env LD_LIBRARY_PATH="${libdir}" PYTHONPATH="${python_site}" /usr/bin/python3 -c "${python_check}" "${publisher}" "${thumbprint}"
    expect "amd64 module verifies the signed file" 0 "^${fixture} verified$" \
        env LD_LIBRARY_PATH="${libdir}" PYTHONPATH="${python_site}" /usr/bin/python3 -c "${python_check}" "${publisher}" "${thumbprint}" "${fixture}"
    expect "amd64 module refuses the tampered file" 0 "^${tampered} digest$" \
        env LD_LIBRARY_PATH="${libdir}" PYTHONPATH="${python_site}" /usr/bin/python3 -c "${python_check}" "${publisher}" "${thumbprint}" "${tampered}"
fi

echo "=== arm64 consumers, from the side-by-side root, under qemu"
libdir=${root}/usr/lib/aarch64-linux-gnu
for f in "${libdir}"/libquarnel.so.${upstream} "${libdir}"/libquarnel-platform.so.1.0.0; do
    file -L "${f}" | grep -q 'ELF 64-bit LSB .*ARM aarch64' || fail "not arm64 code: $(file -L "${f}")"
done
# qemu-aarch64 finds the arm64 loader and libssl3:arm64 in the multiarch
# directories; the packaged libraries come from the scratch root.
emulate=(qemu-aarch64 -E "LD_LIBRARY_PATH=${libdir}")
aarch64-linux-gnu-gcc -std=c11 -Wall -Wextra -Werror $(PKG_CONFIG_LIBDIR=${libdir}/pkgconfig pkg-config --cflags quarnel) \
    "${example}" $(PKG_CONFIG_LIBDIR=${libdir}/pkgconfig pkg-config --libs quarnel) -o "${work}/example-arm64" ||
    fail "the example does not cross-build through pkg-config against the arm64 packages"
if [ -x "${work}/example-arm64" ]; then
    expect "arm64 pkg-config build verifies the signed file under qemu" 0 "^verified$" "${emulate[@]}" "${work}/example-arm64" "${fixture}"
    expect "arm64 pkg-config build refuses the tampered file under qemu" 1 "^not verified$" "${emulate[@]}" "${work}/example-arm64" "${tampered}"
fi
# A cross-building CMake user: the arm64 CMake package, beside the amd64 one.
if cmake -S tests/package -B "${work}/consumer-arm64" --toolchain "${PWD}/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_PREFIX_PATH="${root}/usr" -DEXAMPLE_SOURCE="${example}" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
    >"${work}/consumer-arm64.log" 2>&1 && cmake --build "${work}/consumer-arm64" >>"${work}/consumer-arm64.log" 2>&1; then
    grep -qF "quarnel package: ${libdir}/cmake/quarnel" "${work}/consumer-arm64.log" ||
        fail "cross find_package(quarnel) did not find the arm64 CMake package: $(grep 'quarnel package' "${work}/consumer-arm64.log")"
    expect "arm64 find_package build verifies the signed file under qemu" 0 "^verified$" \
        "${emulate[@]}" "${work}/consumer-arm64/example" "${fixture}"
else
    fail "the example does not cross-build through find_package(quarnel):"$'\n'"$(cat "${work}/consumer-arm64.log")"
fi
if [ "${with_tools}" = 1 ]; then
    # quarnel-tools is Multi-Arch: foreign, so the side-by-side root holds the
    # amd64 tool; the arm64 one runs from its own unpacked package.
    dpkg -x "${debs}/quarnel-tools_${version}_arm64.deb" "${work}/arm64-tool"
    arm64_tool=${work}/arm64-tool/usr/bin/quarnel-verify
    file -L "${arm64_tool}" | grep -q 'ELF 64-bit LSB .*ARM aarch64' || fail "not arm64 code: $(file -L "${arm64_tool}")"
    expect "arm64 tool verifies the signed file under qemu" 0 "^${fixture}: verified: ${publisher} \(signature 0 of 1, SHA256\)$" \
        "${emulate[@]}" "${arm64_tool}" --publisher "${publisher}" --trust "${thumbprint}" "${fixture}"
    expect "arm64 tool refuses the tampered file under qemu" 1 "^${tampered}: not verified \(digest\): the image digest does not match: " \
        "${emulate[@]}" "${arm64_tool}" --publisher "${publisher}" --trust "${thumbprint}" "${tampered}"
fi
if [ "${with_python}" = 1 ]; then
    # python3 cannot be installed for both architectures, but libpython3.11
    # can: an arm64 interpreter is its Py_BytesMain, built here, which takes
    # the standard library from /usr/lib/python3.11 (libpython3.11-stdlib:arm64
    # holds the arm64 extension modules there).
    printf '#include <Python.h>\nint main(int argc, char **argv) { return Py_BytesMain(argc, argv); }\n' >"${work}/python-arm64.c"
    # shellcheck disable=SC2046
    aarch64-linux-gnu-gcc -o "${work}/python-arm64" "${work}/python-arm64.c" \
        $(aarch64-linux-gnu-python3-config --cflags --ldflags --embed) ||
        fail "no arm64 interpreter: libpython3-dev:arm64 (scripts/install-packages.sh) is needed"
    if [ -x "${work}/python-arm64" ]; then
        file -L "${python_site}/quarnel/__init__.cpython-311-aarch64-linux-gnu.so" | grep -q 'ELF 64-bit LSB .*ARM aarch64' ||
            fail "not arm64 code: $(file -L "${python_site}/quarnel/__init__.cpython-311-aarch64-linux-gnu.so")"
        python_arm64=(qemu-aarch64 -E "LD_LIBRARY_PATH=${libdir}" -E "PYTHONPATH=${python_site}" "${work}/python-arm64")
        expect "arm64 module imports from the package under qemu" 0 "^${upstream//./\\.} ${python_site}/quarnel/__init__\.cpython-311-aarch64-linux-gnu\.so$" \
            "${python_arm64[@]}" -c "${python_check}" "${publisher}" "${thumbprint}"
        expect "arm64 module verifies the signed file under qemu" 0 "^${fixture} verified$" \
            "${python_arm64[@]}" -c "${python_check}" "${publisher}" "${thumbprint}" "${fixture}"
        expect "arm64 module refuses the tampered file under qemu" 0 "^${tampered} digest$" \
            "${python_arm64[@]}" -c "${python_check}" "${publisher}" "${thumbprint}" "${tampered}"
    fi
fi
[ "${with_tools}" = 1 ] || echo "note: tools/quarnel-verify is not in this tree, so there is no quarnel-tools package to check"

# The ABI of 9.0.0, built from the commit that shipped it, against the
# packaged amd64 library with its detached debug information.
echo "=== ABI against 9.0.0 (${abi_base:0:12})"
base=${work}/base
libdir=${root}/usr/lib/x86_64-linux-gnu
if ! git cat-file -e "${abi_base}^{commit}" 2>/dev/null; then
    fail "commit ${abi_base} (9.0.0) is not in this clone: the ABI check needs the history"
else
    mkdir -p "${base}/src" "${work}/debug"
    git archive "${abi_base}" | tar -x -C "${base}/src"
    if cmake -S "${base}/src" -B "${base}/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_BUILD_TESTS=OFF \
        >"${base}/build.log" 2>&1 && cmake --build "${base}/build" -j "${JOBS:-$(nproc)}" --target quarnel >>"${base}/build.log" 2>&1; then
        old=${base}/build/libquarnel.so.9.0.0
        dpkg -x "${debs}/libquarnel9-dbgsym_${version}_amd64.deb" "${work}/debug"
        abi=(abidiff --hd1 "${base}/src/include" --hd2 "${root}/usr/include" --d2 "${work}/debug/usr/lib/debug"
            "${old}" "${libdir}/libquarnel.so.${upstream}")
        status=0
        "${abi[@]}" >"${work}/abidiff.txt" 2>&1 || status=$?
        sed 's/^/    /' "${work}/abidiff.txt"
        # Exit status bits: 1 error, 2 usage, 4 a change, 8 an incompatible
        # change; a change is allowed only when it is all additions.
        added_only=0
        "${abi[@]}" --no-added-syms >/dev/null 2>&1 && added_only=1
        if [ $((status & ~4)) = 0 ] && [ "${added_only}" = 1 ]; then
            pass "abidiff 9.0.0 -> ${upstream}: additions only (exit ${status})"
        else
            fail "abidiff 9.0.0 -> ${upstream}: exit ${status}, not additions only"
        fi
        # A program linked against 9.0.0 holds unversioned references; the
        # dynamic linker binds them to the default version of each name.
        cc -std=c11 -I"${base}/src/include" "${example}" -L"${base}/build" -lquarnel -o "${work}/example-9.0.0"
        references=$(objdump -T "${work}/example-9.0.0" | grep -E ' VerifySignatureWithPolicy$' || true)
        if [ -z "${references}" ] || grep -q QUARNEL <<<"${references}"; then
            fail "the program linked against 9.0.0 has no unversioned reference to VerifySignatureWithPolicy: ${references}"
        fi
        expect "program linked against 9.0.0 verifies with ${upstream}" 0 "^verified$" \
            env LD_LIBRARY_PATH="${libdir}" "${work}/example-9.0.0" "${fixture}"
        expect "program linked against 9.0.0 refuses the tampered file with ${upstream}" 1 "^not verified$" \
            env LD_LIBRARY_PATH="${libdir}" "${work}/example-9.0.0" "${tampered}"
    else
        fail "9.0.0 does not build from ${abi_base}:"$'\n'"$(tail -n 40 "${base}/build.log")"
    fi
fi

if [ "${failures}" != 0 ]; then
    echo "package check: ${failures} failed" >&2
    exit 1
fi
echo "package check: all passed"
