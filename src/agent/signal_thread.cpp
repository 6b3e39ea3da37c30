/*
 * Tells from a task's /proc files whether the JVM's signal thread has left its sleep and come back
 * to it. SignalThreadWait::find() picks the thread by its comm and keeps the call and the sleep
 * count as a baseline; in_wait() and returned() read the same task directory again and compare. A
 * file that cannot be read or parsed gives nothing, which returned() reports as false.
 */
#include "agent/signal_thread.hpp"

#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "io/files.hpp"

namespace oomsentry {

namespace {

// The kernel ends comm with a line feed, so the compared text has one too.
constexpr std::string_view SIGNAL_THREAD = "Signal Dispatch\n";

// The start of a small /proc file; what does not fit is not needed.
std::optional<std::string> read_start(const std::string& path) {
    return read_file_start<2048>(path, O_NOFOLLOW | O_NONBLOCK);
}

struct Wait {
    std::string call;
    std::uint64_t sleeps;
};

// These are two separate reads, not a snapshot: the thread may move on in between, and the count
// then belongs to a later moment than the call.
std::optional<Wait> current_wait(const std::string& task_dir) {
    auto syscall = read_start(task_dir + "/syscall");
    auto status = read_start(task_dir + "/status");
    if (!syscall || !status) return std::nullopt;
    auto call = sleeping_call(*syscall);
    auto sleeps = voluntary_switches(*status);
    if (!call || !sleeps) return std::nullopt;
    return Wait{std::string(*call), *sleeps};
}

}  // namespace

std::optional<std::string_view> sleeping_call(std::string_view syscall) {
    // "running", or "-1 sp pc" for a task stopped outside a call.
    if (syscall.empty() || syscall[0] < '0' || syscall[0] > '9') return std::nullopt;
    std::size_t first = syscall.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = syscall.find_first_of(" \n", first + 1);
    if (second == std::string_view::npos || second == first + 1) return std::nullopt;
    // Later arguments are cut off, so they play no part in the comparison with call_: "202 0x7f10
    // 0x80" gives "202 0x7f10".
    return syscall.substr(0, second);
}

std::optional<std::uint64_t> voluntary_switches(std::string_view status) {
    // The leading line feed ties the key to the start of a line; without it the key would also
    // match inside "nonvoluntary_ctxt_switches:".
    constexpr std::string_view key = "\nvoluntary_ctxt_switches:";
    std::size_t at = status.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = status.substr(at + key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data()) return std::nullopt;
    return value;
}

std::optional<SignalThreadWait> SignalThreadWait::find(const std::string& tasks_dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(tasks_dir.c_str()), &::closedir);
    if (!tasks) return std::nullopt;
    while (dirent* entry = ::readdir(tasks.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string task_dir = tasks_dir + "/" + entry->d_name;
        // A thread that ended since readdir() has no comm to read; the empty result is unequal to
        // the name and the search goes on.
        if (read_start(task_dir + "/comm") != SIGNAL_THREAD) continue;
        auto wait = current_wait(task_dir);
        // The first thread of that name decides: if it is not asleep in a call, the search ends
        // without a retry.
        if (!wait) return std::nullopt;
        return SignalThreadWait(std::move(task_dir), std::move(wait->call), wait->sleeps);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> SignalThreadWait::in_wait() const {
    auto wait = current_wait(task_dir_);
    if (!wait || wait->call != call_) return std::nullopt;
    return wait->sleeps;
}

bool SignalThreadWait::returned() const {
    auto sleeps = in_wait();
    // With a baseline of 41, a reading of 41 is still the same sleep, while 42 on the same call
    // means it has slept again.
    return sleeps && *sleeps > sleeps_;
}

}  // namespace oomsentry
