#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "triggers/cgroup_memory.hpp"

namespace oomsentry {

// Decides, sample by sample, when the memory that reclaim cannot free has
// reached the watched share of the container's limit. A crossing lasts: while
// it does, it is an event again once a second, not on every poll, so that the
// threshold's count and window weigh it as they weigh repeated exhaustions.
class ContainerLimitDecision {
public:
    static constexpr std::int64_t REPEAT_MS = 1000;

    // percent from 1 to 100.
    ContainerLimitDecision(std::uint64_t limit, std::uint64_t percent);

    // The bytes at which the line is crossed; usage below it needs no closer look.
    std::uint64_t line() const { return line_; }
    // The event's line when this sample, taken at now_ms on a steady clock, is an event.
    std::optional<std::string> on_sample(const MemorySample& sample, std::int64_t now_ms);

private:
    std::uint64_t limit_;
    std::uint64_t line_;
    std::optional<std::int64_t> last_event_ms_;
};

// "400 MiB", "2 GiB": the limit as it was most likely written.
std::string describe_bytes(std::uint64_t bytes);

}  // namespace oomsentry
