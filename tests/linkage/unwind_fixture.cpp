// Linked like the shipped library (static C++ runtime, rebound glibc symbols):
// exceptions must still unwind through its frames, which takes the unwinder's
// lookup of their unwind tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

[[gnu::noinline]] int throw_from_depth(int depth) {
    if (depth == 0) throw std::runtime_error("thrown three frames down");
    // Not a tail call: every level keeps a frame to unwind.
    int below = throw_from_depth(depth - 1);
    return below + 1;
}

void* volatile kept;

[[gnu::noinline]] int allocate_too_much() {
    // The allocation fails inside the runtime's own operator new; the volatile
    // size and pointer keep the compiler from leaving the call out.
    volatile std::size_t size = static_cast<std::size_t>(PTRDIFF_MAX) / 2;
    kept = ::operator new(size);
    ::operator delete(kept);
    return 1;
}

void copy(const char* text, char* out, std::size_t size) {
    std::strncpy(out, text, size - 1);
    out[size - 1] = '\0';
}

}  // namespace

// 0 and the caught exception's what() in `out`, 1 when nothing was caught.
extern "C" __attribute__((visibility("default"))) int oomsentry_fixture_unwind(int which, char* out, std::size_t size) {
    try {
        if (which == 0) return throw_from_depth(3);
        return allocate_too_much();
    } catch (const std::runtime_error& error) {
        copy(error.what(), out, size);
        return 0;
    } catch (const std::bad_alloc& error) {
        copy(error.what(), out, size);
        return 0;
    }
}
