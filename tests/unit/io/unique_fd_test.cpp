// The descriptor that closes itself: exactly once, and only what it still holds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "io/unique_fd.hpp"

namespace oomsentry {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, ClosesWhatItHoldsWhenItGoes) {
    int raw = open_null();
    { UniqueFd fd(raw); }
    EXPECT_FALSE(is_open(raw));
}

// A move hands the descriptor on: the one moved from closes nothing, and the
// one moved into closes what it held before.
TEST(UniqueFd, AMoveHandsTheDescriptorOnAndClosesTheOneReplaced) {
    int first = open_null();
    int second = open_null();
    UniqueFd to(first);
    {
        UniqueFd from(second);
        UniqueFd moved(std::move(from));
        EXPECT_FALSE(from);
        to = std::move(moved);
        EXPECT_FALSE(moved);
    }
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
    EXPECT_EQ(to.get(), second);
    to.reset();
    EXPECT_FALSE(is_open(second));
    EXPECT_FALSE(to);
}

TEST(UniqueFd, AReleasedDescriptorStaysOpen) {
    int raw = open_null();
    {
        UniqueFd fd(raw);
        EXPECT_EQ(fd.release(), raw);
    }
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
}

// A failed call's reason is read after the descriptors of its scope close.
TEST(UniqueFd, ClosingLeavesErrnoAsItWas) {
    UniqueFd fd(open_null());
    errno = ENOSPC;
    fd.reset();
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
}  // namespace oomsentry
