#pragma once

#include <cstdint>
#include <functional>

namespace oomsentry {

// A point in UTC: whole seconds since the Unix epoch and the nanoseconds within.
struct WallTime {
    std::int64_t seconds;
    std::int32_t nanoseconds;
};

using Clock = std::function<WallTime()>;

// The system's real-time clock.
WallTime system_time();

}  // namespace oomsentry
