#pragma once

namespace oomsentry::testing {

// While one of these lives, every operator new on this thread throws
// std::bad_alloc, as when native memory is exhausted. Code under test may not
// allocate then; a test checks its results after the guard is gone.
class FailingAllocations {
public:
    FailingAllocations();
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace oomsentry::testing
