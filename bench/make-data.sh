#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# make-data.sh: the benchmark data. A throwaway 3-certificate chain (RSA
# 4096 root, RSA 3072 intermediate "O=Pravik CA", RSA 2048 code-signing leaf
# "CN=Pravik Technology Inc.") made with openssl, and signed PE32+ images of
# the given sizes, signed by osslsigncode with SHA-256 and the whole chain
# embedded. The root is not among the built-in trusted thumbprints, so a
# verification runs every step, chain climb included, and is refused only at
# the last one (the top certificate's thumbprint).
#
#   bench/make-data.sh [OUT_DIR] [SIZE ...]
#
# OUT_DIR defaults to build/bench-data (kept out of git), SIZE to
# "64K 1M 16M 256M 1G" (K, M, G suffixes). Existing files are kept; the
# chain is made once per OUT_DIR. Also writes OUT_DIR/many/ with 1,000
# copies of the 64 KiB file when 64K is among the sizes (for scale.sh), and
# OUT_DIR/root.pem for peers that need the anchor (-CAfile) and
# OUT_DIR/root.sha1, its thumbprint, for a policy that trusts it. Each size
# also gets OUT_DIR/dual-SIZE.efi, the signed file with a SHA-1 signature
# nested in its SHA-256 one, and OUT_DIR/ts-SIZE.efi, the signed file with an
# RFC 3161 timestamp from osslsigncode's built-in TSA: a time-stamping leaf
# (RSA 2048, "CN=Quarnel Bench TSA") that the intermediate issues, its token
# carrying the TSA leaf, the intermediate and the root. With 64K, also
# OUT_DIR/many-ts/, 500 copies of the timestamped 64 KiB file.
# Needs a build with -DQUARNEL_BUILD_BENCH=ON in $BUILD (default
# build/default), whose filehash_bench writes the images.
set -eu

out=${1:-build/bench-data}
[ $# -gt 0 ] && shift
sizes=${*:-64K 1M 16M 256M 1G}
build=${BUILD:-build/default}
maker=$build/bench/filehash_bench
[ -x "$maker" ] || { echo "make-data.sh: $maker not built (configure with -DQUARNEL_BUILD_BENCH=ON)" >&2; exit 2; }
for tool in openssl osslsigncode; do
    command -v "$tool" >/dev/null || { echo "make-data.sh: $tool not installed" >&2; exit 2; }
done
mkdir -p "$out"

if [ -s "$out/root.pem" ] && [ ! -s "$out/root.sha1" ]; then
    openssl x509 -in "$out/root.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' >"$out/root.sha1"
fi
if [ ! -s "$out/chain.pem" ] || [ ! -s "$out/tsa-chain.pem" ]; then
    # A new chain: whatever it signed before is signed again.
    rm -rf "$out"/signed-*.efi "$out"/dual-*.efi "$out"/ts-*.efi "$out/many" "$out/many-ts"
    pki=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-pki.XXXXXX")
    trap 'rm -rf "$pki"' EXIT INT TERM
    cat >"$pki/ext.cnf" <<'EOF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
    q() { "$@" >/dev/null 2>&1 || { echo "make-data.sh: failed: $*" >&2; exit 1; }; }
    q openssl req -x509 -newkey rsa:4096 -nodes -keyout "$pki/root.key" -out "$pki/root.pem" -days 3650 \
        -subj "/O=Quarnel Bench/CN=Quarnel Bench Root" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
    q openssl req -newkey rsa:3072 -nodes -keyout "$pki/ca.key" -out "$pki/ca.csr" \
        -subj "/O=Pravik CA/CN=Pravik Code Signing CA"
    q openssl x509 -req -in "$pki/ca.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" -CAcreateserial \
        -days 3650 -sha256 -extfile "$pki/ext.cnf" -extensions ca -out "$pki/ca.pem"
    q openssl req -newkey rsa:2048 -nodes -keyout "$pki/leaf.key" -out "$pki/leaf.csr" \
        -subj "/O=Pravik Technology Inc./CN=Pravik Technology Inc."
    q openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
        -days 3650 -sha256 -extfile "$pki/ext.cnf" -extensions leaf -out "$pki/leaf.pem"
    q openssl req -newkey rsa:2048 -nodes -keyout "$pki/tsa.key" -out "$pki/tsa.csr" \
        -subj "/O=Pravik CA/CN=Quarnel Bench TSA"
    q openssl x509 -req -in "$pki/tsa.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
        -days 3650 -sha256 -extfile "$pki/ext.cnf" -extensions tsa -out "$pki/tsa.pem"
    cat "$pki/tsa.pem" "$pki/ca.pem" "$pki/root.pem" >"$out/tsa-chain.pem"
    cp "$pki/tsa.key" "$out/tsa.key"
    cat "$pki/leaf.pem" "$pki/ca.pem" "$pki/root.pem" >"$out/chain.pem.tmp"
    cp "$pki/leaf.key" "$out/leaf.key"
    cp "$pki/root.pem" "$out/root.pem"
    openssl x509 -in "$pki/root.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' >"$out/root.sha1"
    mv "$out/chain.pem.tmp" "$out/chain.pem"
    rm -rf "$pki"
    trap - EXIT INT TERM
fi

for size in $sizes; do
    file=$out/signed-$size.efi
    if [ ! -s "$file" ]; then
        "$maker" --make-file "$file" "$size" "$out/chain.pem" "$out/leaf.key"
    fi
    echo "$file: $(stat -c %s "$file") bytes"
    # The same image with a SHA-1 signature nested in its SHA-256 one: with
    # every signature judged, a verification needs both image digests.
    dual=$out/dual-$size.efi
    if [ ! -s "$dual" ]; then
        osslsigncode sign -nest -h sha1 -certs "$out/chain.pem" -key "$out/leaf.key" -in "$file" \
            -out "$dual.tmp" >/dev/null 2>&1 || { echo "make-data.sh: nesting a signature in $file failed" >&2; exit 1; }
        mv "$dual.tmp" "$dual"
    fi
    echo "$dual: $(stat -c %s "$dual") bytes"
    # The same image with an RFC 3161 timestamp on its signature.
    ts=$out/ts-$size.efi
    if [ ! -s "$ts" ]; then
        osslsigncode add -TSA-certs "$out/tsa-chain.pem" -TSA-key "$out/tsa.key" -TSA-time "$(date +%s)" \
            -in "$file" -out "$ts.tmp" >/dev/null 2>&1 || { echo "make-data.sh: timestamping $file failed" >&2; exit 1; }
        mv "$ts.tmp" "$ts"
    fi
    echo "$ts: $(stat -c %s "$ts") bytes"
done

case " $sizes " in
*" 64K "*)
    if [ ! -s "$out/many/1000.efi" ]; then
        mkdir -p "$out/many"
        i=1
        while [ "$i" -le 1000 ]; do
            cp "$out/signed-64K.efi" "$out/many/$i.efi"
            i=$((i + 1))
        done
    fi
    echo "$out/many/: 1000 copies of signed-64K.efi"
    if [ ! -s "$out/many-ts/500.efi" ]; then
        mkdir -p "$out/many-ts"
        i=1
        while [ "$i" -le 500 ]; do
            cp "$out/ts-64K.efi" "$out/many-ts/$i.efi"
            i=$((i + 1))
        done
    fi
    echo "$out/many-ts/: 500 copies of ts-64K.efi"
    ;;
esac
