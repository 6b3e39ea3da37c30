#include "triggers/container_limit.hpp"

namespace oomsentry {

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t GIB = 1024 * MIB;

}  // namespace

ContainerLimitDecision::ContainerLimitDecision(std::uint64_t limit, std::uint64_t percent)
    : limit_(limit),
      // Rounded up, in 128 bits: a limit near 2^63 times 100 does not fit in 64.
      line_(static_cast<std::uint64_t>((static_cast<unsigned __int128>(limit) * percent + 99) / 100)) {}

std::optional<std::string> ContainerLimitDecision::on_sample(const MemorySample& sample, std::int64_t now_ms) {
    std::uint64_t held = sample.unreclaimable();
    if (held < line_) return std::nullopt;
    if (last_event_ms_ && now_ms - *last_event_ms_ < REPEAT_MS) return std::nullopt;
    last_event_ms_ = now_ms;
    auto percent = static_cast<std::uint64_t>(static_cast<unsigned __int128>(held) * 100 / limit_);
    std::uint64_t cache = sample.usage - held;
    return "Resource exhaustion event: the container's memory reached " + std::to_string(percent) + "% of its " +
           describe_bytes(limit_) + " limit, not counting " + describe_bytes(cache) + " of page cache.";
}

std::string describe_bytes(std::uint64_t bytes) {
    if (bytes >= GIB && bytes % GIB == 0) return std::to_string(bytes / GIB) + " GiB";
    if (bytes >= MIB) return std::to_string(bytes / MIB) + " MiB";
    if (bytes >= 1024) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace oomsentry
