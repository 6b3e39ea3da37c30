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
    std::string path;
    timespec modified;
    std::uint64_t bytes;
    bool always;
};

bool newer(const Candidate& a, const Candidate& b) {
    if (a.always != b.always) return a.always;
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.path > b.path;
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

bool path_exists(const std::string& path) {
    struct stat status {};
    return link_status(AT_FDCWD, path.c_str(), status) || errno != ENOENT;
}

Result<Rotated> rotate_dumps(const std::string& directory, const std::function<bool(std::string_view)>& produced,
                             std::uint64_t keep, std::string_view keep_always) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
    if (!dir) {
        return fail(Error::io("failed to read the heap dump directory " + quoted(directory) + " for old dumps", errno));
    }
    std::string prefix = directory;
    if (!prefix.ends_with('/')) prefix += '/';

    std::vector<Candidate> candidates;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string path = prefix + entry->d_name;
        if (!produced(path)) continue;
        struct stat status {};
        if (!link_status(::dirfd(dir.get()), entry->d_name, status) || !S_ISREG(status.st_mode)) continue;
        candidates.push_back(Candidate{std::move(path), status.st_mtim, static_cast<std::uint64_t>(status.st_size),
                                       false});
        candidates.back().always = candidates.back().path == keep_always;
    }
    if (candidates.size() <= keep) return Rotated{};
    std::sort(candidates.begin(), candidates.end(), newer);

    Rotated rotated;
    for (auto it = candidates.begin() + static_cast<std::ptrdiff_t>(keep); it != candidates.end(); ++it) {
        if (it->always) continue;
        if (::unlink(it->path.c_str()) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            return fail(Error::io("failed to remove the old heap dump " + quoted(it->path), errno));
        }
        ++rotated.removed;
        rotated.freed_bytes += it->bytes;
    }
    return rotated;
}

}  // namespace oomsentry
