/*
 * Delays each write by a millisecond, then forwards it by the matching call, so a fact's kind
 * still reaches the inner output.
 */
#include "io/outputs.hpp"

#include <chrono>
#include <thread>

namespace oomsentry {

namespace {

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace

Result<> PacedOutput::write(std::string_view text) {
    pause();
    return inner_.write(text);
}

Result<> PacedOutput::write_fact(Fact fact, std::string_view text) {
    pause();
    return inner_.write_fact(fact, text);
}

}  // namespace oomsentry
