// Benchmark-only agent: runs the agent's own heap histogram action once and
// reports how long it took until the table began, that is tagging, the walk
// with its recorder, folding and sorting, plus the one 1 ms pause before the
// header. The table itself then goes to standard output as usual.
//
// Options: the row limit of the table (default 10).
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "agentcontroller/heaphistogram.hpp"
#include "fresh_jvmti.hpp"
#include "output.hpp"

namespace {

std::uint64_t MAX_ENTRIES = 10;

// Notes when the first line arrives and passes every line on.
class FirstLineClock final : public oomsentry::Output {
public:
    explicit FirstLineClock(oomsentry::Output& out) : out_(out) {}
    oomsentry::Result<> write(std::string_view text) override {
        if (!first_line_) first_line_ = std::chrono::steady_clock::now();
        return out_.write(text);
    }
    std::optional<std::chrono::steady_clock::time_point> first_line() const { return first_line_; }

private:
    oomsentry::Output& out_;
    std::optional<std::chrono::steady_clock::time_point> first_line_;
};

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    if (options != nullptr && *options != '\0') MAX_ENTRIES = std::strtoull(options, nullptr, 10);
    bench::VM = vm;
    return JNI_OK;
}

// The time until the table's first line in nanoseconds, or a negative JVM TI
// error code.
extern "C" JNIEXPORT jlong JNICALL Java_HeapBuilder_histogram(JNIEnv* jni_env, jclass) {
    bench::FreshJvmti jvmti;
    if (jvmti.error() != 0) return jvmti.error();
    FirstLineClock out(oomsentry::standard_output());
    oomsentry::agentcontroller::HeapHistogram action(std::make_unique<oomsentry::env::JvmTiEnv>(jvmti.get()),
                                                     MAX_ENTRIES, out);
    auto start = std::chrono::steady_clock::now();
    auto printed = action.on_oom(jni_env, JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP);
    if (!printed) return bench::failure(printed.error());
    if (!out.first_line()) return -1;
    return bench::nanos_between(start, *out.first_line());
}
