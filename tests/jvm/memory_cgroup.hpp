#pragma once
// A child of the test process's own memory cgroup (v1, or v2 where its memory
// controller is enabled), with a limit, for the scenarios that grow a JVM to
// its container's limit on a real kernel.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oomsentry::jvmtest {

class MemoryCgroup {
public:
    enum class Version { V1, V2 };
    // Nothing, and the reason in why_not, where no writable memory controller
    // of that version exists.
    static std::optional<MemoryCgroup> create(std::uint64_t limit_bytes, std::string& why_not,
                                              Version version = Version::V1);
    MemoryCgroup(MemoryCgroup&& other) noexcept : dir_(std::move(other.dir_)), version_(other.version_) {
        other.dir_.clear();
    }
    MemoryCgroup& operator=(MemoryCgroup&&) = delete;
    // Kills what is left in it and removes it.
    ~MemoryCgroup();

    const std::string& dir() const { return dir_; }
    // What the kernel charges to it.
    std::string usage_file() const;
    // The kernel's OOM kills in it so far.
    std::uint64_t oom_kills() const;
    // argv that puts itself into the cgroup, then runs command.
    std::vector<std::string> wrap(const std::vector<std::string>& command) const;

private:
    MemoryCgroup(std::string dir, Version version) : dir_(std::move(dir)), version_(version) {}
    std::string dir_;
    Version version_;
};

}  // namespace oomsentry::jvmtest
