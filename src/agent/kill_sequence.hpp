#pragma once

#include <atomic>
#include <chrono>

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
// process sends itself), and _exit(137) ends it. The actions and the watchdog
// both lead here; whichever arrives first runs it, the other waits for the end.
class KillSequence {
public:
    enum class Runner : int { Actions = 1, Watchdog = 2 };

    static constexpr std::chrono::seconds PAUSE{5};
    // How long SIGQUIT's pause lasts: PAUSE, or until the thread dump is
    // written (at most PAUSE), where the memory may not last that long.
    enum class Pause { Full, UntilThreadDump };
    static constexpr int STATUS_AFTER_PAUSE = 128 + 9;

    // err must not wait for room: nothing may hold up the signals.
    KillSequence(Output& err, ProcessControl& process) : err_(err), process_(process) {}
    KillSequence(const KillSequence&) = delete;
    KillSequence& operator=(const KillSequence&) = delete;

    // True when runner owns the sequence: it arrived first now, or before.
    bool claim(Runner runner);

    // One signal of the sequence when runner owns it; otherwise waits for the end.
    void step(Runner runner, int signal, Pause pause = Pause::Full);

    // SIGQUIT, then SIGKILL.
    void run(Runner runner);

    // The notice to give before the first signal; null for none.
    void notify(KillNotice* notice) { notice_.store(notice); }

    // Writes through standard error without waiting and acts on the real process.
    static KillSequence& of_this_process();

private:
    // The actions and the watchdog race for these without a lock, which the
    // watchdog must never wait for: atomics.
    std::atomic<int> owner_{0};
    std::atomic<KillNotice*> notice_{nullptr};
    std::atomic<bool> noticed_{false};
    // Set at construction, read-only after.
    Output& err_;
    ProcessControl& process_;
};

}  // namespace oomsentry
