/*
 * Keeps a ring of recent samples of unreclaimable memory and decides for each new one whether it
 * makes an event. on_sample stores the sample, gets a rate and a floor from sustained_growth, and
 * compares the time left until the limit with a horizon that depends on line_. The window is
 * reckoned back from now_ms, so all samples must be timed on one steady clock.
 */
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

}  // namespace

// A limit of 1001 at 50 percent gives (50050 + 99) / 100 = 501.
ContainerLimitDecision::ContainerLimitDecision(std::uint64_t limit, std::uint64_t percent)
    : limit_(limit),
      // Rounded up, in 128 bits: a limit near 2^63 times 100 does not fit in 64.
      line_(static_cast<std::uint64_t>((static_cast<unsigned __int128>(limit) * percent + 99) / 100)) {}

std::optional<ContainerLimitDecision::Growth> ContainerLimitDecision::sustained_growth(std::int64_t now_ms) const {
    const std::int64_t start = now_ms - WINDOW_MS;
    Stretch first, middle, last;
    bool spans = false;
    // Goes through the ring in storage order; each point is placed by its time alone, so the wrap
    // does not matter.
    for (std::size_t i = 0; i < size_; ++i) {
        const Point& point = history_[i];
        std::int64_t at = point.ms - start;
        if (at < 0) {
            // A sample before the window: the history reaches back far enough.
            spans = true;
            continue;
        }
        // A first sample up to 100 ms into the window, one poll period, also counts as reaching
        // back to its start.
        if (at <= GAP_MS / 5) spans = true;
        if (at <= GAP_MS) first.add(point.held);
        if (at >= 2 * GAP_MS && at <= WINDOW_MS - 2 * GAP_MS) middle.add(point.held);
        if (at >= WINDOW_MS - GAP_MS) last.add(point.held);
    }
    if (!spans || first.empty() || middle.empty() || last.empty()) return std::nullopt;
    if (middle.low <= first.high || last.low <= middle.high) return std::nullopt;
    // The check above keeps both differences positive. Stretches of 100-110, 130-150 and 170-180
    // MiB rise by 20 and 20, which over 500 ms is 40 MiB/s; their span of 80 is within 8 * 20 =
    // 160.
    std::uint64_t rise = std::min(middle.low - first.high, last.low - middle.high);
    // A steady rise spans six gaps' worth over the window. Far more is a level
    // that jumps about, over a lower one it has left.
    if (last.high - first.low > STEADY_SPAN * rise) return std::nullopt;
    return Growth{rise * 1000 / GAP_MS, last.low};
}

std::optional<std::string> ContainerLimitDecision::on_sample(const MemorySample& sample, std::int64_t now_ms) {
    if (limit_ == 0) return std::nullopt;
    std::uint64_t held = sample.unreclaimable();
    history_[next_] = Point{now_ms, held};
    next_ = (next_ + 1) % HISTORY;
    size_ = std::min(size_ + 1, HISTORY);

    auto growth = sustained_growth(now_ms);
    if (!growth || growth->per_second == 0) return std::nullopt;
    std::uint64_t room = limit_ > growth->floor ? limit_ - growth->floor : 0;
    // 100 MiB of room at 40 MiB/s lasts 2.5 s, an event at any level; at 20 MiB/s it lasts 5 s, an
    // event only from line_ up.
    std::int64_t horizon = growth->floor >= line_ ? ABOVE_LINE_MS : RACE_MS;
    // room * 1000 / growth > horizon, in 128 bits and without the division's rounding.
    if (static_cast<unsigned __int128>(room) * 1000 >
        static_cast<unsigned __int128>(growth->per_second) * horizon) {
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
