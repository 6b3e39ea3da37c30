#include "failing_allocations.hpp"

#include <cstdlib>
#include <new>

// The replaceable allocation functions of the whole test program; the
// nothrow and array forms of the standard library go through these.
namespace {

thread_local bool allocations_fail = false;

}  // namespace

namespace oomsentry::testing {

FailingAllocations::FailingAllocations() { allocations_fail = true; }
FailingAllocations::~FailingAllocations() { allocations_fail = false; }

}  // namespace oomsentry::testing

void* operator new(std::size_t size) {
    if (allocations_fail) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
