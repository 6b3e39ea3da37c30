#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/err.hpp"

namespace oomsentry {

// Bytes that an unprivileged writer can still put on the file system holding
// the path. The error carries errno.
Result<std::uint64_t> free_bytes(const std::string& path);

// Rotation of the dumps in one directory: among its regular files that are
// this process's effective user's and whose path (directory followed by the
// name) produced() accepts, keeps the keep newest by modification time and
// removes the others, by name within the directory opened once. The file at
// keep_always is never removed and counts as the newest; one modified later
// than both now and keep_always (a clock set back, a date set ahead) counts
// as older than all the rest. Other users' files, links and directories are
// never touched. A file that cannot be removed stays, and the rest go on.
struct Rotated {
    std::uint64_t removed = 0;
    std::uint64_t freed_bytes = 0;
    // The dumps left in place: how many, the first one and its errno.
    std::uint64_t left = 0;
    std::string first_left;
    int left_error = 0;
};
// The error names the directory that could not be read, and carries errno.
Result<Rotated> rotate_dumps(const std::string& directory, const std::function<bool(std::string_view)>& produced,
                             std::uint64_t keep, std::string_view keep_always, WallTime now);

// What tells one file from another that later takes its name.
struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of what is at the path, a link not followed; nothing when
// nothing is there. The error carries errno.
Result<std::optional<FileIdentity>> identity_at(const std::string& path);

}  // namespace oomsentry
