#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/err.hpp"

namespace oomsentry {

// The JVM's own diagnostic commands, as jcmd runs them: over the attach
// listener's socket in the temporary directory. The JVM's management beans
// do not offer every command (a compressed heap dump is one they lack); the
// listener does.
class AttachCommand {
public:
    // The most bytes of a command line that the listener reads: it drops a
    // longer request without an answer.
    static constexpr std::size_t ARGUMENT_BOUND = 1024;

    // Waits that long between two looks for the socket; false when the wait
    // cannot go on. An agent thread waits on its raw monitor: a JavaThread
    // asleep in native code holds up the JVM's exit until it returns, up to
    // the 300 ms the JVM gives such threads.
    using Pause = std::function<bool(std::chrono::milliseconds)>;
    // std::this_thread::sleep_for, for a thread that is not the agent's own.
    static bool sleep_pause(std::chrono::milliseconds pause);

    // Starts the JVM's attach listener when its socket is not there yet: the
    // trigger file and SIGQUIT, which the JVM then takes as a request to
    // start it rather than to print a thread dump. Waits at most `wait` for
    // the socket, which may not come; fails only when a trigger or socket
    // already there is not the JVM's own user's, or no trigger can be made.
    static Result<> start_listener(std::chrono::milliseconds wait, const Pause& pause = sleep_pause);

    // How long the listener may take to come up; the JVM starts it on a
    // thread of its own.
    static constexpr std::chrono::milliseconds LISTENER_START{5000};

    // start_listener where the JVM may be asked to; nothing, and no error,
    // when the options turn the attach mechanism off (SIGQUIT would then
    // print a thread dump) or the JVM leaves SIGQUIT alone.
    static Result<> start_listener_if_allowed(std::chrono::milliseconds wait, const Pause& pause = sleep_pause);

    // Asks the JVM for the listener and returns at once, where
    // start_listener_if_allowed would ask: the trigger and SIGQUIT, no wait. The
    // next start_listener waits for the socket and removes the trigger.
    static void request_listener();

    // Only a JVM that handles SIGQUIT itself can be asked to start the
    // listener: under -Xrs the signal's default action would end the process.
    static bool jvm_handles_sigquit();

    // Whether the JVM's listener is up now; a socket that is not the JVM's
    // is an error.
    static Result<bool> listening();

    // Removes a trigger this process made that the JVM has not yet taken:
    // a SIGQUIT meant for a thread dump would otherwise start the listener,
    // and a JVM that cannot create the listener's thread then exits.
    static void withdraw_trigger();

    // Just before SIGKILL: removes the listener's socket, when it is a socket
    // of the JVM's own user, which the JVM cannot remove once killed. Left
    // in /tmp it would outlive the JVM, and a later JVM of another user given
    // the same pid could neither remove nor use it.
    static void withdraw_socket();

    // Whether the JVM was launched with the attach mechanism off
    // (-XX:+DisableAttachMechanism, as env::launch_flag reads it): such a JVM
    // takes the listener's SIGQUIT for a thread dump.
    static bool disabled_by_options();

    // Whether the listener takes this command line.
    static bool fits(std::string_view command_line);

    // Runs one command line (such as "GC.heap_dump -gz=1 \"/x.hprof.gz\"") and
    // gives the JVM's answer: its text when the JVM ran the command, the error
    // otherwise. Blocks until the command has finished.
    // An answer that takes longer than `wait` is not waited for: the error
    // says so, and the JVM goes on with the command alone.
    static Result<std::string> run(std::string_view command_line,
                                   std::optional<std::chrono::milliseconds> wait = std::nullopt);

    // Whether the JVM's command takes the option (such as "-parallel"), as
    // the command's help lists it. A JVM that does not know an option reads
    // it as the command's argument: GC.heap_dump as the file to write.
    static Result<bool> takes_option(std::string_view command, std::string_view option);
    // The threads to give the command's -parallel: every processor the JVM
    // may use, where the command takes it; 0 where it does not, or its help
    // cannot be had.
    static unsigned parallel_threads(std::string_view command);

    static std::string socket_path();
};

// The argument as the diagnostic command parser reads one word: in double
// quotes, or in single quotes when it holds a double quote. Nothing when it
// cannot be written so (both quotes, or a line feed, which ends a command).
std::optional<std::string> command_word(std::string_view text);

}  // namespace oomsentry
