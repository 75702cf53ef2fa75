// SPDX-License-Identifier: Apache-2.0
// countersign.cpp: RFC 3161 tokens and PKCS #9 countersignatures made with
// OpenSSL and the DER writer, each part replaceable (countersign.h).
#include "countersign.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "der.h"

namespace quarnel::test::countersign {

namespace {

constexpr char kContentTypeAttr[] = "1.2.840.113549.1.9.3";
constexpr char kSigningTimeAttr[] = "1.2.840.113549.1.9.5";
constexpr char kMessageDigestAttr[] = "1.2.840.113549.1.9.4";
constexpr char kDataOid[] = "1.2.840.113549.1.7.1";
constexpr char kSignedDataOid[] = "1.2.840.113549.1.7.2";
constexpr char kTstInfoOid[] = "1.2.840.113549.1.9.16.1.4";
constexpr char kTimestampTokenAttr[] = "1.3.6.1.4.1.311.3.3.1";
constexpr char kCounterSignatureAttr[] = "1.2.840.113549.1.9.6";
constexpr char kRsaEncryptionOid[] = "1.2.840.113549.1.1.1";

// |data| signed by |key| with |digest|: PKCS #1 v1.5 for RSA, a DER
// Ecdsa-Sig-Value for EC.
Bytes SignWith(EVP_PKEY *key, pki::Digest digest, const Bytes &data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    if (!ctx || key == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, pki::Md(digest), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1) {
        ADD_FAILURE() << "cannot sign the countersignature's attributes";
        return {};
    }
    Bytes sig(n);
    if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1) {
        ADD_FAILURE() << "cannot sign the countersignature's attributes";
        return {};
    }
    sig.resize(n);
    return sig;
}

Bytes Attribute(const char *oid, const Bytes &value) { return der::Seq({der::Oid(oid), der::Set({value})}); }

// The SignerInfo of |options| over |content| (what its messageDigest digests),
// with |ownAttributes| beside contentType and messageDigest.
Bytes SignerInfo(const SignerOptions &options, const char *defaultContentType, const Bytes &content,
                 const std::vector<Bytes> &ownAttributes)
{
    using namespace der;
    if (options.signer == nullptr) {
        ADD_FAILURE() << "a countersignature needs a signer";
        return {};
    }
    std::vector<Bytes> attrs = ownAttributes;
    const std::string contentType = options.contentType.value_or(defaultContentType);
    if (!contentType.empty())
        attrs.push_back(Attribute(kContentTypeAttr, Oid(contentType)));
    const Bytes digest = options.messageDigest.value_or(pki::DigestOf(options.digest, content));
    if (!options.omitMessageDigest)
        attrs.push_back(Attribute(kMessageDigestAttr, Octets(digest)));
    if (options.duplicateMessageDigest)
        attrs.push_back(Attribute(kMessageDigestAttr, Octets(digest)));
    attrs.insert(attrs.end(), options.extraAttributes.begin(), options.extraAttributes.end());
    std::sort(attrs.begin(), attrs.end());  // DER orders a SET OF
    const Bytes signedAttributes = Cat(attrs);

    EVP_PKEY *key = options.signer->key();
    const bool bEc = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
    Bytes signature = SignWith(key, options.digest, Tlv(0x31, signedAttributes));
    if (options.editSignature)
        options.editSignature(signature);
    Bytes algorithm;
    if (!options.signatureOid.empty())
        algorithm = Seq({Oid(options.signatureOid)});
    else if (bEc)
        algorithm = Seq({Oid(pki::SignatureOid(options.digest, key))});
    else
        algorithm = Seq({Oid(kRsaEncryptionOid), Null()});
    const std::string digestOid =
        options.digestOid.empty() ? authenticode::DigestAlgorithmOid(options.digest) : options.digestOid;
    return Seq({options.version.value_or(Int(1)),
                options.sid.value_or(Seq({options.signer->IssuerDer(), IntBytes(options.signer->SerialBytes())})),
                Seq({Oid(digestOid), Null()}), Tlv(0xA0, signedAttributes), algorithm, Octets(signature)});
}

}  // namespace

Bytes TimestampToken(const TokenOptions &options)
{
    using namespace der;
    const Bytes imprint = options.imprint.value_or(pki::DigestOf(options.imprintDigest, options.signatureValue));
    const Bytes tstInfo =
        Seq({Int(1), Oid("1.2.3.4"),
             Seq({Seq({Oid(authenticode::DigestAlgorithmOid(options.imprintDigest)), Null()}), Octets(imprint)}),
             Int(7), Tlv(0x18, Bytes(options.genTime.begin(), options.genTime.end()))});
    const Bytes signer = SignerInfo(options.signer, kTstInfoOid, tstInfo, {});
    std::vector<Bytes> signers;
    for (int i = 0; i < options.signerCount; ++i)
        signers.push_back(signer);
    std::vector<Bytes> parts = {
        Int(3), Set({Seq({Oid(authenticode::DigestAlgorithmOid(options.signer.digest)), Null()})}),
        Seq({Oid(kTstInfoOid), Ctx(0, {Octets(tstInfo)})})};
    if (!options.certificates.empty())
        parts.push_back(Tlv(0xA0, Cat(options.certificates)));
    parts.push_back(Tlv(0x31, Cat(signers)));
    const Bytes token = Seq({Oid(kSignedDataOid), Ctx(0, {Tlv(0x30, Cat(parts))})});
    return Seq({Oid(kTimestampTokenAttr), Set({token})});
}

Bytes LegacyCountersignature(const LegacyOptions &options)
{
    using namespace der;
    const Bytes time = Attribute(kSigningTimeAttr, Tlv(0x17, Bytes(options.signingTime.begin(), options.signingTime.end())));
    return Seq({Oid(kCounterSignatureAttr), Set({SignerInfo(options.signer, kDataOid, options.signatureValue, {time})})});
}

Bytes SignatureValueOf(const Bytes &blob, const authenticode::BlobLayout &layout)
{
    if (layout.signature + layout.signatureSize > blob.size())
        return {};
    return Bytes(blob.begin() + static_cast<std::ptrdiff_t>(layout.signature),
                 blob.begin() + static_cast<std::ptrdiff_t>(layout.signature + layout.signatureSize));
}

}  // namespace quarnel::test::countersign
