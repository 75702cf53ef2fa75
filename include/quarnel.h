/* SPDX-License-Identifier: Apache-2.0 */
/*
 * quarnel.h: the public interface of libquarnel.so.9.
 *
 * quarnel decides whether a Windows PE/COFF file carries a valid Authenticode
 * signature from the expected publisher, chained to a trusted root. The one
 * call most callers need is VerifySignature(); every part it is built from
 * (DER decoder and re-encoder, image digest, certificate records, name texts)
 * is exported as well. Every operation that can fail returns 0 on success and
 * -1 on failure and logs the cause through log_printf (module 5).
 *
 * Records and buffers handed out by the library are allocated with
 * malloc/calloc and released with free (directly, or through the Free and
 * Destroy operations below). Valid C11 and C++.
 */
#ifndef QUARNEL_H
#define QUARNEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <type_traits>
/* Records cross the C ABI: C++ checks that each keeps a C layout. */
#define QUARNEL_C_LAYOUT(T) static_assert(std::is_standard_layout_v<T>, #T " crosses the C ABI");
extern "C" {
#else
#define QUARNEL_C_LAYOUT(T)
#endif

/* OpenSSL's digest description, as <openssl/types.h> declares it. */
typedef struct evp_md_st EVP_MD;

/* ---------------------------------------------------------------------------
 * Digest selector. The order is not the order of the digest lengths:
 * 0 is SHA-1, not MD5. Every other value is an unsupported hash type.
 * Held as a plain 32-bit integer so that any value may be passed safely.
 */
typedef int32_t HashType;
enum {
    HASH_SHA1 = 0,   /* 20 bytes */
    HASH_MD5 = 1,    /* 16 bytes */
    HASH_SHA256 = 2, /* 32 bytes */
    HASH_SHA384 = 3, /* 48 bytes */
    HASH_SHA512 = 4, /* 64 bytes */
    HASH_NONE = -1   /* no digest: see X509Certificate.iHashType */
};

/* ---------------------------------------------------------------------------
 * DER element tree.
 */
typedef struct ASNNode ASNNode;

/* One decoded DER element. The record owns m_aValue (a private heap copy of
 * the element's contents, NULL when empty) and its child list. */
typedef struct ASN {
    uint8_t m_nTag;         /* identifier byte exactly as it stood in the input */
    uint8_t *m_aValue;      /* heap copy of the contents bytes, or NULL */
    uint32_t m_aValueSize;  /* number of bytes in m_aValue */
    ASNNode *m_pHead;       /* first cell of the child list, or NULL */
    ASNNode *m_pTail;       /* last cell of the child list, or NULL */
    uint32_t m_nCount;      /* number of cells in the child list */
} ASN;
QUARNEL_C_LAYOUT(ASN)

/* One cell of a child list; oASN is a heap record of its own. */
struct ASNNode {
    ASN *oASN;
    ASNNode *next;
};
QUARNEL_C_LAYOUT(ASNNode)

/* ---------------------------------------------------------------------------
 * Certificate records.
 */
typedef struct X509Certificate X509Certificate;

/* One parsed certificate. Owned members are released by FreeX509Certificate;
 * borrowed members (serialNumber, subjectPublicKey, certASN) point into the
 * decoded ASN tree, which must outlive every use of them. */
struct X509Certificate {
    uint8_t version;               /* 2 for a version 3 certificate */
    ASN *serialNumber;             /* borrowed */
    char *issuer;                  /* owned: rendered issuer Name */
    char *subject;                 /* owned: rendered subject Name */
    char *publicKeyAlgorithm;      /* owned: 128-byte dotted OID text */
    uint8_t *publicKeyParameters;  /* owned */
    ASN *subjectPublicKey;         /* borrowed: the BIT STRING */
    char *signatureAlgorithm;      /* owned: 128-byte dotted OID text */
    uint8_t *signatureParameters;  /* owned */
    uint8_t *issuerUID;            /* owned */
    uint8_t *subjectUID;           /* owned */
    ASN *certASN;                  /* borrowed: the whole Certificate */
    uint8_t *tbsHash;              /* owned: 65-byte area, or NULL */
    uint32_t tbsHashSize;
    HashType iHashType;            /* digest of the signature algorithm; HASH_NONE when the
                                      certificate has no signature algorithm or one the library
                                      does not verify: then tbsHash is NULL, tbsHashSize 0 and the
                                      certificate's own signature never verifies */
    uint32_t index;                /* position in the SignedData's certificates */
    X509Certificate *next;
};
QUARNEL_C_LAYOUT(X509Certificate)

/* The certificates of one signature, in the order they were added. The
 * collection owns its records. */
typedef struct X509Collection {
    X509Certificate *head;
    X509Certificate *tail;
    uint32_t count;
} X509Collection;
QUARNEL_C_LAYOUT(X509Collection)

/* The first signer of a SignedData. The three pointers are borrowed from the
 * decoded tree; the record owns nothing. */
typedef struct SignerInfo {
    ASN *authenticatedAttributes;  /* the [0] IMPLICIT attributes, or NULL */
    ASN *encryptedDigest;          /* the signature OCTET STRING, or NULL */
    ASN *serialNumber;             /* serial of issuerAndSerialNumber, or NULL */
    char issuer[1024];             /* rendered issuer Name, terminated */
    uint32_t bExpectedIssuer;      /* 1 when issuer begins with the expected organisation */
} SignerInfo;
QUARNEL_C_LAYOUT(SignerInfo)

/* ---------------------------------------------------------------------------
 * Verification driver.
 */

/* VerifySignature returns 0 when the PE file at |path| carries an
 * Authenticode signature that verifies all the way (image digest, signer,
 * publisher, chain, trusted root) and -1 otherwise. It keeps nothing. */
int32_t VerifySignature(const char *path);

/* The library's version, as its package and soname carry it. */
#define QUARNEL_VERSION "9.2.0"

/* A caller's own trust: whose files it expects and which certificates end a
 * chain. Every field is only read; a NULL policy is the built-in one. The
 * field order is part of the ABI (callers initialise it positionally).
 * A policy trusts only what it names: thumbprints or anchors it gives
 * replace TRUSTED_KEYS, so a policy with anchors and no thumbprints trusts
 * none of the built-in roots; one with neither keeps TRUSTED_KEYS. */
typedef struct VerifyPolicy {
    const char *publisher;               /* exact commonName of the signing certificate; NULL: the built-in one */
    const uint8_t (*trustedKeys)[20];    /* SHA-1 thumbprints that end a chain; NULL: TRUSTED_KEYS, unless
                                            anchors are given (then none) */
    uint32_t trustedKeyCount;
    const uint8_t *const *anchors;       /* DER certificates that may end a chain without being embedded; may be NULL */
    const uint32_t *anchorSizes;
    uint32_t anchorCount;
} VerifyPolicy;
QUARNEL_C_LAYOUT(VerifyPolicy)

/* VerifySignatureWithPolicy verifies the PE file at |path| as VerifySignature
 * does, with the publisher, thumbprints and anchors of |pPolicy| (NULL: the
 * built-in policy, exactly VerifySignature). Returns 0 or -1; a malformed
 * policy is refused with -1. Keeps nothing, and only reads |pPolicy|.
 * Every certificate that issues another on the accepted chain, embedded,
 * pinned or anchor alike, must be a CA (basicConstraints cA, keyCertSign,
 * pathLenConstraint, code signing when it has an extendedKeyUsage); an
 * anchor is a name and a key: its key is tried for the link whose issuer it
 * names, whatever copies of it the signature holds. */
int32_t VerifySignatureWithPolicy(const char *path, const VerifyPolicy *pPolicy);

/* ---------------------------------------------------------------------------
 * Prepared trust and structured results (9.1).
 *
 * A TrustPolicy is built once (publishers, thumbprints, anchors decoded and
 * indexed, options) and is read-only from its first use on: any number of
 * threads may verify with it at once, and Add and Set calls made after it
 * has been used are refused with -1. It trusts only what it is given: a new
 * policy names no publisher and trusts nothing.
 */
typedef struct TrustPolicy TrustPolicy;

/* TrustPolicyCreate returns a new, empty policy (no publisher, nothing
 * trusted, default options), or NULL when there is no memory. */
TrustPolicy *TrustPolicyCreate(void);

/* TrustPolicyFree releases |pPolicy| (NULL allowed). No verification may be
 * using it. */
void TrustPolicyFree(TrustPolicy *pPolicy);

/* TrustPolicyAddPublisher adds an accepted commonName of the signing
 * certificate (exact, UTF-8); any one of a policy's publishers matches.
 * Returns 0, or -1 for an empty or over-long name. */
int32_t TrustPolicyAddPublisher(TrustPolicy *pPolicy, const char *commonName);

/* TrustPolicyAddBuiltinRoots adds the thumbprints of TRUSTED_KEYS as they
 * stand at this call. Returns 0 or -1. */
int32_t TrustPolicyAddBuiltinRoots(TrustPolicy *pPolicy);

/* TrustPolicyAddBuiltinPublisher adds the built-in policy's publisher, the
 * commonName VerifySignature expects, as TrustPolicyAddPublisher would; a
 * policy whose one publisher it is refuses and traces in the built-in
 * policy's words. Returns 0 or -1. (9.2) */
int32_t TrustPolicyAddBuiltinPublisher(TrustPolicy *pPolicy);

/* TrustPolicyCreateBuiltin returns a new policy that trusts as the built-in
 * policy does: its publisher, TRUSTED_KEYS as they stand at this call, every
 * digest and any RSA key size, signature 0 decides (SIGNATURES_FIRST), no
 * date checked; or NULL when there is no memory. Unlike a NULL policy it is
 * a prepared one: it reads countersignatures and verifies ECDSA (with
 * POLICY_MIN_EC_BITS 256), and it may be changed with the calls below until
 * its first use. Release it with TrustPolicyFree. (9.2) */
TrustPolicy *TrustPolicyCreateBuiltin(void);

/* TrustPolicyAddThumbprint adds the digest of a DER certificate that ends a
 * chain: 20 bytes (SHA-1) or 32 bytes (SHA-256). Returns 0, or -1 for
 * another length or an all-zero digest. */
int32_t TrustPolicyAddThumbprint(TrustPolicy *pPolicy, const uint8_t *pDigest, uint32_t nSize);

/* TrustPolicyAddAnchor adds a trust anchor: exactly one DER certificate,
 * whose name and key may complete a chain. Returns 0, or -1 for bytes that
 * are not exactly one certificate. */
int32_t TrustPolicyAddAnchor(TrustPolicy *pPolicy, const uint8_t *pDer, uint32_t nSize);

/* TrustPolicyAddAnchorsPem adds every "CERTIFICATE" block of the PEM text
 * pText[0, nSize) as an anchor; certificates of kinds the library cannot use
 * (a DSA root, or an EC key on a curve other than P-256, P-384 and P-521) are skipped. *pAdded (when not NULL) receives the
 * number added. Returns 0 when at least one was added, -1 otherwise. */
int32_t TrustPolicyAddAnchorsPem(TrustPolicy *pPolicy, const char *pText, size_t nSize, uint32_t *pAdded);

/* TrustPolicySetOption sets one of the POLICY_ options. Returns 0, or -1 for
 * an unknown option or a value out of its range. */
int32_t TrustPolicySetOption(TrustPolicy *pPolicy, int32_t option, int64_t value);

enum { /* options */
    POLICY_MIN_DIGEST = 1,   /* a HashType: the weakest accepted for the image digest, the signer's
                                attributes and certificate signatures; default HASH_SHA1 (MD5 refused).
                                Strength order: MD5 < SHA-1 < SHA-256 < SHA-384 < SHA-512 */
    POLICY_MIN_RSA_BITS = 2, /* the smallest RSA modulus accepted on the chain, in bits; default 1024 */
    POLICY_SIGNATURES = 3,   /* which signatures decide: a SIGNATURES_ value; default SIGNATURES_ANY */
    POLICY_STRICT = 4,       /* 1: refuse any byte the signature does not cover beyond the padding the
                                format allows (VERIFY_ERR_UNSIGNED_DATA); default 0 */
    POLICY_TIME = 5,         /* a TIME_ value: when the chain must be valid; default TIME_NONE (see below) */
    POLICY_TIME_VALUE = 6,   /* Unix seconds for TIME_AT, and for TIME_SIGNING without a verified timestamp */
    POLICY_MIN_EC_BITS = 7,  /* the smallest EC key accepted on the chain, in bits (P-256 256, P-384 384,
                                P-521 521); default 256 (9.2) */
    POLICY_ANY_PUBLISHER = 8 /* 1: accept a signing certificate whatever its commonName (9.2); every other rule
                                holds, trust included. A policy that sets it and also names a publisher is
                                refused (VERIFY_ERR_POLICY); default 0 */
};

/* A file's signatures are the PKCS #7 entries of its certificate table, in
 * order, each followed (depth first) by the signatures nested in its
 * signer's unsigned attributes (1.3.6.1.4.1.311.2.4.1); at most 16 in all.
 * They are numbered 0, 1, ... in that order. Each is judged whole: its own
 * digest, signer, publisher, chain, trust and floors. */
enum { /* POLICY_SIGNATURES */
    SIGNATURES_FIRST = 0,    /* signature 0 decides (VerifySignature's rule) */
    SIGNATURES_ANY = 1,      /* the file verifies when at least one signature does */
    SIGNATURES_ALL = 2       /* every signature must verify */
};

enum { /* TrustPolicyDeny kinds */
    DENY_CERTIFICATE = 1,    /* the SHA-1 (20 bytes) or SHA-256 (32 bytes) thumbprint of a DER certificate */
    DENY_IMAGE_DIGEST = 2,   /* an image digest of any supported algorithm (16, 20, 32, 48 or 64 bytes) */
    DENY_ANY = 3             /* either: whatever the bytes are the digest of */
};

/* TrustPolicyDeny adds an entry to the policy's deny list. A file is refused
 * (VERIFY_ERR_DENIED) when any certificate of any of its signatures (in the
 * signature's certificates, or the anchor that completed its chain) is
 * listed, or its image digest, linear or by sections, in the algorithm the
 * entry's length implies (16 bytes MD5, 20 SHA-1, 32 SHA-256, 48 SHA-384, 64
 * SHA-512) whatever algorithms its signatures use, whatever the rule and
 * whatever else verified; the digests the list needs are taken in the same
 * one pass over the file. A listed certificate that only a countersignature
 * uses (its token's certificates, its chain's anchor) makes that
 * countersignature give no time and refuses nothing by itself; a PKCS #9
 * countersigner is one of the signature's own certificates, so listing it
 * refuses the file. Returns
 * 0, or -1 for a size the kind cannot have or an all-zero digest. */
int32_t TrustPolicyDeny(TrustPolicy *pPolicy, int32_t kind, const uint8_t *pDigest, uint32_t nSize);

/* What a verification found. The caller sets cbSize to sizeof(VerifyResult);
 * later versions only append fields, and a smaller cbSize gets only the
 * fields that fit. */
typedef struct VerifyResult {
    uint32_t cbSize;        /* set by the caller */
    int32_t status;         /* VERIFY_OK or a VERIFY_ERR_ code */
    char reason[512];       /* the deciding check's message, one line without newline; "" on success */
    char publisher[256];    /* the signing certificate's commonName (UTF-8), when one was found */
    uint8_t signerSha1[20]; /* the signing certificate's SHA-1 thumbprint, when found */
    int32_t digestType;     /* HashType of the image digest; HASH_NONE before it is known */
    int32_t signature;      /* the signature that decided, from 0; -1 when none */
    uint32_t layout;        /* bit set of layout findings */
    int64_t signingTime;    /* Unix seconds of the deciding signature's verified timestamp; 0 when none */
    /* 9.2 */
    int64_t checkedAt;      /* Unix seconds at which the deciding signature's chain was checked; 0 when no
                               date was checked. A lifetime-signing signer is checked at the clock or the
                               given time while its chain takes the timestamp's: checkedAt is the signer's */
    int32_t timeSource;     /* a TIME_SOURCE_ value: where checkedAt came from */
} VerifyResult;
QUARNEL_C_LAYOUT(VerifyResult)

enum { /* VerifyResult.status; stable numbers */
    VERIFY_OK = 0,
    VERIFY_ERR_IO = 1,           /* cannot be opened or read, or not a regular file */
    VERIFY_ERR_NOT_PE = 2,
    VERIFY_ERR_NO_SIGNATURE = 3,
    VERIFY_ERR_MALFORMED = 4,    /* headers or signature without the required structure */
    VERIFY_ERR_LIMIT = 5,        /* a bound on hostile input */
    VERIFY_ERR_DIGEST = 6,       /* the image digest differs from the signed one */
    VERIFY_ERR_SIGNER = 7,       /* attributes or the signer's signature */
    VERIFY_ERR_PUBLISHER = 8,
    VERIFY_ERR_USAGE = 9,        /* key usage or extended key usage */
    VERIFY_ERR_CHAIN = 10,       /* a link, a CA rule, a constraint, an unprocessed critical extension */
    VERIFY_ERR_UNTRUSTED = 11,
    VERIFY_ERR_DENIED = 12,      /* reserved for the deny list */
    VERIFY_ERR_WEAK = 13,        /* below the policy's algorithm floor */
    VERIFY_ERR_POLICY = 14,      /* an unusable policy (no publisher, nothing trusted, a publisher and
                                    POLICY_ANY_PUBLISHER) */
    VERIFY_ERR_MEMORY = 15,
    VERIFY_ERR_UNSIGNED_DATA = 16, /* strict: bytes the signature does not cover beyond the padding the format allows;
                                      any policy: non-zero bytes in a gap under a match by sections */
    VERIFY_ERR_TIME = 17         /* a certificate of the chain is not valid at the time policy's time */
};

/* VerifyStatusText returns a short, stable English phrase for a VERIFY_
 * status ("verified", "not signed", "untrusted chain", ...), for tools and
 * bindings; an unknown code gets "unknown status". The text is static and
 * never changes for a code. (9.2) */
const char *VerifyStatusText(int32_t status);

enum { /* VerifyResult.layout: what the one read of the file found about its bytes */
    LAYOUT_DIGEST_BY_SECTIONS = 1u << 0, /* the signed digest matched the digest by sections, not the linear one */
    LAYOUT_GAP = 1u << 1,                /* bytes between the headers and the sections or between sections */
    LAYOUT_GAP_NONZERO = 1u << 2,        /* ... and at least one of them is not zero */
    LAYOUT_OVERLAY = 1u << 3,            /* data after the last section, before the certificate table (digested) */
    LAYOUT_AFTER_SIGNATURE = 1u << 4,    /* bytes inside a table entry after its SignedData beyond zero padding to 8 */
    LAYOUT_AFTER_LAST_ENTRY = 1u << 5,   /* bytes inside the table after its last entry */
    LAYOUT_AFTER_TABLE = 1u << 6,        /* bytes after the certificate table */
    LAYOUT_CHECKSUM_MISMATCH = 1u << 7,  /* the optional header's CheckSum is not the file's */
    LAYOUT_TABLE_UNALIGNED = 1u << 8     /* the certificate table does not start at a multiple of 8 */
};
/* The image digest matches when the linear digest or the digest by sections
 * (the headers up to SizeOfHeaders, each section's raw data, the rest) is
 * the signed one. The digest by sections is not tried when the section
 * table ends past SizeOfHeaders, outside the headers it hashes (refused
 * with VERIFY_ERR_DIGEST, naming the table's offset and SizeOfHeaders), and
 * a match by sections stands only when every gap it skips (between the
 * headers and the first section, between sections, and so before a
 * section's PointerToRawData down to the file alignment, which the loader
 * maps) is zero, else VERIFY_ERR_UNSIGNED_DATA. A section table that ends
 * past the certificate table's start is refused (VERIFY_ERR_MALFORMED). */

/* VerifyFile, VerifyFd and VerifyMemory verify a PE image under |pPolicy|
 * (NULL: the built-in policy, as VerifySignature has it; 9.2) and return 0
 * when it verifies, -1 otherwise; |pResult| (may be NULL; a
 * cbSize under 8 is refused with -1) receives the status and what was
 * found. VerifyFd reads |fd| (a regular file) with positional reads only:
 * its offset is unchanged and it is not closed. VerifyMemory reads
 * pData[0, nSize) in place and never writes it. The trace is the one
 * VerifySignatureWithPolicy logs for the same trust.
 * A verification checks at most 64 certificate links (RSA verifications)
 * over all its signatures and countersignatures together; past that the
 * file is refused with VERIFY_ERR_LIMIT. Real files need a handful (7 for a
 * dual-signed file with a timestamp on each and a CA bundle's anchors); the
 * costliest link OpenSSL takes, a 3072-bit key with a 3071-bit exponent,
 * costs about 6 ms, so a hostile file costs at most about 0.4 s of RSA. */
int32_t VerifyFile(const TrustPolicy *pPolicy, const char *path, VerifyResult *pResult);
int32_t VerifyFd(const TrustPolicy *pPolicy, int fd, VerifyResult *pResult);
int32_t VerifyMemory(const TrustPolicy *pPolicy, const uint8_t *pData, size_t nSize, VerifyResult *pResult);

/* VerifyFdNamed and VerifyMemoryNamed verify as VerifyFd and VerifyMemory
 * do, and name the file |name| in every message and trace record, where
 * those name it "(descriptor N)" or "(memory)" (|name| NULL or empty: those
 * names). Only read during the call. (9.2) */
int32_t VerifyFdNamed(const TrustPolicy *pPolicy, int fd, const char *name, VerifyResult *pResult);
int32_t VerifyMemoryNamed(const TrustPolicy *pPolicy, const uint8_t *pData, size_t nSize, const char *name,
                          VerifyResult *pResult);

/* ---------------------------------------------------------------------------
 * What a signature holds and what the library decided: the report (9.1).
 * One allocation tree, released by FreeSignatureReport; nothing in it is
 * read from the file a second time. Texts are UTF-8, terminated; names are
 * decoded without loss and escaped for display: RFC 4514's special characters
 * take a backslash, and the C0 and C1 controls, DEL, U+2028, U+2029 and the
 * bidirectional controls (U+202A-U+202E, U+2066-U+2069) are written as \XX of
 * each of their UTF-8 bytes, as are the bytes of a value that does not decode.
 */
typedef struct ReportCertificate {
    char subject[512];           /* display text of the subject Name */
    char issuer[512];            /* display text of the issuer Name */
    char serial[132];            /* lower-case hex of the serial number's content bytes (over 65 bytes:
                                    the first 64 and "...") */
    uint8_t sha1[20];            /* thumbprints of the DER certificate */
    uint8_t sha256[32];
    int64_t notBefore;           /* validity, Unix seconds (UTC); INT64_MIN when the time is not a
                                    UTCTime or GeneralizedTime of the form RFC 5280 requires */
    int64_t notAfter;
    char keyAlgorithm[128];      /* dotted identifier of the public key's algorithm; "EC P-256",
                                    "EC P-384" or "EC P-521" for an EC key on one of those curves */
    uint32_t keyBits;            /* RSA modulus bits, EC curve bits (256, 384, 521); 0 for another kind */
    int32_t isCa;                /* 1 with basicConstraints cA TRUE, else 0 */
    int32_t pathLen;             /* pathLenConstraint, -1 when none */
    int32_t hasKeyUsage;         /* 1 when keyUsage is present */
    uint32_t keyUsage;           /* its bits as RFC 5280 numbers them: bit 0 digitalSignature ... bit 8
                                    decipherOnly; 0 when it is unreadable */
    uint32_t extKeyUsageCount;   /* 0 when extendedKeyUsage is absent or unreadable; at most 64 are kept */
    char (*extKeyUsages)[64];    /* dotted identifiers, extKeyUsageCount of them (one too long for 63
                                    characters is cut and ends in "...") */
} ReportCertificate;
QUARNEL_C_LAYOUT(ReportCertificate)

enum { /* ReportSignature.chainEnd: how the climb ended */
    CHAIN_NOT_CLIMBED = 0,       /* the signature was refused before its chain */
    CHAIN_TRUSTED_THUMBPRINT = 1, /* at a certificate whose thumbprint the policy lists */
    CHAIN_ANCHOR = 2,            /* at an anchor of the policy (signed by it, or a copy of it) */
    CHAIN_SELF_ISSUED = 3,       /* at a self-issued certificate that nothing trusts */
    CHAIN_ISSUER_MISSING = 4,    /* at a certificate whose issuer is neither embedded nor an anchor */
    CHAIN_LINK_FAILED = 5        /* a link, a CA rule or a bound refused the chain */
};

enum { /* ReportTimestamp.kind */
    TIMESTAMP_RFC3161 = 1,       /* an RFC 3161 token (1.3.6.1.4.1.311.3.3.1) */
    TIMESTAMP_PKCS9 = 2          /* a legacy PKCS #9 counterSignature (1.2.840.113549.1.9.6) */
};

/* One countersignature of a signature, as read and judged. */
typedef struct ReportTimestamp {
    int32_t kind;                /* a TIMESTAMP_ value */
    int32_t verified;            /* 1 when it verifies and its TSA is trusted */
    int64_t time;                /* its genTime or signingTime, Unix seconds; 0 when unreadable */
    char tsa[512];               /* display text of its signing certificate's subject, "" when not found */
    int32_t status;              /* VERIFY_OK, or the VERIFY_ERR_ code of why it does not verify */
    char reason[512];            /* why it does not verify, "" when it does */
} ReportTimestamp;
QUARNEL_C_LAYOUT(ReportTimestamp)

typedef struct ReportSignature {
    int32_t index;               /* 0, 1, ...: table entries in order, each followed by its nested ones */
    int32_t parent;              /* the signature this one is nested in, -1 for a table entry */
    int32_t digestType;          /* HashType of the signed image digest, HASH_NONE when unknown */
    uint8_t signedDigest[64];
    uint32_t signedDigestSize;
    uint8_t computedDigest[64];  /* the image digest that was compared (linear, or by sections) */
    uint32_t computedDigestSize;
    int32_t digestBySections;    /* 1 when the digest by sections is the one that matched */
    int32_t signer;              /* index into certificates of the signing certificate, -1 when none */
    uint32_t chainCount;         /* the chain as climbed, from the signer up */
    uint32_t *chain;             /* indices into certificates */
    int32_t chainEnd;            /* a CHAIN_ value */
    int32_t anchor;              /* the policy's anchor that ended the chain, -1 when none */
    int32_t verified;            /* 1 when this signature verifies under the policy */
    int32_t status;              /* its VERIFY_ status */
    char reason[512];            /* its deciding message, "" when it verifies */
    uint32_t certificateCount;
    ReportCertificate *certificates; /* the signature's certificates, in stored order */
    uint32_t timestampCount;     /* its countersignatures, in the order of its unsigned attributes (at most 4) */
    ReportTimestamp *timestamps; /* read under a prepared policy only; none for VerifySignature's rules */
} ReportSignature;
QUARNEL_C_LAYOUT(ReportSignature)

/* What 9.2 adds to each signature of a report. The 9.1 records keep their
 * sizes (a caller built against 9.1 steps through their arrays), so a
 * signature's additions are a record of their own, in an array parallel to
 * the signatures. */
typedef struct ReportTimestampChain {
    uint32_t certificateCount;
    ReportCertificate *certificates; /* its signing certificate first, then each issuer as climbed (those the
                                        signature or the token holds, then the anchor that ended it); none
                                        when its signing certificate was not found */
} ReportTimestampChain;
QUARNEL_C_LAYOUT(ReportTimestampChain)

typedef struct ReportSignatureDetail {
    char publisher[256];         /* the signing certificate's commonName as VerifyResult.publisher holds it
                                    (UTF-8, not escaped); "" when it has none or the signer was not found */
    int64_t checkedAt;           /* Unix seconds at which its chain was checked; 0 when no date was checked */
    int32_t timeSource;          /* a TIME_SOURCE_ value */
    char timeNote[256];          /* why no timestamp served, when the time policy would take a timestamp's time
                                    and the clock or the given time stood in ("it has no timestamp", ...), or
                                    decided a lifetime-signing signer; "" otherwise */
    char anchorSubject[512];     /* display text of the subject of the anchor that ended the chain, "" when none */
    uint8_t anchorSha256[32];    /* that anchor's SHA-256 thumbprint; all zero when none */
    uint32_t timestampCount;     /* the signature's timestampCount */
    ReportTimestampChain *timestampChains; /* one per countersignature, parallel to its timestamps */
    int32_t digestMatches;       /* 1 when the image digest compared (computedDigest) is the signed one, 0 when
                                    it differs, -1 when none was computed */
    int32_t chainEndBuiltinRoot; /* 1 when the certificate where the chain as climbed ends has a SHA-1 thumbprint
                                    of TRUSTED_KEYS, 0 when not, -1 when the chain reached no certificate */
    int64_t signingTime;         /* as VerifyResult.signingTime: the time of its first verified, trusted
                                    countersignature, the one a time policy takes; 0 when none */
} ReportSignatureDetail;
QUARNEL_C_LAYOUT(ReportSignatureDetail)

typedef struct SignatureReport {
    uint16_t optionalMagic;      /* 0x10B PE32, 0x20B PE32+, 0 when not read */
    uint16_t machine;            /* COFF Machine */
    uint32_t layout;             /* LAYOUT_ bits */
    uint64_t gapBytes;           /* bytes between the headers and sections and between sections */
    uint64_t overlayBytes;       /* after the last section, before the table */
    uint64_t afterSignatureBytes; /* inside table entries after their SignedData and padding */
    uint64_t afterTableBytes;    /* inside the table after its last entry, and after the table */
    int32_t checksumMatches;     /* 1 when the CheckSum is the file's, 0 when not, -1 when it was not
                                    computed (the verification stopped before the image digest) */
    int32_t verified;            /* the file's verdict under the policy */
    int32_t status;
    char reason[512];
    int32_t signature;           /* the signature that decided, -1 when none */
    uint32_t signatureCount;
    ReportSignature *signatures;
    /* 9.2 */
    int64_t checkedAt;           /* as VerifyResult.checkedAt: the deciding signature's, 0 when no date was checked */
    int32_t timeSource;          /* a TIME_SOURCE_ value */
    ReportSignatureDetail *details; /* signatureCount of them, parallel to signatures */
    int32_t signatureRule;       /* the SIGNATURES_ rule the file was decided by */
} SignatureReport;
QUARNEL_C_LAYOUT(SignatureReport)

/* InspectFile, InspectFd and InspectMemory verify like VerifyFile, VerifyFd
 * and VerifyMemory (|pPolicy| NULL: the built-in policy) and hand out in
 * *ppReport a new report of what the file holds and what was decided, from
 * the same read. They return the verdict (0 or -1); *ppReport is NULL only
 * when no report could be made (no memory, bad arguments). Release it with
 * FreeSignatureReport. */
int32_t InspectFile(const TrustPolicy *pPolicy, const char *path, SignatureReport **ppReport);
int32_t InspectFd(const TrustPolicy *pPolicy, int fd, SignatureReport **ppReport);
int32_t InspectMemory(const TrustPolicy *pPolicy, const uint8_t *pData, size_t nSize, SignatureReport **ppReport);

/* InspectFdNamed and InspectMemoryNamed inspect as InspectFd and
 * InspectMemory do, naming the file |name| as VerifyFdNamed does (in the
 * report's reasons too). (9.2) */
int32_t InspectFdNamed(const TrustPolicy *pPolicy, int fd, const char *name, SignatureReport **ppReport);
int32_t InspectMemoryNamed(const TrustPolicy *pPolicy, const uint8_t *pData, size_t nSize, const char *name,
                           SignatureReport **ppReport);

/* FreeSignatureReport releases a report and everything in it (NULL allowed). */
void FreeSignatureReport(SignatureReport *pReport);

/* ---------------------------------------------------------------------------
 * Timestamps and the time policy (9.1).
 *
 * Each signature's countersignatures are read: RFC 3161 tokens (unsigned
 * attribute 1.3.6.1.4.1.311.3.3.1) and legacy PKCS #9 countersignatures
 * (1.2.840.113549.1.9.6). A token verifies when its message imprint is the
 * digest of the signer's signature value, its signer's attributes and RSA
 * signature verify and its chain is trusted and valid at the token's time.
 * A legacy countersignature verifies when its messageDigest is the digest
 * of the signer's signature value and its RSA signature verifies with a
 * certificate of the signature's own certificates, whose chain is trusted
 * and valid at its signingTime. Either kind's signing certificate must
 * carry an extendedKeyUsage that lists timeStamping (1.3.6.1.5.5.7.3.8): a
 * certificate without one never gives a time. A countersignature that uses
 * a certificate on the deny list, or whose time lies more than five minutes
 * after the verification's clock (the system clock, or POLICY_TIME_VALUE
 * when that is later), does not verify; its record says why. A
 * countersignature that does not verify never refuses a file by itself. Countersignatures are read by VerifyFile,
 * VerifyFd, VerifyMemory and the Inspect calls only (VerifySignature and
 * VerifySignatureWithPolicy check no date and read none), so their trace
 * records (under "VerifyTimestamp") appear in those calls' traces alone.
 */

/* TrustPolicyAddTimestampAnchor adds an anchor for timestamp chains only:
 * exactly one DER certificate. Once a policy has a timestamp anchor, only
 * its timestamp anchors trust a TSA; without any, the policy's thumbprints
 * and anchors trust TSAs too. Returns 0, or -1 for bytes that are not
 * exactly one certificate. */
int32_t TrustPolicyAddTimestampAnchor(TrustPolicy *pPolicy, const uint8_t *pDer, uint32_t nSize);

/* TrustPolicyAddTimestampAnchorsPem adds every usable "CERTIFICATE" block of
 * the PEM text as a timestamp anchor, as TrustPolicyAddAnchorsPem does. */
int32_t TrustPolicyAddTimestampAnchorsPem(TrustPolicy *pPolicy, const char *pText, size_t nSize, uint32_t *pAdded);

enum { /* POLICY_TIME */
    TIME_NONE = 0,           /* no date is checked */
    TIME_NOW = 1,            /* the system clock at the verification */
    TIME_AT = 2,             /* POLICY_TIME_VALUE (which must be set) */
    TIME_SIGNING = 3,        /* the time of the signature's first verified, trusted countersignature; without
                                one, POLICY_TIME_VALUE when set, else the system clock */
    TIME_AUTO = 4            /* as the file's own loader judges it (9.2): an EFI image (Subsystem 10 to 13) is
                                judged without dates, as firmware does; any other image as TIME_SIGNING, as
                                Windows does */
};

enum { /* VerifyResult.timeSource: where the time checked came from (9.2) */
    TIME_SOURCE_NONE = 0,       /* no date was checked (TIME_NONE, or the signature was refused before) */
    TIME_SOURCE_TIMESTAMP = 1,  /* a verified, trusted countersignature's time */
    TIME_SOURCE_CLOCK = 2,      /* the system clock */
    TIME_SOURCE_GIVEN = 3,      /* POLICY_TIME_VALUE */
    TIME_SOURCE_EFI_IMAGE = 4   /* TIME_AUTO on an EFI image: no date checked, as firmware does */
};
/* Under a time other than TIME_NONE, every certificate of the accepted chain
 * (the signer, each issuer, the anchor or trusted certificate that ends it)
 * must be valid at that time (notBefore <= time <= notAfter), else the
 * signature is refused with VERIFY_ERR_TIME. A signing certificate with the
 * lifetime-signing usage (1.3.6.1.4.1.311.10.3.13) is checked at
 * POLICY_TIME_VALUE when set, else at the system clock, never at a
 * timestamp's time. */


/* ReadFileSecurityInfo hands out the contents of the file's attribute
 * certificate table after its first 8-byte header in a new heap block
 * (*pSecurityInfo, released by the caller with free), its length and the
 * optional-header layout flag. Returns 0, or -1 with *pSecurityInfo NULL.
 * Only a regular file is read (a FIFO, directory or device is refused
 * without blocking), only a table of at most 4 MiB, and only when the data
 * directory has the certificate-table entry (NumberOfRvaAndSizes above 4). */
int32_t ReadFileSecurityInfo(const char *path, uint8_t **pSecurityInfo,
                             uint32_t *iSecurityInfoSize, uint8_t *bIs64Bit);

/* ConvertToUint32 returns b0*2^24 + b1*2^16 + b2*2^8 + b3. */
uint32_t ConvertToUint32(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

/* ConvertToUint16 returns b0*2^8 + b1. */
uint16_t ConvertToUint16(uint8_t b0, uint8_t b1);

/* GetPKCS7ContentInfo decodes the signature blob into |pRoot|, fills
 * |pCollection| and |pSignerInfo|, compares the file's image digest with the
 * signed one and returns VerifyCertificate's answer, or -1 on a refusal. The
 * blob must hold one complete DER element (bytes after it are ignored),
 * decoded within 16 MiB, with every element the walk reads of its DER type,
 * and at most 64 certificate links checked over all its signatures (see
 * VerifyFile).
 * The caller releases |pRoot| and |pCollection| whatever the result. */
int32_t GetPKCS7ContentInfo(const uint8_t *pSecurityInfo, uint32_t iSecurityInfoSize,
                            ASN *pRoot, X509Collection *pCollection,
                            SignerInfo *pSignerInfo, const char *path,
                            uint8_t bIs64Bit);

/* VerifyCertificate checks the authenticated attributes against |pDigest|,
 * the signer's RSA signature, the publisher, the chain and the root's
 * thumbprint. Returns 0 when all hold, -1 otherwise. */
int32_t VerifyCertificate(ASN *pContentInfo, X509Collection *pCollection,
                          SignerInfo *pSignerInfo, const uint8_t *pDigest,
                          uint32_t nDigestSize, HashType iHashType);

/* ---------------------------------------------------------------------------
 * DER toolkit.
 */

/* AddNode appends |pNode| (whose oASN the caller has set) to |pParent|'s
 * child list. */
void AddNode(ASN *pParent, ASNNode *pNode);

/* GetPointerForIndex returns the child at 0-based |index| (0 or less gives
 * the first child), or NULL when there is none. */
ASN *GetPointerForIndex(const ASN *pParent, int32_t index);

/* FreeASN releases the element's value and its whole subtree and leaves the
 * record itself empty and reusable. */
void FreeASN(ASN *pASN);

/* DestroyASNList releases every child (and its subtree) and cell of |pASN|
 * and sets m_pHead and m_pTail to NULL. */
void DestroyASNList(ASN *pASN);

/* FreeASNNonRecursive releases the cells of |pASN|'s list and the records
 * they point to, but nothing below those records. */
void FreeASNNonRecursive(ASN *pASN);

/* FillASN1 decodes the one element held in |pData| into the caller's
 * zero-filled |pRoot|. Returns 0 or -1; on failure the partial tree is
 * well-formed and the caller releases it with FreeASN either way. */
int32_t FillASN1(const uint8_t *pData, uint32_t nSize, ASN *pRoot);

/* Decode appends the elements found in pData[*pPos, nLimit) to |pParent|,
 * recursing into constructed ones. Returns 0 or -1. */
int32_t Decode(ASN *pParent, const uint8_t *pData, uint32_t *pPos, uint32_t nLimit);

/* DecodeTLV reads one element header at *pPos, leaves *pPos at its first
 * value byte and hands out a new heap copy of the value (NULL if empty).
 * Returns 0 or -1. */
int32_t DecodeTLV(const uint8_t *pData, uint32_t *pPos, uint8_t *pTag,
                  uint32_t *pLength, uint8_t **pValue, uint32_t nLimit);

/* ConvertToOid writes the dotted text of an OBJECT IDENTIFIER body into
 * |pOut|, which must have 128 writable bytes. */
void ConvertToOid(const uint8_t *pBody, uint32_t nLength, char *pOut);

/* GetBytes re-encodes |pASN| and its subtree as DER into a new heap buffer
 * (*pOut, released by the caller with free). Returns 0, or -1 with *pOut
 * NULL. Callers pass |nLevel| 0. */
int32_t GetBytes(const ASN *pASN, uint8_t **pOut, uint32_t *pSize, uint32_t nLevel);

/* ---------------------------------------------------------------------------
 * Digests, signatures and trust.
 */

/* GetMDFromType returns OpenSSL's digest for |iHashType|, or NULL. */
const EVP_MD *GetMDFromType(HashType iHashType);

/* GetHashStr writes the raw digest of pData[0, nDataSize) into |pDigest|
 * (room for 64 bytes) and its length into *pDigestSize when not NULL.
 * Returns 0 or -1. */
int32_t GetHashStr(const uint8_t *pData, uint32_t nDataSize, uint8_t *pDigest,
                   uint32_t *pDigestSize, HashType iHashType);

/* GetFileHash computes the Authenticode image digest of the file at |path|
 * (a regular file) into |pDigest| (room for 64 bytes). Returns 0 or -1. */
int32_t GetFileHash(const char *path, uint8_t *pDigest, uint32_t *pDigestSize,
                    HashType iHashType, uint8_t bIs64Bit);

/* GetFileHashBySections computes the image digest as the PE format defines
 * it for the file at |path| (a regular file) into |pDigest| (room for 64
 * bytes): the headers without the CheckSum and the certificate-table entry,
 * each section's raw data in the order of PointerToRawData, then the bytes
 * from the sum of SizeOfHeaders and every SizeOfRawData up to the
 * certificate table (or where GetFileHash ends, with its zero padding).
 * Bytes between sections are left out; without a gap the result is
 * GetFileHash's. Returns 0, or -1, also for more than 96 sections and for
 * sections that overlap or end past the certificate table or the file. */
int32_t GetFileHashBySections(const char *path, uint8_t *pDigest, uint32_t *pDigestSize,
                              HashType iHashType, uint8_t bIs64Bit);

/* GetMD5HashNormal writes the MD5 of the whole file (a regular file) into
 * the 16 bytes at |pDigest|. Returns 0 or -1. */
int32_t GetMD5HashNormal(const char *path, uint8_t *pDigest);

/* GetHashAuthAttributes digests the authenticated attributes re-encoded as
 * a SET. Returns -1 only when the temporary set cannot be built (also for
 * more than 256 attributes, which are refused); a digest was made when
 * *pDigestSize was written. */
int32_t GetHashAuthAttributes(const ASN *pAuthAttributes, uint8_t *pDigest,
                              uint32_t *pDigestSize, HashType iHashType);

/* VerityCertSignature returns 0 when |pChild|'s signature verifies with
 * |pParent|'s RSA key, -1 otherwise. */
int32_t VerityCertSignature(const X509Certificate *pParent, const X509Certificate *pChild);

/* IsValidRoot returns 0 when the 20-byte SHA-1 |pThumbprint| is one of
 * TRUSTED_KEYS, -1 otherwise. */
int32_t IsValidRoot(const uint8_t *pThumbprint);

/* SHA-1 thumbprints of the trusted root certificates. Modifiable. */
extern uint8_t TRUSTED_KEYS[40][20];
extern const uint32_t SIZE_OF_TRUSTED_KEYS;

/* ---------------------------------------------------------------------------
 * Certificates, names and signer.
 */

/* AddCertificate parses the Certificate |pCertASN| into a new record that it
 * appends to |pCollection| with |index|. Returns 0 or -1; a record appended
 * before a refusal stays in the collection. */
int32_t AddCertificate(X509Collection *pCollection, ASN *pCertASN, uint32_t index);

/* AddCertificateNode appends |pCert| to |pCollection|. */
void AddCertificateNode(X509Collection *pCollection, X509Certificate *pCert);

/* FreeX509Certificate releases the owned members of |pCert| (NULL allowed),
 * not the record itself. */
void FreeX509Certificate(X509Certificate *pCert);

/* DestroyX509Collection releases every record and leaves the collection
 * empty. The ASN tree is not touched. */
void DestroyX509Collection(X509Collection *pCollection);

/* ToString renders the Name |pName| into the zero-filled area of |n| bytes. */
void ToString(const ASN *pName, char *pArea, uint32_t n);

/* AppendEntry renders one RDN at *pLength of |pArea| with working limit
 * |nLimit| and advances *pLength. */
void AppendEntry(char *pArea, uint32_t nLimit, uint32_t *pLength, const ASN *pRDN);

/* SetSignerInfo fills |pSignerInfo| from the first signer of the
 * signerInfos SET |pSignerInfoASN1|. Returns 0, or -1 when the record cannot
 * be filled at all. */
int32_t SetSignerInfo(SignerInfo *pSignerInfo, ASN *pSignerInfoASN1);

/* DER bodies of the distinguished-name attribute identifiers with a label. */
extern const uint8_t countryName[3];
extern const uint8_t organizationName[3];
extern const uint8_t organizationalUnitName[3];
extern const uint8_t commonName[3];
extern const uint8_t localityName[3];
extern const uint8_t stateOrProvinceName[3];
extern const uint8_t streetAddress[3];
extern const uint8_t domainComponent[10];
extern const uint8_t userid[10];
extern const uint8_t email[9];
extern const uint8_t dnQualifier[3];
extern const uint8_t title[3];
extern const uint8_t surname[3];
extern const uint8_t givenName[3];
extern const uint8_t initial[3];

#ifdef __cplusplus
} /* extern "C" */
#endif

#undef QUARNEL_C_LAYOUT

#endif /* QUARNEL_H */
