#pragma once

#include <fcntl.h>
#include <sys/stat.h>

namespace oomsentry {

// fstatat(2) through the system call: the glibc functions bind to a version
// that older systems lack. path "" with AT_EMPTY_PATH is the open file dir_fd.
bool file_status(int dir_fd, const char* path, int flags, struct stat& status);

// fstat(2) of an open file, the same way.
inline bool file_status(int fd, struct stat& status) { return file_status(fd, "", AT_EMPTY_PATH, status); }

}  // namespace oomsentry
