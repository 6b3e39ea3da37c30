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
//
// The Java heap can grow only up to its maximum: where its figures are known,
// the growth is split into the heap's, which can add no more than the heap
// has left to commit (where its maximum alone passes the limit, no more than
// its maximum less the most its objects took of late), and the rest's
// (native memory, metaspace, stacks), which has no bound. A heap growing
// toward -Xmx beside a flat rest is a JVM growing into its own size, not
// memory running out.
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

    // The Java heap at a sample: what its objects take, what the collector
    // has committed, and the most it may commit.
    struct Heap {
        std::uint64_t used;
        std::uint64_t committed;
        std::uint64_t max;
    };

    // percent from 1 to 100.
    ContainerLimitDecision(std::uint64_t limit, std::uint64_t percent);

    // The bytes from which the longer horizon holds.
    std::uint64_t line() const { return line_; }
    // The event's line when this sample, taken at now_ms on a steady clock, is
    // an event. Without the heap's figures all growth counts as unbounded.
    std::optional<std::string> on_sample(const MemorySample& sample, std::int64_t now_ms,
                                         std::optional<Heap> heap = std::nullopt);

    struct Growth {
        std::uint64_t per_second;
        // The least held over the last stretch: the level the growth has
        // surely reached, where a single sample may be a peak.
        std::uint64_t floor;
    };
    // How fast the held memory grew through the whole window, every stretch
    // above the last; nothing while it does not (or the samples do not yet
    // span the window).
    std::optional<Growth> sustained_growth(std::int64_t now_ms) const { return growth_of(now_ms, &Point::held); }

private:
    struct Point {
        std::int64_t ms;
        std::uint64_t held;
        // What the JVM would hold with its heap grown to the maximum and the
        // rest as it is, counted two ways. low: held plus what the heap has
        // left to commit; it also grows as the heap touches pages it has
        // committed before. high: held plus the heap's maximum less what its
        // objects take, which lie on touched pages; it swings with every
        // collection, but its least over a stretch rises only with the rest.
        std::uint64_t low;
        std::uint64_t high;
        std::uint64_t used;
        bool heap_known;
    };
    // The rest's rate: the lower of the two ways' rises, each as the window shows it.
    std::uint64_t rest_rate(std::int64_t now_ms) const;
    std::optional<Growth> growth_of(std::int64_t now_ms, std::uint64_t Point::*series) const;
    // The growth that can still reach the limit within horizon_ms, in bytes
    // times 1000 (no rounding): the unbounded rest at its rate, and the
    // heap's at its rate up to what it has left.
    unsigned __int128 reachable_growth(const Growth& total, std::int64_t now_ms, std::int64_t horizon_ms,
                                       std::optional<Heap> heap) const;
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
