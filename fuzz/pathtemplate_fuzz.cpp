#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "options/pathtemplate.hpp"

using oomsentry::ProcessNames;
using oomsentry::WallTime;
using oomsentry::bind_process_names;
using oomsentry::could_expand_to;
using oomsentry::expand_path_template;
using oomsentry::uses_conversion;

namespace {

// The epoch, the int64 extremes, a leap day with a fraction, a year below zero, and nanoseconds
// outside one second (which the clock never gives, but the type allows).
constexpr WallTime TIMES[] = {
    {0, 0},
    {1709208000, 120000000},
    {-62198755200, 999999999},
    {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int32_t>::max()},
    {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::min()},
};

// Values that try to climb out of the directory, add one, or bring in a conversion.
const ProcessNames NAMES{.pid = "1",
                         .hostname = "../host/%Y",
                         .environment = [](const std::string& name) -> std::optional<std::string> {
                             if (name == "UNSET") return std::nullopt;
                             if (name.size() % 3 == 0) return "..";
                             if (name.size() % 3 == 1) return std::string("/a/%{pid}\0\xff", 12);
                             return "";
                         }};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The process's names first, as at load; the rest runs on what they give.
    const auto bound = bind_process_names(input, NAMES);
    if (!bound) {
        if (oomsentry::to_string(bound.error()).empty() || input.find("%{") == std::string_view::npos) std::abort();
        return 0;
    }
    // No value adds a directory.
    if (std::count(bound->begin(), bound->end(), '/') != std::count(input.begin(), input.end(), '/')) std::abort();
    const std::string_view tmpl(*bound);
    const auto first = expand_path_template(tmpl, TIMES[0]);
    const bool has_percent = tmpl.find('%') != std::string_view::npos;
    for (const WallTime& time : TIMES) {
        const auto result = expand_path_template(tmpl, time);
        // A template checked once at load must expand at every later time.
        if (result.has_value() != first.has_value()) std::abort();
        if (!result) {
            const std::string message = oomsentry::to_string(result.error());
            if (message.empty() || message != oomsentry::to_string(first.error())) std::abort();
            continue;
        }
        if (!has_percent && *result != tmpl) std::abort();
        // Rotation must recognise every name the template gives (short
        // templates: the matcher's cost grows with template times name).
        if (tmpl.size() <= 256 && !could_expand_to(tmpl, *result)) std::abort();
        // Expansion never brings a NUL byte in: the path goes to the JVM as a C string.
        if (result->find('\0') != std::string::npos && tmpl.find('\0') == std::string_view::npos) std::abort();
    }
    if (!has_percent && !first) std::abort();
    // A meridiem found in a template that expands shows in it: the epoch is
    // before noon, and no other conversion writes "AM".
    if (uses_conversion(input, 'p') && first) {
        if (first->find("AM") == std::string::npos) std::abort();
    }
    if (!uses_conversion(input, 'p') && first && tmpl.find("%p") != std::string_view::npos &&
        tmpl.find("%%") == std::string_view::npos && tmpl.find("%{") == std::string_view::npos &&
        input == tmpl) {
        std::abort();
    }
    return 0;
}
