#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "triggers/cgroup_memory.hpp"

namespace oomsentry {

// Decides, sample by sample, when the memory that reclaim cannot free is
// heading for the container's limit: growing fast enough that, at the growth
// of the last few seconds, the kernel's OOM killer would come before the
// agent's evidence and kill are done, or, above the watched share of the
// limit, that the limit is a few seconds more away. A usage that holds still
// is a footprint, however close to the limit; so is one that settles, its
// growth slowing as it nears its size; a short burst that stops is not growth.
// A crossing lasts: while it does, it is an event again once a second, not on
// every poll, so that the threshold's count and window weigh it as they weigh
// repeated exhaustions.
class ContainerLimitDecision {
public:
    static constexpr std::int64_t REPEAT_MS = 1000;
    // The growth is read from three stretches of the last WINDOW_MS, apart by
    // GAP_MS: its first GAP_MS, the middle second, the last GAP_MS. Each must
    // lie wholly above the one before, and the smaller rise over a gap is the
    // rate: a burst shorter than the middle second lifts one gap only. The
    // whole window must not span much more than a steady rise at that rate
    // would.
    static constexpr std::int64_t WINDOW_MS = 3000;
    static constexpr std::int64_t GAP_MS = 500;
    // What the evidence and the kill take at the container's event, with a
    // margin (measured: 0.2 s, and 2.9 s where the thread dump shows hundreds
    // of deep stacks): growth that would reach the limit this soon is an event
    // at any level.
    static constexpr std::int64_t RACE_MS = 4000;
    // Above the watched share, growth that would reach the limit this soon.
    static constexpr std::int64_t ABOVE_LINE_MS = 10000;

    // percent from 1 to 100.
    ContainerLimitDecision(std::uint64_t limit, std::uint64_t percent);

    // The bytes from which the longer horizon holds.
    std::uint64_t line() const { return line_; }
    // The event's line when this sample, taken at now_ms on a steady clock, is an event.
    std::optional<std::string> on_sample(const MemorySample& sample, std::int64_t now_ms);

    struct Growth {
        std::uint64_t per_second;
        // The least held over the last stretch: the level the growth has
        // surely reached, where a single sample may be a peak.
        std::uint64_t floor;
    };
    // How fast the held memory grew through the whole window, every stretch
    // above the last; nothing while it does not (or the samples do not yet
    // span the window).
    std::optional<Growth> sustained_growth(std::int64_t now_ms) const;

private:
    struct Point {
        std::int64_t ms;
        std::uint64_t held;
    };
    // Polls come every 100 ms: room for the window and then some.
    static constexpr std::size_t HISTORY = 48;

    std::uint64_t limit_;
    std::uint64_t line_;
    std::array<Point, HISTORY> history_{};
    std::size_t next_ = 0;
    std::size_t size_ = 0;
    std::optional<std::int64_t> last_event_ms_;
};

// "400 MiB", "2 GiB": the limit as it was most likely written.
std::string describe_bytes(std::uint64_t bytes);

}  // namespace oomsentry
