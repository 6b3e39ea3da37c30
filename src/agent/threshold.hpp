#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "actions/action.hpp"
#include "base/clock.hpp"
#include "base/err.hpp"
#include "io/output.hpp"

namespace oomsentry {

// Passed when more than count_threshold events, this one included, fell
// within the last time_threshold seconds. Keeps the latest
// count_threshold + 1 event times in a ring, on a clock that is never
// stepped. The event being handled always counts, whatever the window.
class Threshold final : public Heuristic {
public:
    // Refuses, with the line to print, a count whose ring cannot be allocated
    // and a window whose milliseconds or cutoff do not fit in 64 bits.
    static Result<std::unique_ptr<Threshold>> create(std::uint64_t count_threshold, std::int64_t time_threshold,
                                                     Output& err, Clock clock = monotonic_time);
    bool decide() override;

private:
    struct Free {
        void operator()(std::int64_t* p) const { std::free(p); }
    };
    Threshold(std::uint64_t count_threshold, std::int64_t time_threshold_ms, std::unique_ptr<std::int64_t[], Free> ring,
              Output& err, Clock clock);
    std::int64_t now_ms() const;

    // Set at load, read-only after.
    std::int64_t time_threshold_ms_;
    std::uint64_t count_threshold_;
    // The ring and its place: guarded by the global lock, which every event
    // holds through decide() (the analysis cannot follow it here).
    std::unique_ptr<std::int64_t[], Free> event_times_;  // count_threshold_ + 1 slots
    std::uint64_t next_slot_ = 0;
    std::uint64_t recorded_ = 0;  // slots written so far, at most count_threshold_ + 1
    Output& err_;
    Clock clock_;
};

}  // namespace oomsentry
