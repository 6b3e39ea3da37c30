#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/err.hpp"

namespace oomsentry {

enum class CgroupVersion { V1, V2 };

// The cgroup whose memory limit binds the process: its own, or the ancestor
// with the lowest limit, since the kernel charges a page to every level and
// kills at the first that is full.
struct CgroupMemoryLimit {
    CgroupVersion version;
    std::string dir;  // the cgroup's directory, below the root given to the lookup
    std::uint64_t limit;  // bytes
};

// Finds the limit as the JVM does, through /proc/self/cgroup and
// /proc/self/mountinfo; root stands for "/" ("" on a real system, a fixture
// directory in tests). The v1 memory controller is used where it is mounted,
// cgroup v2 otherwise. A limit at or above the machine's memory is none. On
// failure, why no limit was found, as one line without a line feed.
Result<CgroupMemoryLimit> find_memory_limit(const std::string& root);

// What the kernel charges to the cgroup, and of it the page cache on the LRU
// lists, which reclaim frees before the OOM killer runs.
struct MemorySample {
    std::uint64_t usage;
    std::uint64_t file;
    std::uint64_t unreclaimable() const { return usage > file ? usage - file : 0; }
};

// Keeps the cgroup's usage and stat files open; each read starts at offset 0,
// so one reader serves several threads.
class CgroupMemoryReader {
public:
    static Result<CgroupMemoryReader> open(const CgroupMemoryLimit& cgroup);
    CgroupMemoryReader(CgroupMemoryReader&& other) noexcept;
    CgroupMemoryReader& operator=(CgroupMemoryReader&&) = delete;
    ~CgroupMemoryReader();

    std::uint64_t limit() const { return limit_; }
    // The usage alone: one small file, enough to tell that the stat is not needed.
    std::optional<std::uint64_t> usage() const;
    std::optional<MemorySample> sample() const;

private:
    CgroupMemoryReader(CgroupVersion version, int usage_fd, int stat_fd, std::uint64_t limit)
        : version_(version), usage_fd_(usage_fd), stat_fd_(stat_fd), limit_(limit) {}

    CgroupVersion version_;
    int usage_fd_;
    int stat_fd_;
    std::uint64_t limit_;
};

// The sum of the named keys of a memory.stat text; nothing when one is missing.
std::optional<std::uint64_t> file_pages(std::string_view stat, CgroupVersion version);

}  // namespace oomsentry
