// Replacements for the glibc symbols that a toolchain on glibc 2.34 or later
// binds to versions newer than GLIBC_2.17, most of them referenced from the
// static libstdc++ and libgcc the shipped library is linked with. The link
// (cmake/PortableLink.cmake) passes -Wl,--wrap=<symbol> for each, which sends
// every reference, those from archive members included, to __wrap_<symbol>.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

// The versions an architecture's glibc gave these symbols first. x86-64 has
// glibc's history back to 2.2.5; arm64 starts at 2.17, where every symbol has
// that one version.
#if defined(__x86_64__)
#define OOMSENTRY_GLIBC_BASE "GLIBC_2.2.5"
#define OOMSENTRY_GLIBC_SETNAME "GLIBC_2.12"
// The condition variable of glibc 2.3.2 and later; the GLIBC_2.2.5 symbol is
// an older, incompatible one.
#define OOMSENTRY_GLIBC_CONDVAR "GLIBC_2.3.2"
#elif defined(__aarch64__)
#define OOMSENTRY_GLIBC_BASE "GLIBC_2.17"
#define OOMSENTRY_GLIBC_SETNAME "GLIBC_2.17"
#define OOMSENTRY_GLIBC_CONDVAR "GLIBC_2.17"
#else
#error "no glibc symbol versions known for this architecture"
#endif

// OOMSENTRY_OLD_VERSION(result, name, version, (parameters), (arguments))
// makes __wrap_<name> call <name>@<version>, a version every glibc of the
// architecture from 2.17 on has. Most pthread functions moved from libpthread
// into libc in glibc 2.34 (pthread_sigmask in 2.32); both libraries define the
// old versions.
#define OOMSENTRY_OLD_VERSION(result, name, version, parameters, arguments) \
    extern "C" result oomsentry_old_##name parameters;                     \
    __asm__(".symver oomsentry_old_" #name ", " #name "@" version);        \
    extern "C" result __wrap_##name parameters { return oomsentry_old_##name arguments; }

OOMSENTRY_OLD_VERSION(int, pthread_once, OOMSENTRY_GLIBC_BASE, (pthread_once_t * once, void (*init)()), (once, init))
OOMSENTRY_OLD_VERSION(int, __pthread_key_create, OOMSENTRY_GLIBC_BASE, (pthread_key_t * key, void (*destructor)(void*)),
                      (key, destructor))
OOMSENTRY_OLD_VERSION(int, pthread_create, OOMSENTRY_GLIBC_BASE,
                      (pthread_t * thread, const pthread_attr_t* attr, void* (*start)(void*), void* argument),
                      (thread, attr, start, argument))
OOMSENTRY_OLD_VERSION(int, pthread_join, OOMSENTRY_GLIBC_BASE, (pthread_t thread, void** result), (thread, result))
OOMSENTRY_OLD_VERSION(int, pthread_attr_setstacksize, OOMSENTRY_GLIBC_BASE, (pthread_attr_t * attr, std::size_t size),
                      (attr, size))
OOMSENTRY_OLD_VERSION(int, pthread_setname_np, OOMSENTRY_GLIBC_SETNAME, (pthread_t thread, const char* name), (thread, name))
OOMSENTRY_OLD_VERSION(int, pthread_sigmask, OOMSENTRY_GLIBC_BASE, (int how, const sigset_t* set, sigset_t* old),
                      (how, set, old))

extern "C" int oomsentry_pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline);
__asm__(".symver oomsentry_pthread_cond_timedwait, pthread_cond_timedwait@" OOMSENTRY_GLIBC_CONDVAR);

namespace {

constexpr long NANOS_PER_SECOND = 1'000'000'000;

timespec now(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return time;
}

}  // namespace

extern "C" {

// glibc 2.30's wait until a deadline on a chosen clock, which libstdc++ uses
// for condition variable waits on the steady clock. Without it the wait is
// against the condition variable's own clock, CLOCK_REALTIME for the default
// ones the standard library makes: a monotonic deadline becomes the same
// distance from now on that clock. Should the realtime clock jump, the wait
// ends early or late like any wait on it; libstdc++ reads the steady clock
// again on waking and treats an early end as a spurious wake-up.
int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                  const timespec* deadline) {
    if (deadline->tv_nsec < 0 || deadline->tv_nsec >= NANOS_PER_SECOND) return EINVAL;
    if (clock == CLOCK_REALTIME) return oomsentry_pthread_cond_timedwait(cond, mutex, deadline);
    if (clock != CLOCK_MONOTONIC) return EINVAL;
    const timespec monotonic = now(CLOCK_MONOTONIC);
    timespec realtime = now(CLOCK_REALTIME);
    long long seconds = static_cast<long long>(deadline->tv_sec) - monotonic.tv_sec;
    long nanos = deadline->tv_nsec - monotonic.tv_nsec;
    if (nanos < 0) {
        nanos += NANOS_PER_SECOND;
        --seconds;
    }
    if (seconds >= 0) {
        // A deadline that far off is "never" (time_point::max()).
        const long long latest = std::numeric_limits<time_t>::max() - 1 - realtime.tv_sec;
        realtime.tv_sec += static_cast<time_t>(std::min(seconds, latest));
        realtime.tv_nsec += nanos;
        if (realtime.tv_nsec >= NANOS_PER_SECOND) {
            realtime.tv_nsec -= NANOS_PER_SECOND;
            ++realtime.tv_sec;
        }
    }
    return oomsentry_pthread_cond_timedwait(cond, mutex, &realtime);
}

// glibc 2.32 tells libstdc++ the process has one thread so that it can skip
// atomic reference counts. Zero means "maybe more": always correct, and a JVM
// has many threads anyway.
char __wrap___libc_single_threaded = 0;

}  // extern "C"

#ifdef DLFO_EH_SEGMENT_TYPE

namespace {

struct Search {
    std::uintptr_t address;
    dl_find_object* result;
    bool found;
    bool first = true;
};

void answer(Search& search, std::uintptr_t start, std::uintptr_t end, std::uintptr_t eh_frame) {
    *search.result = dl_find_object{};
    search.result->dlfo_map_start = reinterpret_cast<void*>(start);
    search.result->dlfo_map_end = reinterpret_cast<void*>(end);
    search.result->dlfo_eh_frame = reinterpret_cast<void*>(eh_frame);
    search.found = true;
}

// The loaded object's mapping runs from its lowest segment's page to the end
// of its highest segment, the bounds the dynamic loader itself keeps. The
// program itself, which the kernel mapped, may have gaps between its segments
// (arm64 links for 64 KiB pages, so on 4 KiB pages its data lies well past
// its code); the loader then keeps each segment's own bounds instead.
int visit_object(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    const bool program = search.first;  // the loader lists the program first
    search.first = false;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t start = UINTPTR_MAX;
    std::uintptr_t end = 0;
    std::uintptr_t eh_frame = 0;
    std::uintptr_t next_page = 0;
    bool contiguous = true;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t at = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD) {
            if (next_page != 0 && (at & ~(page - 1)) != next_page) contiguous = false;
            next_page = (at + segment.p_memsz + page - 1) & ~(page - 1);
            start = std::min(start, at & ~(page - 1));
            end = std::max(end, at + segment.p_memsz);
        } else if (segment.p_type == DLFO_EH_SEGMENT_TYPE) {
            eh_frame = at;
        }
    }
    if (search.address < start || search.address >= end) return 0;
    if (program && !contiguous) {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[i];
            const std::uintptr_t at = info->dlpi_addr + segment.p_vaddr;
            if (segment.p_type != PT_LOAD || search.address < at || search.address >= at + segment.p_memsz) continue;
            answer(search, at, at + segment.p_memsz, eh_frame);
            return 1;
        }
        return 0;  // in a gap: another object may be mapped there
    }
    answer(search, start, end, eh_frame);
    return 1;
}

}  // namespace

// glibc 2.35's lock-free lookup, which libgcc's unwinder calls to find the
// unwind tables of the code an exception passes through. The older way, one
// walk of the loaded objects, gives the same answer; dlfo_link_map stays null
// (the unwinder does not read it).
extern "C" int __wrap__dl_find_object(void* address, dl_find_object* result) {
    Search search{reinterpret_cast<std::uintptr_t>(address), result, false};
    dl_iterate_phdr(visit_object, &search);
    return search.found ? 0 : -1;
}

#endif
