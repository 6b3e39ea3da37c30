/*
 * Hands descriptors from owner to owner, emptying the source before the target closes its old one.
 */
#include "io/unique_fd.hpp"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace oomsentry {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
    const int old = std::exchange(fd_, fd);
    // Resetting to the descriptor already held keeps it open.
    if (old < 0 || old == fd) return;
    const int saved = errno;
    ::close(old);
    errno = saved;
}

}  // namespace oomsentry
