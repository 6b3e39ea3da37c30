#pragma once

#include <string_view>

#include "base/err.hpp"

namespace oomsentry {

// Creates the directory and every missing ancestor, like mkdir -p, each with
// mode 0777 as reduced by the umask. A directory that exists already is fine;
// a component that exists as something else is ENOTDIR. The error names the
// directory that could not be made and carries errno.
Result<> make_directories(std::string_view directory);

}  // namespace oomsentry
