/*
 * Ends the JVM with SIGQUIT and then SIGKILL, run by step() for one signal at a time or by
 * take_over() for whatever is left. Both go through take(), whose atomic taken_ only grows, up to
 * 2, and gives each signal to one caller; the loser waits for the end. The winner signals and
 * pauses in signal_and_pause(), and acts on the process through ProcessControl.
 */
#include "agent/kill_sequence.hpp"

#include <csignal>
#include <thread>
#include <unistd.h>

#include "actions/attach_command.hpp"
#include "agent/thread_dump_pause.hpp"
#include "io/nonblocking_output.hpp"

namespace oomsentry {

namespace {

class RealProcess final : public ProcessControl {
public:
    void send_signal(int signal) override {
        if (signal == SIGQUIT) AttachCommand::withdraw_trigger();
        // Once SIGKILL is out no code of this process may run again, so the socket is withdrawn
        // first.
        if (signal == SIGKILL) AttachCommand::withdraw_socket();
        ::kill(::getpid(), signal);
    }
    void pause(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
    void quit_until_thread_dump(std::chrono::seconds at_most) override {
        oomsentry::quit_until_thread_dump(
            "/proc/self/task", at_most, [this] { send_signal(SIGQUIT); }, real_pacing());
    }
    void exit_now(int status) override { ::_exit(status); }
    void wait_for_end() override {
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
};

}  // namespace

// Never destroyed, like the sequence.
ProcessControl& this_process() {
    static auto* const process = new RealProcess;
    return *process;
}

bool KillSequence::take(int signal) {
    if (signal == SIGQUIT) {
        int none = 0;
        // Succeeds only from 0: a SIGQUIT that comes after SIGKILL was taken is refused and leaves
        // the 2 in place.
        return taken_.compare_exchange_strong(none, 1);
    }
    // SIGKILL can be taken from 0 or 1: the first caller swaps out one of these and wins, a second
    // one gets 2 back and loses.
    return taken_.exchange(2) != 2;
}

void KillSequence::signal_and_pause(int signal, Pause pause) {
    // The signal goes out even when the line cannot be written.
    (void)err_.write("\noomsentry killing current process\n");
    if (signal == SIGQUIT && pause == Pause::UntilThreadDump) {
        process_.quit_until_thread_dump(PAUSE);
    } else {
        process_.send_signal(signal);
        process_.pause(PAUSE);
    }
    if (signal == SIGKILL) process_.exit_now(STATUS_AFTER_PAUSE);
}

void KillSequence::step(int signal, Pause pause) {
    if (!take(signal)) {
        process_.wait_for_end();
        // The real wait does not come back; with a ProcessControl whose wait does, this keeps the
        // signal from going out twice.
        return;
    }
    if (signal == SIGQUIT) {
        if (KillNotice* notice = notice_.load()) notice->before_kill();
    }
    signal_and_pause(signal, pause);
}

void KillSequence::take_over(Output& out, std::string_view overdue_line) {
    const bool quit = take(SIGQUIT);
    if (quit) {
        (void)out.write_fact(Fact::error, overdue_line);
        if (KillNotice* notice = notice_.load()) notice->before_kill();
        signal_and_pause(SIGQUIT);
    } else {
        process_.pause(PAUSE);
    }
    if (!take(SIGKILL)) {
        process_.wait_for_end();
        return;
    }
    // Reached with quit false only when SIGQUIT was taken elsewhere and SIGKILL was not; with quit
    // true the line is already written.
    if (!quit) (void)out.write_fact(Fact::error, overdue_line);
    signal_and_pause(SIGKILL);
}

KillSequence& KillSequence::of_this_process() {
    // Never destroyed, not even at exit: the watchdog or an event may run it
    // while exit() is under way on another thread.
    static auto* const sequence = new KillSequence(standard_error_without_waiting(), this_process());
    return *sequence;
}

}  // namespace oomsentry
