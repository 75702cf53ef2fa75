# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit ARM Linux with Debian's cross toolchain and arm64
# multiarch libraries; the tests run under qemu-user.
#
# The emulator takes the dynamic loader and every library from the multiarch
# directories (libc6:arm64, libstdc++6:arm64, libssl3:arm64). No -L prefix:
# pointing it at /usr/aarch64-linux-gnu would load the cross toolchain's own
# glibc beside the multiarch one, and two builds of glibc in one process
# break its thread-stack list, so that pthread_create spins.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# arm64 multiarch packages install into /usr/lib/aarch64-linux-gnu and
# /usr/include/aarch64-linux-gnu, which the cross compiler already searches.
set(OPENSSL_CRYPTO_LIBRARY /usr/lib/aarch64-linux-gnu/libcrypto.so CACHE FILEPATH "")
set(OPENSSL_SSL_LIBRARY /usr/lib/aarch64-linux-gnu/libssl.so CACHE FILEPATH "")
set(OPENSSL_INCLUDE_DIR /usr/include CACHE PATH "")
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
