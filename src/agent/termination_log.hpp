#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/kill_sequence.hpp"
#include "io/output.hpp"

namespace oomsentry {

// The reason the agent ended the JVM, where a container platform shows it:
// Kubernetes reports what the container left in /dev/termination-log as the
// termination message. The agent's outputs pass through it, it keeps the lines
// their writers mark as facts (the event, the threshold, the histogram's top
// rows, the dump, the heap's usage, the errors), and when the kill sequence
// starts it writes them to the file at once, within the size Kubernetes reads.
// Only a regular file, named without a symbolic link at its end, is written;
// the open and the write do not wait.
class TerminationLog final : public KillNotice {
public:
    static constexpr std::size_t LIMIT = 4096;
    static constexpr std::size_t HISTOGRAM_ROWS = 10;

    // The file for the option's value: nothing given means /dev/termination-log
    // when that file is there to be written, an empty value none at all.
    static std::optional<std::string> path_for(const std::optional<std::string>& option);

    // errors gets the line of a summary that cannot be written; it must not wait.
    TerminationLog(std::string path, Output& errors);
    ~TerminationLog() override;

    // An output that writes through to inner and keeps what the summary needs.
    Output& tee(Output& inner);

    // The summary as it stands: at most LIMIT bytes.
    std::string summary() const;

    // Writes the summary, or the line saying why it was not.
    void before_kill() override;

    // Keeps the first line of the text as that fact.
    void note(Fact fact, std::string_view text);

private:
    class Tee;

    // Into the file, which must be a regular file; on failure, why not.
    std::expected<void, std::string> write_file(std::string_view text) const;

    std::string path_;
    Output& errors_;
    std::vector<std::unique_ptr<Tee>> tees_;
    mutable std::mutex mutex_;
    std::string event_;
    std::string threshold_;
    std::vector<std::string> errors_seen_;
    std::string histogram_header_;
    std::vector<std::string> histogram_rows_;
    std::string dump_;
    std::string heap_;
    std::string heap_hint_;
};

}  // namespace oomsentry
