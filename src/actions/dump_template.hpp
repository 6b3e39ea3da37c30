#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/err.hpp"
#include "options/pathtemplate.hpp"

namespace oomsentry {

// The path joined onto the directory: an absolute path replaces it, a
// relative one is appended after a "/". Nothing is normalised.
std::string absolute_path(std::string_view cwd, std::string_view path);

// The path without its last component (a trailing "/" is not one), "/" for a
// file directly under the root; nothing when no "/" comes before the last
// component.
std::optional<std::string_view> parent_directory(std::string_view path);

// The directory the JVM was started in, as getcwd names it; nothing when it
// cannot be had or is unreachable.
std::optional<std::string> current_directory();

// An option's path template for the files the JVM writes at the event (the
// heap dump, the flight recording): the process's names bound at load, the
// time conversions left for the event, a relative result taken from the
// directory the JVM was started in, whose name is used as it is.
class DumpTemplate {
public:
    // Runs at load: a bad template would otherwise only show at the event,
    // when the file is needed. The error is the line to print, naming the
    // option; noun names the file in the lines of its rotation.
    static Result<DumpTemplate> create(std::string_view option, std::string_view noun, std::string_view value,
                                       WallTime now, const ProcessNames& names);

    // The absolute paths the template gave at load for a moment on a whole
    // second and for one within a second: %.f expands to nothing on the
    // first only, and no other conversion changes how a name ends.
    const std::vector<std::string>& examples() const { return examples_; }
    // Whether every example ends so.
    bool always_ends_in(std::string_view suffix) const;

    // The template expanded for the moment, made absolute.
    Result<std::string> resolve(WallTime now) const;
    // Whether the template, made absolute, could have named this path.
    bool produced(std::string_view path) const;

    // Keeps the newest keep files of the template in the directory, current
    // among them; the error names the first one left in place.
    Result<> rotate(std::string_view directory, std::uint64_t keep, std::string_view current, WallTime now) const;

    std::string_view option() const { return option_; }

private:
    DumpTemplate(std::string option, std::string noun, std::string cwd, std::string bound,
                 std::vector<std::string> examples)
        : option_(std::move(option)),
          noun_(std::move(noun)),
          cwd_(std::move(cwd)),
          template_(std::move(bound)),
          examples_(std::move(examples)) {}

    std::string option_;
    std::string noun_;
    std::string cwd_;
    std::string template_;  // the process's names filled in, the time conversions left
    std::vector<std::string> examples_;
};

}  // namespace oomsentry
