#pragma once

#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace oomsentry {

// Reads until the buffer is full or the file ends, retrying EINTR, and
// allocates nothing: the bytes read, or -1 with errno set. from_start: with
// pread(2) from the file's start, leaving its offset alone.
ssize_t read_fully(int fd, std::span<char> buffer, bool from_start = false);

// Appends what is left to read on the descriptor to text: false, with errno
// set, when a read failed.
bool read_to_end(int fd, std::string& text);

// lstat(2) of the name, relative to the directory (AT_FDCWD: to the working
// directory), through the system call: the glibc functions of the stat family
// bind, on a glibc 2.33 or later toolchain, to a version older systems lack.
bool link_status(int directory_fd, const char* name, struct stat& status);

// stat(2) of the path, links followed, the same way.
bool path_status(const char* path, struct stat& status);

// fstat(2) of an open file, the same way.
bool open_file_status(int fd, struct stat& status);

}  // namespace oomsentry
