#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace oomsentry {

// The agent's whole configuration, from the text after "=" in -agentpath.
struct AgentParameters {
    std::int64_t time_threshold = 1;
    std::uint64_t count_threshold = 0;
    std::uint64_t heap_histogram_max_entries = 100;
    std::optional<std::string> heap_dump_path;
    bool print_heap_histogram = false;
    bool print_memory_usage = true;
    // Seconds from the threshold passing to the start of the kill sequence at
    // the latest; long enough for a complete dump of a large heap.
    std::uint64_t deadline = 600;
    // The GC spiral watch: over the last gc_window seconds, at least
    // gc_time_limit percent of the time collecting and the old space at least
    // gc_heap_limit percent full after the collections; gc_time_limit 0 turns
    // it off.
    std::uint64_t gc_time_limit = 50;
    std::uint64_t gc_heap_limit = 90;
    std::uint64_t gc_window = 10;

    // options may be null (no "=" in the agent option). On rejection: the one
    // line that says why, without a line feed.
    static std::expected<AgentParameters, std::string> parseParameters(const char* options);
};

}  // namespace oomsentry
