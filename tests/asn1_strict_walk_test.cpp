// SPDX-License-Identifier: Apache-2.0
// asn1_strict_walk_test.cpp: the signature walk refuses what is not DER's
// form of a header (a long-form length under 128 or with a leading zero
// octet, the high-tag-number form) with a message naming the element, and
// no real signature relies on those forms: Debian's signed binaries, every
// file osslsigncode signs for the corpus, and the fuzz targets' real seeds
// all decode strictly.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "corpus.h"
#include "der.h"
#include "files.h"
#include "log_capture.h"
#include "pkcs7_blob.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using namespace der;

const std::string kSignedData = "1.2.840.113549.1.7.2";
constexpr const char *kRefusedPrefix = "Signature refused:";

struct Refusal {
    const char *name;
    Bytes blob;
    std::string message;
};

TEST(StrictDerWalk, HeaderFormsRefusedNamingTheElement)
{
    const Bytes oid = Oid(kSignedData);  // 11 bytes: the [0] after it stands at offset 13
    const Refusal cases[] = {
        {"outer ContentInfo: long form under 128", Cat({{0x30, 0x81, 0x0D}, oid, {0xA0, 0x00}}),
         "Signature refused: the element at offset 0 (tag 0x30) has a long-form length under 128\n"},
        {"outer ContentInfo: leading zero octet", Cat({{0x30, 0x82, 0x00, 0x0D}, oid, {0xA0, 0x00}}),
         "Signature refused: the element at offset 0 (tag 0x30) has a non-minimal length\n"},
        {"content: leading zero octet", Tlv(0x30, Cat({oid, Hex("a0 82 00 00")})),
         "Signature refused: the element at offset 13 (tag 0xa0) has a non-minimal length\n"},
        {"content: long form under 128", Tlv(0x30, Cat({oid, Hex("a0 81 02 05 00")})),
         "Signature refused: the element at offset 13 (tag 0xa0) has a long-form length under 128\n"},
        {"content: high-tag-number form", Tlv(0x30, Cat({oid, Hex("bf 1f 00")})),
         "Signature refused: the element at offset 13 (tag 0xbf) uses the high-tag-number form\n"},
        {"outer ContentInfo: high-tag-number form", Cat({{0x3F, 0x10, 0x0D}, oid, {0xA0, 0x00}}),
         "Signature refused: the element at offset 0 (tag 0x3f) uses the high-tag-number form\n"},
    };
    const std::string path = DataPath("fwupdx64.efi.signed");
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ASN root{};
        X509Collection collection{};
        SignerInfo signer{};
        EXPECT_EQ(GetPKCS7ContentInfo(c.blob.data(), static_cast<uint32_t>(c.blob.size()), &root, &collection,
                                      &signer, path.c_str(), 1),
                  -1);
        FreeASN(&root);
        DestroyX509Collection(&collection);
        EXPECT_EQ(log.FirstAt(2), c.message) << log.Dump();
        ASSERT_FALSE(log.Records().empty());
        bool named = false;
        for (const LogRecord &r : log.Records())
            named = named || (r.priority == 2 && r.message == c.message && r.function == "GetPKCS7ContentInfo");
        EXPECT_TRUE(named) << log.Dump();
    }
}

// The files of |dir| (not descending), or none.
std::vector<std::string> FilesIn(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

// The strict decode of the signature of the file at |path| succeeds: the
// walk goes on to read the content type and refuses nothing for its form.
void ExpectStrictlyDecoded(const std::string &path)
{
    SCOPED_TRACE(path);
    const Bytes blob = Pkcs7BlobOfFile(path);
    ASSERT_FALSE(blob.empty()) << "no signature";
    LogCapture log;
    ASN root{};
    X509Collection collection{};
    SignerInfo signer{};
    (void)GetPKCS7ContentInfo(blob.data(), static_cast<uint32_t>(blob.size()), &root, &collection, &signer,
                              path.c_str(), 1);
    FreeASN(&root);
    DestroyX509Collection(&collection);
    EXPECT_FALSE(log.HasSubstring(kRefusedPrefix)) << log.Dump();
    EXPECT_TRUE(log.Has("Signed Data Oid = " + kSignedData + "\n", 9)) << log.Dump();
}

TEST(StrictDerWalk, NoRealSignatureReliesOnLenientForms)
{
    size_t checked = 0;
    for (const char *name : {"fwupdx64.efi.signed", "fbaa64.efi.signed"}) {
        ExpectStrictlyDecoded(DataPath(name));
        ++checked;
    }
    for (const char *dir : {"verify", "policy"})
        for (const std::string &path : FilesIn(std::string(QUARNEL_TEST_DATA_DIR) + "/../../fuzz/corpus/" + dir)) {
            ExpectStrictlyDecoded(path);
            ++checked;
        }
    std::string why;
    const auto *files = corpus::SignedCorpus(&why);
    if (files == nullptr)
        GTEST_SKIP() << why << " (" << checked << " files checked)";
    for (const corpus::CorpusFile &f : *files) {
        ExpectStrictlyDecoded(f.path);
        ++checked;
    }
    EXPECT_GE(checked, 2u + 7u + 70u);
    std::printf("[ corpus   ] %zu signed files decoded strictly\n", checked);
}

}  // namespace
}  // namespace quarnel::test
