#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "io/output.hpp"

namespace oomsentry {

// Passes another program's output on as lines of the agent's: each line
// with the prefix, in one write, cut at max_line bytes (the rest follows as
// lines of its own), control characters but tabs shown as "?". After
// max_lines lines the rest is only counted: a command that floods its output
// cannot flood the JVM's. A line that cannot be written is dropped.
class LineRelay {
public:
    LineRelay(Output& out, std::string prefix, std::size_t max_line, std::uint64_t max_lines);

    void feed(std::string_view bytes);
    // The last line, if unfinished, and how many lines were not shown.
    void finish();

    std::uint64_t lines_seen() const { return seen_; }

private:
    void end_line();

    Output& out_;
    std::string prefix_;
    std::size_t max_line_;
    std::uint64_t max_lines_;
    std::string line_;
    std::uint64_t seen_ = 0;
};

}  // namespace oomsentry
