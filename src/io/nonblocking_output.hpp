#pragma once

#include <string_view>

#include "base/err.hpp"
#include "io/output.hpp"

namespace oomsentry {

// Writes only what the descriptor takes at once: before each write(2) it asks
// poll(2), without waiting, whether there is room, and drops the rest of a line
// that cannot go out (a full pipe nobody reads, a stalled terminal). The
// descriptor's own flags stay as they are: the JVM shares its open file, and
// O_NONBLOCK there would make the JVM's own writes fail.
class NonBlockingOutput final : public Output {
public:
    explicit NonBlockingOutput(int fd) : fd_(fd) {}
    // On a dropped line: Error::Io "write failed" with EAGAIN, or with the
    // operating system's error.
    Result<> write(std::string_view text) override;

private:
    int fd_;
};

// Standard error through NonBlockingOutput.
Output& standard_error_without_waiting();

}  // namespace oomsentry
