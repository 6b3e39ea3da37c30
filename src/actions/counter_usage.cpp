/*
 * Builds the performance counters' names from a generation number and a space number, looks each
 * one up, and gathers the spaces found into areas in that order. A number with nothing behind it
 * is skipped rather than ending the scan, so a gap does not hide what comes after it.
 */
#include "actions/counter_usage.hpp"

#include <optional>
#include <string>

namespace oomsentry {

namespace {

// Collectors number their generations from 0 (young) and their spaces
// within each from 0; none has more than a few.
constexpr int MOST_GENERATIONS = 4;
constexpr int MOST_SPACES = 4;

// Tells a counter that is absent from one that holds 0. Each call loads the counter afresh, so the
// four figures of one usage are not a single snapshot.
std::optional<std::int64_t> value(const PerfCounters& counters, const std::string& name) {
    const volatile std::int64_t* counter = counters.find(name);
    if (counter == nullptr) return std::nullopt;
    return *counter;
}

std::optional<UsageValues> usage_at(const PerfCounters& counters, const std::string& prefix) {
    auto init = value(counters, prefix + "initCapacity");
    auto used = value(counters, prefix + "used");
    auto committed = value(counters, prefix + "capacity");
    auto max = value(counters, prefix + "maxCapacity");
    if (!init || !used || !committed || !max) return std::nullopt;
    return UsageValues{*init, *used, *committed, *max};
}

}  // namespace

std::vector<CounterArea> counter_areas(const PerfCounters& counters) {
    std::vector<CounterArea> areas;
    for (int generation = 0; generation < MOST_GENERATIONS; ++generation) {
        const std::string at = "sun.gc.generation." + std::to_string(generation) + ".";
        auto generation_name = counters.find_text(at + "name");
        if (!generation_name) continue;
        for (int space = 0; space < MOST_SPACES; ++space) {
            // Generation 0 and space 1 give "sun.gc.generation.0.space.1.", to which usage_at adds
            // "used" and the rest.
            const std::string space_at = at + "space." + std::to_string(space) + ".";
            auto space_name = counters.find_text(space_at + "name");
            auto usage = usage_at(counters, space_at);
            if (!space_name || !usage) continue;
            areas.push_back({std::string(*space_name) + " (" + std::string(*generation_name) + " generation)", *usage});
        }
    }
    return areas;
}

}  // namespace oomsentry
