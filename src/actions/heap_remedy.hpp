#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/err.hpp"
#include "jvm/env_jni.hpp"

namespace oomsentry {

// Where the JVM took its maximum heap from: the name of the MaxHeapSize
// option's origin as the HotSpot diagnostic bean gives it ("VM_CREATION" for
// -Xmx on the command line, "ERGONOMIC" when the JVM sized it from the memory
// it sees, ...).
Result<std::string> max_heap_origin(const env::JniEnv& jni);

// What raises the heap's max: the option when one set it, otherwise the memory
// the JVM sized the heap from. origin is absent when it could not be learnt.
std::string heap_remedy(const std::optional<std::string>& origin, bool container_limit);

}  // namespace oomsentry
