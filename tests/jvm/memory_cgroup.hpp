#pragma once
// A child of the test process's own cgroup v1 memory controller, with a limit,
// for the scenarios that grow a JVM to its container's limit on a real kernel.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oomsentry::jvmtest {

class MemoryCgroup {
public:
    // Nothing, and the reason in why_not, where no writable v1 memory controller exists.
    static std::optional<MemoryCgroup> create(std::uint64_t limit_bytes, std::string& why_not);
    MemoryCgroup(MemoryCgroup&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
    MemoryCgroup& operator=(MemoryCgroup&&) = delete;
    // Kills what is left in it and removes it.
    ~MemoryCgroup();

    const std::string& dir() const { return dir_; }
    // The kernel's OOM kills in it so far.
    std::uint64_t oom_kills() const;
    // argv that puts itself into the cgroup, then runs command.
    std::vector<std::string> wrap(const std::vector<std::string>& command) const;

private:
    explicit MemoryCgroup(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

}  // namespace oomsentry::jvmtest
