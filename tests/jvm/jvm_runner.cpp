#include "jvm_runner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace oomsentry::jvmtest {
namespace {

using Clock = std::chrono::steady_clock;

// Variables that make the launcher print or add options of its own.
constexpr std::string_view launcher_variables[] = {"JAVA_TOOL_OPTIONS=", "_JAVA_OPTIONS=",
                                                   "JDK_JAVA_OPTIONS="};

// The filter covers what this process inherited; extra is appended after it, so a test can still
// pass one of the launcher variables on purpose.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view e{*entry};
        bool skip = false;
        for (auto prefix : launcher_variables) skip = skip || e.starts_with(prefix);
        if (!skip) env.emplace_back(e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers lead into the strings' own buffers, so the vector passed in must stay alive and
// unchanged until execve has read them. The closing null is how execve finds the end of the array.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] void child_fail(int fd, const char* what) {
    // The reason is taken before the first write, which could change errno.
    const char* reason = strerror(errno);
    (void)!write(fd, what, strlen(what));
    (void)!write(fd, ": ", 2);
    (void)!write(fd, reason, strlen(reason));
    (void)!write(fd, "\n", 1);
    // _exit skips the exit handlers and stdio buffers copied from the parent by fork; with exit,
    // buffered test output could appear twice. The caller sees exit code 127 and the message in
    // err.
    _exit(127);
}

// "/tmp/" + prefix + the pid, into a buffer of the caller's: no allocation
// between fork and exec.
void pid_path(char* buffer, std::size_t size, const char* prefix, pid_t pid) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid > 0 && count < 16);
    std::size_t at = 0;
    for (const char* c = "/tmp/"; *c != '\0' && at + 1 < size; ++c) buffer[at++] = *c;
    for (const char* c = prefix; *c != '\0' && at + 1 < size; ++c) buffer[at++] = *c;
    while (count > 0 && at + 1 < size) buffer[at++] = digits[--count];
    buffer[at] = '\0';
}

// Between fork and exec: only system calls.
[[noreturn]] void exec_child(const Command& command, char** argv, char** envp, int null_fd,
                             int out_fd, int err_fd) {
    setpgid(0, 0);
    if (dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) child_fail(err_fd, "dup2");
    if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) child_fail(2, "chdir");
    if (command.as) {
        // A JVM killed earlier at this pid (pids wrap at 32768 here) may have
        // left its listener's socket or trigger in /tmp: another user's JVM
        // could neither remove nor use them, and would run without a listener.
        char stale[64];
        for (const char* prefix : {".java_pid", ".attach_pid"}) {
            pid_path(stale, sizeof stale, prefix, getpid());
            (void)unlink(stale);
        }
        const Identity& who = *command.as;
        if (who.max_user_processes) {
            rlimit limit{*who.max_user_processes, *who.max_user_processes};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) child_fail(2, "setrlimit");
        }
        if (setgroups(0, nullptr) != 0) child_fail(2, "setgroups");
        if (setresgid(who.gid, who.gid, who.gid) != 0) child_fail(2, "setresgid");
        if (setresuid(who.uid, who.uid, who.uid) != 0) child_fail(2, "setresuid");
    }
    execve(argv[0], argv, envp);
    child_fail(2, "execve");
}

// Reads both pipes to their end; returns false if the deadline passed first.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err,
           std::vector<std::pair<size_t, Clock::time_point>>& out_reads,
           std::vector<std::pair<size_t, Clock::time_point>>& err_reads, Clock::time_point deadline) {
    // Both pipes are polled together, because reading one to its end first could block the child
    // on the other once that one is full.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remaining time is cut to whole milliseconds, so 0.4 ms left counts as 0 and ends the
        // wait.
        if (left.count() <= 0) return false;
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw std::runtime_error(std::string("poll: ") + strerror(errno));
        for (int i = 0; i < 2; ++i) {
            // A hangup also sets revents. The read then still returns what is left in the pipe,
            // and 0 after that, so the last output is not lost.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                if (i == 1) err_reads.emplace_back(err.size(), Clock::now());
                if (i == 0) out_reads.emplace_back(out.size(), Clock::now());
            } else if (n == 0 || errno != EINTR) {
                // End of file and a real read error both finish this stream, while EINTR leaves it
                // for the next round. poll ignores a negative descriptor; the pipe itself stays
                // open here and is closed by run.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return true;
}

std::string escaped(std::string_view text) {
    std::string shown;
    for (char c : text) {
        if (c == '\n') shown += "\\n";
        else shown += c;
    }
    return shown;
}

// A final line feed does not add an empty line: "a\n\nb\n" gives "a", "" and "b". The views point
// into text and must not outlive it.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        size_t end = text.find('\n');
        result.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return result;
}

uid_t unprivileged_uid() { return static_cast<uid_t>(200000 + getpid()); }

}  // namespace

// On a timeout run sends SIGKILL itself, so a timed-out run must not count as killed by the signal
// a test expects.
bool Outcome::killed_by(int signal) const {
    return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// The entries hold growing end offsets, so the first one beyond offset is the read that brought
// the byte. After reads of 100 and 50 bytes the ends are 100 and 150: offset 99 belongs to the
// first, 100 to the second, and 150 has no time.
std::optional<Clock::time_point> Outcome::err_read_at(size_t offset) const {
    for (const auto& [end, at] : err_reads)
        if (offset < end) return at;
    return std::nullopt;
}

std::optional<Clock::time_point> Outcome::last_out_read() const {
    if (out_reads.empty()) return std::nullopt;
    return out_reads.back().second;
}

std::optional<int> Outcome::exit_code() const {
    if (timed_out || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

Outcome run(const Command& command) {
    // All strings and pointer arrays are built before the fork, so the child does not have to
    // allocate them between fork and exec.
    std::vector<std::string> args = command.argv;
    std::vector<std::string> env = child_environment(command.env);
    std::vector<char*> argv = c_strings(args);
    std::vector<char*> envp = c_strings(env);

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) throw std::runtime_error(std::string("/dev/null: ") + strerror(errno));

    auto deadline = Clock::now() + command.timeout;
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) exec_child(command, argv.data(), envp.data(), null_fd, out_pipe[1], err_pipe[1]);

    // The kill of -pid below needs the group to exist even if the child has not run yet.
    setpgid(pid, pid);  // also done by the child; whichever runs first wins
    close(null_fd);
    // While the parent holds a write end, its pipe never reaches end of file, and drain would wait
    // until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);

    Outcome outcome;
    // After the kill, a second drain picks up what was still in the pipes. It has its own limit of
    // ten seconds, because a process that left the group could keep them open.
    if (!drain(out_pipe[0], err_pipe[0], outcome.out, outcome.err, outcome.out_reads, outcome.err_reads, deadline)) {
        outcome.timed_out = true;
        kill(-pid, SIGKILL);
        drain(out_pipe[0], err_pipe[0], outcome.out, outcome.err, outcome.out_reads, outcome.err_reads,
              Clock::now() + std::chrono::seconds(10));
    }
    outcome.ended = Clock::now();
    close(out_pipe[0]);
    close(err_pipe[0]);
    while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards. It creates
    // the directory with mode 0700, which the chmod opens so that another user can enter.
    std::string pattern = (std::filesystem::temp_directory_path() / "oomsentry-jvm-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path_ = pattern;
    if (chmod(path_.c_str(), 0755) != 0) throw std::runtime_error(std::string("chmod: ") + strerror(errno));
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Read-only directories made by a test must not stop the removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The mode is changed before the iterator steps on, since that step is what opens the
        // directory and descends into it.
        if (it->is_directory(ignored)) chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ignored);
}

Installation build_tree() { return {OOMSENTRY_AGENT_PATH, OOMSENTRY_JAVA_CLASSES}; }

UnprivilegedInstallation::UnprivilegedInstallation() : uid_(unprivileged_uid()) {
    namespace fs = std::filesystem;
    Installation source = build_tree();
    installation_.agent = dir_.path() + "/liboomsentry.so";
    installation_.classes = dir_.path() + "/classes";
    fs::copy_file(source.agent, installation_.agent);
    fs::copy(source.classes, installation_.classes, fs::copy_options::recursive);
    // Modes are set after copying, whatever the sources had: directories need the execute bit to
    // be entered by another uid, files need to be readable.
    for (auto& entry : fs::recursive_directory_iterator(dir_.path()))
        chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
}

Identity UnprivilegedInstallation::identity(std::optional<unsigned> max_user_processes) const {
    return {uid_, static_cast<gid_t>(uid_), max_user_processes};
}

// The parent directory still belongs to the test's user, so the identity can create files in the
// new directory but not beside it. An existing name makes mkdir fail and throws, as does a caller
// without the right to chown.
std::string UnprivilegedInstallation::writable_dir(const std::string& name) const {
    std::string path = dir_.path() + "/" + name;
    if (mkdir(path.c_str(), 0755) != 0 || chown(path.c_str(), uid_, static_cast<gid_t>(uid_)) != 0)
        throw std::runtime_error("cannot prepare " + path + ": " + strerror(errno));
    return path;
}

// Whichever element comes first is the file execve runs, and execve does not search PATH.
std::vector<std::string> launcher_argv(const std::string& java) {
    std::string_view emulator = OOMSENTRY_JAVA_EMULATOR;
    if (emulator.empty()) return {java};
    return {std::string(emulator), java};
}

Outcome run_java(const JavaRun& java, const Installation& where) {
    Command command;
    command.argv = launcher_argv(OOMSENTRY_JAVA);
    command.argv.insert(command.argv.end(), {"-Xshare:auto", "-XX:-UsePerfData"});
    std::string agent = "-agentpath:" + where.agent;
    if (java.agent_options) agent += "=" + *java.agent_options;
    command.argv.push_back(agent);
    command.argv.insert(command.argv.end(), java.jvm_flags.begin(), java.jvm_flags.end());
    command.argv.insert(command.argv.end(), {"-cp", where.classes, java.main_class});
    command.cwd = java.cwd;
    command.env = java.env;
    command.as = java.as;
    command.timeout = java.timeout;
    return run(command);
}

// A match in the middle of a line is skipped and the search goes on one character later. The
// line-start check may look back into the fragment before: in "a\n\nb\n", "a\n" ends at offset 2,
// and "\nb" matches there because offset 1 is a line feed.
testing::AssertionResult appear_in_order(std::string_view text, const std::vector<std::string>& fragments) {
    size_t from = 0;
    for (size_t i = 0; i < fragments.size(); ++i) {
        const std::string& fragment = fragments[i];
        size_t at = text.find(fragment, from);
        while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n')
            at = text.find(fragment, at + 1);
        if (at == std::string_view::npos) {
            return testing::AssertionFailure() << "fragment " << i << " \"" << escaped(fragment)
                                               << "\" does not start a line after offset " << from
                                               << " in:\n" << text;
        }
        from = at + fragment.size();
    }
    return testing::AssertionSuccess();
}

std::optional<std::string> line_starting_with(std::string_view text, std::string_view prefix) {
    for (std::string_view line : lines(text))
        if (line.starts_with(prefix)) return std::string(line);
    return std::nullopt;
}

std::vector<std::string> jni_check_warnings(const Outcome& outcome) {
    std::vector<std::string> found;
    for (const std::string* text : {&outcome.out, &outcome.err})
        for (std::string_view line : lines(*text))
            if (line.starts_with("WARNING") || line.starts_with("FATAL ERROR in native method"))
                found.emplace_back(line);
    return found;
}

}  // namespace oomsentry::jvmtest
