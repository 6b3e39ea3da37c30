/*
 * Measures free space, identifies a file by device and inode, and thins out old dumps in a
 * directory. Rotation gathers its candidates in one pass over the directory, ranks them once that
 * pass is over, and unlinks what falls past the keep count. Status reads and removals go through
 * the descriptor of the one open stream, so they stay with that directory even if its path is
 * renamed meanwhile. A removal that fails is counted in the result and does not end the run.
 */
#include "actions/dump_files.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "io/files.hpp"
#include "io/quote.hpp"

namespace oomsentry {

namespace {

struct Candidate {
    std::string name;
    timespec modified;
    std::uint64_t bytes;
    bool always;
    bool future;
};

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Sort order, first to keep in front: the always file, then present files before future ones, then
// the later time. The name settles equal times, so the outcome does not depend on the order
// readdir gives.
bool newer(const Candidate& a, const Candidate& b) {
    if (a.always != b.always) return a.always;
    if (a.future != b.future) return b.future;
    if (a.modified.tv_sec != b.modified.tv_sec || a.modified.tv_nsec != b.modified.tv_nsec) {
        return later(a.modified, b.modified);
    }
    return a.name > b.name;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<std::uint64_t> free_bytes(const std::string& path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) {
        return fail(Error::io("cannot tell the free space of " + quoted(path), errno));
    }
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

Result<std::optional<FileIdentity>> identity_at(const std::string& path) {
    struct stat status {};
    if (link_status(AT_FDCWD, path.c_str(), status)) {
        return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    }
    if (errno == ENOENT) return std::nullopt;
    return fail(Error::io("cannot look at " + quoted(path), errno));
}

Result<Rotated> rotate_dumps(const std::string& directory, const std::function<bool(std::string_view)>& produced,
                             std::uint64_t keep, std::string_view keep_always, WallTime now) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
    if (!dir) {
        return fail(Error::io("failed to read the heap dump directory " + quoted(directory) + " for old dumps", errno));
    }
    const int fd = ::dirfd(dir.get());
    std::string prefix = directory;
    if (!prefix.ends_with('/')) prefix += '/';
    const uid_t owner = ::geteuid();

    // Later than this is the future: the clock's now, or the new dump's time
    // when the file system's clock runs ahead.
    timespec present{static_cast<time_t>(now.seconds), now.nanoseconds};
    std::vector<Candidate> candidates;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string path = prefix + entry->d_name;
        if (!produced(path)) continue;
        struct stat status {};
        if (!link_status(fd, entry->d_name, status) || !S_ISREG(status.st_mode) || status.st_uid != owner) continue;
        // Compared as text: keep_always must be spelled as the directory, one slash and the name,
        // or the file loses its protection.
        const bool always = path == keep_always;
        if (always && later(status.st_mtim, present)) present = status.st_mtim;
        candidates.push_back(
            Candidate{entry->d_name, status.st_mtim, static_cast<std::uint64_t>(status.st_size), always, false});
    }
    // Also guarantees that begin() + keep below stays inside the vector.
    if (candidates.size() <= keep) return Rotated{};
    // Needs the finished pass, since the always file may be read last and raise present. With now
    // 110, keep 2 and times 100 (always), 90, 80 and 500, the order is 100, 90, 80, 500, so 80 and
    // 500 are removed.
    for (Candidate& candidate : candidates) candidate.future = !candidate.always && later(candidate.modified, present);
    std::sort(candidates.begin(), candidates.end(), newer);

    Rotated rotated;
    for (auto it = candidates.begin() + static_cast<std::ptrdiff_t>(keep); it != candidates.end(); ++it) {
        // Sorted to the front, so it turns up here only when keep is 0.
        if (it->always) continue;
        if (::unlinkat(fd, it->name.c_str(), 0) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            if (rotated.left++ == 0) {
                rotated.first_left = prefix + it->name;
                rotated.left_error = errno;
            }
            continue;
        }
        ++rotated.removed;
        rotated.freed_bytes += it->bytes;
    }
    return rotated;
}

}  // namespace oomsentry
