#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "io/output.hpp"

namespace oomsentry {

// What the kill sequence does to the process; tests put a recorder in its place.
class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // kill(2) on the own process; the result is not examined.
    virtual void send_signal(int signal) = 0;
    virtual void pause(std::chrono::seconds duration) = 0;
    // SIGQUIT, then a pause that ends once the JVM has written its thread
    // dump, at most at_most.
    virtual void quit_until_thread_dump(std::chrono::seconds at_most) = 0;
    // _exit(2): no destructors, no exit handlers, nothing that could wait.
    virtual void exit_now(int status) = 0;
    // For the runner that reached the sequence second: the first one ends the
    // process, so this one keeps its thread (and the lock it holds) until then.
    virtual void wait_for_end() = 0;
};

// Told once, by the runner that owns the sequence, before its first signal.
class KillNotice {
public:
    virtual ~KillNotice() = default;
    virtual void before_kill() = 0;
};

// The real process.
ProcessControl& this_process();

// The end of the JVM, one per process. Each step writes the kill line, sends
// its signal and pauses; after the pause of SIGKILL the process is still alive
// only as PID 1 of a namespace (the kernel ignores the SIGKILL that such a
// process sends itself), and _exit(137) ends it. The actions lead here, and
// the watchdog when they are late; each signal is sent once, by whichever of
// them takes it first, and the other waits for the end.
class KillSequence {
public:
    static constexpr std::chrono::seconds PAUSE{5};
    // How long SIGQUIT's pause lasts: PAUSE, or until the thread dump is
    // written (at most PAUSE), where the memory may not last that long.
    enum class Pause { Full, UntilThreadDump };
    static constexpr int STATUS_AFTER_PAUSE = 128 + 9;

    // err must not wait for room: nothing may hold up the signals.
    KillSequence(Output& err, ProcessControl& process) : err_(err), process_(process) {}
    KillSequence(const KillSequence&) = delete;
    KillSequence& operator=(const KillSequence&) = delete;

    // The actions' step: SIGQUIT (after the notice), then SIGKILL. A signal
    // already taken means the watchdog runs the rest: this thread waits for the end.
    void step(int signal, Pause pause = Pause::Full);

    // The watchdog's, at its deadline: the steps nobody has taken yet, the
    // line saying why first, to out (which must not wait either). Should the
    // actions have taken SIGQUIT, their SIGKILL is due within the pause; if it
    // has not come by then, whatever holds them up, it comes from here. So the
    // JVM ends within the deadline and the pause.
    void take_over(Output& out, std::string_view overdue_line);

    // The notice to give before the first signal; null for none. It must
    // return promptly: what can block is done elsewhere.
    void notify(KillNotice* notice) { notice_.store(notice); }

    // Writes through standard error without waiting and acts on the real process.
    static KillSequence& of_this_process();

private:
    // Takes SIGQUIT when nothing is taken yet, SIGKILL when it is not taken.
    bool take(int signal);
    void signal_and_pause(int signal, Pause pause = Pause::Full);

    // The actions and the watchdog race for these without a lock, which the
    // watchdog must never wait for: atomics. The signals taken: none, SIGQUIT,
    // or both.
    std::atomic<int> taken_{0};
    std::atomic<KillNotice*> notice_{nullptr};
    // Set at construction, read-only after.
    Output& err_;
    ProcessControl& process_;
};

}  // namespace oomsentry
