/*
 * Tells whether more than count_threshold events fell inside a sliding time window. create checks
 * the limits and allocates a ring of count_threshold + 1 times; on_oom overwrites the oldest slot,
 * counts the times not older than the cutoff and writes the tally. One slot beyond the threshold
 * is enough, since the test passes only when the whole ring is recent.
 */
#include "agentcontroller/threshold.hpp"

#include <limits>

namespace oomsentry::agentcontroller {

namespace {

// Fractions of a millisecond are dropped: 12 s and 345678901 ns give 12345.
std::int64_t milliseconds(WallTime t) { return t.seconds * 1000 + t.nanoseconds / 1000000; }

}  // namespace

std::expected<std::unique_ptr<Threshold>, std::string> Threshold::create(std::uint64_t count_threshold,
                                                                         std::int64_t time_threshold, Output& err,
                                                                         Clock clock) {
    // Staying below this bound leaves room for the extra slot: count_threshold + 1 cannot wrap,
    // and the ring's size in bytes fits in size_t.
    constexpr std::uint64_t max_slots = std::numeric_limits<std::size_t>::max() / sizeof(std::int64_t);
    std::int64_t* ring = nullptr;
    // calloc maps large rings lazily as zero pages instead of touching them.
    if (count_threshold < max_slots) ring = static_cast<std::int64_t*>(std::calloc(count_threshold + 1, sizeof(std::int64_t)));
    if (ring == nullptr) {
        return std::unexpected("count=" + std::to_string(count_threshold) +
                               " is too large: its ring of event times cannot be allocated");
    }
    std::unique_ptr<std::int64_t[], Free> owned(ring);

    std::int64_t window_ms = 0;
    // Computed only to check its range; on_oom derives its own from the current time.
    std::int64_t cutoff = 0;
    if (__builtin_mul_overflow(time_threshold, std::int64_t{1000}, &window_ms) ||
        __builtin_sub_overflow(milliseconds(clock()), window_ms, &cutoff)) {
        return std::unexpected("time=" + std::to_string(time_threshold) +
                               " is out of range: the window in milliseconds does not fit in 64 bits");
    }
    return std::unique_ptr<Threshold>(new Threshold(count_threshold, window_ms, std::move(owned), err, std::move(clock)));
}

Threshold::Threshold(std::uint64_t count_threshold, std::int64_t time_threshold_ms,
                     std::unique_ptr<std::int64_t[], Free> ring, Output& err, Clock clock)
    : time_threshold_ms_(time_threshold_ms),
      count_threshold_(count_threshold),
      event_times_(std::move(ring)),
      err_(err),
      clock_(std::move(clock)) {}

std::int64_t Threshold::now_ms() const { return milliseconds(clock_()); }

bool Threshold::on_oom() {
    event_times_[next_slot_] = now_ms();
    next_slot_ = next_slot_ == count_threshold_ ? 0 : next_slot_ + 1;

    std::int64_t cutoff = 0;
    if (__builtin_sub_overflow(now_ms(), time_threshold_ms_, &cutoff)) {
        // Only a negative window can get here, long after load: nothing counts.
        cutoff = std::numeric_limits<std::int64_t>::max();
    }
    // With a threshold of 2, a window of 10000 ms and events at 100000, 104000 and 109000, the
    // cutoff is 99000 and 3 > 2 passes. An event at 115000 then replaces the first; its cutoff of
    // 105000 leaves out 104000, and 2 > 2 does not pass.
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i <= count_threshold_; ++i) {
        if (event_times_[i] >= cutoff) ++count;
    }
    (void)err_.write("ResourceExhausted! (" + std::to_string(count) + "/" + std::to_string(count_threshold_) + ")\n");
    return count > count_threshold_;
}

}  // namespace oomsentry::agentcontroller
