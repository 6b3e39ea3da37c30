#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "actions/action.hpp"
#include "io/outputs.hpp"

namespace oomsentry {

// Whether a name is one the JVM writes a heap dump under: its own default
// (java_pid<pid>.hprof), any other .hprof, and the pieces "<name>.p<n>" that
// JDK 22 and later write in parallel before it merges them into the name.
bool is_heap_dump_name(std::string_view path);

// Whether this process has a file of such a name open.
bool heap_dump_file_open();

// Waits, before the kill, while a heap dump is being written: with
// -XX:+HeapDumpOnOutOfMemoryError the JVM dumps on the thread that ran out
// first, while another thread's event may already be here, and a JVM killed
// meanwhile leaves a cut dump. The agent's own dump has been closed by then.
// The watchdog's deadline bounds the wait.
class AwaitHeapDumps final : public Action {
public:
    using Probe = std::function<bool()>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    explicit AwaitHeapDumps(const Outputs& outputs, Probe probe = heap_dump_file_open, Sleep sleep = default_sleep);

    std::string_view name() const override { return "AwaitHeapDumps"; }
    Result<> on_oom(JNIEnv* jni_env, const Event& event) override;

    static void default_sleep(std::chrono::milliseconds pause);

private:
    Output& err_;
    Probe probe_;
    Sleep sleep_;
};

}  // namespace oomsentry
