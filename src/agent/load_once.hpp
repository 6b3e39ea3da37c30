#pragma once

namespace oomsentry {

// Whether another copy of the agent's library (another file, another build)
// is mapped into the process: the JVM loads each -agentpath and runs its
// Agent_OnLoad before the next, so that copy is an agent already set up. A
// second load of this very library finds its own controller instead.
bool another_copy_loaded();

}  // namespace oomsentry
