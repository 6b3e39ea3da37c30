#pragma once
// Runs JVMs (and other commands) for the integration tests: separate stdout and
// stderr, the raw wait status, a hard timeout, and optionally an unprivileged
// identity with a cap on its processes so that thread creation can run out.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oomsentry::jvmtest {

// A user the child switches to before exec. Root ignores RLIMIT_NPROC, so
// exhausting threads needs such an identity.
struct Identity {
    uid_t uid;
    gid_t gid;
    std::optional<unsigned> max_user_processes;  // RLIMIT_NPROC, counts threads
};

struct Command {
    std::vector<std::string> argv{};  // argv[0] is an absolute path
    std::string cwd{};                // empty: the caller's
    std::vector<std::string> env{};   // extra NAME=value entries
    std::optional<Identity> as{};
    std::chrono::seconds timeout{60};
};

struct Outcome {
    std::string out;
    std::string err;
    int status = 0;  // as waitpid gives it
    bool timed_out = false;
    // For each read from standard error: the offset in err just past it, and
    // when it was read.
    std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> err_reads{};
    // The same for standard output.
    std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> out_reads{};
    // When both pipes had closed: the process and all it started had ended.
    std::chrono::steady_clock::time_point ended{};

    bool killed_by(int signal) const;
    std::optional<int> exit_code() const;
    // When the byte of err at this offset was read.
    std::optional<std::chrono::steady_clock::time_point> err_read_at(size_t offset) const;
    // When the last byte of out was read.
    std::optional<std::chrono::steady_clock::time_point> last_out_read() const;
};

// Runs the command in its own process group; on timeout the whole group gets SIGKILL.
Outcome run(const Command& command);

// A fresh directory (mode 0755) removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Where a JVM finds the agent library and the compiled test programs.
struct Installation {
    std::string agent;
    std::string classes;
};

// The agent and classes of the build tree.
Installation build_tree();

// A world-readable copy of the agent and the programs with an identity of its
// own: a uid derived from the test process's pid, so that concurrent tests do
// not share a process count.
class UnprivilegedInstallation {
public:
    UnprivilegedInstallation();
    const Installation& installation() const { return installation_; }
    const std::string& dir() const { return dir_.path(); }
    Identity identity(std::optional<unsigned> max_user_processes = std::nullopt) const;
    // A new directory under dir() that the identity may write to.
    std::string writable_dir(const std::string& name) const;

private:
    TempDir dir_;
    Installation installation_;
    uid_t uid_;
};

// The start of the command line that runs this java launcher: the launcher
// itself, behind the emulator when the tests run another machine's JVM.
std::vector<std::string> launcher_argv(const std::string& java);

struct JavaRun {
    std::string main_class{};
    std::optional<std::string> agent_options{};  // nullopt: "-agentpath:LIB" without "="
    std::vector<std::string> jvm_flags{};
    std::vector<std::string> env{};  // extra NAME=value entries
    std::string cwd{};
    std::optional<Identity> as{};
    std::chrono::seconds timeout{60};
};

Outcome run_java(const JavaRun& run, const Installation& where = build_tree());

// Each fragment must start at the beginning of a line, after the end of the one
// before it. A fragment ending in "\n" therefore matches whole lines, one
// without it a line prefix, and one starting with "\n" an empty line first.
testing::AssertionResult appear_in_order(std::string_view text,
                                         const std::vector<std::string>& fragments);

// The first line (without its line feed) that starts with prefix.
std::optional<std::string> line_starting_with(std::string_view text, std::string_view prefix);

// Lines in which -Xcheck:jni reports a misuse of JNI.
std::vector<std::string> jni_check_warnings(const Outcome& outcome);

}  // namespace oomsentry::jvmtest
