#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/action.hpp"
#include "actions/attach_command.hpp"
#include "actions/warmup.hpp"
#include "base/clock.hpp"
#include "jvm/env_jni.hpp"
#include "base/err.hpp"
#include "io/outputs.hpp"
#include "actions/dump_template.hpp"
#include "actions/evidence_record.hpp"
#include "options/pathtemplate.hpp"

namespace oomsentry {

// Has the JVM write a dump of its live heap to a path expanded from a time
// template, creating the missing directories first. Only the option's own
// text is the template; a relative result is taken from the directory the
// JVM was started in, whose name is used as it is.
// How the dump is written and what becomes of the earlier ones.
struct DumpSettings {
    // The newest dumps of the template kept in the dump's directory, this one
    // included; 0 keeps all.
    std::uint64_t keep = 0;
    // 0 plain, 1 to 9 the JVM's gzip level.
    int compression = 0;
    // The bytes of the heap in use, from which the dump's size is judged;
    // without it, or when it has no answer, the free space is not checked.
    std::function<std::optional<std::int64_t>(const env::JniEnv&)> heap_in_use;
    // Whether this event has just had the JVM run a full collection (the
    // histogram's), asked once an event: then the JVM's dumper writes every
    // object in the heap without a collection of its own. What was garbage
    // at that collection is not in the dump; what became garbage since is,
    // unreachable from the dump's roots, as in the JVM's own dump on an
    // OutOfMemoryError, which has no collection at all. Without it, or false,
    // the dumper collects first.
    std::function<bool()> heap_just_collected;
};

// The bytes a dump of a heap with that much in use is likely to take at
// least: a plain dump about the heap in use (a dump of many small objects is
// somewhat larger than the heap they fill), a compressed one a quarter of it.
std::uint64_t likely_dump_bytes(std::int64_t heap_in_use, int compression);

class HeapDump final : public Action {
public:
    // Runs at load: takes the current directory and the process's names, and
    // checks that the template expands to a name ending in ".hprof", the only
    // one the JVM dumps to. On failure: the line to print, without a line end.
    static Result<std::unique_ptr<HeapDump>> create(std::string value, const Outputs& outputs, Clock clock = system_time,
                                                    DumpSettings settings = {},
                                                    const ProcessNames& names = this_process_names());

    std::string_view name() const override { return "HeapDump"; }
    Result<> on_oom(JNIEnv* jni_env, const Event& event) override;

    // Once the warm-up has finished, events use what it prepared.
    void use_warmup(std::shared_ptr<const Warmup> warmup) { warmup_ = std::move(warmup); }
    // Where the path of a dump written goes, for the actions after this one.
    void record_into(std::shared_ptr<EvidenceRecord> record) { record_ = std::move(record); }

    // The template expanded with the clock's current time, made absolute.
    Result<std::string> resolve_path() const;

    // Whether the template, made absolute, could have named this path.
    bool produced_by_template(std::string_view path) const;

    // For the warm-up's first moment: what a dump needs ready before the
    // event, the JVM's attach listener, started while the JVM can still make
    // its thread. It runs on the warm-up's thread, alongside events, reads
    // only what load set, and waits only through the pause it is given.
    void prepare(const AttachCommand::Pause& pause) const;

private:
    HeapDump(DumpTemplate path_template, Output& out, Clock clock, DumpSettings settings);

    // Refuses a dump that cannot fit; rotation may make room first.
    Result<> make_room(const env::JniEnv& jni, const std::string& path, std::string_view directory) const;
    // Through the JVM's attach listener, and for a plain dump the diagnostic
    // bean where the listener cannot be had.
    // The bean always collects first.
    Result<> write_dump(const env::JniEnv& jni, const std::string& path, bool collected) const;
    // The JVM's answer once the listener took the command; the error when it
    // could not be reached or asked.
    Result<Result<>> dump_by_listener(const std::string& path, bool collected) const;

    DumpTemplate template_;
    Output& out_;
    Clock clock_;
    DumpSettings settings_;
    std::shared_ptr<const Warmup> warmup_;
    std::shared_ptr<EvidenceRecord> record_;
};

}  // namespace oomsentry
