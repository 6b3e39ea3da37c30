#pragma once

#include <condition_variable>
#include <mutex>

// What guards a member, said where clang's thread-safety analysis
// (-Wthread-safety, the clang build of scripts/test) checks it; other
// compilers see nothing.
#if defined(__clang__)
#define OOMSENTRY_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define OOMSENTRY_THREAD_ANNOTATION(attribute)
#endif

#define CAPABILITY(name) OOMSENTRY_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY OOMSENTRY_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) OOMSENTRY_THREAD_ANNOTATION(guarded_by(mutex))
#define REQUIRES(...) OOMSENTRY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OOMSENTRY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OOMSENTRY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For the wrappers themselves, whose bodies hand the work to the standard library.
#define NO_THREAD_SAFETY_ANALYSIS OOMSENTRY_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace oomsentry {

// A std::mutex the analysis knows. Like std::mutex, lock throws
// std::system_error when the mutex cannot be locked.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

private:
    friend class Lock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::unique_lock does, and waits on a
// condition variable with it.
class SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS : lock_(mutex.mutex_) {}
    // Takes over a mutex that the caller has locked.
    Lock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS
        : lock_(mutex.mutex_, std::adopt_lock) {}
    ~Lock() RELEASE() NO_THREAD_SAFETY_ANALYSIS = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { lock_.unlock(); }
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { lock_.lock(); }

    // The mutex is released while the wait lasts and held again when it ends,
    // as for std::condition_variable's own wait.
    void wait(std::condition_variable& condition) NO_THREAD_SAFETY_ANALYSIS { condition.wait(lock_); }
    template <typename Clock, typename Duration>
    void wait_until(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& due)
        NO_THREAD_SAFETY_ANALYSIS {
        (void)condition.wait_until(lock_, due);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace oomsentry
