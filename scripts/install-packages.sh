#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian 12 packages that building, testing, benchmarking and
# packaging quarnel need, for amd64 and the arm64 cross build; .ci/run and
# the README's first command both use it, so this is the one list. Runs the
# commands that need root through sudo when not run as root.
set -euo pipefail

packages=(
    # build and test, native
    build-essential cmake file binutils pkgconf libssl-dev openssl ca-certificates
    libgtest-dev libbenchmark-dev valgrind python3
    # the Python module, its tests and the Dask example (Debian's python3)
    pybind11-dev python3-dev python3-pytest python3-distributed
    # the tool's tests validate every --json line against its JSON Schema
    python3-jsonschema
    # sanitizers' and fuzzers' compiler
    clang-14 libclang-rt-14-dev
    # cross build for arm64, run under qemu with the multiarch libraries
    g++-aarch64-linux-gnu qemu-user libssl-dev:arm64 libstdc++6:arm64
    # ... and the Python module's: arm64 headers, aarch64-linux-gnu-python3-config,
    # and the libpython3.11 and standard library the package check's arm64
    # interpreter runs on under qemu
    libpython3-dev:arm64 libpython3.11-stdlib:arm64
    # independent signers and PE compilers for test data
    osslsigncode gcc-mingw-w64-x86-64 gcc-mingw-w64-i686
    # Debian packages: dpkg-buildpackage with debhelper (native and cross),
    # lintian, abidiff for the ABI check
    dpkg-dev debhelper dh-python lintian abigail-tools
    # the benchmarks' peers, timing and plots (bench/smoke.sh runs them)
    sbsigntool time bc gnuplot-nox
)

sudo=()
if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || { echo "$0: run this as root, or install sudo" >&2; exit 1; }
    sudo=(sudo)
fi

# The tests sign with osslsigncode 2.9, which stores a signature's
# certificate set in DER order; Debian 12 has 2.5, bookworm-backports 2.9.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ "${codename}" = bookworm ]; then
    if ! grep -rqs '^[^#]*bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        echo "apt-get: adding bookworm-backports (for osslsigncode 2.9)"
        echo "deb http://deb.debian.org/debian bookworm-backports main" |
            "${sudo[@]}" tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
    fi
    packages=("${packages[@]/#osslsigncode/osslsigncode/bookworm-backports}")
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" dpkg --add-architecture arm64
echo "apt-get: updating the package lists"
"${sudo[@]}" apt-get update -qq
echo "apt-get: installing what is missing of ${#packages[@]} packages"
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
# The fuzz preset and the test command look for plain clang and clang++.
command -v clang++ >/dev/null || "${sudo[@]}" ln -sf /usr/bin/clang++-14 /usr/local/bin/clang++
command -v clang >/dev/null || "${sudo[@]}" ln -sf /usr/bin/clang-14 /usr/local/bin/clang
echo "apt-get: done"
