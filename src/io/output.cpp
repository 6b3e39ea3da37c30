#include "io/output.hpp"

#include <cerrno>
#include <unistd.h>

namespace oomsentry {

Result<> FdOutput::write(std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(Error::io("write failed", errno));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Never destroyed, not even at exit: the agent's threads may write to them to
// the process's last instant.
Output& standard_output() {
    static auto* const out = new FdOutput(STDOUT_FILENO);
    return *out;
}

Output& standard_error() {
    static auto* const err = new FdOutput(STDERR_FILENO);
    return *err;
}

}  // namespace oomsentry
