/*
 * Runs two replacement functions next to the C library's own and requires the same answers. The
 * first group waits on a condition variable with an absolute deadline on a chosen clock; its
 * helpers build that deadline and later check that the clock has reached it. The second group
 * looks up the loaded object that holds an address, and is compiled only where the headers define
 * DLFO_EH_SEGMENT_TYPE.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <dlfcn.h>
#include <exception>
#include <pthread.h>
#include <string>
#include <sys/auxv.h>
#include <thread>
#include <unistd.h>

// The replacements the shipped library calls instead (src/base/glibc_compat.cpp).
extern "C" int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                             const timespec* deadline);

namespace {

using ClockWait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);

// Every clock except CLOCK_REALTIME is read as CLOCK_MONOTONIC, so the case with the CPU-time
// clock still gets a well-formed deadline. A negative millis gives a time in the past.
timespec now_plus(clockid_t clock, long long millis) {
    timespec time{};
    clock_gettime(clock == CLOCK_REALTIME ? CLOCK_REALTIME : CLOCK_MONOTONIC, &time);
    long long nanos = time.tv_nsec + millis % 1000 * 1'000'000;
    // Borrows a second when the nanoseconds fall below zero. With millis -1500 and tv_nsec
    // 200,000,000, nanos is -300,000,000, the seconds change by -1 - 1 = -2, and tv_nsec becomes
    // 700,000,000.
    time.tv_sec += static_cast<time_t>(millis / 1000 + (nanos < 0 ? -1 : nanos / 1'000'000'000));
    time.tv_nsec = static_cast<long>((nanos % 1'000'000'000 + 1'000'000'000) % 1'000'000'000);
    return time;
}

bool reached(clockid_t clock, const timespec& deadline) {
    timespec time{};
    clock_gettime(clock, &time);
    return time.tv_sec > deadline.tv_sec || (time.tv_sec == deadline.tv_sec && time.tv_nsec >= deadline.tv_nsec);
}

struct Wait {
    std::string what;
    clockid_t clock;
    long long millis;
    long bad_nanos;  // when not 0, the deadline's tv_nsec
};

// With nobody signalling, the replacement must answer as the C library does,
// and a wait that times out must not end before its deadline on its clock.
TEST(CondClockWait, TimesOutAndRefusesAsTheCLibraryDoes) {
    const Wait waits[] = {
        {"monotonic, 100 ms ahead", CLOCK_MONOTONIC, 100, 0},
        {"monotonic, passed", CLOCK_MONOTONIC, -1500, 0},
        {"realtime, 100 ms ahead", CLOCK_REALTIME, 100, 0},
        {"a clock it does not wait on", CLOCK_PROCESS_CPUTIME_ID, 100, 0},
        {"nanoseconds out of range", CLOCK_MONOTONIC, 100, 1'000'000'000},
        {"negative nanoseconds", CLOCK_MONOTONIC, 100, -1},
    };
    for (const Wait& wait : waits) {
        SCOPED_TRACE(wait.what);
        int results[2] = {};
        const ClockWait functions[2] = {&::pthread_cond_clockwait, &__wrap_pthread_cond_clockwait};
        for (int i = 0; i < 2; ++i) {
            // Each call gets its own condition variable and mutex, so the second function cannot
            // be affected by what the first one left behind.
            pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
            pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
            timespec deadline = now_plus(wait.clock, wait.millis);
            if (wait.bad_nanos != 0) deadline.tv_nsec = wait.bad_nanos;
            pthread_mutex_lock(&mutex);
            results[i] = functions[i](&cond, &mutex, wait.clock, &deadline);
            // Only a timeout promises that the deadline has passed; a refused clock or a bad
            // tv_nsec returns without waiting for it.
            if (results[i] == ETIMEDOUT) {
                EXPECT_TRUE(reached(wait.clock, deadline)) << "ended early, function " << i;
            }
            pthread_mutex_unlock(&mutex);
        }
        // Index 0 is the C library, whose answer serves as the expected value, so no error number
        // is written down here.
        EXPECT_EQ(results[1], results[0]);
    }
}

TEST(CondClockWait, ASignalEndsTheWaitBeforeTheDeadline) {
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool ready = false;
    const timespec deadline = now_plus(CLOCK_MONOTONIC, 60'000);
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_mutex_lock(&mutex);
        ready = true;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
    });
    pthread_mutex_lock(&mutex);
    // The flag is tested under the mutex, so a signal sent before the wait begins is not missed
    // and a spurious wakeup only waits again. A timeout or an error ends the loop through result.
    int result = 0;
    while (!ready && result == 0) result = __wrap_pthread_cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &deadline);
    pthread_mutex_unlock(&mutex);
    signaller.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ready);
    EXPECT_FALSE(reached(CLOCK_MONOTONIC, deadline));
}

}  // namespace

#ifdef DLFO_EH_SEGMENT_TYPE

extern "C" int __wrap__dl_find_object(void* address, dl_find_object* result);

namespace {

int in_this_program = 0;

struct Address {
    std::string what;
    const void* address;
};

// The replacement must answer as the C library itself does, for code and data
// of the program, of shared libraries, of the kernel's vDSO, and for addresses
// in no loaded object.
TEST(FindObject, AnswersAsTheCLibraryDoes) {
    int on_stack = 0;
    // getauxval gives 0 when the kernel maps no vDSO; that case then asks about a null pointer
    // instead of 16 bytes past the start.
    const char* vdso = reinterpret_cast<const char*>(getauxval(AT_SYSINFO_EHDR));
    const Address addresses[] = {
        {"a function of the program", reinterpret_cast<const void*>(&__wrap__dl_find_object)},
        {"data of the program", &in_this_program},
        {"a function of libc", reinterpret_cast<const void*>(&::write)},
        {"a function of libstdc++", reinterpret_cast<const void*>(&std::terminate)},
        {"the vDSO", vdso != nullptr ? vdso + 16 : nullptr},
        {"the stack", &on_stack},
        {"address zero", nullptr},
    };
    for (const auto& [what, address] : addresses) {
        SCOPED_TRACE(what);
        dl_find_object expected{};
        dl_find_object got{};
        int expected_result = _dl_find_object(const_cast<void*>(address), &expected);
        ASSERT_EQ(__wrap__dl_find_object(const_cast<void*>(address), &got), expected_result);
        // A nonzero result means no object holds the address, so there are no fields to compare.
        if (expected_result != 0) continue;
        EXPECT_EQ(got.dlfo_map_start, expected.dlfo_map_start);
        EXPECT_EQ(got.dlfo_map_end, expected.dlfo_map_end);
        EXPECT_EQ(got.dlfo_eh_frame, expected.dlfo_eh_frame);
    }
}

}  // namespace

#endif
