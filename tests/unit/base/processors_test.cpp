#include <gtest/gtest.h>

#include <sched.h>

#include "base/processors.hpp"

namespace oomsentry {
namespace {

// The count follows the affinity mask, as taskset or a container's cpuset
// narrow it, not the machine's processors.
TEST(UsableProcessors, FollowTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));

    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    int second = first + 1;
    while (second < CPU_SETSIZE && !CPU_ISSET(second, &all)) ++second;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    CPU_SET(first, &narrowed);
    ASSERT_EQ(::sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    EXPECT_EQ(usable_processors(), 1u);
    if (second < CPU_SETSIZE) {
        CPU_SET(second, &narrowed);
        ASSERT_EQ(::sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
        EXPECT_EQ(usable_processors(), 2u);
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace oomsentry
