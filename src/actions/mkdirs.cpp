#include "actions/mkdirs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "io/unique_fd.hpp"

namespace oomsentry {

namespace {

// Follows symbolic links and needs no read permission, like stat(2), whose
// symbol a glibc 2.33 or later toolchain binds to a version older systems lack.
bool is_directory(const std::string& path) {
    return static_cast<bool>(UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
}

// One level: made now, or already there as a directory.
Result<> make_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int error = errno;
    // An existing directory can still refuse mkdir with EACCES or EROFS.
    if (is_directory(path)) return {};
    return fail(Error::system("cannot create the directory " + path, error == EEXIST ? ENOTDIR : error));
}

}  // namespace

Result<> make_directories(std::string_view directory) {
    if (directory.empty()) return fail(Error::system("cannot create a directory without a name", ENOENT));
    if (is_directory(std::string(directory))) return {};
    // Every prefix that ends a component, in the bytes as given: "/a//b" makes
    // "/a" and then "/a//b".
    std::size_t end = 0;
    while (end < directory.size()) {
        std::size_t start = directory.find_first_not_of('/', end);
        if (start == std::string_view::npos) break;
        end = directory.find('/', start);
        if (end == std::string_view::npos) end = directory.size();
        if (auto made = make_directory(std::string(directory.substr(0, end))); !made) return made;
    }
    return {};
}

}  // namespace oomsentry
