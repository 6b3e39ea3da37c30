#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/err.hpp"

namespace oomsentry {

// Bytes that an unprivileged writer can still put on the file system holding
// the path. The error carries errno.
Result<std::uint64_t> free_bytes(const std::string& path);

// Whether anything, even a dangling link, is at the path.
bool path_exists(const std::string& path);

// Rotation of the dumps in one directory: among its regular files whose path
// (directory followed by the name) produced() accepts, keeps the keep newest
// by modification time, and removes the others. The file at keep_always is
// never removed and counts as the newest. Other files, links and directories
// are never touched. The error names the directory that could not be read or
// the dump that could not be removed, and carries errno.
struct Rotated {
    std::uint64_t removed = 0;
    std::uint64_t freed_bytes = 0;
};
Result<Rotated> rotate_dumps(const std::string& directory, const std::function<bool(std::string_view)>& produced,
                             std::uint64_t keep, std::string_view keep_always);

}  // namespace oomsentry
