#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "io/nonblocking_output.hpp"

namespace oomsentry {
namespace {

int io_error(const Result<>& result) {
    if (result) return 0;
    const auto* io = std::get_if<Error::Io>(&result.error().variant());
    return io != nullptr ? io->error.value() : -1;
}

// A pipe of one page whose read end the test keeps and does not read.
struct StalledPipe {
    StalledPipe() {
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        EXPECT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    }
    ~StalledPipe() {
        close(ends[0]);
        close(ends[1]);
    }
    // Fills the pipe through an open file of its own, so that the write end's
    // file stays blocking.
    void fill() {
        int filler = open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filler, 0);
        std::string block(4096, 'x');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        close(filler);
    }
    std::string drain() {
        std::string got(1 << 16, '\0');
        ssize_t n = read(ends[0], got.data(), got.size());
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return got;
    }
    int ends[2] = {-1, -1};
};

TEST(NonBlockingOutput, WritesTheWholeLineWhenThereIsRoom) {
    StalledPipe pipe;
    NonBlockingOutput out(pipe.ends[1]);
    EXPECT_TRUE(out.write("one line\n"));
    EXPECT_EQ(pipe.drain(), "one line\n");
}

TEST(NonBlockingOutput, DropsTheLineAtOnceWhenThePipeIsFullAndLeavesTheFileBlocking) {
    StalledPipe pipe;
    pipe.fill();
    NonBlockingOutput out(pipe.ends[1]);
    auto written = std::async(std::launch::async, [&] { return out.write("dropped\n"); });
    if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        pipe.drain();  // lets the blocked write finish so the test can end
        FAIL() << "the write waited for room";
    }
    EXPECT_EQ(io_error(written.get()), EAGAIN);
    EXPECT_EQ(fcntl(pipe.ends[1], F_GETFL) & O_NONBLOCK, 0);
}

TEST(NonBlockingOutput, ReportsWhatTheSystemSaysAboutUnwritableDescriptors) {
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(io_error(NonBlockingOutput(full).write("x\n")), ENOSPC);
    close(full);
    EXPECT_EQ(io_error(NonBlockingOutput(full).write("x\n")), EBADF);
}

}  // namespace
}  // namespace oomsentry
