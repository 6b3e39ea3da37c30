#include "agent/kill.hpp"

namespace oomsentry {

Result<> Kill::on_oom(JNIEnv*, jint) {
    sequence_.step(KillSequence::Runner::Actions, signal_);
    return {};
}

}  // namespace oomsentry
