#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/err.hpp"

namespace oomsentry {

// The JVM's performance counters (hsperfdata): a block of named counters that
// the JVM updates in place and shares through a file it maps. Reading one is
// a load from memory: no JVM call, no allocation, whatever state the heap is in.
class PerfCounters {
public:
    // Over a block in memory that stays mapped while the counters are read
    // (the JVM's own mapping lives as long as the JVM). On refusal, why.
    static Result<PerfCounters> over(std::span<const std::byte> block);

    // The 64-bit counter of that name; null when the block has none.
    const volatile std::int64_t* find(std::string_view name) const;
    // The text of the string counter of that name (a collector's name, its
    // policy's); none when the block has none.
    std::optional<std::string_view> find_text(std::string_view name) const;

private:
    // The entry of that name and type whose data fits in it: its data and
    // its vector length (0 for a single value).
    std::optional<std::pair<std::span<const std::byte>, std::int32_t>> entry(std::string_view name,
                                                                               std::byte type) const;
    explicit PerfCounters(std::span<const std::byte> block) : block_(block) {}
    std::span<const std::byte> block_;
};

// The address range of the JVM's own mapping of its counters, given a line of
// /proc/self/maps: the line of the file .../hsperfdata_<user>/<pid>.
std::optional<std::span<const std::byte>> perf_data_range(std::string_view maps_line, long pid);

// That mapping in this process. None with -XX:-UsePerfData or
// -XX:+PerfDisableSharedMem, which keep the counters out of a shared file.
Result<std::span<const std::byte>> own_perf_data_mapping();

}  // namespace oomsentry
