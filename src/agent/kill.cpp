#include "agent/kill.hpp"

namespace oomsentry {

Result<> Kill::on_oom(JNIEnv*, const Event& event) {
    // Near the container's limit the kernel may not wait five seconds: the
    // thread dump's end is enough there.
    auto pause = event.near_container_limit() ? KillSequence::Pause::UntilThreadDump : KillSequence::Pause::Full;
    sequence_.step(signal_, pause);
    return {};
}

}  // namespace oomsentry
