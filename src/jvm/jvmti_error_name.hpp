#pragma once

#include <cstdint>
#include <string_view>

namespace oomsentry {

// The name jvmti.h gives a JVM TI error code, such as "JVMTI_ERROR_NOT_AVAILABLE"
// for 98; empty for a code it does not list.
std::string_view jvmti_error_name(std::int32_t code);

}  // namespace oomsentry
