#pragma once

#include <string>
#include <vector>

#include "options/parms.hpp"

namespace oomsentry {

// The traps that keep the agent's evidence from coming while the JVM runs on
// as if nothing were amiss: the flags that end the JVM at its first
// OutOfMemoryError before the agent hears of it, and a heap dump path written
// for the JVM's own -XX:HeapDumpPath. One line each, without its line feed.
std::vector<std::string> startup_warnings(const AgentParameters& parameters);

// The line of a second load of the agent into the same JVM; options may be
// null (no "=" in -agentpath).
std::string second_load_warning(const char* options);

}  // namespace oomsentry
