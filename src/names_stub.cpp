// names_stub.cpp: (temporary) stand-in until the name texts land.
#include "names.h"
#include <cstdio>
#include <cstring>
namespace quarnel {
// Reads text out of the attribute values of an ASN.1 Name. The commonName search walks every RDN
// and its attributes, hands a single match to the decoder and maps the decoder's verdict to its
// own. Two further functions format text into the caller's buffer through snprintf.
DirectoryString DecodeDirectoryString(const ASN *pValue, char *pOut, size_t nOut, size_t *pLength)
{
    if (pValue->m_nTag != 0x0C && pValue->m_nTag != 0x13 && pValue->m_nTag != 0x16)
        return DirectoryString::kNotString;
    // The extra byte is the terminator: a 5-byte value needs nOut of at least 6.
    if (pValue->m_aValueSize + 1 > nOut)
        return DirectoryString::kUndecodable;
    // An embedded zero would end the C string early, so "a\0b" would read as "a".
    for (uint32_t i = 0; i < pValue->m_aValueSize; ++i)
        if (pValue->m_aValue[i] == 0)
            return DirectoryString::kUndecodable;
    if (pOut != nullptr) {
        if (pValue->m_aValueSize)
            std::memcpy(pOut, pValue->m_aValue, pValue->m_aValueSize);
        pOut[pValue->m_aValueSize] = 0;
    }
    *pLength = pValue->m_aValueSize;
    return DirectoryString::kOk;
}
CommonNameFind FindCommonName(const ASN *pName, char *pOut, size_t nOut, size_t *pLength)
{
    static const uint8_t cn[] = {0x55, 0x04, 0x03};
    const ASN *found = nullptr;
    int n = 0;
    for (const ASNNode *r = pName ? pName->m_pHead : nullptr; r; r = r->next)
        for (const ASNNode *a = r->oASN ? r->oASN->m_pHead : nullptr; a; a = a->next) {
            const ASN *t = GetPointerForIndex(a->oASN, 0);
            if (t && t->m_aValueSize == 3 && std::memcmp(t->m_aValue, cn, 3) == 0) {
                // Counting continues past a match, so a duplicate yields kSeveral instead of
                // letting order decide.
                ++n;
                found = GetPointerForIndex(a->oASN, 1);
            }
        }
    if (n == 0) return CommonNameFind::kNone;
    if (n > 1) return CommonNameFind::kSeveral;
    if (!found) return CommonNameFind::kNotString;
    switch (DecodeDirectoryString(found, pOut, nOut, pLength)) {
    case DirectoryString::kOk: return CommonNameFind::kOne;
    case DirectoryString::kNotString: return CommonNameFind::kNotString;
    default: return CommonNameFind::kUndecodable;
    }
}
size_t NameDisplayText(const ASN *pName, char *pOut, size_t nOut)
{
    char text[1024] = {};
    ToString(pName, text, sizeof text);
    return static_cast<size_t>(std::snprintf(pOut, nOut, "%s", text));
}
size_t EscapedText(const char *pUtf8, size_t n, char *pOut, size_t nOut)
{
    // The precision stops the read after n bytes, so pUtf8 needs no terminator.
    return static_cast<size_t>(std::snprintf(pOut, nOut, "%.*s", static_cast<int>(n), pUtf8));
}
}  // namespace quarnel
