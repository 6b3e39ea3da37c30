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

// An area gets its hint exactly when it has a remedy and committed/max, in
// single precision, is at least 0.95; the hint names that remedy.
testing::AssertionResult hints_are_where_due(const std::vector<UsageLine>& lines);

}  // namespace oomsentry::jvmtest
