#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/action.hpp"
#include "heap/stats.hpp"
#include "jvm/env.hpp"
#include "io/outputs.hpp"

namespace oomsentry {

// The JVM's own class histogram as GC.class_histogram prints it; nothing
// when it cannot be asked, the error when it was asked and failed.
using JvmHistogram = std::function<Result<std::optional<std::string>>()>;

// Prints the live heap by class. Where the JVM answers with its own class
// histogram (a full collection, then its heap inspection on several threads),
// the table is its rows, named and ordered as the agent's own count names
// and orders them. Otherwise the agent counts: it tags the loaded classes,
// runs a full collection, counts the remaining objects per class tag in one
// pass over the heap, then prints the table to out. Object tagging must
// already be enabled on the environment; no object but the class objects
// gets a tag.
class HeapHistogram final : public Action {
public:
    // The report gets the table; the log the report of a table line that
    // could not be written, and why the JVM's histogram was not used when it
    // was asked for and failed. Without jvm_histogram the agent always counts.
    HeapHistogram(std::unique_ptr<const env::JvmTI> jvmti, std::uint64_t max_entries, const Outputs& outputs,
                  JvmHistogram jvm_histogram = {});

    std::string_view name() const override { return "HeapHistogram"; }
    // Runs whatever was exhausted, thread creation included: it starts no
    // thread and calls no Java. The run's JNI local references live in a
    // frame on jni_env (when not null) that is popped before it returns.
    Result<> on_oom(JNIEnv* jni_env, const Event& event) override;

    // One run; fails only with the error of the tagging pass, the collection
    // or the heap pass, and then prints nothing.
    Result<> print(Output& out) const;

    // Whether the last run had the JVM run a full collection, and not asked
    // since: the next action of the same event, the dump, need not run one.
    bool take_collection() const { return collected_.exchange(false); }

private:
    // The JVM's rows in stats; false when they cannot be had.
    bool fill_from_jvm(heap::Stats& stats) const;
    // The agent's own count in stats.
    Result<> count(heap::Stats& stats) const;

    std::unique_ptr<const env::JvmTI> jvmti_;
    std::uint64_t max_entries_;
    Output* out_;
    Output* errors_;
    JvmHistogram jvm_histogram_;
    // Set by a run, taken by the dump of the same event, both under the
    // event lock; atomic for the clarity of a const member.
    mutable std::atomic<bool> collected_{false};
};

}  // namespace oomsentry
