// SPDX-License-Identifier: Apache-2.0
// walk_fuzz: the signature walk (GetPKCS7ContentInfo) on arbitrary blobs
// against one fixed signed file, whose built root is put into TRUSTED_KEYS
// so that blobs made from the seeds (corpus/walk: signatures over that
// file's image, and the real files' signatures) reach the chain checks.
// Aborts unless
//   - the answer is 0 or -1, and the collection and signer records are well
//     formed (released after the tree: ASan reports any late read);
//   - a blob the walk accepts, put into the fixed file's certificate table,
//     makes a file that VerifySignature accepts too.
#include <cstring>
#include <vector>

#include "covered.h"
#include "fuzz_support.h"
#include "quarnel.h"
#include "seeds.h"

namespace {

quarnel::fuzz::MemFile *g_fixed = nullptr;
quarnel::fuzz::MemFile *g_whole = nullptr;

// The fixed file with |blob| as its only certificate (WIN_CERTIFICATE
// revision 2.0, PKCS #7 signed data, padded to 8 bytes).
std::vector<uint8_t> WithSignature(const uint8_t *blob, size_t size)
{
    using quarnel::fuzz::seeds::kWalkFile;
    const uint8_t *pe = kWalkFile + quarnel::fuzz::LoadU32(kWalkFile + 0x3C);
    const size_t entry = static_cast<size_t>(pe - kWalkFile) + 24 + 144;
    const uint32_t table = quarnel::fuzz::LoadU32(kWalkFile + entry);
    std::vector<uint8_t> file(kWalkFile, kWalkFile + table);
    const uint32_t length = static_cast<uint32_t>(8 + size);
    const uint32_t padded = (length + 7) & ~7u;
    auto put32 = [&file](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            file[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(entry + 4, padded);
    const uint8_t header[8] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24),
                               0x00, 0x02, 0x02, 0x00};
    file.insert(file.end(), header, header + 8);
    file.insert(file.end(), blob, blob + size);
    file.resize(table + padded, 0);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    using namespace quarnel::fuzz;
    std::memcpy(TRUSTED_KEYS[SIZE_OF_TRUSTED_KEYS - 1], seeds::kBuiltRoot, 20);
    g_fixed = new MemFile();
    g_fixed->Write(seeds::kWalkFile, sizeof seeds::kWalkFile);
    g_whole = new MemFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quarnel::fuzz;
    if (size > UINT32_MAX - 16)
        return 0;
    ASN root{};
    X509Collection coll{};
    SignerInfo signer{};
    const int32_t ret =
        GetPKCS7ContentInfo(data, static_cast<uint32_t>(size), &root, &coll, &signer, g_fixed->Path(), 1);
    REQUIRE(ret == 0 || ret == -1);
    CheckCollection(coll);
    REQUIRE(strnlen(signer.issuer, sizeof signer.issuer) < sizeof signer.issuer);
    if (signer.encryptedDigest != nullptr)
        REQUIRE(signer.encryptedDigest->m_nTag == 0x04);
    if (signer.authenticatedAttributes != nullptr)
        REQUIRE(signer.authenticatedAttributes->m_nTag == 0xA0);
    FreeASN(&root);
    DestroyX509Collection(&coll);
    if (Reporting())
        std::fprintf(stderr, "walk: %zu bytes: %d\n", size, static_cast<int>(ret));
    CountAnswer(ret == 0);
    if (ret == 0) {
        const std::vector<uint8_t> file = WithSignature(data, size);
        g_whole->Write(file.data(), file.size());
        REQUIRE(VerifySignature(g_whole->Path()) == 0);
    }
    return 0;
}
