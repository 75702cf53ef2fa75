/* SPDX-License-Identifier: Apache-2.0 */
// countersign.h: countersignatures made here for precise negative cases: an
// RFC 3161 timestamp token and a PKCS #9 counterSignature over a signature's
// value, signed with RSA PKCS #1 v1.5 or ECDSA by a certificate of the test
// PKI. Every part can be replaced, so that a test breaks one thing at a time.
//
// Usage:
//   countersign::TokenOptions t;
//   t.signer.signer = &tsa;
//   t.signatureValue = value;   // the countersigned signature's value
//   t.certificates = {tsa.Der(), tsaRoot.Der()};
//   o.unauthenticatedAttributes = {countersign::TimestampToken(t)};
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "authenticode.h"
#include "files.h"
#include "pki.h"

namespace quarnel::test::countersign {

// The countersigner's SignerInfo { version, issuerAndSerialNumber,
// digestAlgorithm, [0] attributes, digestEncryptionAlgorithm, signature }.
struct SignerOptions {
    const pki::Cert *signer = nullptr;          // its certificate and key
    pki::Digest digest = pki::Digest::kSha256;  // digestAlgorithm, the messageDigest and the signature's digest
    std::string digestOid;                      // written as digestAlgorithm instead of |digest|'s identifier
    // digestEncryptionAlgorithm; empty: rsaEncryption with NULL for an RSA
    // key, ecdsa-with-<digest> without parameters for an EC key.
    std::string signatureOid;
    std::optional<Bytes> version;               // replaces INTEGER 1
    std::optional<Bytes> sid;                   // replaces issuerAndSerialNumber
    // contentType's value; nullopt: the kind's own (TSTInfo for a token,
    // data for a PKCS #9 countersignature); "": no contentType attribute.
    std::optional<std::string> contentType;
    std::optional<Bytes> messageDigest;         // replaces the messageDigest value
    bool omitMessageDigest = false;
    bool duplicateMessageDigest = false;        // a second messageDigest attribute
    std::vector<Bytes> extraAttributes;         // whole Attribute DER, signed with the others
    std::function<void(Bytes &)> editSignature; // rewrites the signature value after signing
};

// An RFC 3161 token: ContentInfo { signedData, [0] SignedData { 3,
// digestAlgorithms, { id-ct-TSTInfo, [0] TSTInfo }, [0] certificates,
// signerInfos } }, TSTInfo { 1, policy, messageImprint, serial, genTime }.
struct TokenOptions {
    SignerOptions signer;
    Bytes signatureValue;                        // what the message imprint is the digest of
    std::string genTime = "20210101000000Z";     // GeneralizedTime text
    pki::Digest imprintDigest = pki::Digest::kSha256;
    std::optional<Bytes> imprint;                // replaces the imprint's hashedMessage
    std::vector<Bytes> certificates;             // elements of the [0] set; none: no set
    int signerCount = 1;                         // copies of the SignerInfo in signerInfos (0, 1, 2 ...)
};

// The unsigned attribute 1.3.6.1.4.1.311.3.3.1 holding the token of |options|.
Bytes TimestampToken(const TokenOptions &options);

// A PKCS #9 counterSignature: a SignerInfo whose attributes hold contentType,
// signingTime and the messageDigest of the signature value.
struct LegacyOptions {
    SignerOptions signer;
    Bytes signatureValue;                        // what the messageDigest is the digest of
    std::string signingTime = "210101000000Z";   // UTCTime text
};

// The unsigned attribute 1.2.840.113549.1.9.6 holding the countersignature of |options|.
Bytes LegacyCountersignature(const LegacyOptions &options);

// The signature value (encryptedDigest) of the blob |blob| that
// authenticode::Sign made and described in |layout|.
Bytes SignatureValueOf(const Bytes &blob, const authenticode::BlobLayout &layout);

}  // namespace quarnel::test::countersign
