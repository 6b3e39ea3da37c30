/*
 * Reads the memory usage lines out of a program's output and checks the hints printed with them.
 * usage_lines turns the text into one record per area and attaches a hint to the area above it;
 * hints_are_where_due then works out the hint from the same numbers and compares the full text, so
 * a missing, a surplus and a differently worded hint all fail.
 */
#include "memory_report.hpp"

#include <cinttypes>
#include <cstdio>
#include <map>

namespace oomsentry::jvmtest {
namespace {

// An area without an entry here is expected to have no hint. The "Heap memory" entry must stay,
// because the check for a heap that ran out uses it without testing for it.
const std::map<std::string, std::string, std::less<>> remedies = {
    {"Heap memory", "raise -Xmx (-XX:MaxHeapSize), which set it"},
    {"Metaspace", "set -XX:MaxMetaspaceSize to a suitable value"},
    {"Compressed Class Space", "set -XX:CompressedClassSpaceSize to a suitable value"},
};

std::optional<UsageLine> parse_usage(std::string_view line) {
    // Exactly three spaces mark an area; deeper indented lines, such as hints, are not areas.
    if (!line.starts_with("   ") || line.starts_with("    ")) return std::nullopt;
    size_t split = line.rfind(": init ");
    if (split == std::string_view::npos) return std::nullopt;
    UsageLine usage{std::string(line.substr(3, split - 3)), 0, 0, 0, 0, std::nullopt};
    std::string numbers(line.substr(split));
    int end = 0;
    int fields = std::sscanf(numbers.c_str(), ": init %" SCNd64 ", used %" SCNd64 ", committed %" SCNd64
                                              ", max %" SCNd64 "%n",
                             &usage.init, &usage.used, &usage.committed, &usage.max, &end);
    // %n is not counted in the result, so 4 means all numbers were read. Comparing end with the
    // length rejects a line with anything after max.
    if (fields != 4 || static_cast<size_t>(end) != numbers.size()) return std::nullopt;
    return usage;
}

}  // namespace

std::vector<UsageLine> usage_lines(std::string_view out) {
    std::vector<UsageLine> found;
    while (!out.empty()) {
        size_t end = out.find('\n');
        std::string_view line = out.substr(0, end);
        out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
        if (auto usage = parse_usage(line)) {
            found.push_back(std::move(*usage));
        } else if (line.starts_with("      Hint: ") && !found.empty()) {
            found.back().hint = std::string(line);
        }
    }
    return found;
}

const UsageLine* find_area(const std::vector<UsageLine>& lines, std::string_view name) {
    for (const auto& line : lines)
        if (line.name == name) return &line;
    return nullptr;
}

testing::AssertionResult hints_are_where_due(const std::vector<UsageLine>& lines, bool heap_ran_out) {
    for (const auto& line : lines) {
        auto remedy = remedies.find(line.name);
        bool heap = line.name == "Heap memory";
        // The heap is judged by what is used, other areas by what is committed. A max of -1 makes
        // the ratio negative or zero, so no hint is due.
        float ratio = static_cast<float>(heap ? line.used : line.committed) / static_cast<float>(line.max);
        std::optional<std::string> due;
        // The 95% rule comes first, even if the heap ran out. With max 1000, a heap using 960
        // falls here; one using 799 is due a hint only after running out, and integer division
        // makes that "79%".
        if (remedy != remedies.end() && ratio >= 0.95f) {
            due = "      Hint: " + line.name + " is over 95% full. To increase it, " + remedy->second + ".";
        } else if (heap && heap_ran_out && ratio >= 0.75f) {
            due = "      Hint: Heap memory ran out at " + std::to_string(line.used * 100 / line.max) +
                  "% of its max. To increase it, " + remedy->second + ".";
        }
        if (line.hint != due) {
            return testing::AssertionFailure()
                   << line.name << " (used " << line.used << ", committed " << line.committed << ", max " << line.max
                   << ") has hint \"" << line.hint.value_or("<none>") << "\", expected \"" << due.value_or("<none>")
                   << "\"";
        }
    }
    return testing::AssertionSuccess();
}

}  // namespace oomsentry::jvmtest
