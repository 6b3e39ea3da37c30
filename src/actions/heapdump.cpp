#include "actions/heapdump.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>
#include <unistd.h>
#include <variant>

#include "actions/attach_command.hpp"
#include "actions/dump_files.hpp"
#include "actions/mkdirs.hpp"
#include "options/pathtemplate.hpp"
#include "jvm/env_jni.hpp"
#include "io/quote.hpp"
#include "io/utf8.hpp"

namespace oomsentry {

namespace {

// A size as a person reads it: MiB with one decimal.
std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, static_cast<double>(bytes) / (1024.0 * 1024.0),
                             std::chars_format::fixed, 1).ptr;
    return std::string(text, end) + " MiB";
}

// The JVM creates a dump's file only where nothing is (O_EXCL), and says
// "File exists" when something was: HotSpot's own text, not the locale's,
// from the bean and the diagnostic command alike. Its answer carries no error
// number, so this is the one place that reads it; the error made of the answer
// carries EEXIST from here on.
int jvm_dump_answer_errno(std::string_view answer) {
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.remove_suffix(1);
    return answer.ends_with("File exists") ? EEXIST : 0;
}

bool name_was_taken(const Error& error) {
    const auto* call = std::get_if<Error::Call>(&error.variant());
    return call != nullptr && call->errnum == EEXIST;
}

// The diagnostic command that writes the dump, compressed at a gzip level
// or plain (0), with that many threads or the JVM's default (0), to the
// quoted path; of every object in the heap (all) rather than of what a
// collection of its own leaves.
std::string dump_command(int compression, unsigned threads, bool all, std::string_view quoted_path) {
    std::string command = "GC.heap_dump ";
    if (all) command += "-all ";
    if (compression != 0) command += "-gz=" + std::to_string(compression) + " ";
    if (threads != 0) command += "-parallel=" + std::to_string(threads) + " ";
    return command + std::string(quoted_path);
}

}  // namespace

std::uint64_t likely_dump_bytes(std::int64_t heap_in_use, int compression) {
    if (heap_in_use <= 0) return 0;
    auto used = static_cast<std::uint64_t>(heap_in_use);
    return compression == 0 ? used : used / 4;
}

HeapDump::HeapDump(DumpTemplate path_template, Output& out, Clock clock, DumpSettings settings)
    : template_(std::move(path_template)),
      out_(out),
      clock_(std::move(clock)),
      settings_(std::move(settings)) {}

Result<std::unique_ptr<HeapDump>> HeapDump::create(std::string value, const Outputs& outputs, Clock clock, DumpSettings settings,
                                                   const ProcessNames& names) {
    auto path_template = OOMSENTRY_TRY(DumpTemplate::create("heapDumpPath", "heap dump", value, clock(), names));
    auto always_ends_in = [&](std::string_view suffix) { return path_template.always_ends_in(suffix); };
    const int compression = settings.compression;
    if (compression == 0 && always_ends_in(".hprof.gz")) {
        return fail(Error::config("heapDumpPath " + quoted(value) +
                                  " names a compressed dump: set heapDumpCompression to a gzip level, 1 to 9, or end "
                                  "the name in .hprof"));
    }
    if (compression == 0 && !always_ends_in(".hprof")) {
        return fail(Error::config("heapDumpPath " + quoted(value) +
                                  " must end in .hprof: the JVM writes heap dumps to no other name"));
    }
    if (compression != 0 && !always_ends_in(".hprof.gz")) {
        return fail(Error::config("heapDumpPath " + quoted(value) + " must end in .hprof.gz with heapDumpCompression=" +
                                  std::to_string(compression) + ": the dump is a gzip file"));
    }
    // The compressed dump's path goes to the JVM inside a command line.
    if (compression != 0) {
        std::size_t longest = 0;
        for (const auto& path : path_template.examples()) {
            auto word = command_word(path);
            if (!word) {
                return fail(Error::config("heapDumpPath " + quoted(value) +
                                          " cannot be given to the JVM's compressed dump: it holds a line feed, both "
                                          "kinds of quote, or a backslash at the end"));
            }
            longest = std::max(longest, dump_command(compression, 0, false, *word).size());
        }
        if (longest > AttachCommand::ARGUMENT_BOUND) {
            return fail(Error::config("heapDumpPath " + quoted(value) +
                                      " is too long for the JVM's compressed dump: its command takes " +
                                      std::to_string(longest) + " bytes, the JVM's attach listener reads at most " +
                                      std::to_string(AttachCommand::ARGUMENT_BOUND)));
        }
    }
    return std::unique_ptr<HeapDump>(
        new HeapDump(std::move(path_template), outputs.report, std::move(clock), std::move(settings)));
}

Result<std::string> HeapDump::resolve_path() const { return template_.resolve(clock_()); }

bool HeapDump::produced_by_template(std::string_view path) const { return template_.produced(path); }

void HeapDump::prepare(const AttachCommand::Pause& pause) const {
    (void)AttachCommand::start_listener_if_allowed(AttachCommand::LISTENER_START, pause);
}

Result<> HeapDump::make_room(const env::JniEnv& jni, const std::string& path, std::string_view directory) const {
    if (!settings_.heap_in_use) return {};
    auto in_use = settings_.heap_in_use(jni);
    if (!in_use) return {};
    const std::uint64_t needed = likely_dump_bytes(*in_use, settings_.compression);
    // A file system that cannot say leaves the verdict to the dump itself.
    auto free = free_bytes(std::string(directory));
    if (!free || *free >= needed) return {};
    // The dumps that rotation removes once this one is written make room now.
    // What it cannot remove is said after the dump, whose own rotation meets it again.
    if (settings_.keep > 0) {
        (void)template_.rotate(directory, settings_.keep - 1, path, clock_());
        free = free_bytes(std::string(directory));
        if (!free || *free >= needed) return {};
    }
    return fail(Error::io("heap dump " + quoted(path) + " not started: " + mebibytes(*free) +
                              " free on its file system, about " + mebibytes(needed) + " needed for " +
                              mebibytes(static_cast<std::uint64_t>(*in_use)) + " of heap in use",
                          ENOSPC));
}

Result<Result<>> HeapDump::dump_by_listener(const std::string& path, bool collected) const {
    std::string command = dump_command(settings_.compression, 0, false, "");
    auto word = command_word(path);
    if (!word) return fail(Error::call(command + quoted(path) + " cannot be sent: the path cannot be quoted"));
    // A plain dump does not start the listener now: on a full heap the
    // listener's thread object may find no room, and the bean may still
    // write the dump. A compressed dump has no other way.
    if (settings_.compression != 0) OOMSENTRY_TRY(AttachCommand::start_listener_if_allowed(AttachCommand::LISTENER_START));
    if (!AttachCommand::fits(command + *word)) {
        return fail(Error::call(command + quoted(path) + " cannot be sent: the attach listener reads at most " +
                                std::to_string(AttachCommand::ARGUMENT_BOUND) + " bytes of a command"));
    }
    auto up = OOMSENTRY_TRY(AttachCommand::listening());
    if (!up) return fail(Error::call("the JVM's attach listener " + AttachCommand::socket_path() + " is not there"));
    // A thread count, or the heap as the histogram's collection left it, that
    // would take the command past the listener's bound is left out: the
    // dumper then writes on its default threads after a collection of its own.
    std::string full = dump_command(settings_.compression, AttachCommand::parallel_threads("GC.heap_dump"), collected, *word);
    if (AttachCommand::fits(full)) command = full.substr(0, full.size() - word->size());
    // From here the JVM has the command: whatever it answers is the dump's outcome.
    auto reply = AttachCommand::run(command + *word);
    if (!reply) return Result<>(fail(reply.error()));
    // "Dumping heap to ...", then how it ended: "Heap dump file created [...]"
    // or the reason it did not.
    std::string_view outcome = *reply;
    if (outcome.starts_with("Dumping heap to ")) {
        std::size_t line_end = outcome.find('\n');
        outcome = line_end == std::string_view::npos ? std::string_view() : outcome.substr(line_end + 1);
    }
    if (!outcome.starts_with("Heap dump file created")) {
        return Result<>(fail(Error::call(
            command + quoted(path) + " failed: " + std::string(outcome.empty() ? std::string_view("no answer") : outcome),
            jvm_dump_answer_errno(outcome))));
    }
    return Result<>{};
}

Result<> HeapDump::write_dump(const env::JniEnv& jni, const std::string& path, bool collected) const {
    // The JVM's own dumper, asked over its attach listener, needs no room in
    // the Java heap: on a full heap the application's threads take what the
    // reserve frees before a Java call could. The diagnostic bean, a Java
    // call, writes plain dumps only where the listener cannot be had.
    auto by_listener = dump_by_listener(path, collected);
    if (by_listener) return *by_listener;
    if (settings_.compression != 0) return fail(by_listener.error());
    const ManagementCache* warm = warmup_ ? warmup_->ready() : nullptr;
    auto target = warm != nullptr && warm->dump ? Result<DumpTarget>(*warm->dump) : look_up_dump_target(jni);
    auto by_bean = target ? jni.call(target->bean, target->dump_heap, path, JNI_TRUE) : Result<>(fail(target.error()));
    if (by_bean) return {};
    // The bean's exception is the JVM's last word on the file.
    const std::string bean_text = to_string(by_bean.error());
    return fail(Error::call(to_string(by_listener.error()) + ", and " + bean_text, jvm_dump_answer_errno(bean_text)));
}

Result<> HeapDump::on_oom(JNIEnv* jni_env, const Event& event) {
    // Taken whatever this event's dump does: a mark left for a later event
    // would stand for a collection long past.
    const bool collected = settings_.heap_just_collected && settings_.heap_just_collected();
    if (event.threads()) return fail(Error::thread_exhaustion("generate a heap dump"));
    if (event.near_container_limit()) {
        // The dump's file pages are reclaimed, but the JVM's dumper holds a
        // stack trace of every thread in native memory: with many deep stacks
        // that alone brought the kernel's OOM kill, and with it the loss of
        // the report and the thread dump that come after.
        return out_.write_fact(Fact::skipped, "\nHeapdump skipped: near the container's memory limit, the JVM's dumper could itself take "
                          "the memory left and bring the kernel's OOM kill before the memory report.\n");
    }
    env::JniEnv jni(jni_env);

    auto path = OOMSENTRY_TRY(resolve_path());
    auto parent = parent_directory(path);
    if (!parent) return fail(Error::config("heapDumpPath has no parent directory"));
    if (auto made = make_directories(*parent); !made) {
        return fail(Error::io("failed to create heap dump directory " + quoted(path), made.error().os_error()));
    }
    // The directory as the path spells it, so that its entries read like the path.
    std::string_view directory = std::string_view(path).substr(0, path.rfind('/') + 1);
    if (auto room = make_room(jni, path, directory); !room) return room;

    const auto before = identity_at(path);
    if (auto dumped = write_dump(jni, path, collected); !dumped) {
        // A dump cut short opens in no tool and holds the room the next one
        // needs. Only a file this dump created is removed: not one that was
        // there before, nor one another process put there meanwhile, which is
        // why the JVM, creating its file only where none is, said the name
        // was taken.
        const auto after = identity_at(path);
        if (before && after && *after && *after != *before && !name_was_taken(dumped.error())) ::unlink(path.c_str());
        return dumped;
    }
    if (record_) record_->heap_dump = path;
    auto written = out_.write_fact(Fact::dump, "\nHeapdump written to " + quoted(path) + "\n");
    if (settings_.keep > 0) {
        if (auto rotated = template_.rotate(directory, settings_.keep, path, clock_()); !rotated) return rotated;
    }
    return written;
}

}  // namespace oomsentry
