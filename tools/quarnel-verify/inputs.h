// inputs.h: the files to verify: the arguments in their order, directories
// walked in sorted order with -r, and the check each file passes before the
// library opens it (a regular file that can be read; never a FIFO or a
// device, which could block or change state on open).
#pragma once

#include <string>
#include <vector>

namespace qv {

struct Item {
    std::string path;
    bool walked = false;  // found by -r: verified only when it begins with "MZ"
    std::string error;    // set when the argument cannot be used at all
};

// The arguments, each directory replaced by its walk when |recursive| (regular
// files only, symbolic links not followed, entries in byte order).
std::vector<Item> ExpandArguments(const std::vector<std::string> &arguments, bool recursive);

enum class Check { kVerify, kSkip, kError };

// Whether |item| goes to the library; kError with |error| set for a file that
// cannot be read, kSkip for a walked file that is not a PE image.
Check CheckFile(const Item &item, std::string *error);

}  // namespace qv
