#pragma once

#include <expected>
#include <string_view>

namespace oomsentry {

// Creates the directory and every missing ancestor, like mkdir -p, each with
// mode 0777 as reduced by the umask. A directory that exists already is fine;
// a component that exists as something else is ENOTDIR. The error is errno.
std::expected<void, int> make_directories(std::string_view directory);

}  // namespace oomsentry
