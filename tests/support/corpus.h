/* SPDX-License-Identifier: Apache-2.0 */
// corpus.h: real signed PE images built at test time, and an independent
// reading of what their signatures say (OpenSSL's PKCS #7 decoder, not the
// library's).
//
// The corpus: tiny PE32 and PE32+ images from the PE builder and real
// programs compiled with mingw-w64, with and without overlay data, sized so
// that the certificate table lies inside the first 4096 bytes, beyond them,
// and exactly at 4096 * k, each signed by osslsigncode with MD5, SHA-1,
// SHA-256, SHA-384 and SHA-512 under a throwaway self-signed certificate.
//
// Usage:
//   std::string why;
//   const auto *files = corpus::SignedCorpus(&why);
//   if (files == nullptr) GTEST_SKIP() << why;
//   for (const corpus::CorpusFile &f : *files) { ... f.path, f.hashType ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "quarnel.h"

namespace quarnel::test::corpus {

// What the signature of an image says about the image digest.
struct SignedDigest {
    HashType hashType = -1;  // from the DigestInfo's algorithm
    Bytes digest;            // the DigestInfo's digest
};

// The PKCS #7 blob of an image: the first WIN_CERTIFICATE's contents after
// its 8-byte header, as far as the table reaches (padding included).
std::optional<Bytes> SignatureBlob(const Bytes &image);

// The image digest inside the SpcIndirectDataContent of |blob|, decoded
// with OpenSSL (d2i_PKCS7, d2i_X509_SIG). Nullopt when it cannot be read.
std::optional<SignedDigest> SignedImageDigest(const Bytes &blob);

// The first signer's authenticated attributes exactly as they stand in
// |blob| (the whole [0] element, tag A0 first), found by walking the DER
// with OpenSSL's ASN1_get_object. Nullopt when absent.
std::optional<Bytes> AuthenticatedAttributesDer(const Bytes &blob);

// The layout flag as the reader chooses it: the optional header's magic
// (0x20B: 1, anything else: 0).
uint8_t LayoutFlag(const Bytes &image);

// osslsigncode's name for |type| ("md5", "sha1", ...), or "".
std::string SignerHashName(HashType type);

// Signs the file at |in| with osslsigncode and the throwaway certificate;
// returns the signed file's path, or "" (with |why| set) on failure.
std::string SignFile(const std::string &in, HashType type, const std::string &hint, std::string *why);

// Where the certificate table of a corpus file lies.
enum class TablePlace { kInsideFirstBlock, kBeyondFirstBlock, kAtBlockMultiple };

struct CorpusFile {
    std::string name;       // e.g. "mingw-pe32plus-overlay-sha384"
    std::string path;
    bool pe32Plus = false;  // optional-header magic 0x20B
    bool overlay = false;   // data after the last section
    bool program = false;   // compiled with mingw-w64 (else the PE builder)
    HashType hashType = -1;
    uint32_t tableOffset = 0;
    TablePlace place = TablePlace::kBeyondFirstBlock;
};

// The whole corpus, built once per process. Null (with |why| set) when a
// tool is missing (osslsigncode, x86_64-w64-mingw32-gcc,
// i686-w64-mingw32-gcc); a tool that is present but fails fails the test.
const std::vector<CorpusFile> *SignedCorpus(std::string *why);

// One small signed image from the PE builder (table inside the first
// block), built once per process: PE32+ when |pe32Plus|, else PE32. Null
// (with |why| set) when osslsigncode is missing.
const CorpusFile *SmallSignedImage(bool pe32Plus, std::string *why);

}  // namespace quarnel::test::corpus
