// inspect.h: what a file's signature holds, read from the descriptor it was
// verified on and decoded with the library's own parts (DER decoder,
// certificate records, name texts) without judging it; OpenSSL adds what
// the records do not carry (validity, key type and size, basicConstraints).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

struct CertInfo {
    uint32_t index = 0;            // position in the SignedData's certificates
    std::string subject;           // the library's rendered names
    std::string issuer;
    std::string serial;            // hex of the serial INTEGER's content
    std::string notBefore;         // "YYYY-MM-DD HH:MM:SS UTC", empty when unreadable
    std::string notAfter;
    std::vector<uint8_t> thumbprint;  // SHA-1 of the certificate, empty when it cannot be encoded
    std::string key;               // "RSA 2048 bits", "EC 256 bits (prime256v1)", ...
    std::string commonName;        // the subject's first commonName, UTF-8; empty when none
    int ca = -1;                   // 1: basicConstraints cA TRUE, 0: not a CA, -1: unknown
};

struct SignatureInfo {
    std::string problem;           // why the reading stopped early; empty when it did not

    bool pe32Plus = false;         // the library's layout choice
    bool haveMachine = false;
    uint16_t machine = 0;          // COFF Machine
    uint16_t magic = 0;            // optional-header magic

    uint32_t tableSignatures = 0;  // PKCS #7 entries of the certificate table
    uint32_t nestedSignatures = 0; // signatures nested in the first signer's unsigned attributes
    uint32_t signerInfos = 0;      // signers of the first SignedData

    std::string digestName;        // by the signed digest's length, as the library picks it
    std::string digestOid;         // as the signature names it
    std::vector<uint8_t> signedDigest;
    std::vector<uint8_t> computedDigest;  // filled when asked for and computable

    std::vector<CertInfo> certs;
    int signer = -1;               // index into certs of the signing certificate
    std::vector<int> chain;        // from the signer up, indices into certs
    bool topSelfIssued = false;    // the chain ends at a self-issued certificate
    bool topIssuerEmbedded = false;// it ends at a loop: its issuer is embedded but already climbed
    bool topBuiltIn = false;       // the top's thumbprint is one of the built-in trusted keys

    const CertInfo *Top() const { return chain.empty() ? nullptr : &certs[static_cast<size_t>(chain.back())]; }
};

// Reads the signature of the file open at |fd| (positional reads only); with
// |computeDigest| also computes the image digest the way the library does.
SignatureInfo Inspect(int fd, bool computeDigest);

// Lower-case hex of |bytes|, with |separator| between bytes when not '\0'
// (upper case then, as openssl x509 -fingerprint prints them).
std::string Hex(const std::vector<uint8_t> &bytes, char separator = '\0');

}  // namespace qv
