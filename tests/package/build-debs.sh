#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages with dpkg-buildpackage, as a Debian builder
# would, in a scratch copy of the tree (so that nothing is left in it), for
# the build machine's architecture or, cross, for another one; the .deb files
# (with the -dbgsym ones), .changes and .buildinfo land in OUT-DIR. For the
# build machine's architecture the source package (.dsc, with an orig tarball
# of the tree without debian/) lands there too, for lintian.
# The test suites run in their own stages, so this builds with nocheck.
# Usage: tests/package/build-debs.sh ARCH OUT-DIR    (ARCH: amd64, arm64, ...)
set -euo pipefail
[ $# = 2 ] || { echo "usage: $0 ARCH OUT-DIR" >&2; exit 2; }
arch=$1
out=$(realpath -m "$2")
cd "$(dirname "$0")/../.."

version=$(dpkg-parsechangelog -S Version)
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
src=${work}/quarnel-${version%-*}
mkdir "${src}"
# The tree as it stands, committed or not, without what git ignores.
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "${f}" ] || [ -L "${f}" ] && printf '%s\0' "${f}"; done |
    tar --null -T - -cf - | tar -xf - -C "${src}"

options=(-us -uc -b)
profiles=nocheck
native=1
if [ "${arch}" != "$(dpkg --print-architecture)" ]; then
    options+=(-a "${arch}")
    profiles=cross,nocheck
    native=0
fi
mkdir -p "${out}"
if [ "${native}" = 1 ]; then
    tar -C "${work}" --exclude="${src##*/}/debian" --sort=name --owner=0 --group=0 --numeric-owner \
        -cJf "${work}/quarnel_${version%-*}.orig.tar.xz" "${src##*/}"
    (cd "${work}" && dpkg-source -b "${src##*/}") >"${work}/source.log" 2>&1 || {
        cat "${work}/source.log" >&2
        echo "$0: dpkg-source failed" >&2
        exit 1
    }
    rm -f "${out}"/quarnel_*.dsc "${out}"/quarnel_*.tar.*
    mv "${work}"/quarnel_*.dsc "${work}"/quarnel_*.tar.* "${out}/"
fi
(cd "${src}" && DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-$(nproc)}" DEB_BUILD_PROFILES=${profiles} \
    dpkg-buildpackage "${options[@]}") >"${work}/build.log" 2>&1 || {
    tail -n 80 "${work}/build.log" >&2
    echo "$0: dpkg-buildpackage for ${arch} failed" >&2
    exit 1
}
# What dpkg-gensymbols said, so that a changed symbol set shows in the log.
grep -E 'dpkg-gensymbols|dpkg-shlibdeps' "${work}/build.log" || true
rm -f "${out}"/*_"${arch}".deb "${out}"/*_"${arch}".changes "${out}"/*_"${arch}".buildinfo
mv "${work}"/*_"${arch}".deb "${work}"/*_"${arch}".changes "${work}"/*_"${arch}".buildinfo "${out}/"
cp "${work}/build.log" "${out}/build-${arch}.log"
ls "${out}"/*_"${arch}".deb
