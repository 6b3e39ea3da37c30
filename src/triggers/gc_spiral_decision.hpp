#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace oomsentry {

// When a JVM counts as spiralling: over the last window, at least time_percent
// of the wall time went to collecting, and the space that holds what lives
// long was at least heap_percent full after every collection in it.
struct GcSpiralLimits {
    std::uint32_t time_percent;
    std::uint32_t heap_percent;
    std::uint32_t window_seconds;
};

// What a look at the collector gives: the collecting time in all so far, and
// how full the old space was after the last collection (used over max, in
// percent), none before the first.
struct GcReading {
    std::int64_t gc_ms;
    std::optional<double> fill_percent;
};

// One look at the collector: when, the collecting time so far, and the old
// space's fill after the last collection (none before the first).
struct GcSample {
    std::int64_t at_ms;
    std::int64_t gc_ms;
    std::optional<double> heap_percent;
};

// What the window showed when it fired.
struct GcSpiral {
    std::uint32_t time_percent;
    std::uint32_t heap_percent;
    std::uint32_t window_seconds;
};

// The decision over a stream of samples. Its memory is taken up front, for a
// sample every period at most, so adding one allocates nothing.
class GcSpiralDecision {
public:
    GcSpiralDecision(GcSpiralLimits limits, std::int64_t period_ms);

    // The spiral, once a whole window of samples meets both limits: the
    // lowest fill of the window's samples that have one (a window with none
    // has seen no collection to judge). A window
    // that fired is spent: the next spiral needs a whole new one, so a
    // spiral that lasts fires once a window, not at every sample.
    std::optional<GcSpiral> add(const GcSample& sample);

private:
    const GcSample& at(std::size_t index) const { return ring_[(first_ + index) % ring_.size()]; }

    GcSpiralLimits limits_;
    std::vector<GcSample> ring_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace oomsentry
