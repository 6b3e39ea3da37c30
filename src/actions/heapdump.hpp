#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/action.hpp"
#include "actions/warmup.hpp"
#include "base/clock.hpp"
#include "jvm/env_jni.hpp"
#include "base/err.hpp"
#include "io/output.hpp"

namespace oomsentry {

// The path joined onto the directory: an absolute path replaces it, a
// relative one is appended after a "/". Nothing is normalised.
std::string absolute_path(std::string_view cwd, std::string_view path);

// The path without its last component (a trailing "/" is not one), "/" for a
// file directly under the root; nothing when no "/" comes before the last
// component.
std::optional<std::string_view> parent_directory(std::string_view path);

// Has the JVM write a dump of its live heap to a path expanded from a time
// template, creating the missing directories first. Only the option's own
// text is the template; a relative result is taken from the directory the
// JVM was started in, whose name is used as it is.
class HeapDump final : public Action {
public:
    // Runs at load: takes the current directory and checks that the template
    // expands to a name ending in ".hprof", the only one the JVM dumps to. On
    // failure: the line to print, without a line end.
    static std::expected<std::unique_ptr<HeapDump>, std::string> create(std::string value, Output& out,
                                                                       Clock clock = system_time);

    std::string_view name() const override { return "HeapDump"; }
    Result<> on_oom(JNIEnv* jni_env, jint flags) override;

    // Once the warm-up has finished, events use what it prepared.
    void use_warmup(std::shared_ptr<const Warmup> warmup) { warmup_ = std::move(warmup); }

    // The template expanded with the clock's current time, made absolute.
    Result<std::string> resolve_path() const;

private:
    HeapDump(std::string cwd, std::string path_template, Output& out, Clock clock);

    std::string cwd_;
    std::string template_;
    Output& out_;
    Clock clock_;
    std::shared_ptr<const Warmup> warmup_;
};

}  // namespace oomsentry
