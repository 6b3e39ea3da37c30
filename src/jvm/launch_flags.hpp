#pragma once

#include <optional>
#include <string_view>

namespace oomsentry::env {

// A boolean -XX flag as the JVM was launched with it: true for -XX:+Name,
// false for -XX:-Name, nothing when it is not mentioned. The options are read
// in the JVM's order (JAVA_TOOL_OPTIONS, JDK_JAVA_OPTIONS, the command line,
// then _JAVA_OPTIONS) and the last mention wins. Options in an argument file
// (@file) or a flags file (-XX:Flags=) are not seen.
std::optional<bool> launch_flag(std::string_view name);

// Whether an -XX option that takes a value was given at launch, read from the
// same places: -XX:Name alone, or with "=" or ":" and its settings after it.
bool launch_option_given(std::string_view name);

}  // namespace oomsentry::env
