#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "actions/action.hpp"
#include "jvm/env.hpp"
#include "io/output.hpp"

namespace oomsentry {

// Prints the live heap by class: tags the loaded classes, runs a full
// collection, counts the remaining objects per class tag in one pass over the
// heap, then prints the table to out. Object tagging must already be enabled
// on the environment; no object but the class objects gets a tag.
class HeapHistogram final : public Action {
public:
    // out receives the table; errors the report of a table line that could not be written.
    HeapHistogram(std::unique_ptr<const env::JvmTI> jvmti, std::uint64_t max_entries, Output& out,
                  Output& errors = standard_error());

    std::string_view name() const override { return "HeapHistogram"; }
    // Runs whatever was exhausted, thread creation included: it starts no
    // thread and calls no Java. The run's JNI local references live in a
    // frame on jni_env (when not null) that is popped before it returns.
    Result<> on_oom(JNIEnv* jni_env, jint flags) override;

    // One run; fails only with the error of the tagging pass, the collection
    // or the heap pass, and then prints nothing.
    Result<> print(Output& out) const;

private:
    std::unique_ptr<const env::JvmTI> jvmti_;
    std::uint64_t max_entries_;
    Output* out_;
    Output* errors_;
};

}  // namespace oomsentry
