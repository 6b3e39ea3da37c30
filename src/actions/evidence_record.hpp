#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace oomsentry {

// What the event's actions leave for the ones after them: why they ran, when
// they must be done, and the files written. The controller fills in the first
// two before the first action; the dump and the recording add their paths.
// Written and read only on the event's thread, under the global lock.
struct EvidenceRecord {
    std::string reason;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::optional<std::string> heap_dump;
    std::optional<std::string> flight_recording;
};

}  // namespace oomsentry
