#pragma once

#include <cstdint>

namespace oomsentry::heap {

// Called by the heap walk once per live object, inside the JVM's heap
// callback: it must not allocate or call into the JVM.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void record(std::int64_t class_tag, std::int64_t size) = 0;
};

}  // namespace oomsentry::heap
