#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agentcontroller/action.hpp"
#include "agentcontroller/warmup.hpp"
#include "clock.hpp"
#include "env_jni.hpp"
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

    // Once the warm-up has finished, events use what it prepared.
    void use_warmup(std::shared_ptr<const Warmup> warmup) { warmup_ = std::move(warmup); }

    // The template expanded with the clock's current time.
    Result<std::string> resolve_path() const;

    const std::string& path_template() const { return path_; }

private:
    HeapDump(std::string path, Output& out, Clock clock);

    // The bean and its dumpHeap, from the warm-up or looked up now.
    struct Target {
        jobject bean;
        jmethodID dump_heap;
    };
    Result<Target> look_up_target(const env::JniEnv& jni) const;

    std::string path_;
    Output& out_;
    Clock clock_;
    std::shared_ptr<const Warmup> warmup_;
};

}  // namespace oomsentry::agentcontroller
