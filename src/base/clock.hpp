#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace oomsentry {

// A point in time: whole seconds and the nanoseconds within. For the
// real-time clock, seconds since the Unix epoch in UTC.
struct WallTime {
    std::int64_t seconds;
    std::int32_t nanoseconds;
};

using Clock = std::function<WallTime()>;

// The system's real-time clock.
WallTime system_time();

// A clock that is never stepped: time since boot, suspensions included. For
// measuring intervals, which a change of the wall clock must not stretch.
WallTime monotonic_time();

// What both clocks read the operating system through; tests step the wall
// clock here.
using ClockSource = int (*)(clockid_t, timespec*);
extern ClockSource clock_source;

}  // namespace oomsentry
