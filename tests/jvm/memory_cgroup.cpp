/*
 * Creates a memory cgroup with a limit below the test process's own, builds the command line that
 * runs a program inside it, and reads the kernel's figures for it. create locates the parent
 * through /proc/self, makes the directory and writes the limits; where that is impossible it
 * returns nothing and a reason, so a caller can decide what to do. The object owns the directory:
 * a move empties the source's path, and the destructor of the last holder kills the remaining
 * processes and removes it.
 */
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

// A file that cannot be opened gives an empty text, which the callers treat like missing
// information.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The flush sends the value to the kernel now, so that a refusal shows in the stream's state;
    // left to the destructor, the error would go unseen.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

// v2: the unified mount and the process's path in it.
std::optional<std::string> v2_parent(std::string& why_not) {
    std::istringstream mounts(read_text("/proc/self/mountinfo"));
    std::string mount;
    for (std::string line; std::getline(mounts, line);) {
        // The number of fields before the dash varies, so the type is looked for behind it. In "30
        // 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" the fifth field, /sys/fs/cgroup, is
        // the mount point.
        auto dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string skip, root;
        fields >> skip >> skip >> skip >> root >> mount;
        break;
    }
    std::istringstream cgroups(read_text("/proc/self/cgroup"));
    std::string own;
    for (std::string line; std::getline(cgroups, line);) {
        if (line.starts_with("0::")) own = line.substr(3);
    }
    if (mount.empty() || own.empty()) {
        why_not = "no cgroup v2 hierarchy is mounted";
        return std::nullopt;
    }
    std::string parent = mount + (own == "/" ? "" : own);
    // Spaces around the list let the name match as a whole word, also at either end: "cpu
    // memory\n" becomes " cpu memory  ".
    std::string enabled = " " + read_text(parent + "/cgroup.subtree_control") + " ";
    for (char& c : enabled) c = c == '\n' ? ' ' : c;
    if (enabled.find(" memory ") == std::string::npos) {
        std::string controllers = read_text(parent + "/cgroup.controllers");
        while (!controllers.empty() && controllers.back() == '\n') controllers.pop_back();
        why_not = "the cgroup v2 memory controller is not enabled for the children of " + parent +
                  " (cgroup.controllers there: " + controllers + ")";
        return std::nullopt;
    }
    return parent;
}

std::optional<MemoryCgroup> MemoryCgroup::create(std::uint64_t limit_bytes, std::string& why_not, Version version) {
    // The pid separates concurrent test processes, the serial number several cgroups within one.
    static std::atomic<int> serial{0};
    std::string name = "/oomsentry-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    if (version == Version::V2) {
        auto parent = v2_parent(why_not);
        if (!parent) return std::nullopt;
        std::string dir = *parent + name;
        if (mkdir(dir.c_str(), 0755) != 0) {
            why_not = "the cgroup v2 hierarchy is not writable here (" + dir + ")";
            return std::nullopt;
        }
        // From here the object owns the directory, so the early return below also removes it.
        MemoryCgroup cgroup(dir, version);
        if (!write_text(dir + "/memory.max", std::to_string(limit_bytes))) {
            why_not = "cannot set " + dir + "/memory.max";
            return std::nullopt;
        }
        // With swap left open, the JVM could grow past memory.max by swapping. The file is absent
        // where the kernel does not account for swap.
        if (access((dir + "/memory.swap.max").c_str(), W_OK) == 0) (void)write_text(dir + "/memory.swap.max", "0");
        return cgroup;
    }
    std::istringstream cgroups(read_text("/proc/self/cgroup"));
    std::string own;
    for (std::string line; std::getline(cgroups, line);) {
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        // The commas make the name match as a whole: "4:cpu,memory:/a" gives ",cpu,memory," and
        // the path "/a".
        std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        if (controllers.find(",memory,") != std::string::npos) own = line.substr(second + 1);
    }
    const std::string mount = "/sys/fs/cgroup/memory";
    if (own.empty() || access((mount + "/memory.limit_in_bytes").c_str(), R_OK) != 0) {
        why_not = "no cgroup v1 memory controller at " + mount;
        return std::nullopt;
    }
    std::string dir = mount + (own == "/" ? "" : own) + name;
    if (mkdir(dir.c_str(), 0755) != 0) {
        why_not = "the cgroup v1 memory controller is not writable here (" + dir + ")";
        return std::nullopt;
    }
    MemoryCgroup cgroup(dir, version);
    // Without swap the two limits are one; with it, memsw must not let the
    // JVM swap its way past the limit under test.
    if (!write_text(dir + "/memory.limit_in_bytes", std::to_string(limit_bytes))) {
        why_not = "cannot set " + dir + "/memory.limit_in_bytes";
        return std::nullopt;
    }
    // The kernel refuses a memsw limit below the memory limit, so the memory limit has to be
    // lowered first.
    if (access((dir + "/memory.memsw.limit_in_bytes").c_str(), W_OK) == 0) {
        (void)write_text(dir + "/memory.memsw.limit_in_bytes", std::to_string(limit_bytes));
    }
    return cgroup;
}

MemoryCgroup::~MemoryCgroup() {
    if (dir_.empty()) return;
    // rmdir fails while killed processes are still exiting, so it is retried for about ten
    // seconds. Reading the list anew catches processes forked in the meantime.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::istringstream procs(read_text(dir_ + "/cgroup.procs"));
        for (pid_t pid; procs >> pid;) kill(pid, SIGKILL);
        if (rmdir(dir_.c_str()) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string MemoryCgroup::usage_file() const {
    return dir_ + (version_ == Version::V1 ? "/memory.usage_in_bytes" : "/memory.current");
}

// Both files hold pairs of a key and a number. The key is compared whole, so oom_kill_disable in
// the v1 file is not mistaken for oom_kill; without that key the result is 0.
std::uint64_t MemoryCgroup::oom_kills() const {
    std::istringstream control(read_text(dir_ + (version_ == Version::V1 ? "/memory.oom_control" : "/memory.events")));
    for (std::string key; control >> key;) {
        std::uint64_t value = 0;
        control >> value;
        if (key == "oom_kill") return value;
    }
    return 0;
}

// dir_ becomes $0 of the shell script and the command its "$@", so neither needs quoting. The
// shell enters the cgroup under its own pid, which exec keeps, so the command is inside from its
// start; if entering fails, it is not run.
std::vector<std::string> MemoryCgroup::wrap(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", dir_};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

}  // namespace oomsentry::jvmtest
