#pragma once

#include "actions/event.hpp"

namespace oomsentry::testing {

// The JVM's event with those flags and no description.
inline Event jvm_event(jint flags) { return Event::from_jvm(flags, nullptr); }

// The container watch's event.
inline Event container_event() { return Event::from_container_watch("Container memory event: near the limit."); }

}  // namespace oomsentry::testing
