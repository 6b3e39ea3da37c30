#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>

#include "agent/kill_sequence.hpp"
#include "base/err.hpp"
#include "base/mutex.hpp"
#include "io/output.hpp"

namespace oomsentry {

// Ends the JVM when the handling of an event does not finish in time. The
// controller arms it when an event comes in and again, with a fresh deadline,
// when the threshold passes; if it is still armed when the deadline comes, it
// writes one line and runs what the actions have not yet taken of the kill
// sequence.
//
// Its thread is started at load time, because at the event thread creation may
// be what ran out. The thread blocks every signal, sleeps on a condition
// variable of its own while idle, takes no lock that the actions hold, calls
// nothing of the JVM and allocates nothing once started.
//
// It (and the termination log's writer, for the same reasons) is the thread
// that does not wait on a raw monitor as the agent's threads do: started
// before the JVM can run an agent thread, it is no thread
// the JVM knows, which the raw monitor functions need; and a JVM thread
// leaving a wait is held at a safepoint, which a hung collection or heap dump
// would never end. The JVM does not wait for it at exit either.
class Watchdog {
public:
    // What was under way when the deadline passed: it names the line.
    // Exiting: the JVM ran out of memory after it had begun to exit.
    enum class Phase { Event, Actions, Exiting };
    // How long a JVM that ran out of memory while exiting has to finish its
    // exit, at most the deadline: an exit that completes keeps its status, one
    // that hangs (a shutdown hook waiting for a thread that keeps running out)
    // is ended.
    static constexpr std::uint64_t EXIT_BOUND_SECONDS = 10;

    // Deadlines beyond this are waited for as this long.
    static constexpr std::uint64_t LONGEST_DEADLINE_SECONDS = std::uint64_t{100} * 365 * 24 * 3600;

    // err receives the watchdog's own line and must not wait for room. On
    // failure, the line saying why the thread could not be started, without a
    // line feed.
    static Result<std::unique_ptr<Watchdog>> start(std::uint64_t deadline_seconds, KillSequence& sequence, Output& err);
    // Stops and joins the thread; a kill sequence it is running ends the process first.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The deadline runs from now; an earlier one is replaced.
    void arm(Phase phase);
    // For an exhaustion once the JVM has begun to exit: the exit bound runs
    // from the first; an armed watchdog, and a later exhaustion, leave it.
    void arm_for_exit();
    // Back to idle: the deadline is forgotten.
    void disarm();

private:
    Watchdog(std::uint64_t deadline_seconds, KillSequence& sequence, Output& err);
    static void* thread_main(void* self);
    void watch();
    void expire(Phase phase);

    // Set before the thread starts, read-only after.
    std::chrono::seconds deadline_;
    KillSequence& sequence_;
    Output& err_;
    // Formatted at load time, so that expiry allocates nothing.
    std::string event_line_;
    std::string actions_line_;
    std::string exiting_line_;
    std::chrono::seconds exit_bound_;

    // Shared by the thread and the controller's arm and disarm.
    Mutex mutex_;
    std::condition_variable wake_;
    bool armed_ GUARDED_BY(mutex_) = false;
    // Apart from armed_, so that no disarm racing the destructor can undo it.
    bool stopping_ GUARDED_BY(mutex_) = false;
    Phase phase_ GUARDED_BY(mutex_) = Phase::Event;
    std::chrono::steady_clock::time_point expiry_ GUARDED_BY(mutex_){};
    // Written by start, read by the destructor; the thread never reads it.
    pthread_t thread_{};
};

}  // namespace oomsentry
