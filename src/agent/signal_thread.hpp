#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oomsentry {

// The JVM writes SIGQUIT's thread dump on its signal thread ("Signal
// Dispatcher", "Signal Dispatch" in the kernel's 15 characters), which then
// goes back to its wait for the next signal. Seen from /proc: the thread's
// syscall file names the futex it sleeps on (the thread dump's own waits for
// the VM thread are on others), and its status counts each time it went to
// sleep. Taken before the signal, the wait tells when the dump is written:
// the thread has slept again since, on the same futex.
class SignalThreadWait {
public:
    // The signal thread's wait now; nothing when no thread of that name is
    // found in tasks_dir (/proc/self/task) or it is not asleep in a call.
    static std::optional<SignalThreadWait> find(const std::string& tasks_dir);

    // True once the thread has left the wait and come back to it.
    bool returned() const;

    // The thread's sleeps so far while it is in that wait now; nothing while
    // it is away from it. A change between two readings in the wait means it
    // left and came back in between.
    std::optional<std::uint64_t> in_wait() const;

private:
    SignalThreadWait(std::string task_dir, std::string call, std::uint64_t sleeps)
        : task_dir_(std::move(task_dir)), call_(std::move(call)), sleeps_(sleeps) {}

    std::string task_dir_;
    std::string call_;
    std::uint64_t sleeps_;
};

// From a task's syscall file, the call and its first argument ("202
// 0x7f...") while it sleeps in one; nothing while it runs.
std::optional<std::string_view> sleeping_call(std::string_view syscall);

// From a task's status file, its voluntary context switches.
std::optional<std::uint64_t> voluntary_switches(std::string_view status);

}  // namespace oomsentry
