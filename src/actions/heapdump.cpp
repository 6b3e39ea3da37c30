#include "actions/heapdump.hpp"

#include <cerrno>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "actions/mkdirs.hpp"
#include "options/pathtemplate.hpp"
#include "jvm/env_jni.hpp"
#include "io/quote.hpp"
#include "io/utf8.hpp"

namespace oomsentry {

namespace {

std::optional<std::string> current_directory() {
    std::string buffer(4096, '\0');
    // Directories nest deeper than PATH_MAX; grow until the name fits.
    while (buffer.size() <= (std::size_t{1} << 24)) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::char_traits<char>::length(buffer.data()));
            // Since glibc 2.27 an unreachable directory is ENOENT; older ones
            // answer "(unreachable)/...", which is no path either.
            if (buffer.empty() || buffer.front() != '/') return std::nullopt;
            return buffer;
        }
        if (errno != ERANGE) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

}  // namespace

std::string absolute_path(std::string_view cwd, std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    std::string joined(cwd);
    if (!joined.ends_with('/')) joined += '/';
    joined += path;
    return joined;
}

std::optional<std::string_view> parent_directory(std::string_view path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t slash = path.rfind('/', end);
    if (slash == std::string_view::npos) return std::nullopt;
    std::size_t parent_end = path.find_last_not_of('/', slash);
    if (parent_end == std::string_view::npos) return path.substr(0, 1);
    return path.substr(0, parent_end + 1);
}

HeapDump::HeapDump(std::string cwd, std::string path_template, Output& out, Clock clock)
    : cwd_(std::move(cwd)), template_(std::move(path_template)), out_(out), clock_(std::move(clock)) {}

std::expected<std::unique_ptr<HeapDump>, std::string> HeapDump::create(std::string value, Output& out, Clock clock) {
    auto cwd = current_directory();
    if (!cwd) return std::unexpected(std::string("current directory not found"));
    if (utf8_error(absolute_path(*cwd, value))) return std::unexpected(std::string("heapDumpPath is invalid UTF-8"));
    // A bad template would otherwise only show when the JVM is already out
    // of memory and the dump is needed.
    WallTime now = clock();
    auto expanded = expand_path_template(value, now);
    if (!expanded) return std::unexpected("heapDumpPath: " + expanded.error());
    // %.f expands to nothing on a whole second only, so both kinds of moment
    // are tried; no other conversion can change how the name ends.
    auto on_the_second = expand_path_template(value, WallTime{now.seconds, now.nanoseconds == 0 ? 1 : 0});
    if (!expanded->ends_with(".hprof") || !on_the_second || !on_the_second->ends_with(".hprof")) {
        return std::unexpected("heapDumpPath " + quoted(value) +
                               " must end in .hprof: the JVM writes heap dumps to no other name");
    }
    return std::unique_ptr<HeapDump>(new HeapDump(std::move(*cwd), std::move(value), out, std::move(clock)));
}

Result<std::string> HeapDump::resolve_path() const {
    auto expanded = expand_path_template(template_, clock_());
    if (!expanded) return fail(Error::io("heapDumpPath: " + expanded.error(), EINVAL));
    return absolute_path(cwd_, *expanded);
}

Result<> HeapDump::on_oom(JNIEnv* jni_env, jint flags) {
    if (flags & THREADS) return fail(Error::thread_exhaustion("generate a heap dump"));
    if (flags & CONTAINER_MEMORY) {
        // The dump's file pages are reclaimed, but the JVM's dumper holds a
        // stack trace of every thread in native memory: with many deep stacks
        // that alone brought the kernel's OOM kill, and with it the loss of
        // the report and the thread dump that come after.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return out_.write("\nHeapdump skipped: near the container's memory limit, the JVM's dumper could itself take "
                          "the memory left and bring the kernel's OOM kill before the memory report.\n");
    }
    env::JniEnv jni(jni_env);

    const ManagementCache* warm = warmup_ ? warmup_->ready() : nullptr;
    auto target = warm != nullptr && warm->dump ? Result<DumpTarget>(*warm->dump) : look_up_dump_target(jni);
    if (!target) return fail(target.error());

    auto path = resolve_path();
    if (!path) return fail(path.error());
    auto parent = parent_directory(*path);
    if (!parent) return fail(Error::io("heapDumpPath has no parent directory", EINVAL));
    if (auto made = make_directories(*parent); !made) {
        return fail(Error::io("failed to create heap dump directory " + quoted(*path), made.error()));
    }

    if (auto dumped = jni.call_object_method_with_cstring_jboolean(target->bean, target->dump_heap, *path, JNI_TRUE);
        !dumped) {
        return dumped;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return out_.write("\nHeapdump written to " + quoted(*path) + "\n");
}

}  // namespace oomsentry
