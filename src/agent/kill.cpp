#include "agent/kill.hpp"

namespace oomsentry {

Result<> Kill::on_oom(JNIEnv*, jint) {
    sequence_.step(signal_);
    return {};
}

}  // namespace oomsentry
