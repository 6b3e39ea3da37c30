// Replacements for the glibc symbols that a toolchain on glibc 2.34 or later
// binds to versions newer than GLIBC_2.17, most of them referenced from the
// static libstdc++ and libgcc the shipped library is linked with. The link
// (cmake/PortableLink.cmake) passes -Wl,--wrap=<symbol> for each, which sends
// every reference, those from archive members included, to __wrap_<symbol>.

#include <algorithm>
#include <cstdint>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

// The versions every x86-64 glibc has. The pthread functions moved from
// libpthread into libc in glibc 2.34; both libraries define the old version.
extern "C" int oomsentry_pthread_once_2_2_5(pthread_once_t* once, void (*init)());
extern "C" int oomsentry_pthread_key_create_2_2_5(pthread_key_t* key, void (*destructor)(void*));
__asm__(".symver oomsentry_pthread_once_2_2_5, pthread_once@GLIBC_2.2.5");
__asm__(".symver oomsentry_pthread_key_create_2_2_5, __pthread_key_create@GLIBC_2.2.5");

extern "C" {

int __wrap_pthread_once(pthread_once_t* once, void (*init)()) { return oomsentry_pthread_once_2_2_5(once, init); }

int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return oomsentry_pthread_key_create_2_2_5(key, destructor);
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
};

// The loaded object's mapping runs from its lowest segment's page to the end
// of its highest segment, the bounds the dynamic loader itself keeps.
int visit_object(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t start = UINTPTR_MAX;
    std::uintptr_t end = 0;
    std::uintptr_t eh_frame = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t at = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD) {
            start = std::min(start, at & ~(page - 1));
            end = std::max(end, at + segment.p_memsz);
        } else if (segment.p_type == DLFO_EH_SEGMENT_TYPE) {
            eh_frame = at;
        }
    }
    if (search.address < start || search.address >= end) return 0;
    *search.result = dl_find_object{};
    search.result->dlfo_map_start = reinterpret_cast<void*>(start);
    search.result->dlfo_map_end = reinterpret_cast<void*>(end);
    search.result->dlfo_eh_frame = reinterpret_cast<void*>(eh_frame);
    search.found = true;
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
