/*
 * Reads CLOCK_REALTIME, so a later call can return an earlier time when the system clock is set
 * back.
 */
#include "clock.hpp"

#include <ctime>

namespace oomsentry {

WallTime system_time() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return WallTime{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec)};
}

}  // namespace oomsentry
