#pragma once

namespace oomsentry {

// The processors this process may run on (its CPU affinity mask), at least 1.
// Asked of the kernel, so it needs nothing of the JVM. Given to the JVM as a
// thread count, it is an upper bound: the JVM's dumper and heap inspection
// use at most its own collector's workers, which it sized from its own
// processor count, a container's CPU limit included.
unsigned usable_processors();

}  // namespace oomsentry
