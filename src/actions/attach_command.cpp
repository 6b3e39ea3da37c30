#include "actions/attach_command.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <variant>

#include "base/processors.hpp"
#include "io/files.hpp"
#include "io/quote.hpp"
#include "io/unique_fd.hpp"
#include "jvm/launch_flags.hpp"

namespace oomsentry {

namespace {

// Where HotSpot on Linux keeps the listener's socket and looks for the
// trigger, whatever java.io.tmpdir says.
constexpr std::string_view TEMP_DIRECTORY = "/tmp";

std::string trigger_path() { return std::string(TEMP_DIRECTORY) + "/.attach_pid" + std::to_string(::getpid()); }

// Only a socket of the JVM's own user, served by this very process, is the
// JVM's: another user could have put one there to receive the command, or to
// answer it.
Result<UniqueFd> connect_to_listener() {
    std::string path = AttachCommand::socket_path();
    struct stat status {};
    if (!link_status(AT_FDCWD, path.c_str(), status)) {
        return fail(Error::io("the JVM's attach listener " + path + " is not there", errno));
    }
    if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) {
        return fail(Error::call("the JVM's attach listener " + quoted(path) +
                                " is not a socket of the JVM's own user: not used"));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return fail(Error::io("the JVM's attach listener " + path + " cannot be reached", ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A listener whose queue is full refuses at once rather than hold the caller.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(Error::io("no socket for the JVM's attach listener", errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(Error::io("the JVM's attach listener " + path + " did not take the connection", errno));
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != ::getpid()) {
        return fail(Error::call("the JVM's attach listener " + quoted(path) +
                                " is served by another process: not used"));
    }
    // The answer comes once the command has run, and the read waits for it:
    // the watchdog bounds that wait.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(Error::io("the JVM's attach listener " + path + " cannot be read", errno));
    }
    return fd;
}

Result<> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return fail(Error::io("the request to the JVM's attach listener failed", errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

}  // namespace

Result<bool> AttachCommand::listening() {
    // A connection the listener accepts and then finds empty is dropped: the
    // descriptor closes here.
    auto fd = connect_to_listener();
    if (fd) return true;
    if (std::holds_alternative<Error::Call>(fd.error().variant())) return fail(fd.error());
    return false;
}

namespace {

// The trigger, made now by this call (true), or found there as a file of the
// JVM's own user, a start under way (false). Anything else there, a link or a
// FIFO above all, is someone else's and refused.
Result<bool> create_trigger(const std::string& trigger) {
    // Gone between the two calls: the start that made it is over; once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd made(::open(trigger.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (made) return true;
        if (errno != EEXIST) return fail(Error::io("the attach trigger " + quoted(trigger) + " cannot be made", errno));
        struct stat status {};
        if (!link_status(AT_FDCWD, trigger.c_str(), status)) continue;
        if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) return false;
        return fail(Error::call("the attach trigger " + quoted(trigger) +
                                " is already there and is not a file of the JVM's own user: the attach listener is "
                                "not started"));
    }
    return fail(Error::io("the attach trigger " + quoted(trigger) + " cannot be made", EEXIST));
}

// A JVM that did not start its listener once (-XX:+DisableAttachMechanism)
// will not the next time: each try would only print a thread dump.
std::atomic<bool> refused{false};
// Set while a trigger this process made may still be there.
std::atomic<bool> trigger_made{false};
// Set while a trigger request_listener made waits for a start_listener to
// see it through.
std::atomic<bool> requested{false};

}  // namespace

std::string AttachCommand::socket_path() { return std::string(TEMP_DIRECTORY) + "/.java_pid" + std::to_string(::getpid()); }

bool AttachCommand::fits(std::string_view command_line) { return command_line.size() <= ARGUMENT_BOUND; }

bool AttachCommand::sleep_pause(std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    return true;
}

Result<> AttachCommand::start_listener(std::chrono::milliseconds wait, const Pause& pause) {
    auto up = OOMSENTRY_TRY(listening());
    if (up) {
        if (requested.exchange(false)) withdraw_trigger();
        return {};
    }
    if (refused.load()) return {};
    std::string trigger = trigger_path();
    // The trigger's exclusive creation decides who signals: a caller that
    // finds it there (the warm-up's start, while an event comes) only waits
    // for the socket, with no lock held.
    auto created = OOMSENTRY_TRY(create_trigger(trigger));
    if (created) {
        trigger_made.store(true);
        ::kill(::getpid(), SIGQUIT);
    }
    // A trigger of request_listener's is this caller's to see through.
    const bool ours = created || (requested.exchange(false) && trigger_made.load());
    auto deadline = std::chrono::steady_clock::now() + wait;
    bool started = false;
    while (!(started = listening().value_or(false)) && std::chrono::steady_clock::now() < deadline &&
           pause(std::chrono::milliseconds(20))) {
    }
    if (ours) {
        if (trigger_made.exchange(false)) ::unlink(trigger.c_str());
        if (!started) refused.store(true);
    }
    return {};
}

void AttachCommand::request_listener() {
    if (disabled_by_options() || !jvm_handles_sigquit() || listening().value_or(true)) return;
    const std::string trigger = trigger_path();
    auto created = create_trigger(trigger);
    // A trigger of the JVM's own user, before this process made any, is an
    // earlier process's of the same pid, killed while it waited: taken for a
    // start under way, it would keep this JVM's listener from ever starting.
    if (created && !*created && !trigger_made.load()) {
        ::unlink(trigger.c_str());
        created = create_trigger(trigger);
    }
    if (!created || !*created) return;
    requested.store(true);
    trigger_made.store(true);
    ::kill(::getpid(), SIGQUIT);
}

Result<> AttachCommand::start_listener_if_allowed(std::chrono::milliseconds wait, const Pause& pause) {
    if (disabled_by_options() || !jvm_handles_sigquit()) return {};
    return start_listener(wait, pause);
}

bool AttachCommand::jvm_handles_sigquit() {
    struct sigaction current {};
    if (::sigaction(SIGQUIT, nullptr, &current) != 0) return false;
    return (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
}

void AttachCommand::withdraw_socket() {
    const std::string socket = socket_path();
    struct stat status {};
    if (link_status(AT_FDCWD, socket.c_str(), status) && S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid()) {
        ::unlink(socket.c_str());
    }
}

void AttachCommand::withdraw_trigger() {
    if (trigger_made.exchange(false)) ::unlink(trigger_path().c_str());
}

bool AttachCommand::disabled_by_options() { return env::launch_flag("DisableAttachMechanism").value_or(false); }

Result<std::string> AttachCommand::run(std::string_view command_line, std::optional<std::chrono::milliseconds> wait) {
    if (!fits(command_line)) {
        return fail(Error::call("jcmd " + std::string(command_line) + " failed: the command takes " +
                                std::to_string(command_line.size()) + " bytes, the attach listener reads at most " +
                                std::to_string(ARGUMENT_BOUND)));
    }
    UniqueFd fd = OOMSENTRY_TRY(connect_to_listener());
    // Protocol 1: the version, the operation and its three arguments, each
    // ended by a NUL.
    std::string request = "1";
    request += '\0';
    request += "jcmd";
    request += '\0';
    request += command_line;
    request += '\0';
    request += '\0';
    request += '\0';
    OOMSENTRY_TRY(send_all(fd.get(), request));
    ::shutdown(fd.get(), SHUT_WR);

    if (wait) {
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*wait).count();
        timeval bound{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    std::string reply;
    if (!read_to_end(fd.get(), reply)) {
        if (wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return fail(Error::call("jcmd " + std::string(command_line) + " gave no answer within " +
                                    std::to_string(wait->count()) + " ms: not waited for"));
        }
        return fail(Error::io("the answer of the JVM's attach listener was cut short", errno));
    }
    // The listener closes without a word on a request it cannot parse.
    if (reply.empty()) return fail(Error::call("jcmd " + std::string(command_line) + " failed: no answer"));
    // The status, a line of its own, then the command's output.
    std::size_t line_end = reply.find('\n');
    std::string status = reply.substr(0, line_end);
    std::string text = line_end == std::string::npos ? std::string() : reply.substr(line_end + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (status != "0") {
        return fail(Error::call("jcmd " + std::string(command_line) + " failed: " +
                               (text.empty() ? "status " + status : text)));
    }
    return text;
}

Result<bool> AttachCommand::takes_option(std::string_view command, std::string_view option) {
    auto help = OOMSENTRY_TRY(run("help " + std::string(command)));
    // One line an option: "\t-parallel : [optional] ...".
    std::string_view text = help;
    while (!text.empty()) {
        std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (line.starts_with(option) && line.substr(option.size()).starts_with(" :")) return true;
    }
    return false;
}

unsigned AttachCommand::parallel_threads(std::string_view command) {
    auto parallel = takes_option(command, "-parallel");
    return parallel && *parallel ? usable_processors() : 0;
}

std::optional<std::string> command_word(std::string_view text) {
    if (text.find('\n') != std::string_view::npos) return std::nullopt;
    char quote = text.find('"') == std::string_view::npos ? '"' : '\'';
    if (text.find(quote) != std::string_view::npos) return std::nullopt;
    // A backslash before the closing quote would escape it.
    if (text.ends_with('\\')) return std::nullopt;
    return quote + std::string(text) + quote;
}

}  // namespace oomsentry
