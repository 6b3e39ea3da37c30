#pragma once

#include <string>
#include <string_view>

namespace oomsentry {

// Bytes between double quotes, printable ASCII as itself, backslash escapes
// for quotes, backslash, tab, CR, LF, and \xNN for every other byte.
std::string quoted(std::string_view bytes);

}  // namespace oomsentry
