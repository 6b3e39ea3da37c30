/*
 * Reads two kernel clocks through one replaceable function pointer; the timespec starts zeroed, so
 * a source that fills nothing in gives zero.
 */
#include "base/clock.hpp"

namespace oomsentry {

ClockSource clock_source = &::clock_gettime;

namespace {

WallTime read_clock(clockid_t id) {
    timespec now{};
    clock_source(id, &now);
    return WallTime{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec)};
}

}  // namespace

WallTime system_time() { return read_clock(CLOCK_REALTIME); }

WallTime monotonic_time() { return read_clock(CLOCK_BOOTTIME); }

}  // namespace oomsentry
