#pragma once

#include "io/fixed_line.hpp"
#include "triggers/gc_spiral_decision.hpp"

namespace oomsentry {

// Room for the longest line the spiral's figures can give.
using GcSpiralLine = FixedLine<192>;

// The spiral's first line, without the blank line before it or the line feed:
// what was measured, over which window.
inline void describe_spiral(GcSpiralLine& line, const GcSpiral& spiral) {
    line << "Resource exhaustion event: the JVM spent " << std::uint64_t{spiral.time_percent} << "% of the last "
         << std::uint64_t{spiral.window_seconds} << " s collecting garbage, and " << std::uint64_t{spiral.heap_percent}
         << "% of the heap was still in use after it.";
}

}  // namespace oomsentry
