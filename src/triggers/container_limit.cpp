#include "triggers/container_limit.hpp"

#include <algorithm>
#include <limits>

namespace oomsentry {

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t GIB = 1024 * MIB;
constexpr std::uint64_t STEADY_SPAN = 8;

// Starts with low above high, which marks it as empty; the first add sets both ends.
struct Stretch {
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t high = 0;
    bool empty() const { return high < low; }
    void add(std::uint64_t held) {
        low = std::min(low, held);
        high = std::max(high, held);
    }
};

// The window's three stretches of one series of the polls; spans: the polls
// reach back to the window's start.
struct Stretches {
    Stretch first, middle, last;
    bool spans = false;
    bool complete() const { return !first.empty() && !middle.empty() && !last.empty(); }
};

template <typename Point, std::size_t N>
Stretches stretches_of(const std::array<Point, N>& history, std::size_t size, std::int64_t now_ms,
                       std::uint64_t Point::*series, std::int64_t window_ms, std::int64_t gap_ms) {
    const std::int64_t start = now_ms - window_ms;
    Stretches stretches;
    for (std::size_t i = 0; i < size; ++i) {
        const Point& point = history[i];
        std::int64_t at = point.ms - start;
        if (at < 0) {
            // A sample before the window: the history reaches back far enough.
            stretches.spans = true;
            continue;
        }
        if (at <= gap_ms / 5) stretches.spans = true;
        if (at <= gap_ms) stretches.first.add(point.*series);
        if (at >= 2 * gap_ms && at <= window_ms - 2 * gap_ms) stretches.middle.add(point.*series);
        if (at >= window_ms - gap_ms) stretches.last.add(point.*series);
    }
    return stretches;
}

}  // namespace

// A limit of 1001 at 50 percent gives (50050 + 99) / 100 = 501.
ContainerLimitDecision::ContainerLimitDecision(std::uint64_t limit, std::uint64_t percent)
    : limit_(limit),
      // Rounded up, in 128 bits: a limit near 2^63 times 100 does not fit in 64.
      line_(static_cast<std::uint64_t>((static_cast<unsigned __int128>(limit) * percent + 99) / 100)) {}

std::optional<ContainerLimitDecision::Growth> ContainerLimitDecision::growth_of(std::int64_t now_ms,
                                                                                std::uint64_t Point::*series) const {
    const auto stretches = stretches_of(history_, size_, now_ms, series, WINDOW_MS, GAP_MS);
    if (!stretches.spans || !stretches.complete()) return std::nullopt;
    const auto& [first, middle, last, spans] = stretches;
    if (middle.low <= first.high || last.low <= middle.high) return std::nullopt;
    std::uint64_t rise = std::min(middle.low - first.high, last.low - middle.high);
    // A steady rise spans six gaps' worth over the window. Far more is a level
    // that jumps about, over a lower one it has left.
    if (last.high - first.low > STEADY_SPAN * rise) return std::nullopt;
    return Growth{rise * 1000 / GAP_MS, last.low};
}

std::uint64_t ContainerLimitDecision::rest_rate(std::int64_t now_ms) const {
    auto low = growth_of(now_ms, &Point::low);
    if (!low) return 0;
    // The high way's least of each stretch, first to last, rising through
    // the middle one: over the two and a half seconds between the stretches.
    const auto high = stretches_of(history_, size_, now_ms, &Point::high, WINDOW_MS, GAP_MS);
    if (!high.complete()) return 0;
    const auto& [first, middle, last, spans] = high;
    if (middle.low < first.low || last.low < middle.low) return 0;
    return std::min(low->per_second, (last.low - first.low) * 1000 / (WINDOW_MS - GAP_MS));
}

unsigned __int128 ContainerLimitDecision::reachable_growth(const Growth& total, std::int64_t now_ms,
                                                            std::int64_t horizon_ms, std::optional<Heap> heap) const {
    using Wide = unsigned __int128;
    const Wide all = Wide{total.per_second} * horizon_ms;
    // The split needs the heap's figures at every sample of the window.
    bool known = heap.has_value();
    std::uint64_t most_used = 0;
    for (std::size_t i = 0; i < size_ && known; ++i) {
        if (now_ms - history_[i].ms > WINDOW_MS) continue;
        known = history_[i].heap_known;
        most_used = std::max(most_used, history_[i].used);
    }
    if (!known) return all;
    std::uint64_t rest = std::min(rest_rate(now_ms), total.per_second);
    std::uint64_t heap_rate = total.per_second - rest;
    // What the heap has left to commit; where its maximum alone passes the
    // limit, also what it has committed but may not yet have touched.
    std::uint64_t heap_room = heap->max > heap->committed ? heap->max - heap->committed : 0;
    if (heap->max >= limit_) heap_room = heap->max > most_used ? heap->max - most_used : 0;
    return Wide{rest} * horizon_ms + std::min(Wide{heap_rate} * horizon_ms, Wide{heap_room} * 1000);
}

std::optional<std::string> ContainerLimitDecision::on_sample(const MemorySample& sample, std::int64_t now_ms,
                                                             std::optional<Heap> heap) {
    if (limit_ == 0) return std::nullopt;
    std::uint64_t held = sample.unreclaimable();
    auto plus = [](std::uint64_t a, std::uint64_t b) {
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    };
    Point point{now_ms, held, held, held, 0, heap.has_value()};
    if (heap) {
        point.low = plus(held, heap->max > heap->committed ? heap->max - heap->committed : 0);
        point.high = plus(held, heap->max > heap->used ? heap->max - heap->used : 0);
        point.used = heap->used;
    }
    history_[next_] = point;
    next_ = (next_ + 1) % HISTORY;
    size_ = std::min(size_ + 1, HISTORY);

    auto growth = sustained_growth(now_ms);
    if (!growth || growth->per_second == 0) return std::nullopt;
    std::uint64_t room = limit_ > growth->floor ? limit_ - growth->floor : 0;
    std::int64_t horizon = growth->floor >= line_ ? ABOVE_LINE_MS : RACE_MS;
    // room * 1000 > what can grow in the horizon (times 1000), in 128 bits
    // and without a division's rounding.
    if (static_cast<unsigned __int128>(room) * 1000 > reachable_growth(*growth, now_ms, horizon, heap)) {
        return std::nullopt;
    }
    if (last_event_ms_ && now_ms - *last_event_ms_ < REPEAT_MS) return std::nullopt;
    last_event_ms_ = now_ms;
    auto percent = static_cast<std::uint64_t>(static_cast<unsigned __int128>(held) * 100 / limit_);
    return "Resource exhaustion event: the container's memory reached " + std::to_string(percent) + "% of its " +
           describe_bytes(limit_) + " limit, growing by " + describe_bytes(growth->per_second) + "/s, not counting " +
           describe_bytes(sample.file) + " of page cache and " + describe_bytes(sample.reclaimable_kernel) +
           " of reclaimable kernel memory.";
}

std::string describe_bytes(std::uint64_t bytes) {
    // Only whole GiB are written as such, so 1536 MiB is not cut to "1 GiB". The other units round
    // down.
    if (bytes >= GIB && bytes % GIB == 0) return std::to_string(bytes / GIB) + " GiB";
    if (bytes >= MIB) return std::to_string(bytes / MIB) + " MiB";
    if (bytes >= 1024) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace oomsentry
