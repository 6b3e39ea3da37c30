/*
 * Creates a pthread while the calling thread has all signals blocked, then puts the caller's own
 * mask back whether or not the creation worked.
 */
#include "base/quiet_thread.hpp"

#include <csignal>
#include <string>

namespace oomsentry {

Result<pthread_t> start_quiet_thread(void* (*main)(void*), void* argument, std::size_t stack_size, const char* name,
                                     std::string_view what) {
    auto failed = [what](int error) { return fail(Error::system("cannot start " + std::string(what), error)); };
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) return failed(error);
    (void)pthread_attr_setstacksize(&attributes, stack_size);
    // The new thread inherits the mask.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread{};
    // The pthread calls return their error number instead of setting errno, so it is held here
    // until the mask and the attributes are dealt with.
    int error = pthread_create(&thread, &attributes, main, argument);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) return failed(error);
    (void)pthread_setname_np(thread, name);
    return thread;
}

}  // namespace oomsentry
