#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/action.hpp"
#include "base/err.hpp"
#include "io/outputs.hpp"

namespace oomsentry {

// The container's memory as the kernel counts it for the limit.
struct ContainerFigures {
    std::uint64_t usage;
    std::uint64_t page_cache;  // of the usage, what reclaim frees first
    std::uint64_t limit;
};

class ContainerFiguresSource {
public:
    virtual ~ContainerFiguresSource() = default;
    virtual std::optional<ContainerFigures> container_figures() const = 0;
};

// The process's resident size and threads, from its status file.
struct ProcessStatus {
    std::uint64_t resident_bytes;
    std::uint64_t threads;
};
std::optional<ProcessStatus> parse_process_status(std::string_view status);

// What explains a death outside the heap: the process's resident size and
// threads, the container's usage against its limit, and, when the container's
// memory is what ran out, the direct and mapped buffer pools and the JVM's
// native memory tracking summary (when it tracks). Printed after the memory
// report.
class ProcessMemory final : public Action {
public:
    // container may be null: no limit was found. proc_root stands for "/".
    ProcessMemory(const Outputs& outputs, std::shared_ptr<const ContainerFiguresSource> container,
                  std::string proc_root = "");

    std::string_view name() const override { return "ProcessMemory"; }
    Result<> on_oom(JNIEnv* jni_env, const Event& event) override;

private:
    Output& out_;
    std::shared_ptr<const ContainerFiguresSource> container_;
    std::string proc_root_;
};

}  // namespace oomsentry
