/*
 * Runs the user's program at the event and turns its end into a result. create() settles the path
 * and the timeout at load; on_oom() takes the earlier of the timeout and the deadline less its
 * margin, starts the program in a process group and passes its output through a relay until it
 * ends or the time is up. The record is shared with the actions before this one, so it must be
 * read at the event, after they have filled it in. Exit status 0 is a success, while another
 * status, a signal or a timeout is an error.
 */
#include "actions/evidence_command.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "actions/dump_template.hpp"
#include "actions/process_group.hpp"
#include "io/files.hpp"
#include "io/line_relay.hpp"
#include "io/quote.hpp"
#include "io/utf8.hpp"

extern char** environ;

namespace oomsentry {

namespace {

using std::chrono::steady_clock;

std::string host_name() {
    // The array is zeroed and its last byte is kept from gethostname, so a name cut short is still
    // terminated.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return "";
    return host;
}

// Whole seconds, rounded up, from now to the point.
std::uint64_t seconds_until(steady_clock::time_point point) {
    auto left = point - steady_clock::now();
    // A point already past would be negative and turn into a huge number in the unsigned cast.
    if (left <= steady_clock::duration::zero()) return 0;
    // Rounding up makes 2.1 seconds read as 3, and keeps a short remainder from reading as 0.
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

}  // namespace

Result<std::unique_ptr<EvidenceCommand>> EvidenceCommand::create(std::string_view path, std::uint64_t timeout_seconds,
                                                                  std::shared_ptr<const EvidenceRecord> record,
                                                                  const Outputs& outputs) {
    auto cwd = current_directory();
    if (!cwd) return fail(Error::config("current directory not found"));
    std::string absolute = absolute_path(*cwd, path);
    if (utf8_error(absolute)) return fail(Error::config("evidenceCommand is invalid UTF-8"));
    auto refuse = [&](std::string_view why) {
        return fail(Error::config("evidenceCommand " + quoted(path) + " " + std::string(why)));
    };
    struct stat status {};
    if (!path_status(absolute.c_str(), status)) {
        return refuse(errno == ENOENT ? "is not there" : "cannot be looked at: " + errno_text(errno));
    }
    // The type is checked before the permission, since a directory may carry the execute bit too,
    // where it means search.
    if (S_ISDIR(status.st_mode)) return refuse("is a directory, not a program");
    if (!S_ISREG(status.st_mode)) return refuse("is not a regular file");
    // AT_EACCESS tests the effective user and group; the default would test the real ones.
    if (::faccessat(AT_FDCWD, absolute.c_str(), X_OK, AT_EACCESS) != 0) {
        return refuse("is not executable by the JVM's user");
    }
    // The cap of a hundred years is about 3.2e18 nanoseconds, and a signed 64-bit count holds
    // about 9.2e18, so adding the timeout to the clock in on_oom() does not overflow.
    auto timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(timeout_seconds, std::uint64_t{100} * 365 * 24 * 3600)));
    return std::unique_ptr<EvidenceCommand>(new EvidenceCommand(std::move(absolute), timeout, std::move(record), outputs.log_now));
}

std::vector<std::string> EvidenceCommand::environment_for(const EvidenceRecord& record, char** inherited,
                                                          std::string_view pid, std::string_view hostname) {
    // A named string, because the table below holds views: a literal in the conditionals would
    // make temporary strings, and the views would dangle.
    const std::string none;
    const std::pair<std::string_view, std::string_view> own[] = {
        {HEAP_DUMP, record.heap_dump ? *record.heap_dump : none},
        {FLIGHT_RECORDING, record.flight_recording ? *record.flight_recording : none},
        {REASON, record.reason},
        {PID, pid},
        {HOSTNAME, hostname},
    };
    std::vector<std::string> environment;
    for (char** entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // The "=" must follow the name directly: "OOMSENTRY_PID=7" is replaced,
        // "OOMSENTRY_PID_FILE=x" is passed on. The size test comes first to keep the index in
        // range.
        bool replaced = std::any_of(std::begin(own), std::end(own), [&](const auto& variable) {
            return text.size() > variable.first.size() && text.starts_with(variable.first) &&
                   text[variable.first.size()] == '=';
        });
        if (!replaced) environment.emplace_back(text);
    }
    // All five are set even when empty, so the program can tell a file that was not written
    // without checking for an unset variable.
    for (const auto& [name, value] : own) environment.push_back(std::string(name) + "=" + std::string(value));
    return environment;
}

Result<> EvidenceCommand::on_oom(JNIEnv*, const Event&) {
    const auto now = steady_clock::now();
    auto bound = now + timeout_;
    bool by_deadline = false;
    // The largest time point stands for no deadline. With a timeout of 30 s and a deadline 10 s
    // away, the bound is 9 s from now and the error will say the deadline set it.
    if (record_->deadline != steady_clock::time_point::max() && record_->deadline - DEADLINE_MARGIN < bound) {
        bound = record_->deadline - DEADLINE_MARGIN;
        by_deadline = true;
    }
    // Reached with a timeout of 0, or when the deadline is no further off than its margin.
    if (bound <= now) {
        return fail(Error::call("evidenceCommand " + quoted(path_) + " not started: the deadline leaves no time"));
    }
    // Taken before the run, for the timeout message: once the bound has passed it would be 0.
    const std::uint64_t allowed = seconds_until(bound);

    auto group = ProcessGroup::spawn(
        path_, environment_for(*record_, environ, std::to_string(::getpid()), host_name()));
    if (!group) return fail(Error::call("evidenceCommand " + to_string(group.error())));

    LineRelay relay(lines_, std::string(LINE_PREFIX), MAX_LINE, MAX_LINES);
    auto ended = group->run_until(bound, [&](std::string_view bytes) { relay.feed(bytes); });
    // Nothing more is fed once run_until has returned, and the relay is finished before the
    // outcome is written, so that line comes last.
    relay.finish();
    // Asked before the missing status below, which is reported as a timeout. The result is that of
    // the write alone, as success or failure cannot be known.
    if (ended.status_unknown) {
        return lines_.write("evidenceCommand " + quoted(path_) +
                            " ended; its exit status was taken by another part of the JVM's process\n");
    }
    if (!ended.status) {
        return fail(Error::call("evidenceCommand " + quoted(path_) + " did not finish within " +
                                std::to_string(allowed) + " s" + (by_deadline ? " (what the deadline left)" : "") +
                                ": its process group was killed"));
    }
    std::string outcome = "evidenceCommand " + quoted(path_) + " " + describe_wait_status(*ended.status);
    // The exit code has a meaning only for a program that exited, so that is tested first; one
    // ended by a signal goes on to the error.
    if (WIFEXITED(*ended.status) && WEXITSTATUS(*ended.status) == 0) return lines_.write(outcome + "\n");
    return fail(Error::call(outcome));
}

}  // namespace oomsentry
