#pragma once

#include <cstddef>
#include <pthread.h>
#include <string_view>

#include "base/err.hpp"

namespace oomsentry {

// Starts a thread of the agent's own, outside the JVM, that blocks every
// signal: the JVM's signals (SIGQUIT above all) must go to the JVM's own
// threads. what names the thread in the error.
Result<pthread_t> start_quiet_thread(void* (*main)(void*), void* argument, std::size_t stack_size, const char* name,
                                     std::string_view what);

}  // namespace oomsentry
