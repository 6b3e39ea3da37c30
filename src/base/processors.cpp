#include "base/processors.hpp"

#include <cerrno>
#include <cstddef>
#include <sched.h>

namespace oomsentry {

unsigned usable_processors() {
    // A mask of the default size holds 1024 processors; a larger machine's
    // kernel refuses it (EINVAL), so the mask grows until the kernel's fits.
    for (int processors = CPU_SETSIZE; processors <= (1 << 16); processors *= 2) {
        cpu_set_t* mask = CPU_ALLOC(processors);
        if (mask == nullptr) return 1;
        const std::size_t size = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(size, mask);
        const bool got = ::sched_getaffinity(0, size, mask) == 0;
        const int error = errno;
        const int count = got ? CPU_COUNT_S(size, mask) : 0;
        CPU_FREE(mask);
        if (got) return count > 0 ? static_cast<unsigned>(count) : 1;
        if (error != EINVAL) return 1;
    }
    return 1;
}

}  // namespace oomsentry
