#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oomsentry {

// Why the bytes are not valid UTF-8 (for example "invalid byte 0xff at
// offset 3"), or nothing when they are.
std::optional<std::string> utf8_error(std::string_view bytes);

// Valid UTF-8 unchanged; each invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The JVM's modified UTF-8 as UTF-8: surrogate pairs become the supplementary
// character they encode; what is still invalid (the two-byte NUL, a lone
// surrogate, a broken sequence) becomes U+FFFD.
std::string modified_utf8_to_utf8(std::string_view bytes);

}  // namespace oomsentry
