#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agentcontroller/action.hpp"
#include "clock.hpp"
#include "err.hpp"
#include "output.hpp"

namespace oomsentry::agentcontroller {

// The value joined onto the directory: an absolute value replaces it, a
// relative one is appended after a "/". Nothing is normalised.
std::string absolute_template(std::string_view cwd, std::string_view value);

// The path without its last component (a trailing "/" is not one), "/" for a
// file directly under the root; nothing when no "/" comes before the last
// component.
std::optional<std::string_view> parent_directory(std::string_view path);

// Has the JVM write a dump of its live heap to a path expanded from a time
// template, creating the missing directories first.
class HeapDump final : public Action {
public:
    // Runs at load: makes the value absolute against the current directory and
    // checks that the template expands. On failure: the line to print, without
    // a line end.
    static std::expected<std::unique_ptr<HeapDump>, std::string> create(std::string value, Output& out,
                                                                       Clock clock = system_time);

    std::string_view name() const override { return "HeapDump"; }
    Result<> on_oom(JNIEnv* jni_env, jint flags) override;

    // The template expanded with the clock's current time.
    Result<std::string> resolve_path() const;

    const std::string& path_template() const { return path_; }

private:
    HeapDump(std::string path, Output& out, Clock clock);

    std::string path_;
    Output& out_;
    Clock clock_;
};

}  // namespace oomsentry::agentcontroller
