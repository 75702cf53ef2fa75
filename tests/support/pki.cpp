// SPDX-License-Identifier: Apache-2.0
// pki.cpp: the throwaway PKI of the tests (keys, certificates, chains).
#include "pki.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <unistd.h>

#include "der.h"
#include "ossl.h"

namespace quarnel::test::pki {

namespace {

// Issues throwaway X.509 certificates through OpenSSL from plain profile structs. Issue picks the
// subject key and the signing key, fills and signs an X509, and returns a Cert holding the
// certificate and its subject key, which can then act as issuer for the next one; MakeChain does
// this three times. Unique IDs and a replaced signature OID are edited into the finished DER,
// which is then signed again and parsed back. RSA keys are kept in process memory and in PEM
// files, so that they are generated rarely. Failures end in empty results, which callers have to
// test for.
template <auto Fn>
using Free = quarnel::Deleter<Fn>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using AsnObjPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using EntryPtr = std::unique_ptr<X509_NAME_ENTRY, Free<X509_NAME_ENTRY_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;
using BitsPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>>;
using BcPtr = std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS_free>>;
using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, Free<AUTHORITY_KEYID_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;

// Free takes a function of one argument, so this wraps the two-argument pop_free. It releases the
// stack together with the objects in it; freeing the stack alone would leak them.
void EkuFree(EXTENDED_KEY_USAGE *eku) { sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free); }
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Free<EkuFree>>;

// Empties the calling thread's OpenSSL error queue while formatting it, so the same errors are not
// reported again by a later failure.
std::string OpenSslErrors()
{
    std::string out;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        out += buf;
        out += "; ";
    }
    return out;
}

// The pointer leads into the BIO's own buffer, which has no terminating zero and dies with the
// BIO, hence the copy by length.
std::string BioText(BIO *bio)
{
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, data + (len > 0 ? len : 0));
}

// One TLV of well-formed DER at |pos|: sets |hdr| to the header size and
// |len| to the content size. False on anything malformed.
bool ReadTlv(const Bytes &der, size_t pos, size_t *hdr, size_t *len)
{
    if (pos + 2 > der.size())
        return false;
    // The tag is taken to be a single byte, so the length always starts at pos + 1.
    uint8_t first = der[pos + 1];
    if (first < 0x80) {
        *hdr = 2;
        *len = first;
    } else {
        // For 82 01 0A, n is 2, the content size 0x010A = 266 and the header size 4. A length byte
        // of 0x80 (indefinite form, not allowed in DER) gives n = 0 and is refused.
        size_t n = first & 0x7F;
        if (n == 0 || n > 4 || pos + 2 + n > der.size())
            return false;
        size_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v = v << 8 | der[pos + 2 + i];
        *hdr = 2 + n;
        *len = v;
    }
    return pos + *hdr + *len <= der.size();
}

// The complete TLVs inside the content of the TLV at |pos|.
std::vector<Bytes> Children(const Bytes &der, size_t pos)
{
    std::vector<Bytes> out;
    size_t hdr, len;
    if (!ReadTlv(der, pos, &hdr, &len))
        return out;
    size_t p = pos + hdr, end = pos + hdr + len;
    while (p < end) {
        size_t h, l;
        // A child that is malformed or runs past its parent discards the whole list, so callers
        // can rely on the number of elements they get. An empty result therefore means either bad
        // input or empty content.
        if (!ReadTlv(der, p, &h, &l) || p + h + l > end)
            return {};
        out.emplace_back(der.begin() + static_cast<long>(p), der.begin() + static_cast<long>(p + h + l));
        p += h + l;
    }
    return out;
}

// Given a null pointer, i2d_X509 allocates the buffer itself, and that buffer has to go back
// through OPENSSL_free once it is copied.
Bytes I2d(const X509 *x)
{
    unsigned char *buf = nullptr;
    int len = i2d_X509(x, &buf);
    if (len <= 0)
        return {};
    Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

// The code points of the UTF-8 text |s| (assumed valid).
std::vector<uint32_t> CodePoints(const std::string &s)
{
    std::vector<uint32_t> out;
    size_t i = 0;
    while (i < s.size()) {
        uint32_t c = static_cast<uint8_t>(s[i]);
        size_t extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        c = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k <= extra && i + k < s.size(); ++k)
            c = c << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        i += 1 + extra;
        out.push_back(c);
    }
    return out;
}

Bytes Utf8ToUcs4Be(const std::string &s)
{
    Bytes out;
    for (const uint32_t c : CodePoints(s))
        out.insert(out.end(), {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16),
                               static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
    return out;
}

Bytes Utf8ToUtf16Be(const std::string &s)
{
    Bytes out;
    for (uint32_t c : CodePoints(s)) {
        if (c >= 0x10000) {
            c -= 0x10000;
            uint32_t hi = 0xD800 + (c >> 10), lo = 0xDC00 + (c & 0x3FF);
            out.insert(out.end(), {static_cast<uint8_t>(hi >> 8), static_cast<uint8_t>(hi),
                                   static_cast<uint8_t>(lo >> 8), static_cast<uint8_t>(lo)});
        } else {
            out.insert(out.end(), {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
        }
    }
    return out;
}

int Asn1Type(StringType t)
{
    switch (t) {
    case StringType::kPrintable: return V_ASN1_PRINTABLESTRING;
    case StringType::kUtf8: return V_ASN1_UTF8STRING;
    case StringType::kIa5: return V_ASN1_IA5STRING;
    case StringType::kTeletex: return V_ASN1_T61STRING;
    case StringType::kBmp: return V_ASN1_BMPSTRING;
    case StringType::kUniversal: return V_ASN1_UNIVERSALSTRING;
    }
    return V_ASN1_UTF8STRING;
}

// The length of the text selects the ASN.1 type: 13 characters such as 491231235959Z make a
// UTCTime, any other length, such as the 15 of 20500101000000Z, a GeneralizedTime. The certificate
// takes a copy, so the local value is freed on return.
bool SetTime(X509 *x, const std::string &text, bool notBefore)
{
    TimePtr t(ASN1_TIME_new());
    if (!t)
        return false;
    int ok = text.size() == 13 ? ASN1_UTCTIME_set_string(t.get(), text.c_str())
                               : ASN1_GENERALIZEDTIME_set_string(t.get(), text.c_str());
    if (ok != 1)
        return false;
    return (notBefore ? X509_set1_notBefore(x, t.get()) : X509_set1_notAfter(x, t.get())) == 1;
}

// SHA-1 over the public key bits alone, without the algorithm identifier or the unused-bits byte,
// which is the usual way to form a key identifier. The public key must already be set on the
// certificate.
Bytes KeyIdOf(const X509 *x)
{
    const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(x);
    if (bits == nullptr)
        return {};
    Bytes key(bits->data, bits->data + bits->length);
    return DigestOf(Digest::kSha1, key);
}

// Adds the extensions in a fixed order, which is also their order in the certificate. It has to
// run after X509_set_pubkey, because key identifiers may be computed from the key of |x|, and
// before signing, because the signature covers the extensions.
bool AddExtensions(X509 *x, const CertProfile &profile, const Cert *issuer)
{
    if (profile.basicConstraints) {
        BcPtr bc(BASIC_CONSTRAINTS_new());
        if (!bc)
            return false;
        // DER encodes TRUE as 0xFF.
        bc->ca = profile.basicConstraints->ca ? 0xFF : 0;
        if (profile.basicConstraints->pathLen) {
            bc->pathlen = ASN1_INTEGER_new();
            if (bc->pathlen == nullptr || ASN1_INTEGER_set(bc->pathlen, *profile.basicConstraints->pathLen) != 1)
                return false;
        }
        if (X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), profile.basicConstraints->critical ? 1 : 0,
                              X509V3_ADD_DEFAULT) != 1)
            return false;
    }
    if (profile.keyUsage) {
        BitsPtr bs(ASN1_BIT_STRING_new());
        if (!bs)
            return false;
        // Bit i of the mask becomes named bit i of KeyUsage, which ASN.1 counts from the most
        // significant end. A mask of 0x60 (bits 5 and 6) thus turns into the byte 0x06 with one
        // unused bit. Mask bits above 8 are ignored.
        for (int bit = 0; bit < 9; ++bit)
            if ((*profile.keyUsage >> bit) & 1u)
                if (ASN1_BIT_STRING_set_bit(bs.get(), bit, 1) != 1)
                    return false;
        if (X509_add1_ext_i2d(x, NID_key_usage, bs.get(), profile.keyUsageCritical ? 1 : 0, X509V3_ADD_DEFAULT) != 1)
            return false;
    }
    if (!profile.extendedKeyUsage.empty()) {
        EkuPtr eku(sk_ASN1_OBJECT_new_null());
        if (!eku)
            return false;
        for (const auto &oid : profile.extendedKeyUsage) {
            // The second argument of 1 accepts dotted OIDs only, not names. A successful push
            // hands the object to the stack; after a failed one it still belongs to this function
            // and is freed here.
            ASN1_OBJECT *o = OBJ_txt2obj(oid.c_str(), 1);
            if (o == nullptr || sk_ASN1_OBJECT_push(eku.get(), o) <= 0) {
                ASN1_OBJECT_free(o);
                return false;
            }
        }
        if (X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), profile.extendedKeyUsageCritical ? 1 : 0, X509V3_ADD_DEFAULT) != 1)
            return false;
    }
    if (profile.subjectKeyId || profile.subjectKeyIdValue) {
        // An explicit value wins over the computed one, which lets a profile carry an identifier
        // that does not match its key.
        Bytes id = profile.subjectKeyIdValue ? *profile.subjectKeyIdValue : KeyIdOf(x);
        OctetPtr os(ASN1_OCTET_STRING_new());
        if (!os || ASN1_OCTET_STRING_set(os.get(), id.data(), static_cast<int>(id.size())) != 1)
            return false;
        if (X509_add1_ext_i2d(x, NID_subject_key_identifier, os.get(), 0, X509V3_ADD_DEFAULT) != 1)
            return false;
    }
    if (profile.authorityKeyId) {
        Bytes id;
        // The identifier follows the |issuer| argument, even when the profile overrides the issuer
        // name or the signing key. It is the issuer's own subject key identifier if it has one,
        // otherwise the hash of its key. Without an issuer the certificate refers to itself in the
        // same way.
        const X509 *from = issuer != nullptr ? issuer->x509() : x;
        if (issuer != nullptr) {
            const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(issuer->x509());
            if (skid != nullptr)
                id.assign(skid->data, skid->data + skid->length);
        } else if (profile.subjectKeyIdValue) {
            id = *profile.subjectKeyIdValue;
        }
        if (id.empty())
            id = KeyIdOf(from);
        AkidPtr ak(AUTHORITY_KEYID_new());
        if (!ak)
            return false;
        // From here on the string belongs to |ak| and is freed with it, also on the early returns.
        ak->keyid = ASN1_OCTET_STRING_new();
        if (ak->keyid == nullptr || ASN1_OCTET_STRING_set(ak->keyid, id.data(), static_cast<int>(id.size())) != 1)
            return false;
        if (X509_add1_ext_i2d(x, NID_authority_key_identifier, ak.get(), 0, X509V3_ADD_DEFAULT) != 1)
            return false;
    }
    // The bytes go in as the extension value unparsed, and X509_add_ext appends without looking
    // for an existing extension of that OID. Malformed and duplicate extensions are therefore
    // possible here, whereas X509V3_ADD_DEFAULT above refuses a duplicate.
    for (const RawExtension &raw : profile.extraExtensions) {
        AsnObjPtr obj(OBJ_txt2obj(raw.oid.c_str(), 1));
        OctetPtr os(ASN1_OCTET_STRING_new());
        if (!obj || !os || ASN1_OCTET_STRING_set(os.get(), raw.value.data(), static_cast<int>(raw.value.size())) != 1)
            return false;
        ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), raw.critical ? 1 : 0, os.get()));
        if (!ext || X509_add_ext(x, ext.get(), -1) != 1)
            return false;
    }
    return true;
}

// Re-signs |der| after inserting the unique IDs behind subjectPublicKeyInfo.
Bytes WithUniqueIds(const Bytes &der, const CertProfile &profile, EVP_PKEY *signer)
{
    std::vector<Bytes> outer = Children(der, 0);
    // A certificate is a sequence of exactly three elements: the TBSCertificate, the signature
    // algorithm and the signature.
    if (outer.size() != 3)
        return {};
    const Bytes &tbs = outer[0];
    std::vector<Bytes> fields = Children(tbs, 0);
    // The version field, tagged 0xA0, is left out of a version 1 certificate, so the position of
    // everything behind it shifts by one.
    size_t p = !fields.empty() && fields[0][0] == 0xA0 ? 1 : 0;
    if (fields.size() < p + 6)
        return {};
    // Six fields follow the version: serial, signature algorithm, issuer, validity, subject and
    // subjectPublicKeyInfo. With a version present the first seven elements are kept, and the
    // extensions, if any, are put back after the unique IDs.
    std::vector<Bytes> rebuilt(fields.begin(), fields.begin() + static_cast<long>(p + 6));
    if (profile.issuerUid) {
        // The IDs are implicitly tagged BIT STRINGs, so their content starts with the number of
        // unused bits, here zero.
        Bytes body{0x00};
        body.insert(body.end(), profile.issuerUid->begin(), profile.issuerUid->end());
        rebuilt.push_back(der::Tlv(0x81, body));
    }
    if (profile.subjectUid) {
        Bytes body{0x00};
        body.insert(body.end(), profile.subjectUid->begin(), profile.subjectUid->end());
        rebuilt.push_back(der::Tlv(0x82, body));
    }
    rebuilt.insert(rebuilt.end(), fields.begin() + static_cast<long>(p + 6), fields.end());
    Bytes newTbs = der::Tlv(0x30, der::Cat(rebuilt));

    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t sigLen = 0;
    // The call without a buffer only asks for the largest possible signature size; the second call
    // signs and sets the real size, to which the buffer is then cut.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, Md(profile.digest), nullptr, signer) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &sigLen, newTbs.data(), newTbs.size()) != 1)
        return {};
    Bytes sig(sigLen);
    if (EVP_DigestSign(ctx.get(), sig.data(), &sigLen, newTbs.data(), newTbs.size()) != 1)
        return {};
    sig.resize(sigLen);
    // The outer algorithm can stay as it was, because the same digest and signer are used again.
    return der::Tlv(0x30, der::Cat({newTbs, outer[1], der::Bits(sig)}));
}

// |der| with the signature AlgorithmIdentifier inside its TBSCertificate and
// outside replaced by |oid| with NULL parameters, signed again by |signer|.
Bytes WithSignatureOid(const Bytes &der, const std::string &oid, Digest digest, EVP_PKEY *signer)
{
    std::vector<Bytes> outer = Children(der, 0);
    if (outer.size() != 3)
        return {};
    std::vector<Bytes> fields = Children(outer[0], 0);
    size_t p = !fields.empty() && fields[0][0] == 0xA0 ? 1 : 0;
    if (fields.size() < p + 6)
        return {};
    const Bytes algorithm = der::Seq({der::Oid(oid), der::Null()});
    // The inner algorithm stands right behind the serial, at index 2 when a version is present.
    // Both copies get the same value, since X.509 requires them to be equal. The signature itself
    // is still made with |digest|, so the OID may name a different algorithm than the one used.
    fields[p + 1] = algorithm;
    Bytes newTbs = der::Tlv(0x30, der::Cat(fields));

    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t sigLen = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, Md(digest), nullptr, signer) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &sigLen, newTbs.data(), newTbs.size()) != 1)
        return {};
    Bytes sig(sigLen);
    if (EVP_DigestSign(ctx.get(), sig.data(), &sigLen, newTbs.data(), newTbs.size()) != 1)
        return {};
    sig.resize(sigLen);
    return der::Tlv(0x30, der::Cat({newTbs, algorithm, der::Bits(sig)}));
}

// Size and slot are both part of the name: 2048 bits in slot 1 gives pki-rsa2048-1.pem in the test
// directory.
std::string KeyCachePath(int bits, int slot)
{
    return std::string(QUARNEL_TEST_TMP_DIR) + "/pki-rsa" + std::to_string(bits) + "-" + std::to_string(slot) + ".pem";
}

KeyHandle LoadKey(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return AdoptKey(k);
}

// Writes to a name unique to this process and renames it into place, so another test process sees
// either no file or a complete one, never half a key. Errors are silent because the caller already
// holds the key; the file only saves later runs the generation.
void StoreKey(const std::string &path, EVP_PKEY *key)
{
    std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr)
        return;
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first in the expression so that it runs even after a failed write. Its result
    // counts too, since buffered data may fail to reach the disk only at this point.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0)
        std::remove(tmp.c_str());
}

}  // namespace

// Both adopt functions take over the reference they are given. A null pointer yields a handle that
// tests false, so the result of a failed OpenSSL call can be passed straight in.
X509Handle AdoptX509(X509 *x) { return X509Handle(x, X509_free); }
KeyHandle AdoptKey(EVP_PKEY *k) { return KeyHandle(k, EVP_PKEY_free); }

const EVP_MD *Md(Digest d)
{
    switch (d) {
    case Digest::kSha1: return EVP_sha1();
    case Digest::kSha256: return EVP_sha256();
    case Digest::kSha384: return EVP_sha384();
    case Digest::kSha512: return EVP_sha512();
    case Digest::kMd5: return EVP_md5();
    }
    return nullptr;
}

Bytes DigestOf(Digest d, const Bytes &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, Md(d), nullptr) != 1)
        return {};
    return Bytes(out, out + len);
}

std::string SignatureOid(Digest d, const EVP_PKEY *key)
{
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return SignatureOid(d);
    switch (d) {
    case Digest::kSha1: return "1.2.840.10045.4.1";
    case Digest::kSha256: return "1.2.840.10045.4.3.2";
    case Digest::kSha384: return "1.2.840.10045.4.3.3";
    case Digest::kSha512: return "1.2.840.10045.4.3.4";
    case Digest::kMd5: return "";
    }
    return "";
}

KeyHandle EcKey(const char *curve)
{
    KeyHandle key = AdoptKey(EVP_EC_gen(curve));
    if (!key)
        ADD_FAILURE() << "cannot make an EC key on " << curve;
    return key;
}

// These are the OIDs of RSA with PKCS#1 v1.5 padding, so they describe a signature correctly only
// when the key is an RSA key.
std::string SignatureOid(Digest d)
{
    switch (d) {
    case Digest::kSha1: return "1.2.840.113549.1.1.5";
    case Digest::kSha256: return "1.2.840.113549.1.1.11";
    case Digest::kSha384: return "1.2.840.113549.1.1.12";
    case Digest::kSha512: return "1.2.840.113549.1.1.13";
    case Digest::kMd5: return "1.2.840.113549.1.1.4";
    }
    return "";
}

KeyHandle GenerateKey(int bits)
{
    EVP_PKEY *k = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (k == nullptr)
        ADD_FAILURE() << "RSA key generation failed: " << OpenSslErrors();
    return AdoptKey(k);
}

// Looks in memory, then on disk, and generates a key last. The lock is held all the way through,
// so two threads asking for the same slot get the same key, while requests for other slots wait
// too.
KeyHandle CachedKey(int bits, int slot)
{
    static std::mutex mutex;
    static std::map<std::pair<int, int>, KeyHandle> cache;
    std::lock_guard<std::mutex> lock(mutex);
    // The lookup inserts an empty handle for a new slot. If generation fails it stays empty, and
    // the next call tries again.
    KeyHandle &entry = cache[{bits, slot}];
    if (entry)
        return entry;
    std::string path = KeyCachePath(bits, slot);
    KeyHandle k = LoadKey(path);
    // A file holding a key of another size counts as missing and is replaced.
    if (!k || EVP_PKEY_get_bits(k.get()) != bits) {
        k = GenerateKey(bits);
        if (k)
            StoreKey(path, k.get());
    }
    entry = k;
    return entry;
}

X509_NAME *MakeName(const NameProfile &profile)
{
    NamePtr name(X509_NAME_new());
    if (!name)
        return nullptr;
    for (const auto &e : profile) {
        AsnObjPtr obj(OBJ_txt2obj(e.type.c_str(), 0));
        if (!obj) {
            ADD_FAILURE() << "unknown attribute type " << e.type;
            return nullptr;
        }
        Bytes value = e.stringType == StringType::kBmp         ? Utf8ToUtf16Be(e.value)
                      : e.stringType == StringType::kUniversal ? Utf8ToUcs4Be(e.value)
                                                               : Bytes(e.value.begin(), e.value.end());
        EntryPtr entry(X509_NAME_ENTRY_create_by_OBJ(nullptr, obj.get(), Asn1Type(e.stringType), value.data(),
                                                     static_cast<int>(value.size())));
        bool join = e.sameRdn && X509_NAME_entry_count(name.get()) > 0;
        if (!entry || X509_NAME_add_entry(name.get(), entry.get(), -1, join ? -1 : 0) != 1) {
            ADD_FAILURE() << "cannot add name entry " << e.type << ": " << OpenSslErrors();
            return nullptr;
        }
    }
    return name.release();
}

Bytes NameDer(const NameProfile &profile)
{
    NamePtr name(MakeName(profile));
    if (!name)
        return {};
    unsigned char *buf = nullptr;
    int len = i2d_X509_NAME(name.get(), &buf);
    if (len <= 0)
        return {};
    Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

Bytes Cert::Der() const { return m_x509 ? I2d(m_x509.get()) : Bytes{}; }

std::string Cert::Pem() const
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !m_x509 || PEM_write_bio_X509(bio.get(), m_x509.get()) != 1)
        return {};
    return BioText(bio.get());
}

std::string Cert::KeyPem() const
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !m_key || PEM_write_bio_PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return BioText(bio.get());
}

Bytes Cert::TbsDer() const
{
    std::vector<Bytes> outer = Children(Der(), 0);
    return outer.size() == 3 ? outer[0] : Bytes{};
}

// Returns the content bytes of the DER INTEGER, including the zero byte DER puts before a set top
// bit: the serial 0x80 is encoded as 02 02 00 80 and comes back as 00 80.
Bytes Cert::SerialBytes() const
{
    if (!m_x509)
        return {};
    const ASN1_INTEGER *sn = X509_get0_serialNumber(m_x509.get());
    unsigned char *buf = nullptr;
    int len = i2d_ASN1_INTEGER(sn, &buf);
    if (len <= 0)
        return {};
    Bytes der(buf, buf + len);
    OPENSSL_free(buf);
    size_t hdr, l;
    if (!ReadTlv(der, 0, &hdr, &l))
        return {};
    return Bytes(der.begin() + static_cast<long>(hdr), der.end());
}

Bytes Cert::Thumbprint() const { return DigestOf(Digest::kSha1, Der()); }

namespace {
Bytes DerOfName(const X509_NAME *name)
{
    unsigned char *buf = nullptr;
    int len = name != nullptr ? i2d_X509_NAME(name, &buf) : 0;
    if (len <= 0)
        return {};
    Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}
}  // namespace

Bytes Cert::SubjectDer() const { return m_x509 ? DerOfName(X509_get_subject_name(m_x509.get())) : Bytes{}; }

Bytes Cert::IssuerDer() const { return m_x509 ? DerOfName(X509_get_issuer_name(m_x509.get())) : Bytes{}; }

Bytes Cert::PublicKeyBits() const
{
    if (!m_x509)
        return {};
    const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(m_x509.get());
    if (bits == nullptr)
        return {};
    // OpenSSL keeps the unused-bits count in the low three flag bits, valid only when BITS_LEFT is
    // set. Putting it in front restores the full BIT STRING content, whereas KeyIdOf hashes the
    // bits without it.
    Bytes out{static_cast<uint8_t>(bits->flags & ASN1_STRING_FLAG_BITS_LEFT ? bits->flags & 0x07 : 0)};
    out.insert(out.end(), bits->data, bits->data + bits->length);
    return out;
}

std::string Cert::WriteDer(const std::string &hint) const { return WriteTemp(hint, Der()); }

std::string Cert::WritePem(const std::string &hint) const
{
    std::string pem = Pem();
    return WriteTemp(hint, Bytes(pem.begin(), pem.end()));
}

std::string Cert::WriteKeyPem(const std::string &hint) const
{
    std::string pem = KeyPem();
    return WriteTemp(hint, Bytes(pem.begin(), pem.end()));
}

Cert Issue(const CertProfile &profile, const Cert *issuer)
{
    KeyHandle key = profile.key ? profile.key : CachedKey(profile.keyBits, profile.keySlot);
    if (!key)
        return {};
    // An explicit signing key comes first, then the issuer's key, then the certificate's own key,
    // which makes it self-signed. An issuer without a key, such as one from FromDer, works only
    // together with an explicit signing key.
    KeyHandle signer = profile.signingKey ? profile.signingKey : issuer != nullptr ? issuer->keyHandle() : key;
    if (!signer) {
        ADD_FAILURE() << "no signing key (issuer without key)";
        return {};
    }
    X509Handle x = AdoptX509(X509_new());
    NamePtr subject(MakeName(profile.subject));
    // The name follows a similar order: the profile's issuer, a copy of the issuer certificate's
    // subject, or the own subject. Name and signing key are chosen independently, so a profile can
    // make them disagree.
    NamePtr issuerName(profile.issuer.empty() ? (issuer != nullptr ? X509_NAME_dup(X509_get_subject_name(issuer->x509()))
                                                                : MakeName(profile.subject))
                                           : MakeName(profile.issuer));
    BnPtr bn(BN_bin2bn(profile.serial.data(), static_cast<int>(profile.serial.size()), nullptr));
    IntPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
    // The order of this chain matters: the public key is set before AddExtensions, which may hash
    // it, and X509_sign comes last because it covers everything else. The encoded version is one
    // less than the usual number, so version 3 is stored as 2.
    bool ok = x && subject && issuerName && serial && X509_set_version(x.get(), profile.version - 1) == 1 &&
              X509_set_serialNumber(x.get(), serial.get()) == 1 &&
              X509_set_subject_name(x.get(), subject.get()) == 1 &&
              X509_set_issuer_name(x.get(), issuerName.get()) == 1 && SetTime(x.get(), profile.notBefore, true) &&
              SetTime(x.get(), profile.notAfter, false) && X509_set_pubkey(x.get(), key.get()) == 1 &&
              AddExtensions(x.get(), profile, issuer) && X509_sign(x.get(), signer.get(), Md(profile.digest)) > 0;
    if (!ok) {
        ADD_FAILURE() << "cannot issue certificate: " << OpenSslErrors();
        return {};
    }
    if (profile.issuerUid || profile.subjectUid) {
        Bytes der = WithUniqueIds(I2d(x.get()), profile, signer.get());
        // d2i_X509 advances the pointer it is given, so it gets a copy and |der| stays intact. An
        // empty |der| means that the rebuild failed.
        const unsigned char *p = der.data();
        x = AdoptX509(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!x) {
            ADD_FAILURE() << "cannot add unique IDs: " << OpenSslErrors();
            return {};
        }
    }
    // This starts from the result of the step above, so unique IDs are kept and covered by the new
    // signature.
    if (!profile.signatureOid.empty()) {
        Bytes der = WithSignatureOid(I2d(x.get()), profile.signatureOid, profile.digest, signer.get());
        const unsigned char *p = der.data();
        x = AdoptX509(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!x) {
            ADD_FAILURE() << "cannot set the signature algorithm: " << OpenSslErrors();
            return {};
        }
    }
    // The subject's key is stored, not the signer's, so that the result can issue further
    // certificates.
    return Cert(x, key);
}

Bytes SignTbs(const Bytes &tbs, EVP_PKEY *key, Digest digest)
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t sigLen = 0;
    if (!ctx || key == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, Md(digest), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &sigLen, tbs.data(), tbs.size()) != 1)
        return {};
    Bytes sig(sigLen);
    if (EVP_DigestSign(ctx.get(), sig.data(), &sigLen, tbs.data(), tbs.size()) != 1)
        return {};
    sig.resize(sigLen);
    const Bytes algorithm = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC
                                ? der::Seq({der::Oid(SignatureOid(digest, key))})
                                : der::Seq({der::Oid(SignatureOid(digest)), der::Null()});
    return der::Tlv(0x30, der::Cat({tbs, algorithm, der::Bits(sig)}));
}

// The result has no private key, so KeyPem is empty for it. Input that does not parse gives a Cert
// without a certificate.
Cert FromDer(const Bytes &der)
{
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    return Cert(AdoptX509(x), nullptr);
}

// Issues root, intermediate and leaf in that order, each signed by the one before. On a failure it
// returns at once with the rest left empty, so testing the leaf covers the whole chain.
Chain MakeChain(const ChainOptions &options)
{
    Chain chain;
    CertProfile root;
    root.serial = {0x01};
    root.subject = options.rootSubject;
    root.digest = options.digest;
    root.keyBits = options.keyBits;
    // Slots 0, 1 and 2 give the three certificates different keys. Chains with the same key size
    // share them, so certificates from two such chains can differ in name or digest and still have
    // equal keys.
    root.keySlot = 0;
    // Without caExtensions the certificate lacks basicConstraints but keeps its key usage; the
    // same holds for the intermediate.
    if (options.caExtensions)
        root.basicConstraints = BasicConstraints{};
    root.keyUsage = kKeyCertSign | kCrlSign;
    root.subjectKeyId = true;
    chain.root = Issue(root);
    if (!chain.root)
        return chain;

    CertProfile inter;
    inter.serial = {0x02};
    inter.subject = options.intermediateSubject;
    inter.digest = options.digest;
    inter.keyBits = options.keyBits;
    inter.keySlot = 1;
    if (options.caExtensions)
        inter.basicConstraints = BasicConstraints{true, 0, true};
    inter.keyUsage = kKeyCertSign | kCrlSign;
    inter.subjectKeyId = true;
    inter.authorityKeyId = true;
    chain.intermediate = Issue(inter, &chain.root);
    if (!chain.intermediate)
        return chain;

    CertProfile leaf;
    leaf.serial = {0x03};
    leaf.subject = options.leafSubject;
    leaf.digest = options.digest;
    leaf.keyBits = options.keyBits;
    leaf.keySlot = 2;
    leaf.keyUsage = kDigitalSignature;
    if (options.leafCodeSigningEku)
        leaf.extendedKeyUsage = {kEkuCodeSigning};
    leaf.subjectKeyId = true;
    // The intermediate always carries a subject key identifier, so the leaf's authority key
    // identifier is a copy of it.
    leaf.authorityKeyId = true;
    chain.leaf = Issue(leaf, &chain.intermediate);
    return chain;
}

}  // namespace quarnel::test::pki
