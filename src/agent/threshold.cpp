#include "agent/threshold.hpp"

#include <limits>

#include "io/fixed_line.hpp"

namespace oomsentry {

namespace {

std::int64_t milliseconds(WallTime t) { return t.seconds * 1000 + t.nanoseconds / 1000000; }

}  // namespace

Result<std::unique_ptr<Threshold>> Threshold::create(std::uint64_t count_threshold, std::int64_t time_threshold,
                                                     Output& err, Clock clock) {
    constexpr std::uint64_t max_slots = std::numeric_limits<std::size_t>::max() / sizeof(std::int64_t);
    std::int64_t* ring = nullptr;
    // calloc maps large rings lazily as zero pages instead of touching them.
    if (count_threshold < max_slots) ring = static_cast<std::int64_t*>(std::calloc(count_threshold + 1, sizeof(std::int64_t)));
    if (ring == nullptr) {
        return fail(Error::config("count=" + std::to_string(count_threshold) +
                                  " is too large: its ring of event times cannot be allocated"));
    }
    std::unique_ptr<std::int64_t[], Free> owned(ring);

    std::int64_t window_ms = 0;
    std::int64_t cutoff = 0;
    if (__builtin_mul_overflow(time_threshold, std::int64_t{1000}, &window_ms) ||
        __builtin_sub_overflow(milliseconds(clock()), window_ms, &cutoff)) {
        return fail(Error::config("time=" + std::to_string(time_threshold) +
                                  " is out of range: the window in milliseconds does not fit in 64 bits"));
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

bool Threshold::decide() {
    // One reading per event: the event is stored and measured at the same moment.
    const std::int64_t now = now_ms();
    const std::uint64_t current = next_slot_;
    event_times_[current] = now;
    next_slot_ = next_slot_ == count_threshold_ ? 0 : next_slot_ + 1;
    if (recorded_ <= count_threshold_) ++recorded_;

    std::int64_t cutoff = 0;
    if (__builtin_sub_overflow(now, time_threshold_ms_, &cutoff)) {
        cutoff = time_threshold_ms_ < 0 ? std::numeric_limits<std::int64_t>::max()
                                        : std::numeric_limits<std::int64_t>::min();
    }
    // The slots fill from 0 up, so the first recorded_ hold events; the
    // others were never written.
    std::uint64_t count = 1;
    for (std::uint64_t i = 0; i < recorded_; ++i) {
        if (i != current && event_times_[i] >= cutoff) ++count;
    }
    // Built in place: when native memory is gone, the count and the decision
    // must still come.
    FixedLine<64> line;
    line << "ResourceExhausted! (" << count << "/" << count_threshold_ << ")\n";
    (void)err_.write_fact(Fact::threshold, line.view());
    return count > count_threshold_;
}

}  // namespace oomsentry
