#pragma once

#include <optional>
#include <string>

#include "base/err.hpp"

namespace oomsentry {

// The JVM's own class histogram, GC.class_histogram over its attach
// listener: the JVM's heap inspection, on every processor the process may
// use where the command takes a thread count, after the full collection it
// runs first. It needs no room in the Java heap. Nothing when the listener
// is not up (the agent does not start it at the event); the error when the
// JVM was asked and did not answer with its table.
Result<std::optional<std::string>> jvm_class_histogram();

}  // namespace oomsentry
