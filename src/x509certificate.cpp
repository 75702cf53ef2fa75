// x509certificate.cpp: certificate records and their collection, the text
// form of distinguished names, and the child accessor of the DER tree.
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
#include "log.h"
#include "ossl.h"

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

constexpr uint8_t kTagBmpString = 0x1E;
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
    if (pName == nullptr || pName->m_nTag != 0x30)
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
                                int nUnknownAlgorithmPriority)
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
    if (pCertASN->m_nTag != 0x30) {
        QTRACE("AddCertificate: Error: invalid tag\n");
        return -1;
    }
    // A Certificate without children has no TBSCertificate to read.
    const ASN *tbs = GetPointerForIndex(pCertASN, 0);
    if (tbs == nullptr || tbs->m_nTag != 0x30) {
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
    if (first != nullptr && first->m_nTag == 0xA0) {
        const ASN *versionInt = GetPointerForIndex(first, 0);
        if (versionInt != nullptr) {
            // An INTEGER without value bytes reads as version 0.
            if (!quarnel::ByteReader(versionInt->m_aValue, versionInt->m_aValueSize).At(0, &version))
                version = 0;
            p = 1;
        }
    }
    ASN *serial = GetPointerForIndex(tbs, p);
    if (serial != nullptr && serial->m_nTag != 0x02) {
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
    cert->issuer = RenderName(GetPointerForIndex(tbs, p + 2));
    if (cert->issuer != nullptr)
        QTRACE("issuer = %s\n", cert->issuer);

    // Validity ::= SEQUENCE { notBefore Time, notAfter Time }
    const ASN *validity = GetPointerForIndex(tbs, p + 3);
    if (validity != nullptr && validity->m_nTag == 0x30) {
        char t[6];
        if (DateOf(GetPointerForIndex(validity, 0), t))
            QTRACE("Validity From: = 20%c%c/%c%c/%c%c\n", t[0], t[1], t[2], t[3], t[4], t[5]);
        if (DateOf(GetPointerForIndex(validity, 1), t))
            QTRACE("Validity To: = 20%c%c/%c%c/%c%c\n", t[0], t[1], t[2], t[3], t[4], t[5]);
    }

    cert->subject = RenderName(GetPointerForIndex(tbs, p + 4));
    if (cert->subject != nullptr)
        QTRACE("subject = %s\n", cert->subject);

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
    if (keyAlgorithm->m_nTag == 0x30) {
        const ASN *algo = GetPointerForIndex(keyAlgorithm, 0);
        if (algo == nullptr) {
            QTRACE("algo is NULL \n");
            return -1;
        }
        if (algo->m_nTag == 0x06)
            cert->publicKeyAlgorithm = OidText(algo);
        const ASN *parameters = GetPointerForIndex(keyAlgorithm, 1);
        if (parameters != nullptr)
            cert->publicKeyParameters = CopyValue(parameters);
        ASN *key = GetPointerForIndex(spki, 1);
        if (key == nullptr) {
            QTRACE("subjectPublicKey is NULL \n");
            return -1;
        }
        if (key->m_nTag == 0x03)
            cert->subjectPublicKey = key;
    }

    // The outer signatureAlgorithm; a Certificate without one is kept with
    // no algorithm and no digest.
    const ASN *signatureAlgorithm = GetPointerForIndex(pCertASN, 1);
    if (signatureAlgorithm != nullptr) {
        const ASN *oid = GetPointerForIndex(signatureAlgorithm, 0);
        if (oid != nullptr && oid->m_nTag == 0x06) {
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
    if (optional != nullptr && optional->m_nTag == 0x81) {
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
    if (optional != nullptr && optional->m_nTag == 0x82) {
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
    if (optional != nullptr && optional->m_nTag == 0xA3)
        QTRACE("extensions present\n");

    if (cert->signatureAlgorithm == nullptr)
        return 0;

    uint8_t *tbsBytes = nullptr;
    uint32_t tbsSize = 0;
    GetBytes(tbs, &tbsBytes, &tbsSize, 0);
    quarnel::MallocPtr<uint8_t> tbsOwner(tbsBytes);
    if (tbsBytes == nullptr) {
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
    GetHashStr(tbsBytes, tbsSize, cert->tbsHash, &cert->tbsHashSize, cert->iHashType);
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
