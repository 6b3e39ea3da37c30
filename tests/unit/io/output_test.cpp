#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "io/output.hpp"

namespace oomsentry {
namespace {

std::atomic<int> interruptions{0};

void count_interruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

// SIGUSR1 interrupts a blocked write(2) instead of restarting it, as any
// handler installed without SA_RESTART does; the old handler comes back after.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action{};
        action.sa_handler = &count_interruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &saved_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &saved_, nullptr); }

private:
    struct sigaction saved_{};
};

// The smallest pipe there is, already full: the writer blocks at once, a
// signal then ends its write(2) with EINTR before any byte went out, and later
// with a short count once the reader has made some room.
TEST(FdOutput, AWriteInterruptedBySignalsIntoAFullPipeStillDeliversEveryByte) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int capacity = fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    std::string filler;
    while (true) {
        char block[512];
        std::fill(std::begin(block), std::end(block), '.');
        ssize_t n = ::write(fds[1], block, sizeof block);
        if (n <= 0) break;
        filler.append(block, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);

    std::string text;
    for (int i = 0; text.size() < 256 * 1024; ++i) text += "line " + std::to_string(i) + " of the report\n";

    InterruptingSignal signal;
    interruptions = 0;
    Result<> result;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        result = FdOutput(fds[1]).write(text);
        done = true;
    });
    pthread_t writer_thread = writer.native_handle();

    std::string received;
    char buffer[1024];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (received.size() < filler.size() + text.size()) {
        bool finished = done;
        if (!finished) pthread_kill(writer_thread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Once the writer is done, an empty pipe means it gave up early.
        if (finished) {
            ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        }
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    close(fds[0]);
    close(fds[1]);

    EXPECT_TRUE(result.has_value()) << to_string(result.error());
    EXPECT_GT(interruptions.load(), 0);
    EXPECT_EQ(received.size(), filler.size() + text.size());
    EXPECT_TRUE(received == filler + text) << "bytes lost or reordered";
}

}  // namespace
}  // namespace oomsentry
