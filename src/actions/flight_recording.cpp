#include "actions/flight_recording.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "actions/attach_command.hpp"
#include "actions/mkdirs.hpp"
#include "io/quote.hpp"
#include "jvm/launch_flags.hpp"

namespace oomsentry {

namespace {

// The dump command's argument for the paths to the roots: at the container's
// limit the search's native memory could bring the kernel's OOM kill.
std::string dump_command_for(std::string_view word, const Event& event) {
    std::string command = FlightRecording::dump_command(word);
    if (event.near_container_limit()) return "JFR.dump filename=" + std::string(word);
    return command;
}

// The JVM writes a recording through whatever is at its path, a link another
// user put there included. So it writes a file of the agent's own, made
// exclusively beside the path (hidden, so that no template names it), and
// the finished file is renamed onto the path, which replaces a link rather
// than what it names.
std::string staged_template(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view base = path.substr(slash + 1);
    base.remove_suffix(std::string_view(".jfr").size());
    return std::string(path.substr(0, slash + 1)) + "." + std::string(base) + ".XXXXXX.jfr";
}

Result<std::string> make_staged_file(std::string_view path) {
    std::string name = staged_template(path);
    int fd = ::mkostemps(name.data(), static_cast<int>(std::string_view(".jfr").size()), O_CLOEXEC);
    if (fd < 0) return fail(Error::io("the flight recording's file beside " + quoted(path) + " cannot be made", errno));
    ::close(fd);
    return name;
}

}  // namespace

std::string FlightRecording::dump_command(std::string_view quoted_path) {
    return "JFR.dump path-to-gc-roots=true filename=" + std::string(quoted_path);
}

std::string FlightRecording::start_command() {
    return "JFR.start name=" + std::string(RECORDING_NAME) + " settings=default maxage=" + std::string(MAX_AGE) +
           " maxsize=" + std::string(MAX_SIZE);
}

Result<std::unique_ptr<FlightRecording>> FlightRecording::create(std::string_view value, std::uint64_t keep,
                                                                 const Outputs& outputs, Clock clock,
                                                                 const ProcessNames& names) {
    auto path_template =
        OOMSENTRY_TRY(DumpTemplate::create("flightRecordingPath", "flight recording", value, clock(), names));
    if (!path_template.always_ends_in(".jfr")) {
        return fail(Error::config("flightRecordingPath " + quoted(value) +
                                  " must end in .jfr: the JVM's recordings open in its tools under no other name"));
    }
    // The path goes to the JVM inside a command line.
    for (const auto& path : path_template.examples()) {
        auto word = command_word(path);
        if (!word) {
            return fail(Error::config("flightRecordingPath " + quoted(value) +
                                      " cannot be given to the JVM: it holds a line feed, both kinds of quote, or a "
                                      "backslash at the end"));
        }
        auto staged_word = command_word(staged_template(path));
        if (!staged_word || !AttachCommand::fits(dump_command(*staged_word))) {
            return fail(Error::config("flightRecordingPath " + quoted(value) + " is too long: its command takes " +
                                      std::to_string(dump_command(staged_word ? *staged_word : *word).size()) +
                                      " bytes, the JVM's attach listener reads at most " +
                                      std::to_string(AttachCommand::ARGUMENT_BOUND)));
        }
    }
    return std::unique_ptr<FlightRecording>(
        new FlightRecording(std::move(path_template), keep, outputs.report, outputs.log_now, std::move(clock)));
}

void FlightRecording::prepare(const env::JniEnv& jni, const AttachCommand::Pause& pause) const {
    if (auto heap = heap_figures(jni)) {
        if (std::int64_t bytes = room_bytes(heap->max); bytes > 0) (void)room_->allocate_bytes(jni, bytes);
    }
    (void)AttachCommand::start_listener_if_allowed(AttachCommand::LISTENER_START, pause);
    // A recording the command line asks for may not have started yet: the
    // JVM starts it after the VMInit that starts this warm-up.
    if (env::launch_option_given("StartFlightRecording")) return;
    auto up = AttachCommand::listening();
    if (!up || !*up) {
        (void)lines_.write("oomsentry: no flight recording started: the JVM's attach listener is not there\n");
        return;
    }
    auto running = AttachCommand::run("JFR.check");
    if (running && !running->starts_with("No available recordings")) return;
    auto started = running ? AttachCommand::run(start_command()) : running;
    if (started && started->starts_with("Started recording")) return;
    (void)lines_.write("oomsentry: no flight recording started: " +
                       (started ? quoted(*started) : to_string(started.error())) + "\n");
}

std::int64_t FlightRecording::room_bytes(std::int64_t max_heap) {
    return std::min<std::int64_t>(std::int64_t{8} << 20, std::max<std::int64_t>(max_heap, 0) / 16);
}

Result<> FlightRecording::on_oom(JNIEnv* jni_env, const Event& event) {
    auto path = OOMSENTRY_TRY(template_.resolve(clock_()));
    auto parent = parent_directory(path);
    if (!parent) return fail(Error::config("flightRecordingPath has no parent directory"));
    if (auto made = make_directories(*parent); !made) {
        return fail(
            Error::io("failed to create the flight recording's directory " + quoted(path), made.error().os_error()));
    }
    // Not up since the warm-up (which a heap full at once may have kept from
    // starting it): once more, unless it is turned off, where SIGQUIT would
    // only print a thread dump.
    OOMSENTRY_TRY(AttachCommand::start_listener_if_allowed(AttachCommand::LISTENER_START));
    auto up = OOMSENTRY_TRY(AttachCommand::listening());
    if (!up) {
        return fail(Error::call("no flight recording: the JVM's attach listener " + AttachCommand::socket_path() +
                                " is not there"));
    }
    auto staged = OOMSENTRY_TRY(make_staged_file(path));
    auto word = command_word(staged);
    if (!word) {
        ::unlink(staged.c_str());
        return fail(Error::call("the flight recording's path " + quoted(staged) + " cannot be quoted"));
    }
    if (jni_env != nullptr) room_->release(env::JniEnv(jni_env));
    // The command runs Java on the listener's thread; on a full heap the
    // listener's own exhaustion fails it, and is no event (on_evidence_thread).
    auto reply = AttachCommand::run(dump_command_for(*word, event), WRITE_WAIT);
    if (!reply || !reply->starts_with("Dumped recording")) {
        ::unlink(staged.c_str());
        if (!reply) return fail(reply.error());
        return fail(Error::call("flight recording " + quoted(path) +
                                " not written: " + (reply->empty() ? std::string("no answer") : quoted(*reply))));
    }
    if (::rename(staged.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(staged.c_str());
        return fail(
            Error::io("flight recording " + quoted(path) + " not written: what is there cannot be replaced", error));
    }
    if (record_) record_->flight_recording = path;
    auto written = out_.write("\nFlight recording written to " + quoted(path) + "\n");
    std::string_view directory = std::string_view(path).substr(0, path.rfind('/') + 1);
    if (keep_ > 0) {
        if (auto rotated = template_.rotate(directory, keep_, path, clock_()); !rotated) return rotated;
    }
    return written;
}

}  // namespace oomsentry
