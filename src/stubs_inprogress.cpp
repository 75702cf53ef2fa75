// stubs_inprogress.cpp: weak stand-ins for operations not yet written, so that
// the library links while its areas are built. Removed once every area is in.
#include "quarnel.h"

extern "C" {
// The weak attribute lets a strong definition of the same name win at link time: SetSignerInfo in
// signerinfo.cpp, for instance, replaces its entry here without a duplicate symbol error. The
// strong object has to be in the link on its own account, because ELF linkers do not pull a member
// out of a static archive just to replace a weak definition they already have.
__attribute__((weak)) int32_t VerifySignature([[maybe_unused]] const char *path) { return static_cast<int32_t>(-1); }
// C linkage leaves parameter types out of the symbol, so the linker matches these entries by name
// alone. Each signature must stay equal to the strong one, or the two sides read the arguments
// differently. The output pointers are not written here, so after -1 a caller finds in them only
// what it stored itself.
__attribute__((weak)) int32_t ReadFileSecurityInfo([[maybe_unused]] const char *path, [[maybe_unused]] uint8_t **pSecurityInfo, [[maybe_unused]] uint32_t *iSecurityInfoSize, [[maybe_unused]] uint8_t *bIs64Bit) { return static_cast<int32_t>(-1); }
// The result type is unsigned, so -1 becomes 4294967295 here and 65535 in the 16-bit entry below.
// Real input bytes can form both values, so a caller cannot tell them from a converted number.
__attribute__((weak)) uint32_t ConvertToUint32([[maybe_unused]] uint8_t b0, [[maybe_unused]] uint8_t b1, [[maybe_unused]] uint8_t b2, [[maybe_unused]] uint8_t b3) { return static_cast<uint32_t>(-1); }
__attribute__((weak)) uint16_t ConvertToUint16([[maybe_unused]] uint8_t b0, [[maybe_unused]] uint8_t b1) { return static_cast<uint16_t>(-1); }
__attribute__((weak)) int32_t GetPKCS7ContentInfo([[maybe_unused]] const uint8_t *pSecurityInfo, [[maybe_unused]] uint32_t iSecurityInfoSize, [[maybe_unused]] ASN *pRoot, [[maybe_unused]] X509Collection *pCollection, [[maybe_unused]] SignerInfo *pSignerInfo, [[maybe_unused]] const char *path, [[maybe_unused]] uint8_t bIs64Bit) { return static_cast<int32_t>(-1); }
__attribute__((weak)) int32_t VerifyCertificate([[maybe_unused]] ASN *pContentInfo, [[maybe_unused]] X509Collection *pCollection, [[maybe_unused]] SignerInfo *pSignerInfo, [[maybe_unused]] const uint8_t *pDigest, [[maybe_unused]] uint32_t nDigestSize, [[maybe_unused]] HashType iHashType) { return static_cast<int32_t>(-1); }
__attribute__((weak)) void AddNode([[maybe_unused]] ASN *pParent, [[maybe_unused]] ASNNode *pNode) { }
// Releases nothing. With the FillASN1 entry below no tree is built either, so a root has no
// decoded children to give back.
__attribute__((weak)) void FreeASN([[maybe_unused]] ASN *pASN) { }
__attribute__((weak)) void DestroyASNList([[maybe_unused]] ASN *pASN) { }
__attribute__((weak)) void FreeASNNonRecursive([[maybe_unused]] ASN *pASN) { }
// AnchorSet::Add takes a result other than 0 as kNotCertificate, so while this entry is the one
// linked, no anchor gets into a policy and TrustPolicyAddAnchor returns -1.
__attribute__((weak)) int32_t FillASN1([[maybe_unused]] const uint8_t *pData, [[maybe_unused]] uint32_t nSize, [[maybe_unused]] ASN *pRoot) { return static_cast<int32_t>(-1); }
__attribute__((weak)) int32_t Decode([[maybe_unused]] ASN *pParent, [[maybe_unused]] const uint8_t *pData, [[maybe_unused]] uint32_t *pPos, [[maybe_unused]] uint32_t nLimit) { return static_cast<int32_t>(-1); }
__attribute__((weak)) int32_t DecodeTLV([[maybe_unused]] const uint8_t *pData, [[maybe_unused]] uint32_t *pPos, [[maybe_unused]] uint8_t *pTag, [[maybe_unused]] uint32_t *pLength, [[maybe_unused]] uint8_t **pValue, [[maybe_unused]] uint32_t nLimit) { return static_cast<int32_t>(-1); }
__attribute__((weak)) void ConvertToOid([[maybe_unused]] const uint8_t *pBody, [[maybe_unused]] uint32_t nLength, [[maybe_unused]] char *pOut) { }
// Leaves *pOut and *pSize as the caller set them. ReencodesTo in trustpolicy.cpp starts from a
// null pointer and ignores the returned code, so there the null block is what makes the answer
// false.
__attribute__((weak)) int32_t GetBytes([[maybe_unused]] const ASN *pASN, [[maybe_unused]] uint8_t **pOut, [[maybe_unused]] uint32_t *pSize, [[maybe_unused]] uint32_t nLevel) { return static_cast<int32_t>(-1); }
__attribute__((weak)) const EVP_MD * GetMDFromType([[maybe_unused]] HashType iHashType) { return nullptr; }
__attribute__((weak)) int32_t GetHashStr([[maybe_unused]] const uint8_t *pData, [[maybe_unused]] uint32_t nDataSize, [[maybe_unused]] uint8_t *pDigest, [[maybe_unused]] uint32_t *pDigestSize, [[maybe_unused]] HashType iHashType) { return static_cast<int32_t>(-1); }
__attribute__((weak)) int32_t GetFileHash([[maybe_unused]] const char *path, [[maybe_unused]] uint8_t *pDigest, [[maybe_unused]] uint32_t *pDigestSize, [[maybe_unused]] HashType iHashType, [[maybe_unused]] uint8_t bIs64Bit) { return static_cast<int32_t>(-1); }
__attribute__((weak)) int32_t GetMD5HashNormal([[maybe_unused]] const char *path, [[maybe_unused]] uint8_t *pDigest) { return static_cast<int32_t>(-1); }
__attribute__((weak)) int32_t GetHashAuthAttributes([[maybe_unused]] const ASN *pAuthAttributes, [[maybe_unused]] uint8_t *pDigest, [[maybe_unused]] uint32_t *pDigestSize, [[maybe_unused]] HashType iHashType) { return static_cast<int32_t>(-1); }
__attribute__((weak)) int32_t VerityCertSignature([[maybe_unused]] const X509Certificate *pParent, [[maybe_unused]] const X509Certificate *pChild) { return static_cast<int32_t>(-1); }
__attribute__((weak)) int32_t IsValidRoot([[maybe_unused]] const uint8_t *pThumbprint) { return static_cast<int32_t>(-1); }
__attribute__((weak)) int32_t AddCertificate([[maybe_unused]] X509Collection *pCollection, [[maybe_unused]] ASN *pCertASN, [[maybe_unused]] uint32_t index) { return static_cast<int32_t>(-1); }
__attribute__((weak)) void AddCertificateNode([[maybe_unused]] X509Collection *pCollection, [[maybe_unused]] X509Certificate *pCert) { }
__attribute__((weak)) void FreeX509Certificate([[maybe_unused]] X509Certificate *pCert) { }
__attribute__((weak)) void DestroyX509Collection([[maybe_unused]] X509Collection *pCollection) { }
// Writes nothing, not even a terminator, so the area keeps its former contents. SetSignerInfo
// reads its issuer area as a string right after this call.
__attribute__((weak)) void ToString([[maybe_unused]] const ASN *pName, [[maybe_unused]] char *pArea, [[maybe_unused]] uint32_t n) { }
__attribute__((weak)) void AppendEntry([[maybe_unused]] char *pArea, [[maybe_unused]] uint32_t nLimit, [[maybe_unused]] uint32_t *pLength, [[maybe_unused]] const ASN *pRDN) { }
__attribute__((weak)) int32_t SetSignerInfo([[maybe_unused]] SignerInfo *pSignerInfo, [[maybe_unused]] ASN *pSignerInfoASN1) { return static_cast<int32_t>(-1); }
// One row is one 20-byte thumbprint. TrustPolicyAddBuiltinRoots reads as many rows as
// SIZE_OF_TRUSTED_KEYS says, so that count and the first dimension must change together.
__attribute__((weak)) uint8_t TRUSTED_KEYS[40][20];
// A const at namespace scope has internal linkage in C++, even inside an extern "C" block, unless
// it is declared extern. A weak symbol needs external linkage, which is why extern stands beside
// an initialiser here and below.
__attribute__((weak)) extern const uint32_t SIZE_OF_TRUSTED_KEYS = 40;
__attribute__((weak)) extern const uint8_t countryName[3] = {};
__attribute__((weak)) extern const uint8_t organizationName[3] = {};
__attribute__((weak)) extern const uint8_t organizationalUnitName[3] = {};
__attribute__((weak)) extern const uint8_t commonName[3] = {};
__attribute__((weak)) extern const uint8_t localityName[3] = {};
__attribute__((weak)) extern const uint8_t stateOrProvinceName[3] = {};
__attribute__((weak)) extern const uint8_t streetAddress[3] = {};
__attribute__((weak)) extern const uint8_t domainComponent[10] = {};
__attribute__((weak)) extern const uint8_t userid[10] = {};
__attribute__((weak)) extern const uint8_t email[9] = {};
__attribute__((weak)) extern const uint8_t dnQualifier[3] = {};
__attribute__((weak)) extern const uint8_t title[3] = {};
__attribute__((weak)) extern const uint8_t surname[3] = {};
__attribute__((weak)) extern const uint8_t givenName[3] = {};
__attribute__((weak)) extern const uint8_t initial[3] = {};
}
