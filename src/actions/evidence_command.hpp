#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action.hpp"
#include "actions/evidence_record.hpp"
#include "base/err.hpp"
#include "io/outputs.hpp"

namespace oomsentry {

// The user's program that ships the evidence off the machine before the kill
// (to a volume, an object store): run once the dump, the recording and the
// report are written, as the JVM's user, with the JVM's environment and
// these variables, bounded by its timeout and the deadline. Its output goes
// to the JVM's standard error, each line prefixed.
class EvidenceCommand final : public Action {
public:
    // The variables the program gets; a file that was not written is "".
    static constexpr std::string_view HEAP_DUMP = "OOMSENTRY_HEAP_DUMP";
    static constexpr std::string_view FLIGHT_RECORDING = "OOMSENTRY_FLIGHT_RECORDING";
    static constexpr std::string_view REASON = "OOMSENTRY_REASON";
    static constexpr std::string_view PID = "OOMSENTRY_PID";
    static constexpr std::string_view HOSTNAME = "OOMSENTRY_HOSTNAME";

    static constexpr std::string_view LINE_PREFIX = "oomsentry evidenceCommand: ";
    // A line of its output is cut at this many bytes; after this many lines
    // the rest is only counted.
    static constexpr std::size_t MAX_LINE = 1024;
    static constexpr std::uint64_t MAX_LINES = 1000;
    // Left of the deadline when the program is killed, for the kill to come
    // from the agent's sequence, not its watchdog.
    static constexpr std::chrono::seconds DEADLINE_MARGIN{1};

    // Runs at load: the path, made absolute, must name an executable regular
    // file. On failure: the line to print, without a line end. The log,
    // never waiting, gets its output and the line of its exit.
    static Result<std::unique_ptr<EvidenceCommand>> create(std::string_view path, std::uint64_t timeout_seconds,
                                                           std::shared_ptr<const EvidenceRecord> record,
                                                           const Outputs& outputs);

    std::string_view name() const override { return "EvidenceCommand"; }
    Result<> on_oom(JNIEnv* jni_env, const Event& event) override;

    // The JVM's environment (entries "NAME=value") with the record's variables
    // in place of any of the same name.
    static std::vector<std::string> environment_for(const EvidenceRecord& record, char** inherited,
                                                    std::string_view pid, std::string_view hostname);

    const std::string& path() const { return path_; }

private:
    EvidenceCommand(std::string path, std::chrono::seconds timeout, std::shared_ptr<const EvidenceRecord> record,
                    Output& lines)
        : path_(std::move(path)), timeout_(timeout), record_(std::move(record)), lines_(lines) {}

    std::string path_;
    std::chrono::seconds timeout_;
    std::shared_ptr<const EvidenceRecord> record_;
    Output& lines_;
};

}  // namespace oomsentry
