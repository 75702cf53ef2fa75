// SPDX-License-Identifier: Apache-2.0
// hostile_shapes.cpp: writes the hostile inputs of bench/hostile_peak.sh
// into a folder, with the test root's thumbprint (root.sha1) so that the
// genuine ones can verify, and osslsigncode-signed real files (a plain
// signature, one timestamped by osslsigncode's built-in TSA, and one with a
// nested second signature) when osslsigncode is present.
// Usage: hostile_shapes DIR
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "authenticode.h"
#include "der.h"
#include "files.h"
#include "hostile.h"
#include "pki.h"

using namespace quarnel::test;

namespace {

std::string g_dir;

void Put(const std::string &name, const Bytes &bytes)
{
    WriteFile(g_dir + "/" + name, bytes);
    std::printf("%-28s %10zu bytes\n", name.c_str(), bytes.size());
}

// osslsigncode-signed files: plain, timestamped, nested.
void RealSignatures(const pki::Chain &chain)
{
    if (!HaveProgram("osslsigncode"))
        return;
    pki::CertProfile tsa;
    tsa.serial = {0x09};
    tsa.subject = {{"CN", "Quarnel Test TSA", pki::StringType::kPrintable}};
    tsa.extendedKeyUsage = {pki::kEkuTimeStamping};
    tsa.extendedKeyUsageCritical = true;
    tsa.keyUsage = pki::kDigitalSignature;
    tsa.keySlot = 4;
    tsa.keyBits = 2048;
    const pki::Cert tsaCert = pki::Issue(tsa, &chain.intermediate);
    const std::string certs = WriteTemp("chain.pem", [&] {
        std::string pem = chain.leaf.Pem() + chain.intermediate.Pem() + chain.root.Pem();
        return Bytes(pem.begin(), pem.end());
    }());
    const std::string tsaCerts = WriteTemp("tsa.pem", [&] {
        std::string pem = tsaCert.Pem() + chain.intermediate.Pem() + chain.root.Pem();
        return Bytes(pem.begin(), pem.end());
    }());
    const std::string key = chain.leaf.WriteKeyPem();
    const std::string tsaKey = tsaCert.WriteKeyPem();
    const std::string in = WriteTemp("unsigned.exe", authenticode::TestImage(authenticode::Layout::kPe32Plus));
    const std::string sign = "osslsigncode sign -certs " + certs + " -key " + key + " ";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string plain = g_dir + "/ossl-plain.exe";
    const std::string stamped = g_dir + "/ossl-timestamped.exe";
    const std::string nested = g_dir + "/ossl-nested-timestamped.exe";
    std::remove(plain.c_str());
    std::remove(stamped.c_str());
    std::remove(nested.c_str());
    const std::string ts = " -TSA-certs " + tsaCerts + " -TSA-key " + tsaKey + " -TSA-time 1767225600 ";
    if (RunCommand(sign + "-h sha256 -in " + in + " -out " + plain + quiet) != 0 ||
        RunCommand(sign + "-h sha256" + ts + "-in " + in + " -out " + stamped + quiet) != 0 ||
        RunCommand(sign + "-h sha384 -nest" + ts + "-in " + stamped + " -out " + nested + quiet) != 0) {
        std::fprintf(stderr, "osslsigncode failed\n");
        return;
    }
    for (const std::string &p : {plain, stamped, nested})
        std::printf("%-28s %10zu bytes\n", p.substr(g_dir.size() + 1).c_str(), ReadFile(p).size());
}

// A SignedData blob (not a valid signature) whose certificate set holds
// |certificates|, each accepted by the certificate records, then one signer.
Bytes BlobWithCertificates(const std::vector<Bytes> &certificates)
{
    using namespace der;
    const Bytes sha256 = Seq({Oid("2.16.840.1.101.3.4.2.1"), Null()});
    const Bytes spc = Seq({Seq({Oid("1.3.6.1.4.1.311.2.1.15"), Seq({})}), Seq({sha256, Octets(Bytes(32, 0xAB))})});
    const Bytes contentInfo = Seq({Oid("1.3.6.1.4.1.311.2.1.4"), Ctx(0, {spc})});
    const Bytes signer = Seq({Int(1), Seq({Name({{"2.5.4.3", "Flood CA"}}), Int(5)}), sha256,
                              Seq({Oid("1.2.840.113549.1.1.1"), Null()}), Octets(Bytes(128, 1))});
    const Bytes signedData =
        Seq({Int(1), Set({sha256}), contentInfo, Tlv(0xA0, Cat(certificates)), Set({signer})});
    return Seq({Oid("1.2.840.113549.1.7.2"), Ctx(0, {signedData})});
}

// Certificate { TBSCertificate { serial, signature, issuer, validity,
// subject, subjectPublicKeyInfo }, signatureAlgorithm, signatureValue }.
Bytes Certificate(const Bytes &issuer, const Bytes &subject)
{
    using namespace der;
    const Bytes algorithm = Seq({Oid("1.2.840.113549.1.1.11"), Null()});
    const Bytes spki = Seq({Seq({Oid("1.2.840.113549.1.1.1"), Null()}), Bits(Bytes(8, 1))});
    const Bytes tbs = Seq({Int(7), algorithm, issuer, Seq({}), subject, spki});
    return Seq({tbs, algorithm, Bits(Bytes(16, 2))});
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];
    const pki::Chain chain = pki::MakeChain({.keyBits = 1024});
    std::string root = der::ToHex(chain.root.Thumbprint());
    root.erase(std::remove(root.begin(), root.end(), ' '), root.end());
    root += "\n";
    WriteFile(g_dir + "/root.sha1", Bytes(root.begin(), root.end()));

    constexpr size_t MiB = size_t{1} << 20;
    Put("genuine.exe", hostile::Signed(chain));
    // The shapes as first measured.
    Put("unauth-50deep-16M.exe", hostile::SignedWithUnauthenticatedAttribute(chain, 50, 16 * MiB));
    Put("unauth-50deep-64M.exe", hostile::SignedWithUnauthenticatedAttribute(chain, 50, 64 * MiB));
    Put("nested-70deep-16M.exe", hostile::ImageWithBlob(hostile::NestedSequences(70, 16 * MiB)));
    Put("flat-8M-elements.exe", hostile::ImageWithBlob(hostile::FlatElements(8'000'000)));
    Put("authattrs-1M.exe", hostile::SignedWithAuthenticatedAttributes(chain, 1'000'000));
    // The same shapes just under the largest certificate table read, so that
    // the limits behind it are measured too.
    Put("unauth-50deep-64K.exe", hostile::SignedWithUnauthenticatedAttribute(chain, 50, 64 * 1024));
    Put("unauth-50deep-3.5M.exe", hostile::SignedWithUnauthenticatedAttribute(chain, 50, 7 * MiB / 2));
    Put("nested-70deep-3.5M.exe", hostile::ImageWithBlob(hostile::NestedSequences(70, 7 * MiB / 2)));
    Put("flat-1.9M-elements.exe", hostile::ImageWithBlob(hostile::FlatElements(1'900'000)));
    Put("authattrs-450K.exe", hostile::SignedWithAuthenticatedAttributes(chain, 450'000));
    // Certificate records: many small certificates, and one with names of
    // 512 KiB each (rendered as text of up to twice their size).
    std::vector<Bytes> many(6000, Certificate(der::Seq({}), der::Seq({})));
    Put("certificates-6000.exe", hostile::ImageWithBlob(BlobWithCertificates(many)));
    const Bytes bigName = der::Seq({der::Rdn("2.5.4.3", der::Printable(std::string(MiB / 2, 'n')))});
    Put("certificate-names-512K.exe", hostile::ImageWithBlob(BlobWithCertificates({Certificate(bigName, bigName)})));
    // A signing certificate with a critical certificatePolicies of 50,000
    // policies, about as many as the decode budget lets one verification read.
    {
        std::vector<Bytes> policies;
        for (int i = 1; i <= 50'000; ++i)
            policies.push_back(der::Seq({der::Oid("1.2.3." + std::to_string(i))}));
        pki::CertProfile leaf;
        leaf.serial = {0x0A};
        leaf.subject = {{"CN", "Pravik Technology Inc.", pki::StringType::kPrintable}};
        leaf.keyUsage = pki::kDigitalSignature;
        leaf.extendedKeyUsage = {pki::kEkuCodeSigning};
        leaf.keyBits = 1024;
        leaf.keySlot = 5;
        leaf.extraExtensions = {{"2.5.29.32", true, der::Tlv(0x30, der::Cat(policies))}};
        const pki::Cert signer = pki::Issue(leaf, &chain.intermediate);
        authenticode::SignOptions o;
        o.certificates = {signer, chain.intermediate, chain.root};
        Put("policies-50000.exe", authenticode::SignImage(authenticode::TestImage(authenticode::Layout::kPe32Plus),
                                                          signer, o));
    }
    RealSignatures(chain);
    return 0;
}
