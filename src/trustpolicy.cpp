// SPDX-License-Identifier: Apache-2.0
// trustpolicy.cpp: the prepared trust policy: publishers, thumbprints,
// anchors decoded and indexed once, options; and the anchor set the checks
// search by name. Building a policy does all the decoding, so that a
// verification only reads it.
#include "quarnel.h"

#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "bytes.h"
#include "certificate.h"
#include "digests.h"
#include "ec_check.h"
#include "log.h"
#include "ossl.h"
#include "trust.h"

namespace quarnel {

namespace {

// The decoder takes bytes after the first element as more children: an
// anchor must re-encode to exactly the bytes given, so that its thumbprint
// is the digest of what the caller passed.
bool ReencodesTo(const ASN *pTree, const uint8_t *pDer, uint32_t nDer)
{
    // The status of GetBytes is not used: the null start value, the length and the bytes decide.
    // MallocPtr takes the block at once, so it is freed whichever way the comparison goes.
    uint8_t *pBytes = nullptr;
    uint32_t nBytes = 0;
    (void)GetBytes(pTree, &pBytes, &nBytes, 0);
    MallocPtr<uint8_t> bytes(pBytes);
    return bytes && nBytes == nDer && std::memcmp(bytes.get(), pDer, nDer) == 0;
}

}  // namespace

uint32_t NameHash(const ASN *pName)
{
    // FNV-1a over the contents of the Name SEQUENCE, which hold its whole
    // encoding below the outer header.
    uint32_t h = 2166136261u;
    // A null name gets the bare starting value. The hash only narrows a search; NextNamed confirms
    // a hit with SameEncoding, so names that collide do no harm there.
    if (pName == nullptr)
        return h;
    for (uint32_t i = 0; i < pName->m_aValueSize && pName->m_aValue != nullptr; ++i)
        h = (h ^ pName->m_aValue[i]) * 16777619u;
    return h;
}

bool SameEncoding(const ASN *a, const ASN *b)
{
    // Two null elements do not count as equal, so a missing name cannot match a missing subject.
    if (a == nullptr || b == nullptr || a->m_nTag != b->m_nTag || a->m_aValueSize != b->m_aValueSize)
        return false;
    // Empty contents are equal without a look at the pointers, which may be null then; memcmp must
    // not be given null even for a length of 0.
    return a->m_aValueSize == 0 ||
           (a->m_aValue != nullptr && b->m_aValue != nullptr &&
            std::memcmp(a->m_aValue, b->m_aValue, a->m_aValueSize) == 0);
}

AnchorSet::~AnchorSet()
{
    // The records' owned members; the trees go with the arena.
    DestroyX509Collection(&m_certs);
}

namespace {

// The first 8 bytes of a SHA-1 thumbprint, the thumbprint index's key.
uint64_t ThumbprintKey(const uint8_t (&sha1)[20])
{
    uint64_t key = 0;
    for (size_t i = 0; i < sizeof key; ++i)
        key = (key << 8) | sha1[i];
    return key;
}

// Anchors the library can use: an RSA key, or an EC key on a named curve it
// verifies, is what verifies a link.
bool IsUsableKey(const X509Certificate *pCert)
{
    if (pCert->publicKeyAlgorithm != nullptr && std::strcmp(pCert->publicKeyAlgorithm, "1.2.840.113549.1.1.1") == 0)
        return true;
    return CheckEcKey(pCert) == EcKeyRead::kOk;
}

}  // namespace

void AnchorSet::Insert(Grow<Key> &index, Key row)
{
    (void)index.Push(row);  // reserved
    // Into place: rows are added in position order, so only the key moves it.
    for (size_t i = index.Size() - 1; i > 0 && index[i - 1].key > row.key; --i) {
        index[i] = index[i - 1];
        index[i - 1] = row;
    }
}

size_t AnchorSet::LowerBound(const Grow<Key> &index, uint64_t key, uint32_t from)
{
    size_t lo = 0;
    size_t hi = index.Size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const Key &row = index[mid];
        if (row.key < key || (row.key == key && row.index < from))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Unlinks and releases the record AddCertificate appended, if it did.
void AnchorSet::DropLastRecord(uint32_t countBefore)
{
    if (m_certs.count == countBefore || m_certs.tail == nullptr)
        return;
    X509Certificate *last = m_certs.tail;
    X509Certificate *before = nullptr;
    for (X509Certificate *p = m_certs.head; p != nullptr && p != last; p = p->next)
        before = p;
    if (before != nullptr)
        before->next = nullptr;
    else
        m_certs.head = nullptr;
    m_certs.tail = before;
    --m_certs.count;
    FreeX509Certificate(last);
    std::free(last);
}

AnchorSet::Added AnchorSet::Add(const uint8_t *pDer, uint32_t nDer, int nUnknownAlgorithmPriority, bool bUsableOnly)
{
    if (pDer == nullptr || nDer == 0)
        return Added::kNotCertificate;
    // Whatever a refused certificate took from the arena is given back.
    const DecodeArena::Mark mark = m_arena.Here();
    const uint32_t countBefore = m_certs.count;
    auto refuse = [&](Added why) {
        DropLastRecord(countBefore);
        m_arena.Rewind(mark);
        return why;
    };
    auto *tree = static_cast<ASN *>(m_arena.Take(sizeof(ASN)));
    if (tree == nullptr)
        return refuse(Added::kNoMemory);
    *tree = ASN{};
    bool bCanonical = false;
    if (FillASN1In(m_arena, pDer, nDer, tree, &bCanonical) != 0 || tree->m_nTag != kTagSequence ||
        (!bCanonical && !ReencodesTo(tree, pDer, nDer)))
        return refuse(Added::kNotCertificate);
    // The tree re-encodes to the bytes given: its digests need no re-encoding.
    if (AddCertificate(&m_certs, tree, Count(), nUnknownAlgorithmPriority, false, true) != 0)
        return refuse(Added::kNotCertificate);
    X509Certificate *pCert = m_certs.tail;
    const ASN *pSubject = SubjectName(pCert);
    if (pSubject == nullptr || pSubject->m_nTag != kTagSequence)
        return refuse(Added::kNotCertificate);
    if (bUsableOnly && !IsUsableKey(pCert))
        return refuse(Added::kNotCertificate);
    Entry entry{};
    entry.cert = pCert;
    entry.subject = pSubject;
    entry.nameHash = NameHash(pSubject);
    (void)GetHashStr(pDer, nDer, entry.sha1, nullptr, HASH_SHA1);
    uint8_t sha256[65] = {};
    (void)GetHashStr(pDer, nDer, sha256, nullptr, HASH_SHA256);
    std::memcpy(entry.sha256, sha256, sizeof entry.sha256);
    const uint32_t index = Count();
    if (!m_entries.Reserve(index + size_t{1}) || !m_byThumbprint.Reserve(index + size_t{1}) ||
        !m_byName.Reserve(index + size_t{1}))
        return refuse(Added::kNoMemory);
    (void)m_entries.Push(entry);  // reserved
    Insert(m_byThumbprint, {ThumbprintKey(entry.sha1), index});
    Insert(m_byName, {entry.nameHash, index});
    return Added::kOk;
}

bool AnchorSet::Holds(const uint8_t (&sha1)[20], const uint8_t (&sha256)[32]) const
{
    return IndexOf(sha1, sha256) >= 0;
}

bool AnchorSet::HoldsSha1(const uint8_t (&sha1)[20]) const
{
    const uint64_t key = ThumbprintKey(sha1);
    for (size_t at = LowerBound(m_byThumbprint, key, 0); at < m_byThumbprint.Size() && m_byThumbprint[at].key == key;
         ++at)
        if (std::memcmp(m_entries[m_byThumbprint[at].index].sha1, sha1, sizeof sha1) == 0)
            return true;
    return false;
}

int32_t AnchorSet::IndexOf(const uint8_t (&sha1)[20], const uint8_t (&sha256)[32]) const
{
    const uint64_t key = ThumbprintKey(sha1);
    for (size_t at = LowerBound(m_byThumbprint, key, 0); at < m_byThumbprint.Size() && m_byThumbprint[at].key == key;
         ++at) {
        const Entry &entry = m_entries[m_byThumbprint[at].index];
        if (std::memcmp(entry.sha1, sha1, sizeof sha1) == 0 && std::memcmp(entry.sha256, sha256, sizeof sha256) == 0)
            return static_cast<int32_t>(m_byThumbprint[at].index);
    }
    return -1;
}

uint32_t AnchorSet::NextNamed(const ASN *name, uint32_t nameHash, uint32_t from) const
{
    for (size_t at = LowerBound(m_byName, nameHash, from); at < m_byName.Size() && m_byName[at].key == nameHash;
         ++at) {
        const uint32_t i = m_byName[at].index;
        if (SameEncoding(m_entries[i].subject, name))
            return i;
    }
    return Count();
}

int DigestStrength(HashType iHashType)
{
    const DigestFacts *pDigest = DigestOf(iHashType);
    return pDigest != nullptr ? pDigest->strength : -1;
}

const char *DigestName(HashType iHashType)
{
    const DigestFacts *pDigest = DigestOf(iHashType);
    return pDigest != nullptr ? pDigest->name : "unknown";
}

}  // namespace quarnel

TrustPolicy::~TrustPolicy()
{
    // Grow frees only its own array and runs no element destructors, so each text allocated by
    // TrustPolicyAddPublisher has to be released here, before the members are destroyed. The
    // const_cast is sound because the texts came from malloc.
    for (size_t i = 0; i < publishers.Size(); ++i)
        std::free(const_cast<char *>(publishers[i].text));
}

namespace {

using quarnel::AnchorSet;

// The longest publisher name: VerifyResult.publisher holds it with its terminator.
constexpr size_t kMaxPublisherSize = 255;
// The default floors of a prepared policy: MD5 and keys under 1024 bits are refused.
constexpr HashType kDefaultMinDigest = HASH_SHA1;
constexpr uint32_t kDefaultMinRsaBits = 1024;
constexpr int64_t kMaxRsaBitsFloor = 16384;
constexpr uint32_t kDefaultMinEcBits = 256;
constexpr int64_t kMaxEcBitsFloor = 521;

// Points the checks' view at the policy's storage, which may have moved.
void Refresh(TrustPolicy *p)
{
    // Every call that pushes into one of the lists must end here. Push may have moved the block
    // with realloc, and even when it has not, the spans still carry the old length.
    p->trust.publishers = p->publishers.Span();
    // The built-in publisher alone is refused and traced in the built-in
    // policy's words ("Signing cert is not from Pravik").
    const std::string_view builtin = quarnel::BuiltinPublisher();
    // Sizes are compared before the bytes, as the text need not end where the built-in name does.
    // A second publisher turns the flag off again, even if the built-in name is among the two.
    p->trust.bBuiltinPublisher = p->publishers.Size() == 1 && p->publishers[0].size == builtin.size() &&
                                 std::memcmp(p->publishers[0].text, builtin.data(), builtin.size()) == 0;
    // The lists are flat bytes and are viewed as rows: 800 bytes in sha1 make 40 thumbprints, 64
    // bytes in sha256 make 2. This holds because whole thumbprints are added, byte after byte.
    p->trust.keys = {reinterpret_cast<const uint8_t(*)[20]>(p->sha1.Data()), p->sha1.Size() / 20};
    p->trust.keys256 = {reinterpret_cast<const uint8_t(*)[32]>(p->sha256.Data()), p->sha256.Size() / 32};
    p->trust.pAnchors = &p->anchors;
    p->trust.deny = p->deny.Span();
    // An empty set is passed on as null, not as a set without anchors, because null is what tells
    // the checks to use the policy's general trust for timestamps.
    p->trust.pTsaAnchors = p->tsaAnchors.Count() != 0 ? &p->tsaAnchors : nullptr;
}

// The policy can still be changed: it exists and has not been used yet.
bool Editable(const TrustPolicy *p, const char *op)
{
    if (p == nullptr) {
        QERROR_AS(op, "Policy refused: no policy\n");
        return false;
    }
    // The view holds spans into the policy's arrays. A Push after a verification has begun could
    // move a block and leave that verification reading freed memory, so changes end with the first
    // use.
    if (p->bUsed.load(std::memory_order_acquire)) {
        QERROR_AS(op, "Policy refused: it has been used for a verification and is read-only\n");
        return false;
    }
    return true;
}

bool AllZero(const uint8_t *p, size_t n)
{
    // True for a length of 0, so callers check the size first.
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

int32_t AddOneAnchor(TrustPolicy *p, const uint8_t *pDer, uint32_t nDer, int nUnknownPriority, const char *op,
                     bool bTimestamp = false)
{
    switch ((bTimestamp ? p->tsaAnchors : p->anchors).Add(pDer, nDer, nUnknownPriority)) {
    case AnchorSet::Added::kOk:
        Refresh(p);
        return 0;
    case AnchorSet::Added::kNoMemory:
        QERROR_AS(op, "Policy refused: no memory for an anchor\n");
        return -1;
    case AnchorSet::Added::kNotCertificate:
        break;
    }
    QERROR_AS(op, "Policy refused: the anchor is not a DER certificate\n");
    return -1;
}

std::string_view Trimmed(std::string_view s)
{
    // Only the view shrinks; the caller's text is neither copied nor changed. Text of nothing but
    // blanks ends as an empty view.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Each byte's class in a PEM body: a base64 digit's value, or one of these.
constexpr uint8_t kBase64Newline = 64;
constexpr uint8_t kBase64Return = 65;
constexpr uint8_t kBase64Other = 0xFF;
struct Base64Table {
    uint8_t value[256];
    constexpr Base64Table() : value()
    {
        for (uint8_t &v : value)
            v = kBase64Other;
        const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (uint8_t i = 0; i < 64; ++i)
            value[static_cast<uint8_t>(digits[i])] = i;
        value[static_cast<uint8_t>('\n')] = kBase64Newline;
        value[static_cast<uint8_t>('\r')] = kBase64Return;
    }
};
constexpr Base64Table kBase64;

// The plain form of a PEM body: lines of base64 digits ending in "\n" or
// "\r\n", the digits a whole number of groups of four, with one or two '='
// only at the very end. Decoded here into |der| (room for the body's size
// / 4 * 3); false, with nothing decided, for any other form, which
// OpenSSL's decoder reads by its own rules (other white space, '-', a
// misplaced '=' ...). For the plain form both give the same bytes.
bool DecodePlainBase64(std::string_view body, uint8_t *der, uint32_t *pSize)
{
    size_t pads = 0;
    while (pads < 2 && pads < body.size() && body[body.size() - 1 - pads] == '=')
        ++pads;
    const std::string_view digits = body.substr(0, body.size() - pads);
    uint32_t group = 0;
    size_t inGroup = 0;
    size_t n = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        // Four digits at once while a group starts here and no line ends in it.
        while (inGroup == 0 && digits.size() - i >= 4) {
            const uint8_t a = kBase64.value[static_cast<uint8_t>(digits[i])];
            const uint8_t b = kBase64.value[static_cast<uint8_t>(digits[i + 1])];
            const uint8_t c = kBase64.value[static_cast<uint8_t>(digits[i + 2])];
            const uint8_t d = kBase64.value[static_cast<uint8_t>(digits[i + 3])];
            if ((a | b | c | d) >= kBase64Newline)
                break;
            const uint32_t four = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
            der[n++] = static_cast<uint8_t>(four >> 16);
            der[n++] = static_cast<uint8_t>(four >> 8);
            der[n++] = static_cast<uint8_t>(four);
            i += 4;
        }
        if (i == digits.size())
            break;
        const uint8_t v = kBase64.value[static_cast<uint8_t>(digits[i])];
        if (v >= kBase64Newline) {
            if (v == kBase64Newline || (v == kBase64Return && i + 1 < digits.size() && digits[i + 1] == '\n'))
                continue;
            return false;
        }
        group = (group << 6) | v;
        if (++inGroup == 4) {
            der[n++] = static_cast<uint8_t>(group >> 16);
            der[n++] = static_cast<uint8_t>(group >> 8);
            der[n++] = static_cast<uint8_t>(group);
            group = 0;
            inGroup = 0;
        }
    }
    // The last group: four digits, or two or three and as many '=' as make four.
    if (inGroup + pads != (pads == 0 ? 0u : 4u) || (pads != 0 && inGroup < 2))
        return false;
    if (pads != 0) {
        group <<= 6 * (4 - inGroup);
        der[n++] = static_cast<uint8_t>(group >> 16);
        if (inGroup == 3)
            der[n++] = static_cast<uint8_t>(group >> 8);
    }
    if (n == 0)
        return false;
    *pSize = static_cast<uint32_t>(n);
    return true;
}

// The DER of one PEM body (base64 with line breaks) into a new block.
bool DecodeBase64(std::string_view body, quarnel::MallocPtr<uint8_t> *out, uint32_t *pSize)
{
    if (body.size() > INT32_MAX)
        return false;
    {
        quarnel::MallocPtr<uint8_t> der(static_cast<uint8_t *>(std::malloc(body.size() / 4 * 3 + 64)));
        if (!der)
            return false;
        if (DecodePlainBase64(body, der.get(), pSize)) {
            *out = std::move(der);
            return true;
        }
    }
    struct CtxFree {
        void operator()(EVP_ENCODE_CTX *c) const { EVP_ENCODE_CTX_free(c); }
    };
    std::unique_ptr<EVP_ENCODE_CTX, CtxFree> ctx(EVP_ENCODE_CTX_new());
    quarnel::MallocPtr<uint8_t> der(static_cast<uint8_t *>(std::malloc(body.size() / 4 * 3 + 64)));
    if (!ctx || !der)
        return false;
    EVP_DecodeInit(ctx.get());
    int n = 0;
    int tail = 0;
    if (EVP_DecodeUpdate(ctx.get(), der.get(), &n, reinterpret_cast<const unsigned char *>(body.data()),
                         static_cast<int>(body.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), der.get() + n, &tail) != 1 || n + tail <= 0)
        return false;
    *pSize = static_cast<uint32_t>(n + tail);
    *out = std::move(der);
    return true;
}

}  // namespace

extern "C" {

TrustPolicy *TrustPolicyCreate(void)
{
    void *p = std::calloc(1, sizeof(TrustPolicy));
    if (p == nullptr)
        return nullptr;
    auto *policy = new (p) TrustPolicy();
    policy->trust.bBuiltinPublisher = false;
    policy->trust.bOwnPolicy = true;
    policy->trust.minDigest = kDefaultMinDigest;
    policy->trust.minRsaBits = kDefaultMinRsaBits;
    policy->trust.minEcBits = kDefaultMinEcBits;
    policy->trust.bEcdsa = true;
    policy->trust.signatureRule = SIGNATURES_ANY;
    policy->trust.bTimestamps = true;
    Refresh(policy);
    return policy;
}

void TrustPolicyFree(TrustPolicy *pPolicy)
{
    if (pPolicy == nullptr)
        return;
    pPolicy->~TrustPolicy();
    std::free(pPolicy);
}

}  // extern "C"

namespace {

// Adds a copy of the publisher |name| (at most kMaxPublisherSize bytes) to
// the editable |p|; logs under |op|.
int32_t PushPublisher(TrustPolicy *p, std::string_view name, const char *op)
{
    quarnel::MallocPtr<char> text(static_cast<char *>(std::malloc(name.size() + 1)));
    if (!text) {
        QERROR_AS(op, "Policy refused: no memory for a publisher\n");
        return -1;
    }
    std::memcpy(text.get(), name.data(), name.size());
    text.get()[name.size()] = '\0';
    if (!p->publishers.Push({text.get(), static_cast<uint32_t>(name.size())})) {
        QERROR_AS(op, "Policy refused: no memory for a publisher\n");
        return -1;
    }
    (void)text.release();
    Refresh(p);
    return 0;
}

}  // namespace

extern "C" {

int32_t TrustPolicyAddPublisher(TrustPolicy *pPolicy, const char *commonName)
{
    if (!Editable(pPolicy, __func__))
        return -1;
    if (commonName == nullptr || commonName[0] == '\0') {
        QERROR("Policy refused: its publisher is an empty name\n");
        return -1;
    }
    const size_t n = strnlen(commonName, kMaxPublisherSize + 1);
    if (n > kMaxPublisherSize) {
        QERROR("Policy refused: a publisher is longer than %zu bytes\n", kMaxPublisherSize);
        return -1;
    }
    return PushPublisher(pPolicy, std::string_view(commonName, n), __func__);
}

int32_t TrustPolicyAddBuiltinPublisher(TrustPolicy *pPolicy)
{
    if (!Editable(pPolicy, __func__))
        return -1;
    return PushPublisher(pPolicy, quarnel::BuiltinPublisher(), __func__);
}

TrustPolicy *TrustPolicyCreateBuiltin(void)
{
    TrustPolicy *pPolicy = TrustPolicyCreate();
    if (pPolicy == nullptr)
        return nullptr;
    if (TrustPolicyAddBuiltinPublisher(pPolicy) != 0 || TrustPolicyAddBuiltinRoots(pPolicy) != 0) {
        TrustPolicyFree(pPolicy);
        return nullptr;
    }
    // The built-in policy's floors and rule: every digest (MD5 is the
    // weakest there is), any RSA key size, signature 0 decides; no date.
    pPolicy->trust.minDigest = HASH_MD5;
    pPolicy->trust.minRsaBits = 0;
    pPolicy->trust.signatureRule = SIGNATURES_FIRST;
    pPolicy->trust.timePolicy = TIME_NONE;
    return pPolicy;
}

int32_t TrustPolicyAddBuiltinRoots(TrustPolicy *pPolicy)
{
    if (!Editable(pPolicy, __func__))
        return -1;
    // Copies the thumbprints into the policy's own list, where they stand beside those added
    // singly. Nothing looks for duplicates, so a second call adds the rows once more.
    for (uint32_t i = 0; i < SIZE_OF_TRUSTED_KEYS; ++i)
        for (uint8_t b : TRUSTED_KEYS[i])
            if (!pPolicy->sha1.Push(b)) {
                QERROR("Policy refused: no memory for the built-in roots\n");
                return -1;
            }
    Refresh(pPolicy);
    return 0;
}

int32_t TrustPolicyAddThumbprint(TrustPolicy *pPolicy, const uint8_t *pDigest, uint32_t nSize)
{
    if (!Editable(pPolicy, __func__))
        return -1;
    if (pDigest == nullptr || (nSize != 20 && nSize != 32)) {
        // A null pointer is reported as 0 bytes, whatever size came with it.
        QERROR("Policy refused: a thumbprint of %u bytes is neither SHA-1 (20) nor SHA-256 (32)\n",
               pDigest != nullptr ? nSize : 0);
        return -1;
    }
    if (AllZero(pDigest, nSize)) {
        QERROR("Policy refused: the thumbprint is all zero\n");
        return -1;
    }
    // The length alone decides which digest it is taken for: 20 bytes go to the SHA-1 list and 32
    // to the SHA-256 list.
    quarnel::Grow<uint8_t> &list = nSize == 20 ? pPolicy->sha1 : pPolicy->sha256;
    for (uint32_t i = 0; i < nSize; ++i)
        if (!list.Push(pDigest[i])) {
            QERROR("Policy refused: no memory for a thumbprint\n");
            return -1;
        }
    Refresh(pPolicy);
    return 0;
}

int32_t TrustPolicyAddAnchor(TrustPolicy *pPolicy, const uint8_t *pDer, uint32_t nSize)
{
    if (!Editable(pPolicy, __func__))
        return -1;
    return AddOneAnchor(pPolicy, pDer, nSize, quarnel::kLogTrace, __func__);
}

}  // extern "C"

namespace {

// Every "CERTIFICATE" block of the text; other blocks (keys, CRLs) are
// passed over, certificates the library cannot use (neither RSA nor EC on a named curve it verifies, not one DER
// certificate) are skipped with a trace record. |bTimestamp|: into the
// timestamp anchors. Logs under the exported call's name |op|.
int32_t AddAnchorsPem(TrustPolicy *pPolicy, const char *pText, size_t nSize, uint32_t *pAdded, const char *op,
                      bool bTimestamp)
{
    if (pAdded != nullptr)
        *pAdded = 0;
    if (!Editable(pPolicy, op))
        return -1;
    if (pText == nullptr) {
        QERROR_AS(op, "Policy refused: no PEM text\n");
        return -1;
    }
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::string_view rest(pText, nSize);
    uint32_t nAdded = 0;
    uint32_t nSkipped = 0;
    for (size_t at = rest.find(kBegin); at != std::string_view::npos; at = rest.find(kBegin)) {
        rest.remove_prefix(at + kBegin.size());
        const size_t end = rest.find(kEnd);
        if (end == std::string_view::npos) {
            ++nSkipped;
            QTRACE_AS(op, "PEM certificate %u has no end line: skipped\n", nAdded + nSkipped - 1);
            break;
        }
        const std::string_view body = Trimmed(rest.substr(0, end));
        rest.remove_prefix(end + kEnd.size());
        quarnel::MallocPtr<uint8_t> der;
        uint32_t nDer = 0;
        if (!DecodeBase64(body, &der, &nDer)) {
            ++nSkipped;
            QTRACE_AS(op, "PEM certificate %u is not base64: skipped\n", nAdded + nSkipped - 1);
            continue;
        }
        // Decoded, parsed and hashed once: a kind the library cannot use
        // leaves nothing behind.
        switch ((bTimestamp ? pPolicy->tsaAnchors : pPolicy->anchors)
                    .AddUsable(der.get(), nDer, quarnel::kLogTrace)) {
        case AnchorSet::Added::kOk:
            Refresh(pPolicy);
            ++nAdded;
            continue;
        case AnchorSet::Added::kNotCertificate:
            ++nSkipped;
            QTRACE_AS(op, "PEM certificate %u is not an RSA or EC certificate the library can use: skipped\n",
                   nAdded + nSkipped - 1);
            continue;
        case AnchorSet::Added::kNoMemory:
            break;
        }
        QERROR_AS(op, "Policy refused: no memory for the anchors of the PEM text\n");
        return -1;
    }
    if (pAdded != nullptr)
        *pAdded = nAdded;
    QTRACE_AS(op, "PEM text: %u anchors added, %u certificates skipped\n", nAdded, nSkipped);
    if (nAdded == 0) {
        QERROR_AS(op, "Policy refused: the PEM text holds no usable certificate (%u skipped)\n", nSkipped);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int32_t TrustPolicyAddAnchorsPem(TrustPolicy *pPolicy, const char *pText, size_t nSize, uint32_t *pAdded)
{
    return AddAnchorsPem(pPolicy, pText, nSize, pAdded, __func__, false);
}

int32_t TrustPolicyAddTimestampAnchor(TrustPolicy *pPolicy, const uint8_t *pDer, uint32_t nSize)
{
    if (!Editable(pPolicy, __func__))
        return -1;
    return AddOneAnchor(pPolicy, pDer, nSize, quarnel::kLogTrace, __func__, true);
}

int32_t TrustPolicyAddTimestampAnchorsPem(TrustPolicy *pPolicy, const char *pText, size_t nSize, uint32_t *pAdded)
{
    return AddAnchorsPem(pPolicy, pText, nSize, pAdded, __func__, true);
}

int32_t TrustPolicyDeny(TrustPolicy *pPolicy, int32_t kind, const uint8_t *pDigest, uint32_t nSize)
{
    if (!Editable(pPolicy, __func__))
        return -1;
    const bool bCertificateSize = nSize == 20 || nSize == 32;
    // The lengths of MD5, SHA-1, SHA-256, SHA-384 and SHA-512. A certificate is named by SHA-1 or
    // SHA-256 only, so DENY_CERTIFICATE takes just 20 or 32 bytes.
    const bool bDigestSize = nSize == 16 || nSize == 20 || nSize == 32 || nSize == 48 || nSize == 64;
    const bool bFits = (kind == DENY_CERTIFICATE && bCertificateSize) || (kind == DENY_IMAGE_DIGEST && bDigestSize) ||
                       (kind == DENY_ANY && bDigestSize);
    if (pDigest == nullptr || !bFits) {
        QERROR("Policy refused: a deny entry of kind %d cannot have %u bytes\n", static_cast<int>(kind),
               pDigest != nullptr ? nSize : 0);
        return -1;
    }
    if (AllZero(pDigest, nSize)) {
        QERROR("Policy refused: the deny entry is all zero\n");
        return -1;
    }
    // Zeroed first, so the bytes of digest beyond size are defined. The size test above also
    // bounds the copy: 64 is the longest length let through and the size of the array.
    quarnel::DenyEntry entry{};
    entry.kind = kind;
    entry.size = nSize;
    std::memcpy(entry.digest, pDigest, nSize);
    if (!pPolicy->deny.Push(entry)) {
        QERROR("Policy refused: no memory for a deny entry\n");
        return -1;
    }
    Refresh(pPolicy);
    return 0;
}

int32_t TrustPolicySetOption(TrustPolicy *pPolicy, int32_t option, int64_t value)
{
    if (!Editable(pPolicy, __func__))
        return -1;
    switch (option) {
    case POLICY_MIN_DIGEST:
        if (quarnel::DigestStrength(static_cast<HashType>(value)) < 0 || value != static_cast<HashType>(value))
            break;
        pPolicy->trust.minDigest = static_cast<HashType>(value);
        return 0;
    case POLICY_MIN_RSA_BITS:
        if (value < 0 || value > kMaxRsaBitsFloor)
            break;
        pPolicy->trust.minRsaBits = static_cast<uint32_t>(value);
        return 0;
    case POLICY_MIN_EC_BITS:
        if (value < 0 || value > kMaxEcBitsFloor)
            break;
        pPolicy->trust.minEcBits = static_cast<uint32_t>(value);
        return 0;
    case POLICY_SIGNATURES:
        if (value != SIGNATURES_FIRST && value != SIGNATURES_ANY && value != SIGNATURES_ALL)
            break;
        pPolicy->trust.signatureRule = static_cast<int32_t>(value);
        return 0;
    case POLICY_STRICT:
        if (value != 0 && value != 1)
            break;
        pPolicy->trust.bStrict = value == 1;
        return 0;
    case POLICY_TIME:
        if (value != TIME_NONE && value != TIME_NOW && value != TIME_AT && value != TIME_SIGNING && value != TIME_AUTO)
            break;
        pPolicy->trust.timePolicy = static_cast<int32_t>(value);
        return 0;
    case POLICY_ANY_PUBLISHER:
        if (value != 0 && value != 1)
            break;
        pPolicy->trust.bAnyPublisher = value == 1;
        return 0;
    case POLICY_TIME_VALUE:
        pPolicy->trust.timeValue = value;
        pPolicy->trust.bTimeValue = true;
        return 0;
    default:
        QERROR("Policy refused: option %d is unknown\n", static_cast<int>(option));
        return -1;
    }
    QERROR("Policy refused: option %d does not take the value %lld\n", static_cast<int>(option),
           static_cast<long long>(value));
    return -1;
}

}  // extern "C"

// ---- The built-in policy and a VerifyPolicy, resolved ----

namespace quarnel {


// The expected publisher: the commonName entry, as names are rendered, of
// the one publisher whose signatures are accepted. The signing certificate's
// subject must hold a commonName attribute whose value is exactly the name
// after the label; a subject that merely contains this text is refused.
constexpr std::string_view EXPECTED_PUBLISHER_ENTRY = "CN=Pravik Technology Inc.";
constexpr std::string_view kCommonNameLabel = "CN=";
constexpr std::string_view EXPECTED_PUBLISHER_NAME = EXPECTED_PUBLISHER_ENTRY.substr(kCommonNameLabel.size());
static_assert(EXPECTED_PUBLISHER_ENTRY.size() == 25);
static_assert(EXPECTED_PUBLISHER_ENTRY.starts_with(kCommonNameLabel));

// The built-in policy: the one publisher and TRUSTED_KEYS. A caller's
// VerifyPolicy names its own publisher, thumbprints and anchors and is
// resolved once per call; a TrustPolicy is resolved when it is built. The
// checks only read the resulting Trust, so calls with different policies
// never meet.
constexpr Publisher kBuiltinPublishers[] = {
    {EXPECTED_PUBLISHER_NAME.data(), static_cast<uint32_t>(EXPECTED_PUBLISHER_NAME.size())}};
constexpr char kPolicyOperation[] = "VerifySignatureWithPolicy";

Trust BuiltinTrust()
{
    Trust trust;
    trust.publishers = kBuiltinPublishers;
    trust.keys = TRUSTED_KEYS;
    return trust;
}

std::string_view BuiltinPublisher() { return EXPECTED_PUBLISHER_NAME; }

bool ResolvePolicy(const VerifyPolicy *pPolicy, ResolvedPolicy &resolved)
{
    constexpr const char *kOp = kPolicyOperation;
    quarnel::Trust &trust = resolved.trust;
    trust.bOwnPolicy = true;
    if (pPolicy->publisher != nullptr) {
        if (pPolicy->publisher[0] == '\0') {
            QREFUSE_AS(VERIFY_ERR_POLICY, kOp, "Policy refused: its publisher is an empty name\n");
            return false;
        }
        resolved.publisher = {pPolicy->publisher, static_cast<uint32_t>(strnlen(pPolicy->publisher, UINT32_MAX))};
        trust.publishers = {&resolved.publisher, 1};
        trust.bBuiltinPublisher = false;
    }
    if (pPolicy->trustedKeys != nullptr) {
        trust.keys = {pPolicy->trustedKeys, pPolicy->trustedKeyCount};
        static constexpr uint8_t kZero[20] = {};
        for (uint32_t i = 0; i < pPolicy->trustedKeyCount; ++i) {
            if (std::memcmp(pPolicy->trustedKeys[i], kZero, sizeof kZero) == 0) {
                QREFUSE_AS(VERIFY_ERR_POLICY, kOp, "Policy refused: trusted thumbprint %u is all zero\n", i);
                return false;
            }
        }
    } else if (pPolicy->trustedKeyCount != 0) {
        QREFUSE_AS(VERIFY_ERR_POLICY, kOp, "Policy refused: it counts %u trusted thumbprints but gives none\n",
                   pPolicy->trustedKeyCount);
        return false;
    } else if (pPolicy->anchorCount != 0) {
        trust.keys = {};  // anchors without thumbprints: the built-in roots are not trusted
    }
    if (pPolicy->anchorCount != 0 && (pPolicy->anchors == nullptr || pPolicy->anchorSizes == nullptr)) {
        QREFUSE_AS(VERIFY_ERR_POLICY, kOp, "Policy refused: it counts %u anchors but gives no anchors or no sizes\n",
                   pPolicy->anchorCount);
        return false;
    }
    for (uint32_t i = 0; i < pPolicy->anchorCount; ++i) {
        switch (resolved.anchors.Add(pPolicy->anchors[i], pPolicy->anchorSizes[i], quarnel::kLogTrace)) {
        case quarnel::AnchorSet::Added::kOk:
            continue;
        case quarnel::AnchorSet::Added::kNoMemory:
            QREFUSE_AS(VERIFY_ERR_MEMORY, kOp, "Policy refused: no memory for its %u anchors\n", pPolicy->anchorCount);
            return false;
        case quarnel::AnchorSet::Added::kNotCertificate:
            QREFUSE_AS(VERIFY_ERR_POLICY, kOp, "Policy refused: anchor %u is not a DER certificate\n", i);
            return false;
        }
    }
    trust.pAnchors = &resolved.anchors;
    return true;
}

}  // namespace quarnel
