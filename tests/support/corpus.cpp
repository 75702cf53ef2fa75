// SPDX-License-Identifier: Apache-2.0
// corpus.cpp: builds the signed corpus (PE builder images and mingw-w64
// programs signed by osslsigncode) and reads signatures with OpenSSL.
#include "corpus.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "pe_builder.h"
#include "pki.h"

namespace quarnel::test::corpus {

namespace {

using Pkcs7Ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;
using X509SigPtr = std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)>;

// One DER element found by ASN1_get_object.
struct Tlv {
    const uint8_t *start = nullptr;    // first byte of the tag
    const uint8_t *content = nullptr;  // first byte of the contents
    long length = 0;                   // contents length
    int tag = 0;
    int cls = 0;
    bool constructed = false;
    // One past the contents, so it is both the limit for reading children and the place where the
    // next sibling starts.
    const uint8_t *end() const { return content + length; }
};

// Reads the element at |p| (not past |end|) and moves |p| past it.
bool Next(const uint8_t *&p, const uint8_t *end, Tlv *out)
{
    // Running out of bytes and malformed DER both return false; on either, |p| and |out| stay as
    // they were.
    if (p >= end)
        return false;
    const unsigned char *q = p;
    long length = 0;
    int tag = 0;
    int cls = 0;
    // ASN1_get_object advances |q| over the tag and length bytes, so afterwards |q| is at the
    // contents while |p| still marks the tag.
    const int r = ASN1_get_object(&q, &length, &tag, &cls, end - p);
    // Bit 0x80 of the result reports a header error. The length is compared with the bytes left,
    // which keeps the later q + length inside the buffer.
    if ((r & 0x80) != 0 || length < 0 || length > end - q)
        return false;
    out->start = p;
    out->content = q;
    out->length = length;
    out->tag = tag;
    out->cls = cls;
    out->constructed = (r & V_ASN1_CONSTRUCTED) != 0;
    p = q + length;
    return true;
}

bool IsUniversal(const Tlv &t, int tag) { return t.cls == V_ASN1_UNIVERSAL && t.tag == tag; }
// Unlike IsUniversal, this also demands the constructed bit: the [0] wrappers looked for here hold
// nested elements, never raw bytes.
bool IsContext(const Tlv &t, int tag) { return t.cls == V_ASN1_CONTEXT_SPECIFIC && t.tag == tag && t.constructed; }

// An algorithm outside the five gives -1 rather than an error, so SignedImageDigest still returns
// the digest bytes along with an unknown type.
HashType HashTypeOfNid(int nid)
{
    switch (nid) {
    case NID_sha1:
        return HASH_SHA1;
    case NID_md5:
        return HASH_MD5;
    case NID_sha256:
        return HASH_SHA256;
    case NID_sha384:
        return HASH_SHA384;
    case NID_sha512:
        return HASH_SHA512;
    default:
        return -1;
    }
}

// Single quotes make the shell take spaces and $ literally. The string must not hold a single
// quote itself, as that would end the quoting.
std::string Quote(const std::string &s) { return "'" + s + "'"; }

std::string LogTail(const std::string &path)
{
    // A log that cannot be opened reads as an empty string. Long logs are cut to their last 2000
    // bytes, which keeps the final messages.
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Deterministic filler for sections and overlays.
Bytes Filler(size_t size, uint32_t seed)
{
    Bytes out(size);
    // State of a 32-bit xorshift generator, which must not be zero or every byte would be zero.
    // The multiplication wraps modulo 2^32; the seeds used here, 1 to 5, all give a nonzero start.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

// The throwaway signing certificate and key as PEM files.
struct SignerFiles {
    std::string cert;
    std::string key;
};

// Made on the first call and shared by all signing in the process. A failure is cached too, as two
// empty paths, which SignFile checks for.
const SignerFiles &Signer()
{
    static const SignerFiles files = [] {
        pki::CertProfile profile;
        profile.subject = {{"CN", "Quarnel Corpus Signer", pki::StringType::kPrintable}};
        profile.extendedKeyUsage = {pki::kEkuCodeSigning};
        const pki::Cert cert = pki::Issue(profile);
        SignerFiles f;
        if (cert) {
            f.cert = cert.WritePem("corpus-signer.pem");
            f.key = cert.WriteKeyPem("corpus-signer.key");
        }
        return f;
    }();
    return files;
}

TablePlace PlaceOf(uint32_t offset)
{
    // Tested first, so 4096 counts as a block multiple and not as beyond the first block. For
    // example, 1024 is inside the first block, 8192 is at a multiple and 4104 is beyond.
    if (offset % 4096 == 0)
        return TablePlace::kAtBlockMultiple;
    return offset < 4096 ? TablePlace::kInsideFirstBlock : TablePlace::kBeyondFirstBlock;
}

constexpr HashType kAllTypes[] = {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SHA384, HASH_SHA512};

// A small program, so that the image is real linker output with imports,
// relocations and several sections.
constexpr const char *kProgram = R"(#include <stdio.h>
#include <string.h>
static const char table[] = "quarnel corpus program";
int main(int argc, char **argv)
{
    unsigned sum = 0;
    for (size_t i = 0; i < strlen(table); ++i)
        sum = sum * 31u + (unsigned char)table[i];
    printf("%s %u %d\n", argc > 1 ? argv[1] : table, sum, argc);
    return 0;
}
)";

// Compiles kProgram with the given compiler; returns the image bytes.
std::optional<Bytes> CompileProgram(const std::string &compiler, std::string *why)
{
    const std::string source = TempPath("corpus-program.c");
    {
        std::ofstream out(source);
        out << kProgram;
    }
    const std::string image = TempPath("corpus-program.exe");
    const std::string log = image + ".log";
    // Both output streams go to the log, so that a failed compile can be explained through
    // LogTail. -s strips the symbols from the image.
    const std::string command = compiler + " -O1 -s -o " + Quote(image) + " " + Quote(source) + " >" + Quote(log) + " 2>&1";
    if (RunCommand(command) != 0) {
        *why = compiler + " failed: " + LogTail(log);
        return std::nullopt;
    }
    return ReadFile(image);
}

// A tiny image from the PE builder: headers, .text and .data.
Bytes BuilderImage(bool pe32Plus)
{
    PeBuilder b;
    if (pe32Plus)
        b.Pe32Plus();
    else
        b.Pe32();
    return b.AddSection(".text", Filler(0x180, 1)).AddSection(".data", Filler(0x90, 2)).Build();
}

}  // namespace

std::optional<Bytes> SignatureBlob(const Bytes &image)
{
    // The table begins with an 8-byte header (length, revision, type) ahead of the PKCS #7 data,
    // so a size of 8 or less holds no blob. With a table at 1024 of size 1600, the result is bytes
    // 1032 up to 2624. Zero padding at the end of the table stays in the result; the readers below
    // parse one leading element and ignore what follows it.
    const PeOffsets at = FindPeOffsets(image);
    if (!at.ok || at.certTable == 0 || at.certTableSize <= 8)
        return std::nullopt;
    // Added in 64 bits, because two 32-bit fields from the file could wrap and slip under the size
    // check.
    const uint64_t end = static_cast<uint64_t>(at.certTable) + at.certTableSize;
    if (end > image.size())
        return std::nullopt;
    return Bytes(image.begin() + at.certTable + 8, image.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<SignedDigest> SignedImageDigest(const Bytes &blob)
{
    const unsigned char *p = blob.data();
    // d2i_PKCS7 advances the pointer it is given, hence the separate |p|. Bytes after the
    // ContentInfo do not make it fail.
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size())), PKCS7_free);
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr)
        return std::nullopt;
    const PKCS7 *content = p7->d.sign->contents;
    char oid[80] = {};
    // The last argument 1 forces the dotted form, which the comparison below relies on even if
    // OpenSSL knows a name for the identifier.
    OBJ_obj2txt(oid, sizeof oid, content->type, 1);
    // SPC_INDIRECT_DATA_OBJID
    if (std::string(oid) != "1.3.6.1.4.1.311.2.1.4" || content->d.other == nullptr ||
        content->d.other->type != V_ASN1_SEQUENCE)
        return std::nullopt;
    // For a SEQUENCE, an ASN1_TYPE keeps the whole encoding, tag and length included, so the first
    // Next below unwraps the outer element.
    const ASN1_STRING *seq = content->d.other->value.sequence;
    const uint8_t *q = ASN1_STRING_get0_data(seq);
    const uint8_t *const end = q + ASN1_STRING_length(seq);
    // SpcIndirectDataContent ::= SEQUENCE {
    //     data            SpcAttributeTypeAndOptionalValue,
    //     messageDigest   DigestInfo }
    Tlv indirect, data;
    if (!Next(q, end, &indirect) || !IsUniversal(indirect, V_ASN1_SEQUENCE))
        return std::nullopt;
    const uint8_t *r = indirect.content;
    // Only steps over the data field: its contents are not looked at, and |r| is left at the
    // DigestInfo.
    if (!Next(r, indirect.end(), &data))
        return std::nullopt;
    // DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
    const unsigned char *s = r;
    // X509_SIG has the same shape as DigestInfo, an algorithm followed by an OCTET STRING, so
    // OpenSSL's parser for it can be reused.
    X509SigPtr sig(d2i_X509_SIG(nullptr, &s, indirect.end() - r), X509_SIG_free);
    if (!sig)
        return std::nullopt;
    const X509_ALGOR *alg = nullptr;
    const ASN1_OCTET_STRING *digest = nullptr;
    // The pointers handed out still belong to |sig|, so the digest is copied into |out| before
    // |sig| is freed on return.
    X509_SIG_get0(sig.get(), &alg, &digest);
    const ASN1_OBJECT *algOid = nullptr;
    X509_ALGOR_get0(&algOid, nullptr, nullptr, alg);
    SignedDigest out;
    out.hashType = HashTypeOfNid(OBJ_obj2nid(algOid));
    const uint8_t *d = ASN1_STRING_get0_data(digest);
    out.digest.assign(d, d + ASN1_STRING_length(digest));
    return out;
}

std::optional<Bytes> AuthenticatedAttributesDer(const Bytes &blob)
{
    // Walks the raw DER instead of using OpenSSL's parsed structure, so the attributes come back
    // byte for byte as stored, with no re-encoding. At each level |p| moves into the contents of
    // the element just read, and that element's end() bounds the next reads.
    const uint8_t *p = blob.data();
    const uint8_t *const end = p + blob.size();
    // ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY }
    Tlv contentInfo, contentType, explicit0, signedData;
    if (!Next(p, end, &contentInfo) || !IsUniversal(contentInfo, V_ASN1_SEQUENCE))
        return std::nullopt;
    p = contentInfo.content;
    if (!Next(p, contentInfo.end(), &contentType) || !Next(p, contentInfo.end(), &explicit0) ||
        !IsContext(explicit0, 0))
        return std::nullopt;
    p = explicit0.content;
    if (!Next(p, explicit0.end(), &signedData) || !IsUniversal(signedData, V_ASN1_SEQUENCE))
        return std::nullopt;
    // SignedData ::= SEQUENCE { version, digestAlgorithms SET, contentInfo,
    //     certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos SET }
    p = signedData.content;
    Tlv t;
    // Skips version, digestAlgorithms and contentInfo by count. digestAlgorithms is itself a SET,
    // so the search below would stop at it if it started earlier.
    for (int i = 0; i < 3; ++i)
        if (!Next(p, signedData.end(), &t))
            return std::nullopt;
    Tlv signerInfos;
    // Passes over the optional certificates and crls, whose tags are context-specific, until the
    // first universal SET. With neither present, the first round already finds signerInfos.
    do {
        if (!Next(p, signedData.end(), &signerInfos))
            return std::nullopt;
    } while (!IsUniversal(signerInfos, V_ASN1_SET));
    // SignerInfo ::= SEQUENCE { version, issuerAndSerialNumber, digestAlgorithm,
    //     authenticatedAttributes [0] IMPLICIT Attributes OPTIONAL, ... }
    p = signerInfos.content;
    Tlv signerInfo;
    // Reads the first SignerInfo only; an empty set ends here with no value.
    if (!Next(p, signerInfos.end(), &signerInfo) || !IsUniversal(signerInfo, V_ASN1_SEQUENCE))
        return std::nullopt;
    p = signerInfo.content;
    // Skips version, issuerAndSerialNumber and digestAlgorithm.
    for (int i = 0; i < 3; ++i)
        if (!Next(p, signerInfo.end(), &t))
            return std::nullopt;
    Tlv attributes;
    // When the optional attributes are absent, the next element is the signature algorithm, a
    // universal SEQUENCE, and the tag check turns that into no value.
    if (!Next(p, signerInfo.end(), &attributes) || !IsContext(attributes, 0))
        return std::nullopt;
    // Starts at the tag, so the first byte is the [0] tag 0xA0. PKCS #7 computes the signature
    // over the same bytes with the SET tag 0x31 there, so a caller hashing them has to swap that
    // byte.
    return Bytes(attributes.start, attributes.end());
}

uint8_t LayoutFlag(const Bytes &image)
{
    // The PE header offset is stored at 0x3C. The optional header's magic comes 24 bytes after it:
    // 4 of signature and 20 of file header. With an offset of 0x80, the magic is read at 0x98.
    const uint32_t lfanew = GetU32(image, 0x3C);
    return GetU16(image, static_cast<size_t>(lfanew) + 24) == kPe32PlusMagic ? 1 : 0;
}

// Serves both as osslsigncode's -h argument and as the suffix of corpus file names; an unknown
// type gives an empty string.
std::string SignerHashName(HashType type)
{
    switch (type) {
    case HASH_MD5:
        return "md5";
    case HASH_SHA1:
        return "sha1";
    case HASH_SHA256:
        return "sha256";
    case HASH_SHA384:
        return "sha384";
    case HASH_SHA512:
        return "sha512";
    default:
        return "";
    }
}

// Returns the path of the signed copy, or an empty string with |why| set, including the end of the
// tool's log when the tool itself failed.
std::string SignFile(const std::string &in, HashType type, const std::string &hint, std::string *why)
{
    const SignerFiles &signer = Signer();
    if (signer.cert.empty()) {
        *why = "could not make the throwaway signing certificate";
        return "";
    }
    const std::string out = TempPath(hint);
    const std::string log = out + ".log";
    const std::string command = "osslsigncode sign -certs " + Quote(signer.cert) + " -key " + Quote(signer.key) +
                                " -h " + SignerHashName(type) + " -in " + Quote(in) + " -out " + Quote(out) +
                                " >" + Quote(log) + " 2>&1";
    if (RunCommand(command) != 0) {
        *why = "osslsigncode sign failed for " + hint + ": " + LogTail(log);
        return "";
    }
    return out;
}

const std::vector<CorpusFile> *SignedCorpus(std::string *why)
{
    // The outcome is built once and kept, whether files, skip or failure. The lambda needs no
    // captures because these are statics; later calls only reach the checks after call_once.
    static std::once_flag once;
    static std::vector<CorpusFile> files;
    static std::string skip;
    static std::string failure;
    std::call_once(once, [] {
        // A missing tool is a reason to skip, kept apart from |failure|, which makes the calling
        // test fail.
        for (const char *tool : {"osslsigncode", "x86_64-w64-mingw32-gcc", "i686-w64-mingw32-gcc"})
            if (!HaveProgram(tool)) {
                skip = std::string(tool) + " is not installed";
                return;
            }
        // Unsigned inputs: (name, bytes, pe32Plus, overlay, program).
        struct Input {
            std::string name;
            Bytes bytes;
            bool pe32Plus;
            bool overlay;
            bool program;
        };
        std::vector<Input> inputs;
        for (bool plus : {false, true}) {
            const std::string layout = plus ? "pe32plus" : "pe32";
            const Bytes tiny = BuilderImage(plus);
            inputs.push_back({"builder-" + layout, tiny, plus, false, false});
            Bytes withOverlay = tiny;
            // An odd length, so the image with the overlay and the one without cannot both be
            // 8-aligned.
            const Bytes extra = Filler(37, 3);
            withOverlay.insert(withOverlay.end(), extra.begin(), extra.end());
            inputs.push_back({"builder-" + layout + "-overlay", withOverlay, plus, true, false});
            // Overlays that bring the image to exactly 4096 * k bytes, so that
            // the table lands at 4096 * k.
            for (size_t k : {1u, 2u}) {
                Bytes sized = tiny;
                // Needs the tiny image to be no larger than 4096 bytes, since the subtraction is
                // unsigned. An image of 1536 bytes would get 2560 bytes of fill for k = 1 and 6656
                // for k = 2.
                const Bytes fill = Filler(4096 * k - tiny.size(), static_cast<uint32_t>(k));
                sized.insert(sized.end(), fill.begin(), fill.end());
                inputs.push_back({"builder-" + layout + "-at" + std::to_string(4096 * k), sized, plus, true, false});
            }
            std::string compileWhy;
            const auto program = CompileProgram(plus ? "x86_64-w64-mingw32-gcc" : "i686-w64-mingw32-gcc", &compileWhy);
            if (!program) {
                failure = compileWhy;
                return;
            }
            inputs.push_back({"mingw-" + layout, *program, plus, false, true});
            Bytes programOverlay = *program;
            // Longer than one 4096-byte block, so the overlay crosses a block boundary wherever
            // the program ends.
            const Bytes odd = Filler(4999, 4);
            programOverlay.insert(programOverlay.end(), odd.begin(), odd.end());
            inputs.push_back({"mingw-" + layout + "-overlay", programOverlay, plus, true, true});
            // Three bytes short of a block multiple: the signer pads to 8, and
            // the padding it adds is part of the digest.
            const size_t target = (program->size() / 4096 + 1) * 4096;
            Bytes programAt = *program;
            // A program of 10000 bytes has target 12288 and gets 2285 bytes of fill, making 12285;
            // padding to 8 then puts the table at 12288. The program must end at least three bytes
            // before the target, or the unsigned subtraction wraps.
            const Bytes fill = Filler(target - 3 - program->size(), 5);
            programAt.insert(programAt.end(), fill.begin(), fill.end());
            inputs.push_back({"mingw-" + layout + "-at" + std::to_string(target), programAt, plus, true, true});
        }
        // Seven inputs for each of two layouts, each signed with five digests, make 70 files. The
        // unsigned file is written once per input and reused for the five.
        for (const Input &input : inputs) {
            const std::string unsignedPath = WriteTemp(input.name + ".exe", input.bytes);
            for (HashType type : kAllTypes) {
                CorpusFile f;
                f.name = input.name + "-" + SignerHashName(type);
                f.pe32Plus = input.pe32Plus;
                f.overlay = input.overlay;
                f.program = input.program;
                f.hashType = type;
                std::string signWhy;
                f.path = SignFile(unsignedPath, type, f.name + ".exe", &signWhy);
                // One failed signing ends the build. Files already collected are not handed out,
                // because |failure| is checked before the return.
                if (f.path.empty()) {
                    failure = signWhy;
                    return;
                }
                // The table offset is read back from the signed file, since the signer's padding
                // decides where the table really starts.
                const PeOffsets at = FindPeOffsets(ReadFile(f.path));
                f.tableOffset = at.certTable;
                f.place = PlaceOf(at.certTable);
                files.push_back(f);
            }
        }
    });
    if (!skip.empty()) {
        *why = skip;
        return nullptr;
    }
    if (!failure.empty()) {
        // Outside call_once on purpose: every test that asks for the corpus after a failed build
        // is marked as failed, not just the first.
        ADD_FAILURE() << failure;
        *why = failure;
        return nullptr;
    }
    return &files;
}

// Needs osslsigncode but no compiler, so tests using it can run where SignedCorpus would be
// skipped.
const CorpusFile *SmallSignedImage(bool pe32Plus, std::string *why)
{
    static std::once_flag once;
    // Index 0 is PE32 and index 1 is PE32+. Both are made on the first call, so a failure in
    // either makes requests for both return null.
    static CorpusFile small[2];
    static std::string skip;
    static std::string failure;
    std::call_once(once, [] {
        if (!HaveProgram("osslsigncode")) {
            skip = "osslsigncode is not installed";
            return;
        }
        for (bool plus : {false, true}) {
            CorpusFile &f = small[plus ? 1 : 0];
            f.name = std::string("small-") + (plus ? "pe32plus" : "pe32") + "-sha256";
            f.pe32Plus = plus;
            f.hashType = HASH_SHA256;
            const std::string unsignedPath = WriteTemp(f.name + "-unsigned.exe", BuilderImage(plus));
            std::string signWhy;
            f.path = SignFile(unsignedPath, HASH_SHA256, f.name + ".exe", &signWhy);
            if (f.path.empty()) {
                failure = signWhy;
                return;
            }
            f.tableOffset = FindPeOffsets(ReadFile(f.path)).certTable;
            f.place = PlaceOf(f.tableOffset);
        }
    });
    if (!skip.empty()) {
        *why = skip;
        return nullptr;
    }
    if (!failure.empty()) {
        ADD_FAILURE() << failure;
        *why = failure;
        return nullptr;
    }
    // Points into static storage, so the caller must not free it.
    return &small[pe32Plus ? 1 : 0];
}

}  // namespace quarnel::test::corpus
