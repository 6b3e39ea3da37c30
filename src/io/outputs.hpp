#pragma once

#include "io/output.hpp"

namespace oomsentry {

// The agent's outputs, one set, handed to every part the same way. In the
// agent each is the process's stream through the termination log, when there
// is one, so that whichever part writes a fact, the log keeps it.
struct Outputs {
    // Standard error: the events, the counts, the errors and skips.
    Output& log;
    // Standard output, each write after a pause: the reports and the dump's line.
    Output& report;
    // Standard error without waiting, for what must go on when nobody drains
    // the stream: the watchdog, a child's relayed lines, the writer threads.
    Output& log_now;
};

// Writes through inner after pausing the calling thread for a millisecond:
// report lines share standard output with the JVM, whose own output gets a
// chance to go out between ours.
class PacedOutput final : public Output {
public:
    explicit PacedOutput(Output& inner) : inner_(inner) {}
    Result<> write(std::string_view text) override;
    Result<> write_fact(Fact fact, std::string_view text) override;
    void note_fact(Fact fact, std::string_view text) override { inner_.note_fact(fact, text); }

private:
    Output& inner_;
};

}  // namespace oomsentry
