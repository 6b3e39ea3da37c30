#include "agentcontroller/kill.hpp"

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace oomsentry::agentcontroller {

Result<> Kill::on_oom(JNIEnv*, jint) {
    // The signal goes out even when the line cannot be written.
    (void)err_.write("\noomsentry killing current process\n");
    ::kill(::getpid(), signal_);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (signal_ == SIGKILL) {
        // Still alive: the kernel ignores a SIGKILL that PID 1 of a namespace
        // (a container's entrypoint) sends itself.
        ::_exit(128 + SIGKILL);
    }
    return {};
}

}  // namespace oomsentry::agentcontroller
