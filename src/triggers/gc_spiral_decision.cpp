/*
 * Judges samples kept in a ring: each new one is appended, the front is trimmed to one window, and
 * the window's share of collecting time and lowest fill are held against the limits. Samples must
 * come in order of time, with gc_ms a running total, since the share is a difference between the
 * newest and the oldest.
 */
#include "triggers/gc_spiral_decision.hpp"

#include <algorithm>
#include <cmath>

namespace oomsentry {

// A 60 s window at 200 ms takes 300 + 2 slots; a period of 0 counts as 1, to avoid dividing by
// zero.
GcSpiralDecision::GcSpiralDecision(GcSpiralLimits limits, std::int64_t period_ms)
    : limits_(limits),
      ring_(static_cast<std::size_t>(limits.window_seconds * 1000LL / std::max<std::int64_t>(period_ms, 1)) + 2) {}

std::optional<GcSpiral> GcSpiralDecision::add(const GcSample& sample) {
    if (count_ == ring_.size()) {
        first_ = (first_ + 1) % ring_.size();
        --count_;
    }
    ring_[(first_ + count_) % ring_.size()] = sample;
    ++count_;

    // The window starts at the latest sample at least a window old; older
    // ones are no longer needed.
    const std::int64_t window_ms = std::int64_t{limits_.window_seconds} * 1000;
    std::optional<std::size_t> start;
    for (std::size_t i = 0; i + 1 < count_; ++i) {
        if (sample.at_ms - at(i).at_ms >= window_ms) start = i;
    }
    if (!start) return std::nullopt;
    first_ = (first_ + *start) % ring_.size();
    count_ -= *start;

    const GcSample& base = at(0);
    double elapsed = static_cast<double>(sample.at_ms - base.at_ms);
    double time_percent = std::min(100.0, 100.0 * static_cast<double>(sample.gc_ms - base.gc_ms) / elapsed);
    std::optional<double> lowest;
    // Skips the base sample, whose fill comes from before the window.
    for (std::size_t i = 1; i < count_; ++i) {
        if (auto fill = at(i).heap_percent) lowest = std::min(lowest.value_or(*fill), *fill);
    }
    if (!lowest) return std::nullopt;
    double heap_percent = *lowest;
    if (time_percent < limits_.time_percent || heap_percent < limits_.heap_percent) return std::nullopt;

    // Spent: this sample starts the next window.
    first_ = (first_ + count_ - 1) % ring_.size();
    count_ = 1;
    return GcSpiral{static_cast<std::uint32_t>(std::floor(time_percent)),
                    static_cast<std::uint32_t>(std::floor(std::min(heap_percent, 100.0))),
                    limits_.window_seconds};
}

}  // namespace oomsentry
