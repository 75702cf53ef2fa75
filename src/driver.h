/* SPDX-License-Identifier: Apache-2.0 */
// driver.h: what the later layers call back in the verification driver
// (verifywinsign.cpp): the image one verification reads, the judgement of
// one signature and the record it returns, the run over one byte source,
// and the opening of a path with the reader's messages.
#pragma once

#include "quarnel.h"

#include <cstdint>

#include "chain.h"
#include "fileio.h"
#include "log.h"
#include "source.h"
#include "trust.h"

namespace quarnel {

// The file one verification reads: its byte source, the reader's copy of
// the certificate table and the layout the reader and the digest fill.
struct Image {
    const ByteSource *source = nullptr;
    PeLayout *layout = nullptr;
    TableBytes table;
    // The digests one pass took, and the types the file's signatures use:
    // the first digest asked for takes every wanted type in the same pass.
    mutable ImageDigest taken[5];
    mutable uint32_t nTaken = 0;
    HashType wanted[5] = {};
    uint32_t nWanted = 0;

    const ImageDigest *Taken(HashType type) const
    {
        for (uint32_t i = 0; i < nTaken; ++i)
            if (taken[i].type == type)
                return &taken[i];
        return nullptr;
    }
    void Want(HashType type)
    {
        for (uint32_t i = 0; i < nWanted; ++i)
            if (wanted[i] == type)
                return;
        if (nWanted < 5)
            wanted[nWanted++] = type;
    }
};

// The verdict of one signature, as its judge fills and returns it: whether
// it verifies, its own outcome (the status and deciding message of its
// checks, and what they found: the signer's commonName and thumbprint, the
// digest type, the layout, the times), and what the layers that judge its
// countersignatures and its dates read of it. pSignerAsn is set once the
// signer check ran (under a policy that reads timestamps). Nothing of it is
// the file's until a judge of the file adopts it.
struct SignatureVerdict {
    int32_t ret = -1;                             // 0 when the signature verifies
    Outcome outcome;                              // the signature's own, never the file's
    const ASN *pSignerAsn = nullptr;              // the SignerInfo element
    const ASN *pEncryptedDigest = nullptr;        // its signature value
    const X509Collection *pCollection = nullptr;  // the signature's bag
    const X509Certificate *pSigner = nullptr;     // the signing certificate, once found
    ChainEnd end;                                 // where its chain's climb ended
    ClimbPath path;                               // the certificates climbed below the end
    bool bEfiImage = false;                       // the image's subsystem is an EFI one
};

// The checks of one signature, from its ContentInfo's content ([0]): the
// SignedData shape, its certificates and signer, the image digest and the
// signer and chain checks, their refusals recorded in the verdict's own
// outcome. Fills |pVerdict| and returns its ret, 0 or -1.
int32_t JudgeSignature(Verification &v, const ASN *pContent, X509Collection *pCollection, SignerInfo *pSignerInfo,
                       const char *path, uint8_t bIs64Bit, const Image *pImage, const Trust &trust,
                       SignatureVerdict *pVerdict);

// The file's outcome takes the verdict of its signature |index| as its
// own: the one place a signature's findings become the file's.
void AdoptVerdict(const Outcome &signature, int32_t index);

// ContentInfo ::= SEQUENCE { contentType ContentType,
//                            content [0] EXPLICIT ANY DEFINED BY contentType }
// of a SignedData; the content ([0]), or null after a refusal.
const ASN *CheckContentInfo(const ASN *pRoot);

// A blob decoded strictly into |pRoot| and its ContentInfo checked; the
// content ([0]), or null after a refusal.
const ASN *DecodeContentInfo(const uint8_t *pSecurityInfo, uint32_t iSecurityInfoSize, ASN *pRoot);

// What the driver hands the judge of a whole file: the first signature as
// decoded and the records it fills, the table's blob, the image.
struct FileSignatures {
    const ASN *pRoot;
    const ASN *pContent;  // pRoot's content ([0])
    X509Collection *pCollection;
    SignerInfo *pSignerInfo;
    const uint8_t *pBlob;
    uint32_t nBlob;
    const char *path;
    uint8_t bIs64Bit;
    const Image *pImage;
    Verification *pVerification;  // the facts and the link budget of this verification
};
using FileJudge = int32_t (*)(const FileSignatures &file, const Trust &trust);

// One verification of the image |source| holds, under |trust|: read the
// table and the layout, walk the signature, hash the image through the same
// source, release everything. |name| (the path, or a label such as
// "(descriptor 5)") names the file in messages; |pLayout|, when given,
// receives the layout and its findings. |judge| decides the file from its
// signatures; null: the first signature alone.
int32_t VerifySource(const ByteSource &source, const char *name, const Trust &trust, PeLayout *pLayout,
                     FileJudge judge);

// Opens |path| for the reader (a regular file, without blocking), with the
// messages the reader has always logged. True when |pFile| holds it.
bool OpenFile(const char *path, OpenedFile *pFile);

}  // namespace quarnel
