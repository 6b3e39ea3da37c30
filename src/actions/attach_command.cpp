#include "actions/attach_command.hpp"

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

#include "base/mutex.hpp"
#include "io/files.hpp"

namespace oomsentry {

namespace {

// Where HotSpot on Linux keeps the listener's socket and looks for the
// trigger, whatever java.io.tmpdir says.
constexpr std::string_view TEMP_DIRECTORY = "/tmp";

std::string trigger_path() { return std::string(TEMP_DIRECTORY) + "/.attach_pid" + std::to_string(::getpid()); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Only a socket of the JVM's own user is the JVM's: another user could have
// put one there to receive the command.
bool owned_socket(const std::string& path) {
    struct stat status {};
    if (!link_status(AT_FDCWD, path.c_str(), status)) return false;
    return S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid();
}

// The error carries errno: ENOENT where no socket of the JVM's own user is.
Result<int> connect_to_listener() {
    std::string path = AttachCommand::socket_path();
    auto not_there = [&](int error) {
        return fail(Error::io("the JVM's attach listener " + path + " is not there", error));
    };
    if (!owned_socket(path)) return not_there(ENOENT);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return not_there(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return not_there(errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        return not_there(error);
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

std::string AttachCommand::socket_path() { return std::string(TEMP_DIRECTORY) + "/.java_pid" + std::to_string(::getpid()); }

namespace {
// One start at a time: an event that comes while the warm-up waits for the
// listener waits with it rather than signal again.
Mutex starting;
// A JVM that did not start its listener once (-XX:+DisableAttachMechanism)
// will not the next time: each try would only print a thread dump.
bool refused GUARDED_BY(starting) = false;
}  // namespace

bool AttachCommand::start_listener(std::chrono::milliseconds wait) {
    auto listening = [] {
        auto fd = connect_to_listener();
        if (!fd) return false;
        // A connection the listener accepts and then finds empty is dropped.
        ::close(*fd);
        return true;
    };
    if (listening()) return true;
    Lock lock(starting);
    if (listening()) return true;
    if (refused) return false;
    std::string trigger = trigger_path();
    // Never through a link someone else left there.
    int fd = ::open(trigger.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Without the trigger the signal would only print a thread dump.
    if (fd < 0) return false;
    ::close(fd);
    ::kill(::getpid(), SIGQUIT);
    auto deadline = std::chrono::steady_clock::now() + wait;
    bool started = false;
    while (!(started = listening()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::unlink(trigger.c_str());
    if (!started) refused = true;
    return started;
}

Result<std::string> AttachCommand::run(std::string_view command_line) {
    auto connected = connect_to_listener();
    if (!connected) return fail(std::move(connected.error()));
    Fd fd(*connected);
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
    if (auto sent = send_all(fd.get(), request); !sent) return fail(std::move(sent.error()));
    ::shutdown(fd.get(), SHUT_WR);

    std::string reply;
    if (!read_to_end(fd.get(), reply)) {
        return fail(Error::io("the answer of the JVM's attach listener was cut short", errno));
    }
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

std::optional<std::string> command_word(std::string_view text) {
    if (text.find('\n') != std::string_view::npos) return std::nullopt;
    char quote = text.find('"') == std::string_view::npos ? '"' : '\'';
    if (text.find(quote) != std::string_view::npos) return std::nullopt;
    // A backslash before the closing quote would escape it.
    if (text.ends_with('\\')) return std::nullopt;
    return quote + std::string(text) + quote;
}

}  // namespace oomsentry
