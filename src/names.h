// names.h: (temporary) directory strings and display texts of names.
#pragma once
#include "quarnel.h"
#include <cstddef>
namespace quarnel {
enum class DirectoryString { kOk, kNotString, kUndecodable };
DirectoryString DecodeDirectoryString(const ASN *pValue, char *pOut, size_t nOut, size_t *pLength);
enum class CommonNameFind { kOne, kNone, kSeveral, kNotString, kUndecodable };
CommonNameFind FindCommonName(const ASN *pName, char *pOut, size_t nOut, size_t *pLength);
size_t NameDisplayText(const ASN *pName, char *pOut, size_t nOut);
size_t EscapedText(const char *pUtf8, size_t n, char *pOut, size_t nOut);
}  // namespace quarnel
