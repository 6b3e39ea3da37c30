#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

#include "agent/kill_sequence.hpp"
#include "base/mutex.hpp"
#include "io/output.hpp"

namespace oomsentry {

// Into the file at the path, which must be a regular file, named without a
// symbolic link at its end; neither the open nor the write waits.
Result<> write_regular_file(const std::string& path, std::string_view text);

// The reason the agent ended the JVM, where a container platform shows it:
// Kubernetes reports what the container left in /dev/termination-log as the
// termination message. The agent's outputs pass through it, it keeps the lines
// their writers mark as facts (the event, the threshold, the histogram's top
// rows, the dump, the heap's usage, the errors and skips, the process's
// section with its threads and buffer pools), and when the kill sequence
// starts it writes them to the file at once, within the size Kubernetes reads.
// Only a regular file, named without a symbolic link at its end, is written;
// the open and the write do not wait.
class TerminationLog final : public KillNotice {
public:
    static constexpr std::size_t LIMIT = 4096;
    static constexpr std::size_t HISTOGRAM_ROWS = 10;
    static constexpr std::size_t PROCESS_ROWS = 8;

    // The file for the option's value: nothing given means /dev/termination-log
    // when that file is there to be written, an empty value none at all.
    static std::optional<std::string> path_for(const std::optional<std::string>& option);

    // How long the kill sequence waits for the file to be written.
    static constexpr std::chrono::milliseconds WRITE_WAIT{1000};

    // Writes the text into the file at the path; on failure, why not.
    using FileWriter = std::function<Result<>(const std::string& path, std::string_view text)>;

    // errors gets the line of a summary that cannot be written; it must not
    // wait. Tests put a writer of their own in the file's place.
    TerminationLog(std::string path, Output& errors, FileWriter write_file = write_regular_file);
    // Stops the writer; one still writing is left to the end of the process.
    ~TerminationLog() override;

    // Starts the thread that writes the file: a file system that stalls then
    // holds up that thread alone, and never the signals. At load, as thread
    // creation may be what runs out at the event; a thread of the agent's
    // own, as the watchdog's, since a JVM thread could be held at a safepoint
    // that a hung collection never ends.
    Result<> start_writer();

    // An output that writes through to inner and keeps what the summary needs.
    Output& tee(Output& inner);

    // The summary as it stands: at most LIMIT bytes.
    std::string summary() const;

    // Has the summary written, or the line saying why it was not, and waits
    // for that at most WRITE_WAIT; without a writer, on the calling thread.
    void before_kill() override;

    // Keeps the first line of the text as that fact.
    void note(Fact fact, std::string_view text);

private:
    class Tee;

    // The line saying why the summary was not written.
    void report(const Result<>& written);
    static void* writer_main(void* shared_writer);

    // Set at load, read-only once the agent's threads run.
    std::string path_;
    Output& errors_;
    FileWriter write_file_;
    std::vector<std::unique_ptr<Tee>> tees_;
    // The facts come from the event's thread, the watchdog's and the
    // watchers'; the kill sequence's runner reads them.
    mutable Mutex mutex_;
    std::string event_ GUARDED_BY(mutex_);
    std::string threshold_ GUARDED_BY(mutex_);
    // The actions' errors and skips, in their order.
    std::vector<std::string> outcomes_ GUARDED_BY(mutex_);
    std::string histogram_header_ GUARDED_BY(mutex_);
    std::vector<std::string> histogram_rows_ GUARDED_BY(mutex_);
    std::string dump_ GUARDED_BY(mutex_);
    std::string area_ GUARDED_BY(mutex_);
    std::string area_hint_ GUARDED_BY(mutex_);
    std::string process_header_ GUARDED_BY(mutex_);
    std::vector<std::string> process_rows_ GUARDED_BY(mutex_);

    // What the writer's thread shares with the log; it outlives the log when
    // the thread is still writing.
    struct Writer;
    std::shared_ptr<Writer> writer_;
    std::optional<pthread_t> writer_thread_;
};

}  // namespace oomsentry
