#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base/err.hpp"
#include "io/unique_fd.hpp"

namespace oomsentry {

// A program run in a process group of its own, so that it and whatever it
// starts can be ended at once. Started with posix_spawn, which glibc does
// with vfork's semantics: the JVM's address space is not copied, however
// large, and the program starts where no memory is left for a copy. No
// shell comes in between: the path is run as it is, with no arguments. Its
// standard input is /dev/null, its standard output and error one pipe that
// the caller reads; it inherits none of the JVM's other descriptors, its
// signals at their defaults, none blocked.
class ProcessGroup {
public:
    // environment: "NAME=value" entries, the whole environment it gets. The
    // error says why the program could not be started, with errno.
    static Result<ProcessGroup> spawn(const std::string& path, const std::vector<std::string>& environment);

    ProcessGroup(ProcessGroup&& other) noexcept;
    ProcessGroup& operator=(ProcessGroup&&) = delete;
    // Ends a group still running, and reaps its leader.
    ~ProcessGroup();

    // How the program ended: its wait status, or nothing when it had not
    // ended by the bound and its group was killed. A program that another
    // part of the process reaped first (SIGCHLD ignored, a waitpid(-1)) has
    // ended with its status unknown, once its output has ended.
    struct Ended {
        std::optional<int> status;
        bool status_unknown = false;
    };
    // Hands its output to the sink as it comes, until the program has ended
    // or the bound has come; at the bound, or once the program has ended,
    // what is left of its group is killed. Never waits past the bound (but
    // for a moment to reap the killed program).
    Ended run_until(std::chrono::steady_clock::time_point bound, const std::function<void(std::string_view)>& sink);

    pid_t pid() const { return pid_; }

private:
    ProcessGroup(pid_t pid, UniqueFd output) : pid_(pid), output_(std::move(output)) {}
    void kill_group();
    // Reaps the leader if it has ended; waits at most `wait` for that.
    std::optional<int> reap(std::chrono::milliseconds wait);

    pid_t pid_;
    UniqueFd output_;  // the pipe's reading end, none once closed
    bool reaped_ = false;
};

// The wait status as one phrase: "exited with status 3", "was ended by signal 9".
std::string describe_wait_status(int status);

}  // namespace oomsentry
