#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/err.hpp"
#include "io/unique_fd.hpp"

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
// cgroup v2 otherwise. A limit at or above machine_bytes (nothing: not known)
// is none, and so is a limit of 0. On failure, why no limit was found, as one
// line without a line feed.
Result<CgroupMemoryLimit> find_memory_limit(const std::string& root, std::optional<std::uint64_t> machine_bytes);

// The machine's memory as the kernel counts it (sysinfo), not /proc/meminfo,
// which LXCFS rewrites to the container's limit.
std::optional<std::uint64_t> machine_memory();

// What the kernel charges to the cgroup, and of it what reclaim frees before
// the OOM killer runs: the page cache on the LRU lists and the reclaimable
// kernel memory (dentries, inodes).
struct MemorySample {
    std::uint64_t usage;
    std::uint64_t file;
    std::uint64_t reclaimable_kernel = 0;
    std::uint64_t unreclaimable() const {
        std::uint64_t freed = file + reclaimable_kernel;
        return usage > freed ? usage - freed : 0;
    }
};

// What a thread costs the kernel beyond its page tables, rounded up: its
// kernel stack (16 KiB), its task and the like (about 21 KiB a thread measured
// in a thread leak on cgroup v1).
inline constexpr std::uint64_t KERNEL_BYTES_PER_THREAD = 32 * 1024;

// v1 counts the cgroup's kernel memory as one figure (memory.kmem.usage_in_bytes)
// with no share that reclaim can free: of it, what the process's own threads
// and page tables hold (from its status file) cannot be freed, the rest, the
// slab of dentries and inodes above all, is taken as reclaimable.
std::uint64_t v1_reclaimable_kernel(std::uint64_t kernel, std::string_view own_status);

// Keeps the cgroup's usage and stat files open (on v1 also its kernel memory
// and the process's status); each read starts at offset 0, so one reader
// serves several threads.
class CgroupMemoryReader {
public:
    // root stands for "/" when the process's status is read.
    static Result<CgroupMemoryReader> open(const CgroupMemoryLimit& cgroup, const std::string& root = "");
    CgroupMemoryReader(CgroupMemoryReader&& other) noexcept = default;
    CgroupMemoryReader& operator=(CgroupMemoryReader&&) = delete;

    std::uint64_t limit() const { return limit_; }
    std::optional<MemorySample> sample() const;

private:
    CgroupMemoryReader(CgroupVersion version, UniqueFd usage_fd, UniqueFd stat_fd, std::uint64_t limit)
        : version_(version), usage_fd_(std::move(usage_fd)), stat_fd_(std::move(stat_fd)), limit_(limit) {}
    std::optional<std::uint64_t> usage() const;
    std::uint64_t reclaimable_kernel(std::string_view stat) const;

    CgroupVersion version_;
    UniqueFd usage_fd_;
    UniqueFd stat_fd_;
    // v1 only, none where the kernel does not account kernel memory.
    UniqueFd kernel_fd_;
    UniqueFd status_fd_;
    std::uint64_t limit_;
};

// The sum of the named keys of a memory.stat text; nothing when one is missing.
std::optional<std::uint64_t> file_pages(std::string_view stat, CgroupVersion version);

}  // namespace oomsentry
