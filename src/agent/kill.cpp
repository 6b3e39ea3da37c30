#include "agent/kill.hpp"

namespace oomsentry {

Result<> Kill::on_oom(JNIEnv*, jint flags) {
    // Near the container's limit the kernel may not wait five seconds: the
    // thread dump's end is enough there.
    auto pause = (flags & CONTAINER_MEMORY) ? KillSequence::Pause::UntilThreadDump : KillSequence::Pause::Full;
    sequence_.step(signal_, pause);
    return {};
}

}  // namespace oomsentry
