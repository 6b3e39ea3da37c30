#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/err.hpp"
#include "io/unique_fd.hpp"

namespace oomsentry {

// Reads until the buffer is full or the file ends, retrying EINTR, and
// allocates nothing: the bytes read, or -1 with errno set. from_start: with
// pread(2) from the file's start, leaving its offset alone.
ssize_t read_fully(int fd, std::span<char> buffer, bool from_start = false);

// Appends what is left to read on the descriptor to text: false, with errno
// set, when a read failed.
bool read_to_end(int fd, std::string& text);

// The path opened for reading, close-on-exec, with the extra flags; nothing
// held, with errno set, when it cannot be opened.
UniqueFd open_to_read(const std::string& path, int flags = 0);

// The whole file, or a System error that names it, with the system's reason.
Result<std::string> read_file(const std::string& path);

// The start of a small file, at most N bytes, read into a buffer on the
// stack: what does not fit is not needed. Nothing when it cannot be opened
// or read.
template <std::size_t N>
std::optional<std::string> read_file_start(const std::string& path, int flags = 0) {
    UniqueFd fd = open_to_read(path, flags);
    if (!fd) return std::nullopt;
    std::array<char, N> buffer;
    ssize_t filled = read_fully(fd.get(), buffer);
    if (filled < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(filled));
}

// lstat(2) of the name, relative to the directory (AT_FDCWD: to the working
// directory), through the system call: the glibc functions of the stat family
// bind, on a glibc 2.33 or later toolchain, to a version older systems lack.
bool link_status(int directory_fd, const char* name, struct stat& status);

// stat(2) of the path, links followed, the same way.
bool path_status(const char* path, struct stat& status);

// fstat(2) of an open file, the same way.
bool open_file_status(int fd, struct stat& status);

}  // namespace oomsentry
