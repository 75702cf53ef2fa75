// SPDX-License-Identifier: Apache-2.0
// cert_fuzz: decodes arbitrary bytes with FillASN1 and hands every
// constructed element of the tree to AddCertificate (as a certificate),
// ToString (as a Name, in areas of several sizes) and SetSignerInfo (as a
// signerInfos set), aborting unless
//   - every name text stays inside its area, terminated, and an area of size
//     0 is not written;
//   - the collection's list, head, tail and count agree, and every digest
//     fits its 65-byte area;
//   - the signer's issuer text is terminated inside its 1024 bytes and the
//     pointers it keeps have the tags they stand for;
//   - the collection is released after the tree without reading it (ASan
//     reports any such read).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarnel.h"

#include "fuzz_support.h"

namespace {

// Bounds that keep one run fast on large trees.
constexpr size_t kMaxElements = 4096;
constexpr size_t kMaxCertificates = 256;

// Renders |name| into a heap area of exactly |n| bytes (a one-byte guard
// area for n = 0, which must stay untouched).
void RenderInto(const ASN *name, uint32_t n, bool zeroFilled)
{
    size_t size = n != 0 ? n : 1;
    auto *area = static_cast<char *>(std::malloc(size));
    REQUIRE(area != nullptr);
    std::memset(area, zeroFilled ? 0 : 'Z', size);
    ToString(name, area, n);
    if (n == 0)
        REQUIRE(area[0] == (zeroFilled ? 0 : 'Z'));
    else
        REQUIRE(strnlen(area, n) < n);
    std::free(area);
}

void CheckSigner(const ASN *set)
{
    SignerInfo info{};
    int32_t ret = SetSignerInfo(&info, const_cast<ASN *>(set));
    REQUIRE(ret == 0 || ret == -1);
    REQUIRE(strnlen(info.issuer, sizeof info.issuer) < sizeof info.issuer);
    if (info.encryptedDigest != nullptr)
        REQUIRE(info.encryptedDigest->m_nTag == 0x04);
    if (info.authenticatedAttributes != nullptr)
        REQUIRE(info.authenticatedAttributes->m_nTag == 0xA0);
    if (ret == -1)
        REQUIRE(info.encryptedDigest == nullptr && info.authenticatedAttributes == nullptr);
    REQUIRE(info.bExpectedIssuer <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    ASN root{};
    (void)FillASN1(data, static_cast<uint32_t>(size), &root);

    // One small area size from the input, so that the cut rules get
    // exercised at every length.
    const uint32_t smallSize = size != 0 ? data[size - 1] % 48 : 0;

    X509Collection coll{};
    uint32_t index = 0;
    size_t visited = 0;
    std::vector<const ASN *> stack{&root};
    while (!stack.empty() && visited < kMaxElements) {
        const ASN *e = stack.back();
        stack.pop_back();
        ++visited;
        for (const ASNNode *n = e->m_pHead; n != nullptr; n = n->next)
            if (n->oASN != nullptr)
                stack.push_back(n->oASN);
        if ((e->m_nTag & 0x20) == 0 && e->m_pHead == nullptr)
            continue;

        if (index < kMaxCertificates)
            (void)AddCertificate(&coll, const_cast<ASN *>(e), index++);

        // As Name: the area a certificate record gets, the signer's area,
        // and a small one.
        uint64_t recordArea = e->m_aValueSize == 0 ? 1 : 2 * uint64_t{e->m_aValueSize};
        if (recordArea - 1 <= 1u << 20)
            RenderInto(e, static_cast<uint32_t>(recordArea - 1), true);
        RenderInto(e, 1024, true);
        RenderInto(e, smallSize, (visited & 1) != 0);

        CheckSigner(e);
    }
    quarnel::fuzz::CheckCollection(coll);

    // The records borrow from the tree but are released without reading it.
    FreeASN(&root);
    DestroyX509Collection(&coll);
    REQUIRE(coll.head == nullptr && coll.tail == nullptr && coll.count == 0);
    return 0;
}
