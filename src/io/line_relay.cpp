/*
 * Collects bytes behind a fixed prefix and writes each line once it ends or is full. finish() must
 * follow the last feed(), or an unfinished line and the count of hidden ones are lost.
 */
#include "io/line_relay.hpp"

namespace oomsentry {

LineRelay::LineRelay(Output& out, std::string prefix, std::size_t max_line, std::uint64_t max_lines)
    : out_(out), prefix_(std::move(prefix)), max_line_(max_line), max_lines_(max_lines) {
    line_.reserve(prefix_.size() + max_line_ + 1);
    line_ = prefix_;
}

void LineRelay::end_line() {
    if (++seen_ <= max_lines_) {
        line_ += '\n';
        (void)out_.write(line_);
    }
    line_.resize(prefix_.size());
}

void LineRelay::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (c == '\n') {
            end_line();
            continue;
        }
        auto b = static_cast<unsigned char>(c);
        line_ += (b < 0x20 && c != '\t') || b == 0x7F ? '?' : c;
        // With max_line 4, "abcdef" goes out as "abcd", and "ef" waits for its end.
        if (line_.size() - prefix_.size() >= max_line_) end_line();
    }
}

void LineRelay::finish() {
    if (line_.size() > prefix_.size()) end_line();
    if (seen_ > max_lines_) {
        (void)out_.write(prefix_ + std::to_string(seen_ - max_lines_) + " more lines not shown\n");
    }
}

}  // namespace oomsentry
