#include "actions/process_group.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "io/quote.hpp"
#include "io/unique_fd.hpp"

namespace oomsentry {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How often a program whose output has ended is looked at.
constexpr milliseconds LOOK_EVERY{20};
// How long a killed program may take to be reaped.
constexpr milliseconds REAP_AFTER_KILL{1000};

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
    posix_spawnattr_t attributes;
    Attributes() { posix_spawnattr_init(&attributes); }
    ~Attributes() { posix_spawnattr_destroy(&attributes); }
};

// The JVM's descriptors that would survive the exec: those without
// close-on-exec, which the JVM and the application open too. One closed
// meanwhile by another thread costs nothing: the child's close of it fails
// quietly.
void close_inherited(posix_spawn_file_actions_t& actions, int keep) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int listing = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == listing || fd == keep) continue;
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            (void)posix_spawn_file_actions_addclose(&actions, static_cast<int>(fd));
        }
    }
    ::closedir(dir);
}

// The wait status that waitpid would give for what waitid saw.
int wait_status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
    return info.si_status & 0x7f;
}

}  // namespace

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

Result<ProcessGroup> ProcessGroup::spawn(const std::string& path, const std::vector<std::string>& environment) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(Error::io("no pipe for the output of " + quoted(path), errno));
    UniqueFd output(pipe_fds[0]);
    UniqueFd input(pipe_fds[1]);

    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files.actions, input.get(), 1);
    posix_spawn_file_actions_adddup2(&files.actions, input.get(), 2);
    close_inherited(files.actions, output.get());

    Attributes attributes;
    sigset_t none;
    sigemptyset(&none);
    sigset_t every;
    sigfillset(&every);
    // USEVFORK for glibc before 2.24, which otherwise forks; later ones always
    // start the child so.
    posix_spawnattr_setflags(&attributes.attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_USEVFORK);
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
    posix_spawnattr_setsigmask(&attributes.attributes, &none);
    posix_spawnattr_setsigdefault(&attributes.attributes, &every);

    std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, path.c_str(), &files.actions, &attributes.attributes, argv.data(), envp.data());
    // Only the child's copy of the writing end is left open, so that the
    // reading end sees the end of its output once its group has gone.
    input.reset();
    if (error != 0) {
        // The file was there at load: ENOENT now is most often the interpreter
        // its "#!" line names.
        std::string hint = error == ENOENT ? " (or the interpreter its #! line names is not there)" : "";
        return fail(Error::call(quoted(path) + " could not be started: " + errno_text(error) + hint));
    }
    return ProcessGroup(pid, std::move(output));
}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : pid_(other.pid_), output_(std::move(other.output_)), reaped_(std::exchange(other.reaped_, true)) {}

ProcessGroup::~ProcessGroup() {
    if (!reaped_) {
        kill_group();
        (void)reap(REAP_AFTER_KILL);
    }
}

void ProcessGroup::kill_group() {
    // The leader, reaped or not, is not yet waited for here: its id, and so
    // the group's, cannot have been taken by another process.
    ::kill(-pid_, SIGKILL);
}

std::optional<int> ProcessGroup::reap(milliseconds wait) {
    auto until = steady_clock::now() + wait;
    while (true) {
        siginfo_t info{};
        int got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
        if (got == 0 && info.si_pid == pid_) {
            reaped_ = true;
            return wait_status_of(info);
        }
        if (got != 0 && errno == EINTR) continue;
        if (got != 0 || steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(LOOK_EVERY, until - steady_clock::now()));
    }
}

ProcessGroup::Ended ProcessGroup::run_until(steady_clock::time_point bound,
                                            const std::function<void(std::string_view)>& sink) {
    std::optional<int> status;
    bool taken = false;  // reaped by someone else
    while (true) {
        // Seen ended, left a zombie (WNOWAIT) so that its group can still be
        // killed by its id.
        if (!status && !taken) {
            siginfo_t info{};
            int got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
            if (got == 0 && info.si_pid == pid_) status = wait_status_of(info);
            if (got != 0 && errno == ECHILD) taken = true;
        }
        if (taken && !output_) {
            reaped_ = true;
            return Ended{std::nullopt, true};
        }
        auto now = steady_clock::now();
        if (now >= bound) break;
        if (!output_) {
            if (status) break;
            std::this_thread::sleep_for(std::min<steady_clock::duration>(LOOK_EVERY, bound - now));
            continue;
        }
        // Once it has ended, only what is already in the pipe is read.
        auto left = std::chrono::duration_cast<milliseconds>(bound - now);
        int timeout = status ? 0 : static_cast<int>(std::min(left, LOOK_EVERY).count());
        pollfd ready{output_.get(), POLLIN, 0};
        int polled = ::poll(&ready, 1, timeout);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            if (status) break;
            continue;
        }
        char chunk[4096];
        ssize_t got = polled > 0 ? ::read(output_.get(), chunk, sizeof chunk) : -1;
        if (got > 0) {
            sink(std::string_view(chunk, static_cast<std::size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            output_.reset();
        }
    }
    // Whatever of its group is left, at the bound or after it ended, goes
    // before the JVM does.
    kill_group();
    if (taken) {
        reaped_ = true;
        return Ended{std::nullopt, true};
    }
    auto reaped = reap(status ? milliseconds(0) : REAP_AFTER_KILL);
    if (status && !reaped) reaped_ = false;
    return Ended{status};
}

}  // namespace oomsentry
