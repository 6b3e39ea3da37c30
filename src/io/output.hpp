#pragma once

#include <string_view>

#include "base/err.hpp"

namespace oomsentry {

// What a line tells of the event, for the outputs that keep a summary of why
// the JVM ended: the code that makes the line says which it is.
enum class Fact {
    event,             // the event and what ran out
    threshold,         // the count against the threshold
    error,             // an action or the watchdog failed
    skipped,           // an action stepped aside, as it does by design in that case
    histogram_header,  // the histogram's header; its rows follow
    histogram_row,
    dump,              // where the heap dump went
    area,              // the usage of the area that ran out: the heap, or the metaspace the JVM named
    area_hint,         // what raises that area's max
    process_header,    // the process's section: its memory, threads, the container's memory, the buffer pools
    process_row,
};

// Where the agent's lines go. Each call hands the whole text to the operating
// system at once, so lines from several threads never interleave and nothing
// waits in a buffer when the process is killed.
class Output {
public:
    virtual ~Output() = default;
    // On failure: Error::Io "write failed" with the operating system's error.
    virtual Result<> write(std::string_view text) = 0;
    // Writes a line that states the fact; an output that keeps a summary
    // takes the line by its kind, whatever its words.
    virtual Result<> write_fact(Fact, std::string_view text) { return write(text); }
    // Keeps the text as the fact in a summary without writing it: for a fact
    // the summary says in other words than the stream.
    virtual void note_fact(Fact, std::string_view) {}
};

// Writes to a file descriptor with write(2), retrying EINTR and short writes.
class FdOutput final : public Output {
public:
    explicit FdOutput(int fd) : fd_(fd) {}
    Result<> write(std::string_view text) override;

private:
    int fd_;
};

Output& standard_output();
Output& standard_error();

}  // namespace oomsentry
