#include "memory_cgroup.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace oomsentry::jvmtest {

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

std::optional<MemoryCgroup> MemoryCgroup::create(std::uint64_t limit_bytes, std::string& why_not) {
    std::istringstream cgroups(read_text("/proc/self/cgroup"));
    std::string own;
    for (std::string line; std::getline(cgroups, line);) {
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        if (controllers.find(",memory,") != std::string::npos) own = line.substr(second + 1);
    }
    const std::string mount = "/sys/fs/cgroup/memory";
    if (own.empty() || access((mount + "/memory.limit_in_bytes").c_str(), R_OK) != 0) {
        why_not = "no cgroup v1 memory controller at " + mount;
        return std::nullopt;
    }
    static std::atomic<int> serial{0};
    std::string dir = mount + (own == "/" ? "" : own) + "/oomsentry-test-" + std::to_string(getpid()) + "-" +
                      std::to_string(serial++);
    if (mkdir(dir.c_str(), 0755) != 0) {
        why_not = "the cgroup v1 memory controller is not writable here (" + dir + ")";
        return std::nullopt;
    }
    MemoryCgroup cgroup(dir);
    // Without swap the two limits are one; with it, memsw must not let the
    // JVM swap its way past the limit under test.
    if (!write_text(dir + "/memory.limit_in_bytes", std::to_string(limit_bytes))) {
        why_not = "cannot set " + dir + "/memory.limit_in_bytes";
        return std::nullopt;
    }
    if (access((dir + "/memory.memsw.limit_in_bytes").c_str(), W_OK) == 0) {
        (void)write_text(dir + "/memory.memsw.limit_in_bytes", std::to_string(limit_bytes));
    }
    return cgroup;
}

MemoryCgroup::~MemoryCgroup() {
    if (dir_.empty()) return;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::istringstream procs(read_text(dir_ + "/cgroup.procs"));
        for (pid_t pid; procs >> pid;) kill(pid, SIGKILL);
        if (rmdir(dir_.c_str()) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::uint64_t MemoryCgroup::oom_kills() const {
    std::istringstream control(read_text(dir_ + "/memory.oom_control"));
    for (std::string key; control >> key;) {
        std::uint64_t value = 0;
        control >> value;
        if (key == "oom_kill") return value;
    }
    return 0;
}

std::vector<std::string> MemoryCgroup::wrap(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", dir_};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

}  // namespace oomsentry::jvmtest
