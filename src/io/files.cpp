/*
 * Reads files through raw descriptors and queries their status by system call. The readers build
 * on read_fully(), which hides short and interrupted reads, so its callers see a short count only
 * at the end of the file.
 */
#include "io/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace oomsentry {

ssize_t read_fully(int fd, std::span<char> buffer, bool from_start) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // Each pread offset counts from the file's start, so it equals the bytes already filled;
        // read advances the descriptor's own offset instead.
        ssize_t got = from_start ? ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(filled))
                                 : ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

bool read_to_end(int fd, std::string& text) {
    char chunk[4096];
    while (true) {
        ssize_t got = read_fully(fd, chunk);
        if (got < 0) return false;
        text.append(chunk, static_cast<std::size_t>(got));
        // A chunk that is not full means the end: 5000 bytes come as 4096 and 904, while exactly
        // 4096 take a second round that reads 0.
        if (static_cast<std::size_t>(got) < sizeof chunk) return true;
    }
}

UniqueFd open_to_read(const std::string& path, int flags) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
}

Result<std::string> read_file(const std::string& path) {
    UniqueFd fd = open_to_read(path);
    if (!fd) return fail(Error::system("cannot read " + path, errno));
    std::string text;
    if (!read_to_end(fd.get(), text)) return fail(Error::system("cannot read " + path, errno));
    return text;
}

bool link_status(int directory_fd, const char* name, struct stat& status) {
    return ::syscall(SYS_newfstatat, directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool path_status(const char* path, struct stat& status) {
    return ::syscall(SYS_newfstatat, AT_FDCWD, path, &status, 0) == 0;
}

bool open_file_status(int fd, struct stat& status) {
    return ::syscall(SYS_newfstatat, fd, "", &status, AT_EMPTY_PATH) == 0;
}

}  // namespace oomsentry
