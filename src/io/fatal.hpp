#pragma once

#include <string_view>

namespace oomsentry {

// For states a conforming JVM never produces: the message and a line feed on
// file descriptor 2, then abort, without returning into the JVM.
[[noreturn]] void fatal(std::string_view message);

}  // namespace oomsentry
