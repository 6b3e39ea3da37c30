#pragma once

#include <string_view>

#include "base/err.hpp"

namespace oomsentry {

// Where the agent's lines go. Each call hands the whole text to the operating
// system at once, so lines from several threads never interleave and nothing
// waits in a buffer when the process is killed.
class Output {
public:
    virtual ~Output() = default;
    // On failure: Error::Io "write failed" with the operating system's error.
    virtual Result<> write(std::string_view text) = 0;
};

// Writes to a file descriptor with write(2), retrying EINTR and short writes.
class FdOutput final : public Output {
public:
    explicit FdOutput(int fd) : fd_(fd) {}
    Result<> write(std::string_view text) override;

private:
    int fd_;
};

Output& standard_output();
Output& standard_error();

}  // namespace oomsentry
