#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "actions/action.hpp"
#include "actions/attach_command.hpp"
#include "actions/dump_template.hpp"
#include "actions/evidence_record.hpp"
#include "actions/reserve.hpp"
#include "base/clock.hpp"
#include "base/err.hpp"
#include "io/outputs.hpp"
#include "options/pathtemplate.hpp"

namespace oomsentry {

// The JVM's flight recordings, written at the event to a path expanded from
// a time template (heapDumpPath's kind, ending in .jfr): the JVM's JFR.dump,
// over its attach listener, writes every running recording into the one
// file, with the old-object samples' paths to the roots. So that setting the
// path is all a user does, a JVM that runs no recording gets the agent's own
// at start-up: continuous, the JDK's default settings, bounded on disk.
class FlightRecording final : public Action {
public:
    // The agent's own recording, and its bounds: an hour of history is what
    // a leak's growth is read from, and the JDK's default settings write
    // well under the size bound in that time on a busy service.
    static constexpr std::string_view RECORDING_NAME = "oomsentry";
    static constexpr std::string_view MAX_AGE = "1h";
    static constexpr std::string_view MAX_SIZE = "250m";
    // How long the JVM may take to write the recordings: far more than a
    // recording within those bounds needs, and the dump's evidence must not
    // wait behind a JFR.dump held up by a full heap.
    static constexpr std::chrono::seconds WRITE_WAIT{120};

    // Runs at load: the template must expand to a name ending in ".jfr". On
    // failure: the line to print, without a line end. The report gets the
    // recording's line; the log, never waiting, that of a recording that
    // could not be started.
    static Result<std::unique_ptr<FlightRecording>> create(std::string_view value, std::uint64_t keep,
                                                           const Outputs& outputs, Clock clock = system_time,
                                                           const ProcessNames& names = this_process_names());

    std::string_view name() const override { return "FlightRecording"; }
    Result<> on_oom(JNIEnv* jni_env, const Event& event) override;

    void record_into(std::shared_ptr<EvidenceRecord> record) { record_ = std::move(record); }

    // For the warm-up's first moment, while the heap has room: the
    // recorder's own room in the heap, held until the event; the attach
    // listener; then the agent's own recording when the JVM runs none and was
    // not told to start one. JFR.dump runs Java, and on a full heap the
    // application's threads take whatever the shared reserve frees; by the
    // time this action runs they wait for the event's lock, and this room is
    // the recorder's alone.
    void prepare(const env::JniEnv& jni, const AttachCommand::Pause& pause) const;
    // The room's size for a heap of that maximum: a sixteenth of it, at most
    // 8 MiB, what JFR.dump took at most with paths to the roots on a full
    // heap of 1 MiB arrays.
    static std::int64_t room_bytes(std::int64_t max_heap);

    // The diagnostic command that writes the recordings to the quoted path.
    static std::string dump_command(std::string_view quoted_path);
    // The one that starts the agent's own recording.
    static std::string start_command();

private:
    FlightRecording(DumpTemplate path_template, std::uint64_t keep, Output& out, Output& lines, Clock clock)
        : template_(std::move(path_template)), keep_(keep), out_(out), lines_(lines), clock_(std::move(clock)) {}

    DumpTemplate template_;
    std::uint64_t keep_;
    Output& out_;
    Output& lines_;
    Clock clock_;
    std::shared_ptr<EvidenceRecord> record_;
    // The warm-up's thread allocates it, the event's releases it.
    std::shared_ptr<HeapReserve> room_ = std::make_shared<HeapReserve>();
};

}  // namespace oomsentry
