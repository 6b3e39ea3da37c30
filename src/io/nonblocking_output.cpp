#include "io/nonblocking_output.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace oomsentry {

namespace {

// A signal may interrupt a call a few times; more than that is not a reason to wait.
constexpr int INTERRUPTED_RETRIES = 8;

bool has_room(int fd, int& error) {
    for (int attempt = 0; attempt < INTERRUPTED_RETRIES; ++attempt) {
        pollfd request{.fd = fd, .events = POLLOUT, .revents = 0};
        int ready = ::poll(&request, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            error = errno;
            return false;
        }
        // POLLERR and POLLHUP come with POLLOUT on a pipe without reader;
        // write(2) then says EPIPE, which is the better reason.
        if ((request.revents & POLLNVAL) != 0) {
            error = EBADF;
            return false;
        }
        if ((request.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            error = EAGAIN;
            return false;
        }
        return true;
    }
    error = EINTR;
    return false;
}

}  // namespace

Result<> NonBlockingOutput::write(std::string_view text) {
    int interrupted = 0;
    while (!text.empty()) {
        int error = 0;
        if (!has_room(fd_, error)) return fail(Error::io("write failed", error));
        ssize_t written = ::write(fd_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR && ++interrupted < INTERRUPTED_RETRIES) continue;
            return fail(Error::io("write failed", errno));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Output& standard_error_without_waiting() {
    // Never destroyed: the watchdog may write to it to the process's last instant.
    static auto* const err = new NonBlockingOutput(STDERR_FILENO);
    return *err;
}

}  // namespace oomsentry
