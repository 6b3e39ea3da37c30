/*
 * Holds at most one deadline at a time and ends the JVM through the kill sequence if it passes.
 * The arming calls and disarm only change the state under mutex_ and then wake the thread, which
 * decides in watch() what that state now means. When a deadline passes, expire() hands the line
 * for its phase to the kill sequence.
 */
#include "agent/watchdog.hpp"

#include <algorithm>

#include "base/quiet_thread.hpp"

namespace oomsentry {

namespace {

// The thread only waits, writes a line and signals: a small stack is plenty.
constexpr std::size_t STACK_SIZE = 256 * 1024;

}  // namespace

// The waits are capped but the first two lines print the deadline as given. The exit bound is the
// smaller of the two values: a deadline of 5 gives 5 s, one of 300 gives 10 s.
Watchdog::Watchdog(std::uint64_t deadline_seconds, KillSequence& sequence, Output& err)
    : deadline_(static_cast<std::chrono::seconds::rep>(std::min(deadline_seconds, LONGEST_DEADLINE_SECONDS))),
      sequence_(sequence),
      err_(err),
      event_line_("ERROR: the event was not handled within " + std::to_string(deadline_seconds) + " s\n"),
      actions_line_("ERROR: actions did not finish within " + std::to_string(deadline_seconds) + " s\n"),
      exiting_line_("ERROR: the JVM ran out of memory while exiting and had not exited " +
                    std::to_string(std::min(deadline_seconds, EXIT_BOUND_SECONDS)) + " s later\n"),
      exit_bound_(static_cast<std::chrono::seconds::rep>(std::min(deadline_seconds, EXIT_BOUND_SECONDS))) {}

Result<std::unique_ptr<Watchdog>> Watchdog::start(std::uint64_t deadline_seconds, KillSequence& sequence, Output& err) {
    std::unique_ptr<Watchdog> watchdog(new Watchdog(deadline_seconds, sequence, err));

    auto thread = OOMSENTRY_TRY(
        start_quiet_thread(&Watchdog::thread_main, watchdog.get(), STACK_SIZE, "oomsentry-wd", "the watchdog thread"));
    watchdog->thread_ = thread;
    return watchdog;
}

Watchdog::~Watchdog() {
    {
        Lock guard(mutex_);
        // Set under the mutex, so the thread cannot miss it between its check and its wait.
        stopping_ = true;
    }
    wake_.notify_one();
    pthread_join(thread_, nullptr);
}

void Watchdog::arm(Phase phase) {
    {
        Lock guard(mutex_);
        if (stopping_) return;
        armed_ = true;
        phase_ = phase;
        expiry_ = std::chrono::steady_clock::now() + deadline_;
    }
    wake_.notify_one();
}

void Watchdog::arm_for_exit() {
    {
        Lock guard(mutex_);
        if (stopping_ || armed_) return;
        armed_ = true;
        phase_ = Phase::Exiting;
        expiry_ = std::chrono::steady_clock::now() + exit_bound_;
    }
    wake_.notify_one();
}

void Watchdog::disarm() {
    {
        Lock guard(mutex_);
        armed_ = false;
    }
    wake_.notify_one();
}

void* Watchdog::thread_main(void* self) {
    try {
        static_cast<Watchdog*>(self)->watch();
    } catch (...) {
        // Locking failed, which a sound process never sees: no watchdog then.
    }
    return nullptr;
}

void Watchdog::watch() {
    Lock lock(mutex_);
    while (!stopping_) {
        // Every wake, spurious ones included, comes back here and reads the state afresh.
        if (!armed_) {
            lock.wait(wake_);
        } else if (std::chrono::steady_clock::now() < expiry_) {
            lock.wait_until(wake_, expiry_);
        } else {
            Phase phase = phase_;
            // Cleared before the unlock: an arm that comes while expire() runs then stays set for
            // the next round.
            armed_ = false;
            // Released so that arm and disarm do not block while the kill sequence runs.
            lock.unlock();
            expire(phase);
            lock.lock();
        }
    }
}

void Watchdog::expire(Phase phase) {
    sequence_.take_over(err_, phase == Phase::Event     ? event_line_
                              : phase == Phase::Actions ? actions_line_
                                                        : exiting_line_);
}

}  // namespace oomsentry
