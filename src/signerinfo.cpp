// SPDX-License-Identifier: Apache-2.0
// signerinfo.cpp: the signer information of a SignedData: the authenticated
// attributes, the signature value, and the issuer text and serial number by
// which the signing certificate is found. Only the first signer is read; the
// record borrows from the decoded tree and copies only the issuer's text.
#include "quarnel.h"

#include <cstring>

#include "log.h"
#include "names.h"
#include "tags.h"

namespace {

// The organisation entry that begins the issuer text of the expected
// signer's certificate issuer, written as names are rendered (label and
// organisation name). Compared with the first 11 characters of the text.
constexpr char kExpectedIssuerOrganisation[] = "O=Pravik CA";
constexpr size_t kExpectedIssuerOrganisationSize = sizeof kExpectedIssuerOrganisation - 1;
static_assert(kExpectedIssuerOrganisationSize == 11);

constexpr uint32_t kIssuerAreaSize = sizeof(SignerInfo::issuer);

}  // namespace

extern "C" int32_t SetSignerInfo(SignerInfo *pSignerInfo, ASN *pSignerInfoASN1)
{
    if (pSignerInfo == nullptr) {
        QTRACE("SetSignerInfo: Invalid pSignerInfo\n");
        return -1;
    }
    if (pSignerInfoASN1 == nullptr) {
        QTRACE("SetSignerInfo: Invalid pSignerInfoASN1\n");
        return -1;
    }
    pSignerInfo->authenticatedAttributes = nullptr;
    pSignerInfo->encryptedDigest = nullptr;

    // SignerInfos ::= SET OF SignerInfo; only the first is read.
    // SignerInfo ::= SEQUENCE {
    //     version                    Version,
    //     issuerAndSerialNumber      IssuerAndSerialNumber,  -- or [0] SubjectKeyIdentifier (v3)
    //     digestAlgorithm            DigestAlgorithmIdentifier,
    //     authenticatedAttributes    [0] IMPLICIT Attributes OPTIONAL,
    //     digestEncryptionAlgorithm  DigestEncryptionAlgorithmIdentifier,
    //     encryptedDigest            EncryptedDigest,
    //     unauthenticatedAttributes  [1] IMPLICIT Attributes OPTIONAL }
    const ASN *signer = GetPointerForIndex(pSignerInfoASN1, 0);
    if (signer == nullptr || signer->m_nTag != quarnel::kTagSequence || signer->m_nCount <= 4) {
        QTRACE("SetSignerInfo: Invalid SignedData\n");
        return -1;
    }
    const ASN *version = GetPointerForIndex(signer, 0);
    if (version == nullptr || version->m_nTag != quarnel::kTagInteger) {
        QTRACE("SetSignerInfo: Invalid Version\n");
        return -1;
    }
    // An INTEGER without value bytes counts as a version other than 3.
    const uint8_t v = version->m_aValueSize != 0 ? version->m_aValue[0] : 0;

    const ASN *signerId = GetPointerForIndex(signer, 1);
    const bool bySubjectKeyId = signerId != nullptr && signerId->m_nTag == quarnel::kTagSubjectKeyId && v == 3;
    if (!bySubjectKeyId) {
        // IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber CertificateSerialNumber }
        pSignerInfo->serialNumber = GetPointerForIndex(signerId, 1);
        const ASN *issuer = GetPointerForIndex(signerId, 0);
        if (issuer != nullptr) {
            ToString(issuer, pSignerInfo->issuer, kIssuerAreaSize);
            char shown[512];
            (void)quarnel::NameDisplayText(issuer, shown, sizeof shown);
            QTRACE("SetSignerInfo: Issuer = %s\n", shown);
            // Informational only: nothing below depends on it.
            if (std::strncmp(pSignerInfo->issuer, kExpectedIssuerOrganisation, kExpectedIssuerOrganisationSize) ==
                0) {
                QTRACE("Certificate is issued to Pravik.\n");
                pSignerInfo->bExpectedIssuer = 1;
            }
        }
    }

    int32_t signaturePosition = 4;
    ASN *attributes = GetPointerForIndex(signer, 3);
    if (attributes != nullptr && attributes->m_nTag == quarnel::kTagContext0) {
        pSignerInfo->authenticatedAttributes = attributes;
        QTRACE("SetSignerInfo: Number of Authenticated Attributes = %d\n", static_cast<int>(attributes->m_nCount));
        signaturePosition = 5;
    }

    // EncryptedDigest ::= OCTET STRING
    ASN *signature = GetPointerForIndex(signer, signaturePosition);
    if (signature == nullptr) {
        QTRACE("SetSignerInfo: encrptedDigest is NULL!\n");
        return 0;
    }
    if (signature->m_nTag != quarnel::kTagOctetString) {
        QTRACE("SetSignerInfo: encrptedDigest->m_nTag is found!\n");
        return 0;
    }
    pSignerInfo->encryptedDigest = signature;
    QTRACE("SetSignerInfo: found encrypted digest\n");
    QTRACE("SetSignerInfo: encrptedDigest->m_aValueSize %u\n", signature->m_aValueSize);
    return 0;
}
