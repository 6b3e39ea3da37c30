#include "actions/await_heap_dumps.hpp"

#include <climits>
#include <cstdio>
#include <dirent.h>
#include <thread>
#include <unistd.h>

namespace oomsentry {

namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL{100};

}  // namespace

bool is_heap_dump_name(std::string_view path) {
    constexpr std::string_view SUFFIX = ".hprof";
    if (path.ends_with(SUFFIX)) return true;
    std::size_t digits = path.find_last_not_of("0123456789");
    if (digits == std::string_view::npos || digits + 1 == path.size()) return false;
    return path.substr(0, digits + 1).ends_with(".hprof.p");
}

bool heap_dump_file_open() {
    // Nothing is allocated but the directory stream: native memory may be
    // short too, and then there is nothing to wait for that can be seen.
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    bool open = false;
    char link[64];
    char target[PATH_MAX];
    while (!open) {
        const dirent* entry = ::readdir(fds);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        int written = std::snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
        if (written <= 0 || static_cast<std::size_t>(written) >= sizeof link) continue;
        ssize_t length = ::readlink(link, target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
        open = is_heap_dump_name(std::string_view(target, static_cast<std::size_t>(length)));
    }
    ::closedir(fds);
    return open;
}

AwaitHeapDumps::AwaitHeapDumps(const Outputs& outputs, Probe probe, Sleep sleep)
    : err_(outputs.log), probe_(std::move(probe)), sleep_(std::move(sleep)) {}

void AwaitHeapDumps::default_sleep(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

Result<> AwaitHeapDumps::on_oom(JNIEnv*, const Event&) {
    if (!probe_()) return {};
    // Dropped when standard error is full: the wait matters, not the line.
    (void)err_.write("\nWaiting for the heap dump the JVM is writing to finish.\n");
    while (probe_()) sleep_(POLL_INTERVAL);
    return {};
}

}  // namespace oomsentry
