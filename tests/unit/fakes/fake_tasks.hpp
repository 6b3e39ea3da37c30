#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace oomsentry {

// A /proc/self/task of fixture files: one task per thread name.
class FakeTasks {
public:
    FakeTasks() {
        char pattern[] = "/tmp/oomsentry-tasks-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    ~FakeTasks() { std::filesystem::remove_all(dir_); }
    const std::string& dir() const { return dir_; }
    void task(int tid, const std::string& comm, const std::string& syscall, int switches) {
        std::string at = dir_ + "/" + std::to_string(tid);
        std::filesystem::create_directories(at);
        std::ofstream(at + "/comm") << comm << "\n";
        std::ofstream(at + "/syscall") << syscall << "\n";
        std::ofstream(at + "/status") << "Name:\t" << comm << "\nState:\tS (sleeping)\nvoluntary_ctxt_switches:\t"
                                      << switches << "\nnonvoluntary_ctxt_switches:\t0\n";
    }

private:
    std::string dir_;
};

// The signal thread's own wait, and a wait of the thread dump's for the VM thread.
inline const std::string SIGNAL_WAIT = "202 0x7fd91c002600 0x189 0x0 0x0 0x0 0xffffffff 0x7fd8f88eaa40 0x7fd925193b36";
inline const std::string VM_OPERATION_WAIT =
    "202 0x7fd91c015268 0x80 0x2 0x0 0x0 0x7fd91c0152b4 0x7fd8f88ea8f8 0x7fd925193d4b";

}  // namespace oomsentry
