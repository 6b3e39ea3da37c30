/*
 * Turns the raw system call's result into a bool; on false, errno holds the reason.
 */
#include "io/file_status.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace oomsentry {

bool file_status(int dir_fd, const char* path, int flags, struct stat& status) {
    return ::syscall(SYS_newfstatat, dir_fd, path, &status, flags) == 0;
}

}  // namespace oomsentry
