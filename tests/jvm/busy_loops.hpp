#pragma once
// CPU contention for the real-JVM scenarios: two cores picked for a case, and
// busy loops that want them too (a CPU limit, noisy neighbours: what
// production has).

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace oomsentry::jvmtest {

// Two of the cores this process may use, picked by the case's name, so that
// the cases run side by side spread over the machine (on two cores, all
// share them).
inline std::vector<int> two_cores_for(const std::string& name) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
        }
    }
    if (cpus.empty()) cpus.push_back(0);
    std::size_t first = std::hash<std::string>{}(name) % cpus.size();
    return {cpus[first], cpus[(first + 1) % cpus.size()]};
}

// Processes that spin on those cores until destroyed.
class BusyLoops {
public:
    BusyLoops(int count, const std::vector<int>& cores) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cores) CPU_SET(cpu, &set);
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                (void)sched_setaffinity(0, sizeof set, &set);
                volatile unsigned long spin = 0;
                while (true) spin = static_cast<unsigned long>(spin) + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> pids_;
};

}  // namespace oomsentry::jvmtest
