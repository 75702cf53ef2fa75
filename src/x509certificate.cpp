// SPDX-License-Identifier: Apache-2.0
// x509certificate.cpp: certificate records and their collection, the text
// forms of distinguished names (the exported ToString text, and the
// lossless reading of names.h: directory strings, the one commonName, the
// escaped display text), the child accessor of the DER tree, and the
// fields of a certificate's tree that the certificate facts read
// (certificate.h): the TBSCertificate's positions and the extensions list.
//
// A record keeps what the signer and chain checks need: names as text, the
// serial number, the public key and the digest of the to-be-signed part. It
// is not a validating parser: validity dates are logged, never compared, and
// extensions are noted, never read.
#include "quarnel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "certificate.h"
#include "decode.h"
#include "digests.h"
#include "ec_check.h"
#include "log.h"
#include "names.h"
#include "ossl.h"
#include "tags.h"

ASN *GetPointerForIndex(const ASN *pParent, int32_t index)
{
    if (pParent == nullptr)
        return nullptr;
    const ASNNode *node = pParent->m_pHead;
    for (int32_t i = 0; node != nullptr && i < index; ++i)
        node = node->next;
    return node != nullptr ? node->oASN : nullptr;
}

// DER bodies (no tag, no length) of the attribute types that have a label.
extern "C" const uint8_t countryName[3] = {0x55, 0x04, 0x06};
extern "C" const uint8_t organizationName[3] = {0x55, 0x04, 0x0A};
extern "C" const uint8_t organizationalUnitName[3] = {0x55, 0x04, 0x0B};
extern "C" const uint8_t commonName[3] = {0x55, 0x04, 0x03};
extern "C" const uint8_t localityName[3] = {0x55, 0x04, 0x07};
extern "C" const uint8_t stateOrProvinceName[3] = {0x55, 0x04, 0x08};
extern "C" const uint8_t streetAddress[3] = {0x55, 0x04, 0x09};
extern "C" const uint8_t domainComponent[10] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19};
extern "C" const uint8_t userid[10] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x01};
extern "C" const uint8_t email[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
extern "C" const uint8_t dnQualifier[3] = {0x55, 0x04, 0x2E};
extern "C" const uint8_t title[3] = {0x55, 0x04, 0x0C};
extern "C" const uint8_t surname[3] = {0x55, 0x04, 0x04};
extern "C" const uint8_t givenName[3] = {0x55, 0x04, 0x2A};
extern "C" const uint8_t initial[3] = {0x55, 0x04, 0x2B};

namespace {

using quarnel::Child;
using quarnel::IsTag;
using quarnel::kTagBitString;
using quarnel::kTagBmpString;
using quarnel::kTagBoolean;
using quarnel::kTagContext0;
using quarnel::kTagContext3;
using quarnel::kTagIa5String;
using quarnel::kTagInteger;
using quarnel::kTagIssuerUid;
using quarnel::kTagOctetString;
using quarnel::kTagOid;
using quarnel::kTagPrintableString;
using quarnel::kTagSequence;
using quarnel::kTagSubjectUid;
using quarnel::kTagTeletexString;
using quarnel::kTagUniversalString;
using quarnel::kTagUtf8String;

// ---- Distinguished-name text: helpers ----

struct AttributeLabel {
    const uint8_t *oid;
    uint32_t oidSize;
    const char *label;
    uint32_t labelSize;
};

template <size_t N, size_t M>
constexpr AttributeLabel Row(const uint8_t (&oid)[N], const char (&label)[M])
{
    return {oid, static_cast<uint32_t>(N), label, static_cast<uint32_t>(M - 1)};
}

// The labels of the name text. Their spelling ("S=", "E=", "T=", "G=", "I=",
// "SN=", "dnQualifier=") is part of every stored and compared name.
const AttributeLabel kAttributeLabels[] = {
    Row(countryName, "C="),       Row(organizationName, "O="), Row(organizationalUnitName, "OU="),
    Row(commonName, "CN="),       Row(localityName, "L="),     Row(stateOrProvinceName, "S="),
    Row(streetAddress, "STREET="), Row(domainComponent, "DC="), Row(userid, "UID="),
    Row(email, "E="),             Row(dnQualifier, "dnQualifier="), Row(title, "T="),
    Row(surname, "SN="),          Row(givenName, "G="),        Row(initial, "I="),
};

constexpr uint32_t kOidTextSize = 128;

// The length grows by |k|, saturating: a counted separator never wraps it.
void Advance(uint32_t *pLength, uint32_t k)
{
    *pLength = *pLength > UINT32_MAX - k ? UINT32_MAX : *pLength + k;
}

// Writes |piece| whole at the current length when the length plus the
// piece's stays below the limit.
void PutWhole(char *pArea, uint32_t nLimit, uint32_t *pLength, const char *piece, uint32_t size)
{
    if (static_cast<uint64_t>(*pLength) + size < nLimit) {
        std::memcpy(pArea + *pLength, piece, size);
        *pLength += size;
    }
}

const AttributeLabel *FindLabel(const ASN *pType)
{
    for (const AttributeLabel &row : kAttributeLabels) {
        if (pType->m_aValueSize == row.oidSize && pType->m_aValue != nullptr &&
            std::memcmp(pType->m_aValue, row.oid, row.oidSize) == 0)
            return &row;
    }
    return nullptr;
}

// ---- Certificate records: helpers ----

// A heap copy of |pASN|'s value bytes (one byte when empty, so that a present
// element always gives a non-null member); null when not allocated.
uint8_t *CopyValue(const ASN *pASN)
{
    auto *copy = static_cast<uint8_t *>(std::malloc(std::max<uint32_t>(pASN->m_aValueSize, 1)));
    if (copy != nullptr && pASN->m_aValueSize != 0)
        std::memcpy(copy, pASN->m_aValue, pASN->m_aValueSize);
    return copy;
}

// Name ::= SEQUENCE OF RelativeDistinguishedName, rendered into a new
// zero-filled area of twice its value size (one byte for an empty Name).
// Null when |pName| is missing, not a SEQUENCE, or the area not allocated.
char *RenderName(const ASN *pName)
{
    if (pName == nullptr || pName->m_nTag != kTagSequence)
        return nullptr;
    uint64_t areaSize = std::max<uint64_t>(2 * static_cast<uint64_t>(pName->m_aValueSize), 1);
    auto *area = static_cast<char *>(std::calloc(areaSize, 1));
    if (area != nullptr)
        ToString(pName, area, static_cast<uint32_t>(std::min<uint64_t>(areaSize - 1, UINT32_MAX)));
    return area;
}

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }; only a
// 13-byte value (a UTCTime YYMMDDHHMMSSZ) is shown, as year, month and day
// characters. False for any other value.
bool DateOf(const ASN *pTime, char (&date)[6])
{
    if (pTime == nullptr || pTime->m_aValueSize != 13)
        return false;
    quarnel::ByteReader in(pTime->m_aValue, pTime->m_aValueSize);
    for (char &c : date) {
        uint8_t b = 0;
        if (!in.ReadU8(&b))
            return false;
        c = static_cast<char>(b);
    }
    return true;
}

// An OBJECT IDENTIFIER as dotted text in a new zero-filled 128-byte area.
char *OidText(const ASN *pOid)
{
    auto *text = static_cast<char *>(std::calloc(kOidTextSize, 1));
    if (text != nullptr)
        ConvertToOid(pOid->m_aValue, pOid->m_aValueSize, text);
    return text;
}

struct SignatureAlgorithm {
    const char *oid;
    HashType hashType;
};

// md5WithRSAEncryption and sha*WithRSAEncryption of PKCS #1, then the older
// OIW identifiers of the same signatures, sha1WithRSA and md5WithRSA, which
// OpenSSL reads as RSA with SHA-1 and MD5 (old CA certificates, a 2010 code
// signing CA among them, are signed under sha1WithRSA). In the order they
// are compared.
const SignatureAlgorithm kSignatureAlgorithms[] = {
    {"1.2.840.113549.1.1.4", HASH_MD5},     {"1.2.840.113549.1.1.5", HASH_SHA1},
    {"1.2.840.113549.1.1.11", HASH_SHA256}, {"1.2.840.113549.1.1.12", HASH_SHA384},
    {"1.2.840.113549.1.1.13", HASH_SHA512}, {"1.3.14.3.2.29", HASH_SHA1},
    {"1.3.14.3.2.3", HASH_MD5},
};

constexpr size_t kTbsHashAreaSize = 65;

// Releases an owned member and leaves it null.
template <typename T>
void FreeMember(T *&member)
{
    std::free(member);
    member = nullptr;
}

}  // namespace

extern "C" {

// ---- Certificate records and collection ----

void AddCertificateNode(X509Collection *pCollection, X509Certificate *pCert)
{
    if (pCollection == nullptr || pCert == nullptr)
        return;
    pCert->next = nullptr;
    if (pCollection->head == nullptr)
        pCollection->head = pCert;
    else
        pCollection->tail->next = pCert;
    pCollection->tail = pCert;
    pCollection->count++;
}

void FreeX509Certificate(X509Certificate *pCert)
{
    if (pCert == nullptr)
        return;
    FreeMember(pCert->issuer);
    FreeMember(pCert->subject);
    FreeMember(pCert->publicKeyAlgorithm);
    FreeMember(pCert->publicKeyParameters);
    FreeMember(pCert->signatureAlgorithm);
    FreeMember(pCert->signatureParameters);
    FreeMember(pCert->issuerUID);
    FreeMember(pCert->subjectUID);
    FreeMember(pCert->tbsHash);
}

void DestroyX509Collection(X509Collection *pCollection)
{
    if (pCollection == nullptr)
        return;
    X509Certificate *cert = pCollection->head;
    while (cert != nullptr) {
        X509Certificate *next = cert->next;
        FreeX509Certificate(cert);
        std::free(cert);
        cert = next;
    }
    pCollection->head = nullptr;
    pCollection->tail = nullptr;
    pCollection->count = 0;
}

int32_t AddCertificate(X509Collection *pCollection, ASN *pCertASN, uint32_t index)
{
    return quarnel::AddCertificate(pCollection, pCertASN, index, quarnel::kLogError);
}

}  // extern "C"

int32_t quarnel::AddCertificate(X509Collection *pCollection, ASN *pCertASN, uint32_t index,
                                int nUnknownAlgorithmPriority, bool bEcdsa, bool bExactTree)
{
    // Certificate ::= SEQUENCE {
    //     tbsCertificate       TBSCertificate,
    //     signatureAlgorithm   AlgorithmIdentifier,
    //     signatureValue       BIT STRING }
    if (pCertASN == nullptr) {
        QTRACE("AddCertificate: Error: currentNode is NULL\n");
        return -1;
    }
    if (pCollection == nullptr) {
        QTRACE("AddCertificate: Error: pCollection is NULL\n");
        return -1;
    }
    if (pCertASN->m_nTag != kTagSequence) {
        QTRACE("AddCertificate: Error: invalid tag\n");
        return -1;
    }
    // A Certificate without children has no TBSCertificate to read.
    const ASN *tbs = GetPointerForIndex(pCertASN, 0);
    if (tbs == nullptr || tbs->m_nTag != kTagSequence) {
        QTRACE("AddCertificate: Error: invalid tag on first element\n");
        return -1;
    }

    // TBSCertificate ::= SEQUENCE {
    //     version         [0] EXPLICIT Version DEFAULT v1,
    //     serialNumber        CertificateSerialNumber,
    //     signature           AlgorithmIdentifier,
    //     issuer              Name,
    //     validity            Validity,
    //     subject             Name,
    //     subjectPublicKeyInfo SubjectPublicKeyInfo,
    //     issuerUniqueID  [1] IMPLICIT UniqueIdentifier OPTIONAL,
    //     subjectUniqueID [2] IMPLICIT UniqueIdentifier OPTIONAL,
    //     extensions      [3] EXPLICIT Extensions OPTIONAL }
    // An empty [0] element shifts nothing: it is then read as the serial
    // number and refused there.
    uint8_t version = 0;
    int32_t p = 0;
    const ASN *first = GetPointerForIndex(tbs, 0);
    if (first != nullptr && first->m_nTag == kTagContext0) {
        const ASN *versionInt = GetPointerForIndex(first, 0);
        if (versionInt != nullptr) {
            // An INTEGER without value bytes reads as version 0.
            if (!quarnel::ByteReader(versionInt->m_aValue, versionInt->m_aValueSize).At(0, &version))
                version = 0;
            p = 1;
        }
    }
    ASN *serial = GetPointerForIndex(tbs, p);
    if (serial != nullptr && serial->m_nTag != kTagInteger) {
        QTRACE("AddCertificate: Error: invalid sn tag\n");
        return -1;
    }

    auto *cert = static_cast<X509Certificate *>(std::calloc(1, sizeof(X509Certificate)));
    if (cert == nullptr) {
        QTRACE("AddCertificate: Error: Could not allocate memory for pX509Certificate\n");
        return -1;
    }
    // From here on the record belongs to the collection, however far the
    // walk gets.
    AddCertificateNode(pCollection, cert);
    cert->version = version;
    cert->serialNumber = serial;
    cert->certASN = pCertASN;
    cert->index = index;
    cert->iHashType = HASH_NONE;  // until a signature algorithm is recognised

    // Child p + 1, the TBSCertificate's own copy of the signature algorithm,
    // is not looked at.
    // The trace shows names as display text: ToString's bytes are raw.
    char shown[512];
    cert->issuer = RenderName(GetPointerForIndex(tbs, p + 2));
    if (cert->issuer != nullptr) {
        (void)quarnel::NameDisplayText(GetPointerForIndex(tbs, p + 2), shown, sizeof shown);
        QTRACE("issuer = %s\n", shown);
    }

    // Validity ::= SEQUENCE { notBefore Time, notAfter Time }
    const ASN *validity = GetPointerForIndex(tbs, p + 3);
    if (validity != nullptr && validity->m_nTag == kTagSequence) {
        char t[6];
        if (DateOf(GetPointerForIndex(validity, 0), t))
            QTRACE("Validity From: = 20%c%c/%c%c/%c%c\n", t[0], t[1], t[2], t[3], t[4], t[5]);
        if (DateOf(GetPointerForIndex(validity, 1), t))
            QTRACE("Validity To: = 20%c%c/%c%c/%c%c\n", t[0], t[1], t[2], t[3], t[4], t[5]);
    }

    cert->subject = RenderName(GetPointerForIndex(tbs, p + 4));
    if (cert->subject != nullptr) {
        (void)quarnel::NameDisplayText(GetPointerForIndex(tbs, p + 4), shown, sizeof shown);
        QTRACE("subject = %s\n", shown);
    }

    // SubjectPublicKeyInfo ::= SEQUENCE {
    //     algorithm         AlgorithmIdentifier,
    //     subjectPublicKey  BIT STRING }
    // AlgorithmIdentifier ::= SEQUENCE {
    //     algorithm   OBJECT IDENTIFIER,
    //     parameters  ANY DEFINED BY algorithm OPTIONAL }
    const ASN *spki = GetPointerForIndex(tbs, p + 5);
    if (spki == nullptr) {
        QTRACE("subjectPublicKeyInfo is NULL \n");
        return -1;
    }
    const ASN *keyAlgorithm = GetPointerForIndex(spki, 0);
    if (keyAlgorithm == nullptr) {
        QTRACE("algorithm is NULL \n");
        return -1;
    }
    if (keyAlgorithm->m_nTag == kTagSequence) {
        const ASN *algo = GetPointerForIndex(keyAlgorithm, 0);
        if (algo == nullptr) {
            QTRACE("algo is NULL \n");
            return -1;
        }
        if (algo->m_nTag == kTagOid)
            cert->publicKeyAlgorithm = OidText(algo);
        const ASN *parameters = GetPointerForIndex(keyAlgorithm, 1);
        if (parameters != nullptr)
            cert->publicKeyParameters = CopyValue(parameters);
        ASN *key = GetPointerForIndex(spki, 1);
        if (key == nullptr) {
            QTRACE("subjectPublicKey is NULL \n");
            return -1;
        }
        if (key->m_nTag == kTagBitString)
            cert->subjectPublicKey = key;
    }

    // The outer signatureAlgorithm; a Certificate without one is kept with
    // no algorithm and no digest.
    const ASN *signatureAlgorithm = GetPointerForIndex(pCertASN, 1);
    if (signatureAlgorithm != nullptr) {
        const ASN *oid = GetPointerForIndex(signatureAlgorithm, 0);
        if (oid != nullptr && oid->m_nTag == kTagOid) {
            cert->signatureAlgorithm = OidText(oid);
            if (cert->signatureAlgorithm != nullptr)
                QTRACE("Signature Algorithm Oid = %s\n", cert->signatureAlgorithm);
        }
        const ASN *parameters = GetPointerForIndex(signatureAlgorithm, 1);
        if (parameters != nullptr)
            cert->signatureParameters = CopyValue(parameters);
    }

    // UniqueIdentifier ::= BIT STRING; the value bytes are copied as stored.
    int32_t q = p + 6;
    const ASN *optional = GetPointerForIndex(tbs, q);
    if (optional != nullptr && optional->m_nTag == kTagIssuerUid) {
        ++q;
        cert->issuerUID = CopyValue(optional);
        if (cert->issuerUID != nullptr) {
            QTRACE("issuerUID = %d", static_cast<int>(optional->m_aValueSize));
            quarnel::ByteReader bytes(optional->m_aValue, optional->m_aValueSize);
            for (uint8_t b = 0; bytes.ReadU8(&b);)
                QTRACE("%02x ", b);
            QTRACE("\n");
        }
        optional = GetPointerForIndex(tbs, q);
    }
    if (optional != nullptr && optional->m_nTag == kTagSubjectUid) {
        ++q;
        cert->subjectUID = CopyValue(optional);
        if (cert->subjectUID != nullptr) {
            quarnel::ByteReader bytes(optional->m_aValue, optional->m_aValueSize);
            for (uint8_t b = 0; bytes.ReadU8(&b);)
                QTRACE("%02x ", b);
            QTRACE("\n");
        }
        optional = GetPointerForIndex(tbs, q);
    }
    if (optional != nullptr && optional->m_nTag == kTagContext3)
        QTRACE("extensions present\n");

    if (cert->signatureAlgorithm == nullptr)
        return 0;

    const quarnel::ElementEncoding tbsEncoding(tbs, bExactTree);
    if (!tbsEncoding.Ok()) {
        QTRACE("X509Certificate: GetBytes failed\n");
        return -1;
    }

    const SignatureAlgorithm *algorithm = nullptr;
    for (const SignatureAlgorithm &row : kSignatureAlgorithms) {
        if (std::strcmp(cert->signatureAlgorithm, row.oid) == 0) {
            algorithm = &row;
            break;
        }
    }
    SignatureAlgorithm ecdsa{cert->signatureAlgorithm, quarnel::EcdsaSignatureDigest(cert->signatureAlgorithm)};
    if (algorithm == nullptr && bEcdsa && ecdsa.hashType != HASH_NONE)
        algorithm = &ecdsa;
    if (algorithm == nullptr) {
        // Kept without a digest: such a certificate can be neither a
        // verified child nor a trusted top, but an unrelated certificate of
        // another kind in the bag no longer refuses the signature.
        QLOG(nUnknownAlgorithmPriority, "X509Certificate: unrecognized hash algorithm\n");
        return 0;
    }
    cert->iHashType = algorithm->hashType;
    switch (algorithm->hashType) {
    case HASH_MD5: QTRACE("Signature Algorithm is MD5\n"); break;
    case HASH_SHA1: QTRACE("Signature Algorithm is SHA1\n"); break;
    case HASH_SHA256: QTRACE("Signature Algorithm is SHA256\n"); break;
    case HASH_SHA384: QTRACE("Signature Algorithm is SHA384\n"); break;
    case HASH_SHA512: QTRACE("Signature Algorithm is SHA512\n"); break;
    default: break;
    }

    cert->tbsHash = static_cast<uint8_t *>(std::calloc(kTbsHashAreaSize, 1));
    if (cert->tbsHash == nullptr) {
        QERROR("malloc() failed\n");
        return -1;
    }
    // A failed digest leaves tbsHash zero and tbsHashSize 0, which the
    // signature check of this certificate then refuses.
    cert->tbsHashSize = 0;
    (void)quarnel::ElementDigest(tbsEncoding, cert->iHashType, cert->tbsHash, &cert->tbsHashSize);
    return 0;
}

extern "C" {

// ---- Distinguished-name text ----

void AppendEntry(char *pArea, uint32_t nLimit, uint32_t *pLength, const ASN *pRDN)
{
    // RelativeDistinguishedName ::= SET OF AttributeTypeAndValue
    // AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
    if (pArea == nullptr || pLength == nullptr || pRDN == nullptr)
        return;
    uint32_t j = 0;
    for (const ASNNode *node = pRDN->m_pHead; node != nullptr && j < pRDN->m_nCount; node = node->next, ++j) {
        const bool last = node->next == nullptr || j + 1 >= pRDN->m_nCount;
        const ASN *attribute = node->oASN;
        const ASN *type = attribute != nullptr && attribute->m_pHead != nullptr ? attribute->m_pHead->oASN : nullptr;
        const ASN *value = type != nullptr && attribute->m_pHead->next != nullptr ? attribute->m_pHead->next->oASN
                                                                                  : nullptr;
        if (type == nullptr || value == nullptr)
            continue;

        if (const AttributeLabel *row = FindLabel(type)) {
            PutWhole(pArea, nLimit, pLength, row->label, row->labelSize);
        } else {
            PutWhole(pArea, nLimit, pLength, "OID.", 4);
            char oid[kOidTextSize] = {};
            ConvertToOid(type->m_aValue, type->m_aValueSize, oid);
            PutWhole(pArea, nLimit, pLength, oid, static_cast<uint32_t>(strnlen(oid, sizeof oid)));
            PutWhole(pArea, nLimit, pLength, "=", 1);
        }

        // BMPString: the low byte of each big-endian unit; a last odd byte
        // is ignored. Every other string kind: its bytes unchanged.
        const bool bmp = value->m_nTag == kTagBmpString;
        quarnel::ByteReader chars(value->m_aValue, value->m_aValueSize);
        uint8_t c = 0;
        if (bmp && !chars.Skip(1))
            chars = {};
        while (*pLength < nLimit && chars.ReadU8(&c)) {
            if (c == 0) {
                // The text ends at a zero byte: nothing more of this Name is
                // written.
                pArea[*pLength] = '\0';
                *pLength = nLimit;
                return;
            }
            pArea[(*pLength)++] = static_cast<char>(c);
            if (bmp && !chars.Skip(1))
                break;
        }

        if (!last)
            PutWhole(pArea, nLimit, pLength, ", ", 2);
    }
}

void ToString(const ASN *pName, char *pArea, uint32_t n)
{
    // Name ::= SEQUENCE OF RelativeDistinguishedName, in stored order.
    // Nothing fits into an empty area.
    if (pArea == nullptr || n == 0)
        return;
    // The text is terminated by the zeros behind it, whatever the area held.
    std::memset(pArea, 0, n);
    const uint32_t limit = n - 1;
    uint32_t length = 0;
    if (pName == nullptr)
        return;
    uint32_t i = 0;
    for (const ASNNode *node = pName->m_pHead; node != nullptr && i < pName->m_nCount; node = node->next, ++i) {
        AppendEntry(pArea, limit, &length, node->oASN);
        if (node->next != nullptr && i + 1 < pName->m_nCount) {
            // The separator between RDNs counts even when it does not fit,
            // so that nothing of a later RDN follows a cut.
            if (static_cast<uint64_t>(length) + 2 < limit)
                std::memcpy(pArea + length, ", ", 2);
            Advance(&length, 2);
        }
    }
}

}  // extern "C"

// ---- Distinguished names without loss ----

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// PrintableString ::= A-Z a-z 0-9 space ' ( ) + , - . / : = ?
bool IsPrintableChar(uint8_t c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case ' ': case '\'': case '(': case ')': case '+': case ',': case '-': case '.': case '/': case ':': case '=':
    case '?':
        return true;
    default:
        return false;
    }
}

// The characters of a display text's value that take a backslash wherever
// they stand (RFC 4514's special characters).
bool IsSpecialInValue(uint32_t code)
{
    switch (code) {
    case '\\': case ',': case '+': case '"': case ';': case '<': case '>': case '=':
        return true;
    default:
        return false;
    }
}

// One character of valid UTF-8 (RFC 3629) from |in| into *pCode: the
// shortest form only, no surrogate, nothing above U+10FFFF. False, with
// |in| where it was, for anything else.
bool ReadUtf8(quarnel::ByteReader *in, uint32_t *pCode)
{
    quarnel::ByteReader at = *in;
    uint8_t lead = 0;
    if (!at.ReadU8(&lead))
        return false;
    uint32_t code = 0;
    uint32_t more = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
        code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        code = lead & 0x1Fu, more = 1, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        code = lead & 0x0Fu, more = 2, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        code = lead & 0x07u, more = 3, least = 0x10000;
    } else {
        return false;
    }
    for (uint32_t i = 0; i < more; ++i) {
        uint8_t b = 0;
        if (!at.ReadU8(&b) || (b & 0xC0) != 0x80)
            return false;
        code = (code << 6) | (b & 0x3Fu);
    }
    if (code < least || IsSurrogate(code) || code > kMaxCodePoint)
        return false;
    *pCode = code;
    *in = at;
    return true;
}

// Calls |put| with every character of the directory string |pValue| in
// order, as DecodeDirectoryString reads them, until |put| returns false.
// kUndecodable at the first character that does not decode (|put| may
// have had the ones before it) or when |put| refuses one.
template <typename Put>
quarnel::DirectoryString ForEachCharacter(const ASN *pValue, Put &&put)
{
    using quarnel::DirectoryString;
    if (pValue == nullptr)
        return DirectoryString::kNotString;
    const uint8_t tag = pValue->m_nTag;
    if (tag != kTagUtf8String && tag != kTagPrintableString && tag != kTagTeletexString && tag != kTagIa5String &&
        tag != kTagBmpString && tag != kTagUniversalString)
        return DirectoryString::kNotString;
    quarnel::ByteReader in(pValue->m_aValue, pValue->m_aValueSize);
    if ((tag == kTagBmpString && in.Remaining() % 2 != 0) || (tag == kTagUniversalString && in.Remaining() % 4 != 0))
        return DirectoryString::kUndecodable;
    while (!in.Empty()) {
        uint32_t code = 0;
        bool ok = false;
        if (tag == kTagUtf8String) {
            ok = ReadUtf8(&in, &code);
        } else if (tag == kTagBmpString) {
            ok = in.ReadBE(2, &code) && !IsSurrogate(code);
        } else if (tag == kTagUniversalString) {
            ok = in.ReadBE(4, &code) && !IsSurrogate(code) && code <= kMaxCodePoint;
        } else {
            // One byte a character; TeletexString is read as Latin-1.
            uint8_t b = 0;
            ok = in.ReadU8(&b) && (tag != kTagPrintableString || IsPrintableChar(b)) &&
                 (tag != kTagIa5String || b < 0x80);
            code = b;
        }
        // A NUL could cut a C text short: never part of a decoded value.
        if (!ok || code == 0 || !put(code))
            return DirectoryString::kUndecodable;
    }
    return DirectoryString::kOk;
}

// The UTF-8 form of |code| into |out| (4 bytes); returns its length.
size_t EncodeUtf8(uint32_t code, char *out)
{
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
}

// A terminated text in pOut[0, nOut) written in whole pieces: a piece that
// does not fit ends the text there, so nothing after a cut is written.
class TextOut {
public:
    TextOut(char *pOut, size_t nOut) : m_out(nOut != 0 ? pOut : nullptr), m_capacity(nOut)
    {
        if (m_out != nullptr)
            m_out[0] = '\0';
    }
    [[nodiscard]] size_t Length() const { return m_length; }
    // |n| more bytes go out whole.
    [[nodiscard]] bool Fits(size_t n) const { return m_out != nullptr && !m_cut && n <= m_capacity - 1 - m_length; }
    void Put(const char *piece, size_t n)
    {
        if (m_out == nullptr || m_cut)
            return;
        if (n > m_capacity - 1 - m_length) {
            m_cut = true;
            return;
        }
        std::memcpy(m_out + m_length, piece, n);
        m_length += n;
        m_out[m_length] = '\0';
    }
    void Put(const char *text) { Put(text, std::strlen(text)); }
    // One byte as \XX.
    void Hex(uint8_t b)
    {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        const char escape[3] = {'\\', kDigits[b >> 4], kDigits[b & 0x0F]};
        Put(escape, sizeof escape);
    }
    // A character of ShownEscaped: \XX of each of its UTF-8 bytes, as one
    // piece, so that a cut never splits it.
    void EscapedCharacter(uint32_t code)
    {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        char utf8[4];
        const size_t n = EncodeUtf8(code, utf8);
        char escape[12];
        for (size_t i = 0; i < n; ++i) {
            const auto b = static_cast<uint8_t>(utf8[i]);
            escape[3 * i] = '\\';
            escape[3 * i + 1] = kDigits[b >> 4];
            escape[3 * i + 2] = kDigits[b & 0x0F];
        }
        Put(escape, 3 * n);
    }
    // Bytes as bare hex digits, one piece each.
    void HexDigits(quarnel::ByteReader bytes)
    {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        for (uint8_t b = 0; bytes.ReadU8(&b);) {
            const char digits[2] = {kDigits[b >> 4], kDigits[b & 0x0F]};
            Put(digits, sizeof digits);
        }
    }

private:
    char *m_out;
    size_t m_capacity;
    size_t m_length = 0;
    bool m_cut = false;
};

// '#' and the hex of |pValue|'s DER (tag, shortest length, contents).
void PutHexElement(TextOut &out, const ASN *pValue)
{
    uint8_t header[6] = {};
    const size_t headerSize = quarnel::DerHeader(pValue->m_nTag, pValue->m_aValueSize, header);
    out.Put("#", 1);
    out.HexDigits(quarnel::ByteReader(header, headerSize));
    out.HexDigits(quarnel::ByteReader(pValue->m_aValue, pValue->m_aValueSize));
}

// One character of a value in the display text. Special characters take a
// backslash (a leading '#' or space and a trailing space too), those of
// ShownEscaped are written as their UTF-8 bytes in \XX.
bool TakesBackslash(uint32_t code, bool first, bool last)
{
    return IsSpecialInValue(code) || (first && (code == '#' || code == ' ')) || (last && code == ' ');
}

void PutValueCharacter(TextOut &out, uint32_t code, bool first, bool last)
{
    if (quarnel::ShownEscaped(code)) {
        out.EscapedCharacter(code);
        return;
    }
    const bool special = TakesBackslash(code, first, last);
    char utf8[5] = {'\\'};
    const size_t n = EncodeUtf8(code, utf8 + 1);
    if (special)
        out.Put(utf8, n + 1);
    else
        out.Put(utf8 + 1, n);
}

// A value whose every byte is one printable ASCII character (space to '~')
// of a string kind that reads such bytes as themselves: each byte is a
// character, as ForEachCharacter would give it.
bool IsPlainAscii(const ASN *pValue)
{
    const uint8_t tag = pValue->m_nTag;
    if (tag != kTagUtf8String && tag != kTagPrintableString && tag != kTagTeletexString && tag != kTagIa5String)
        return false;
    quarnel::ByteReader in(pValue->m_aValue, pValue->m_aValueSize);
    for (uint8_t b = 0; in.ReadU8(&b);)
        if (b < 0x20 || b > 0x7E || (tag == kTagPrintableString && !IsPrintableChar(b)))
            return false;
    return true;
}

// The value of one attribute in the display text.
void PutDisplayValue(TextOut &out, const ASN *pValue)
{
    if (pValue != nullptr && IsPlainAscii(pValue)) {
        // The common case, without decoding each character twice: each run
        // of characters that take no backslash goes out whole when it fits
        // (a character at a time when it does not, so the cut falls where it
        // always did).
        quarnel::ByteReader in(pValue->m_aValue, pValue->m_aValueSize);
        const size_t count = in.Remaining();
        size_t i = 0;
        while (!in.Empty()) {
            size_t run = 0;
            for (uint8_t b = 0; in.At(run, &b) && !TakesBackslash(b, i + run == 0, i + run + 1 == count);)
                ++run;
            quarnel::ByteReader piece;
            if (run != 0 && out.Fits(run) && in.Take(run, &piece)) {
                out.Put(reinterpret_cast<const char *>(piece.Data()), run);
                i += run;
                run = 0;
            }
            // The character that takes a backslash, or each of a run that
            // does not fit.
            for (size_t k = 0; k < (run != 0 ? run : 1); ++k, ++i) {
                uint8_t b = 0;
                if (!in.ReadU8(&b))
                    break;
                PutValueCharacter(out, b, i == 0, i + 1 == count);
            }
        }
        return;
    }
    size_t count = 0;
    switch (ForEachCharacter(pValue, [&](uint32_t) { return ++count, true; })) {
    case quarnel::DirectoryString::kOk: {
        size_t i = 0;
        (void)ForEachCharacter(pValue, [&](uint32_t code) {
            PutValueCharacter(out, code, i == 0, i + 1 == count);
            ++i;
            return true;
        });
        break;
    }
    case quarnel::DirectoryString::kUndecodable: {
        quarnel::ByteReader bytes(pValue->m_aValue, pValue->m_aValueSize);
        for (uint8_t b = 0; bytes.ReadU8(&b);)
            out.Hex(b);
        break;
    }
    case quarnel::DirectoryString::kNotString:
        if (pValue != nullptr)
            PutHexElement(out, pValue);
        break;
    }
}

// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }:
// its type, or null when |pAttribute| does not have that shape.
const ASN *AttributeType(const ASN *pAttribute)
{
    if (pAttribute == nullptr || pAttribute->m_nTag != kTagSequence)
        return nullptr;
    const ASN *type = GetPointerForIndex(pAttribute, 0);
    return type != nullptr && type->m_nTag == kTagOid ? type : nullptr;
}

bool IsCommonName(const ASN *pType)
{
    return pType != nullptr && pType->m_aValueSize == sizeof commonName && pType->m_aValue != nullptr &&
           std::memcmp(pType->m_aValue, commonName, sizeof commonName) == 0;
}

// Every attribute of every RDN of |pName|, in stored order.
template <typename Visit>
void ForEachAttribute(const ASN *pName, Visit &&visit)
{
    for (const ASNNode *rdn = pName->m_pHead; rdn != nullptr; rdn = rdn->next)
        for (const ASNNode *cell = rdn->oASN != nullptr ? rdn->oASN->m_pHead : nullptr; cell != nullptr;
             cell = cell->next)
            visit(cell->oASN);
}

}  // namespace

bool quarnel::ShownEscaped(uint32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

quarnel::DirectoryString quarnel::DecodeDirectoryString(const ASN *pValue, char *pOut, size_t nOut, size_t *pLength)
{
    size_t length = 0;
    const DirectoryString result = ForEachCharacter(pValue, [&](uint32_t code) {
        char utf8[4];
        const size_t n = EncodeUtf8(code, utf8);
        if (pOut != nullptr) {
            if (nOut == 0 || n > nOut - 1 - length)
                return false;  // does not fit, terminator included
            std::memcpy(pOut + length, utf8, n);
        }
        length += n;
        return true;
    });
    if (result != DirectoryString::kOk)
        length = 0;
    if (pOut != nullptr && nOut != 0)
        pOut[length] = '\0';
    if (pLength != nullptr)
        *pLength = length;
    return result;
}

quarnel::CommonNameFind quarnel::FindCommonName(const ASN *pName, char *pOut, size_t nOut, size_t *pLength)
{
    if (pOut != nullptr && nOut != 0)
        pOut[0] = '\0';
    if (pLength != nullptr)
        *pLength = 0;
    const ASN *found = nullptr;
    uint32_t count = 0;
    if (pName != nullptr && pName->m_nTag == kTagSequence) {
        ForEachAttribute(pName, [&](const ASN *pAttribute) {
            if (IsCommonName(AttributeType(pAttribute))) {
                found = pAttribute;
                ++count;
            }
        });
    }
    if (count == 0)
        return CommonNameFind::kNone;
    if (count > 1)
        return CommonNameFind::kSeveral;
    switch (DecodeDirectoryString(GetPointerForIndex(found, 1), pOut, nOut, pLength)) {
    case DirectoryString::kOk: return CommonNameFind::kOne;
    case DirectoryString::kNotString: return CommonNameFind::kNotString;
    case DirectoryString::kUndecodable: break;
    }
    return CommonNameFind::kUndecodable;
}

size_t quarnel::NameDisplayText(const ASN *pName, char *pOut, size_t nOut)
{
    TextOut out(pOut, nOut);
    if (pName == nullptr)
        return 0;
    bool firstRdnSeen = false;
    for (const ASNNode *rdn = pName->m_pHead; rdn != nullptr; rdn = rdn->next) {
        if (firstRdnSeen)
            out.Put(", ", 2);
        firstRdnSeen = true;
        bool firstMember = true;
        for (const ASNNode *cell = rdn->oASN != nullptr ? rdn->oASN->m_pHead : nullptr; cell != nullptr;
             cell = cell->next) {
            if (!firstMember)
                out.Put(" + ", 3);
            firstMember = false;
            const ASN *attribute = cell->oASN;
            const ASN *type = AttributeType(attribute);
            if (type == nullptr) {
                // Not a type and value: shown whole, as its DER.
                if (attribute != nullptr)
                    PutHexElement(out, attribute);
                continue;
            }
            if (const AttributeLabel *row = FindLabel(type)) {
                out.Put(row->label, row->labelSize);
            } else {
                char oid[kOidTextSize] = {};
                ConvertToOid(type->m_aValue, type->m_aValueSize, oid);
                out.Put(oid, strnlen(oid, sizeof oid));
                out.Put("=", 1);
            }
            PutDisplayValue(out, GetPointerForIndex(attribute, 1));
        }
    }
    return out.Length();
}

size_t quarnel::EscapedText(const char *pUtf8, size_t n, char *pOut, size_t nOut)
{
    TextOut out(pOut, nOut);
    quarnel::ByteReader in(reinterpret_cast<const uint8_t *>(pUtf8), n);
    while (!in.Empty()) {
        const quarnel::ByteReader at = in;
        uint32_t code = 0;
        if (!ReadUtf8(&in, &code)) {
            uint8_t b = 0;
            (void)in.ReadU8(&b);
            out.Hex(b);
        } else if (quarnel::ShownEscaped(code)) {
            out.EscapedCharacter(code);
        } else if (code == '\\') {
            out.Put("\\\\", 2);
        } else {
            out.Put(reinterpret_cast<const char *>(at.Data()), at.Remaining() - in.Remaining());
        }
    }
    return out.Length();
}

// ---- Fields of a certificate's decoded tree ----

namespace {

// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER,
//     critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
// Exactly that: a criticality of one octet when present, the value, nothing
// after it. A cell of another shape has no criticality one can read, so no
// check may pass it by as a non-critical extension.
bool WellFormedExtension(const ASN *pExt)
{
    if (!IsTag(pExt, kTagSequence) || !IsTag(Child(pExt, 0), kTagOid))
        return false;
    int32_t at = 1;
    const ASN *pCritical = Child(pExt, at);
    if (IsTag(pCritical, kTagBoolean)) {
        if (pCritical->m_aValueSize != 1)
            return false;
        ++at;
    }
    return IsTag(Child(pExt, at), kTagOctetString) && Child(pExt, at + 1) == nullptr;
}

}  // namespace

const ASN *quarnel::TbsOf(const X509Certificate *pCert, int32_t *pBase)
{
    *pBase = 0;
    const ASN *pTbs = Child(pCert->certASN, 0);
    if (!IsTag(pTbs, kTagSequence))
        return nullptr;
    const ASN *pVersion = Child(pTbs, 0);
    *pBase = (IsTag(pVersion, kTagContext0) && pVersion->m_pHead != nullptr) ? 1 : 0;
    return pTbs;
}

const ASN *quarnel::TbsSequence(const X509Certificate *pCert, int32_t offset)
{
    int32_t base = 0;
    const ASN *pTbs = TbsOf(pCert, &base);
    const ASN *pField = Child(pTbs, base + offset);
    return IsTag(pField, kTagSequence) ? pField : nullptr;
}

quarnel::Extension quarnel::ExtensionsOf(const X509Certificate *pCert, const ASN **ppList)
{
    int32_t base = 0;
    const ASN *pTbs = TbsOf(pCert, &base);
    int32_t q = base + 6;
    const ASN *pField = Child(pTbs, q);
    if (IsTag(pField, kTagIssuerUid))
        pField = Child(pTbs, ++q);
    if (IsTag(pField, kTagSubjectUid))
        pField = Child(pTbs, ++q);
    if (!IsTag(pField, kTagContext3))
        return Extension::kAbsent;
    *ppList = Child(pField, 0);
    return IsTag(*ppList, kTagSequence) ? Extension::kFound : Extension::kUnreadable;
}

quarnel::Extension quarnel::FindExtensionValue(const X509Certificate *pCert, std::span<const uint8_t> oid,
                                               const ASN **ppValue)
{
    const ASN *pList = nullptr;
    const Extension list = ExtensionsOf(pCert, &pList);
    if (list != Extension::kFound)
        return list;
    const ASN *pFound = nullptr;
    for (const ASNNode *pCell = pList->m_pHead; pCell != nullptr; pCell = pCell->next) {
        const ASN *pExt = pCell->oASN;
        const ASN *pId = Child(pExt, 0);
        if (!WellFormedExtension(pExt))
            return Extension::kUnreadable;
        if (pId->m_aValueSize != oid.size() ||
            (oid.size() != 0 && (pId->m_aValue == nullptr || std::memcmp(pId->m_aValue, oid.data(), oid.size()) != 0)))
            continue;
        if (pFound != nullptr)
            return Extension::kUnreadable;
        pFound = pExt;
    }
    if (pFound == nullptr)
        return Extension::kAbsent;
    const ASN *pValue = Child(pFound, 1);
    if (IsTag(pValue, kTagBoolean))
        pValue = Child(pFound, 2);
    if (!IsTag(pValue, kTagOctetString) || pValue->m_aValue == nullptr)
        return Extension::kUnreadable;
    *ppValue = pValue;
    return Extension::kFound;
}
