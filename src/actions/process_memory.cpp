/*
 * Writes the process memory section of the report, starting with what can be had without calling
 * Java: the resident size and thread count from the status file, then the container's figures.
 * Only an event near the container's limit goes on to the Java calls, first for the buffer pools
 * and then for the native memory summary. Figures that are absent leave out their rows and the
 * section continues, while a failed write or Java call ends it and is returned, with the rows
 * already written left in place.
 */
#include "actions/process_memory.hpp"

#include <array>
#include <charconv>

#include "actions/management_lookup.hpp"
#include "io/files.hpp"
#include "jvm/env_jni.hpp"

namespace oomsentry {

namespace {

// A line of the section, which the termination log keeps.
Result<> write_row(Output& out, std::string_view text) { return out.write_fact(Fact::process_row, text); }

// Looks for the first line that begins with the key and reads the number after its blanks: with
// the key "VmRSS:", the line "VmRSS:   2048 kB" gives 2048. That first match decides, so a bad
// number there ends the search.
std::optional<std::uint64_t> field_number(std::string_view status, std::string_view key) {
    while (!status.empty()) {
        std::size_t end = status.find('\n');
        std::string_view line = status.substr(0, end);
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            std::uint64_t value = 0;
            auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), value);
            // Parsing stops at the first character that is not a digit, which is why a unit after
            // the number does no harm. No digits, a minus sign or a value beyond 64 bits all give
            // nothing.
            if (error != std::errc() || stop == line.data()) return std::nullopt;
            return value;
        }
        // The last line may lack its newline. Without this exit, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would not end.
        if (end == std::string_view::npos) break;
        status.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Each pool's references (the bean, its name and their class) go with a frame
// of their own.
constexpr jint LOCAL_REFS_PER_POOL = 8;

// Classes and methods are all looked up before the first row, so a failed lookup prints no pool at
// all; a failure inside the loop keeps the rows of the pools before it.
Result<> print_buffer_pools(const env::JniEnv& jni, Output& out) {
    env::ScopedLocalFrame frame(jni, 16);
    auto factory = OOMSENTRY_TRY(jni.find_class("java/lang/management/ManagementFactory"));
    auto pool_class = OOMSENTRY_TRY(jni.find_class("java/lang/management/BufferPoolMXBean"));
    auto get_beans = OOMSENTRY_TRY(jni.static_method<jobject(env::ClassArgument)>(
        factory, "ManagementFactory.getPlatformMXBeans", "(Ljava/lang/Class;)Ljava/util/List;"));
    auto pools = OOMSENTRY_TRY(jni.call_static(factory, get_beans, {pool_class, "BufferPoolMXBean.class"}));
    auto list = OOMSENTRY_TRY(look_up_list_methods(jni));
    auto get_name =
        OOMSENTRY_TRY(jni.method<jobject()>(pool_class, "BufferPoolMXBean.getName", "()Ljava/lang/String;"));
    struct Figure {
        const char* label;
        env::JavaName getter;
        env::Method<jlong()> method;
    };
    // The methods start empty and are filled in by the loop below, once for all pools. The order
    // here is the order in the row.
    std::array<Figure, 3> figures{Figure{"count", "BufferPoolMXBean.getCount", {}},
                                  Figure{"used", "BufferPoolMXBean.getMemoryUsed", {}},
                                  Figure{"capacity", "BufferPoolMXBean.getTotalCapacity", {}}};
    for (Figure& figure : figures) {
        auto method = OOMSENTRY_TRY(jni.method<jlong()>(pool_class, figure.getter, "()J"));
        figure.method = method;
    }
    auto count = OOMSENTRY_TRY(jni.call(pools, list.size));
    for (jint i = 0; i < count; ++i) {
        env::ScopedLocalFrame pool_frame(jni, LOCAL_REFS_PER_POOL);
        auto pool = OOMSENTRY_TRY(jni.call(pools, list.get, i));
        auto name_object = OOMSENTRY_TRY(jni.call(pool, get_name));
        auto name = OOMSENTRY_TRY(jni.string_text(name_object));
        std::string line = "   Buffer pool " + name + ":";
        // A space comes before the first figure and a comma before the others: "   Buffer pool
        // direct: count 3, used 24576, capacity 24576".
        const char* separator = " ";
        for (const Figure& figure : figures) {
            auto value = OOMSENTRY_TRY(jni.call(pool, figure.method));
            line += separator + std::string(figure.label) + " " + std::to_string(value);
            separator = ", ";
        }
        if (auto written = write_row(out, line + "\n"); !written) return written;
    }
    return {};
}

// The JVM's own summary, as jcmd's VM.native_memory gives it; nothing when
// the JVM runs without -XX:NativeMemoryTracking. The diagnostic command bean's
// native entry is called directly: its public face would need the platform's
// MBean server, a whole subsystem to start at the limit.
Result<std::optional<std::string>> native_memory_summary(const env::JniEnv& jni) {
    env::ScopedLocalFrame frame(jni, 16);
    auto commands = OOMSENTRY_TRY(jni.find_class("com/sun/management/internal/DiagnosticCommandImpl"));
    auto get_bean = OOMSENTRY_TRY(jni.static_method<jobject()>(
        commands, "DiagnosticCommandImpl.getDiagnosticCommandMBean", "()Lcom/sun/management/DiagnosticCommandMBean;"));
    auto bean = OOMSENTRY_TRY(jni.call_static(commands, get_bean));
    auto execute = OOMSENTRY_TRY(jni.method<jobject(std::string_view)>(
        commands, "DiagnosticCommandImpl.executeDiagnosticCommand", "(Ljava/lang/String;)Ljava/lang/String;"));
    auto text = OOMSENTRY_TRY(jni.call(bean, execute, "VM.native_memory summary"));
    auto summary = OOMSENTRY_TRY(jni.string_text(text));
    // Tracking that is off shows only in the text of the answer. It becomes an empty optional
    // inside a successful result, so that the caller can tell it from a failed call.
    if (summary.find("Native memory tracking is not enabled") != std::string::npos) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(summary)};
}

Result<> print_native_memory(const env::JniEnv& jni, Output& out) {
    auto summary = OOMSENTRY_TRY(native_memory_summary(jni));
    // The heading waits until there is a summary, so neither a failure nor disabled tracking
    // leaves it standing alone.
    if (!summary) return {};
    if (auto written = out.write("\nNative memory tracking:\n"); !written) return written;
    std::string_view rest = *summary;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The summary's blank lines and trailing space carry nothing here.
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (!line.empty()) {
            if (auto written = out.write("   " + std::string(line) + "\n"); !written) return written;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace

// Both fields are required: if either is missing or malformed there is no status, and neither row
// is printed. The file gives the resident size in KiB, so 2048 becomes 2097152 bytes.
std::optional<ProcessStatus> parse_process_status(std::string_view status) {
    auto resident_kib = field_number(status, "VmRSS:");
    auto threads = field_number(status, "Threads:");
    if (!resident_kib || !threads) return std::nullopt;
    return ProcessStatus{*resident_kib * 1024, *threads};
}

// The output is held by reference and must outlive this action; the container source is shared, so
// it stays alive as long as the action does.
ProcessMemory::ProcessMemory(const Outputs& outputs, std::shared_ptr<const ContainerFiguresSource> container,
                             std::string proc_root)
    : out_(outputs.report), container_(std::move(container)), proc_root_(std::move(proc_root)) {}

Result<> ProcessMemory::on_oom(JNIEnv* jni_env, const Event& event) {
    if (auto written = out_.write_fact(Fact::process_header, "\nProcess memory:\n"); !written) return written;
    auto status_text = read_file_start<8192>(proc_root_ + "/proc/self/status");
    auto status = status_text ? parse_process_status(*status_text) : std::nullopt;
    if (status) {
        if (auto written = write_row(out_, "   Resident set: " + std::to_string(status->resident_bytes) + "\n");
            !written) {
            return written;
        }
        if (auto written = write_row(out_, "   Threads: " + std::to_string(status->threads) + "\n"); !written) {
            return written;
        }
    }
    // No source and a source without figures come to the same thing here: the row is left out.
    if (auto figures = container_ ? container_->container_figures() : std::nullopt) {
        // The subtraction is unsigned, so a page cache as large as the usage or larger has to give
        // 0 rather than wrap to a huge number.
        std::uint64_t held = figures->usage > figures->page_cache ? figures->usage - figures->page_cache : 0;
        // The product is taken in 128 bits because a 64-bit one could overflow before the
        // division. The result is rounded down: usage 900, page cache 145 and limit 1000 leave 755
        // held, printed as 75%. The limit is the divisor, so a source must not report it as 0.
        auto percent = static_cast<std::uint64_t>(static_cast<unsigned __int128>(held) * 100 / figures->limit);
        std::string line = "   Container memory: usage " + std::to_string(figures->usage) + ", page cache " +
                           std::to_string(figures->page_cache) + ", limit " + std::to_string(figures->limit) +
                           " (" + std::to_string(percent) + "% of it held outside the page cache)\n";
        if (auto written = write_row(out_, line); !written) return written;
    }
    // The pools are read through Java, which loads their classes: at the
    // JVM's own exhaustion (a full metaspace, no thread to create) that is
    // what cannot be relied on, and the heap is what its report is about.
    if (!event.near_container_limit()) return {};
    env::JniEnv jni(jni_env);
    if (auto printed = print_buffer_pools(jni, out_); !printed) return printed;
    return print_native_memory(jni, out_);
}

}  // namespace oomsentry
