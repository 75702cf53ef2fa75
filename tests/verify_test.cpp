// verify_test.cpp: end-to-end verification of signed PE files built at test time.
#include <gtest/gtest.h>

#include "authenticode.h"
#include "files.h"
#include "log_capture.h"
#include "pe_builder.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

TEST(VerifySmoke, Debian)
{
    for (const char *name : {"fwupdx64.efi.signed", "fbaa64.efi.signed"}) {
        LogCapture log;
        EXPECT_EQ(VerifySignature(DataPath(name).c_str()), -1);
        EXPECT_EQ(log.FirstAt(2), "Signing cert is not from Pravik\n") << log.Dump();
    }
}

TEST(VerifySmoke, Ossl)
{
    pki::Chain chain = pki::MakeChain();
    authenticode::ScopedTrust trust(chain.root.Thumbprint());
    Bytes image = authenticode::TestImage(authenticode::Layout::kPe32Plus);
    Bytes signedImage = authenticode::OsslSign(image, chain.leaf, {chain.leaf, chain.intermediate, chain.root}, pki::Digest::kSha256);
    std::string path = WriteTemp("s.exe", signedImage);
    LogCapture log;
    EXPECT_EQ(VerifySignature(path.c_str()), 0) << log.Dump();
}

TEST(VerifySmoke, Own)
{
    pki::Chain chain = pki::MakeChain();
    authenticode::ScopedTrust trust(chain.root.Thumbprint());
    Bytes image = authenticode::TestImage(authenticode::Layout::kPe32Plus);
    authenticode::SignOptions o;
    o.certificates = {chain.leaf, chain.intermediate, chain.root};
    std::string path = WriteTemp("s.exe", authenticode::SignImage(image, chain.leaf, o));
    LogCapture log;
    EXPECT_EQ(VerifySignature(path.c_str()), 0) << log.Dump();
}

}  // namespace
}  // namespace quarnel::test
