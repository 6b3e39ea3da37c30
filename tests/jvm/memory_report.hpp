#pragma once
// Reads the memory usage report back from a JVM's standard output.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oomsentry::jvmtest {

struct UsageLine {
    std::string name;
    int64_t init, used, committed, max;
    std::optional<std::string> hint;  // the line after it, if it is a hint
};

// Every "   NAME: init I, used U, committed C, max M" line, in order.
std::vector<UsageLine> usage_lines(std::string_view out);

const UsageLine* find_area(const std::vector<UsageLine>& lines, std::string_view name);

// An area gets its hint exactly when it has a remedy and what its max limits
// (used for the heap, committed for Metaspace and Compressed Class Space) is,
// in single precision, at least 0.95 of max; or, for the heap only, when the
// event said the heap ran out and used is at least 0.75 of max, with the hint
// that says at what share. The hint names the area's remedy.
testing::AssertionResult hints_are_where_due(const std::vector<UsageLine>& lines, bool heap_ran_out);

}  // namespace oomsentry::jvmtest
