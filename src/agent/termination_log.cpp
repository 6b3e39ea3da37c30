#include "agent/termination_log.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/quiet_thread.hpp"
#include "io/files.hpp"
#include "io/quote.hpp"
#include "io/unique_fd.hpp"
#include "options/parms.hpp"

namespace oomsentry {

namespace {

constexpr std::string_view HEADING = "oomsentry ended the JVM:\n";
constexpr std::size_t MOST_OUTCOMES = 4;
// No single line of the fixed part may crowd out the rest.
constexpr std::size_t LONGEST_FIXED_LINE = 400;
// A signal may interrupt a write a few times; more than that is not a reason to go on.
constexpr int INTERRUPTED_RETRIES = 8;
// The writer only writes the summary: a small stack is plenty.
constexpr std::size_t WRITER_STACK_SIZE = 256 * 1024;

// The line, its end included, cut to at most `room` bytes: "...\n" marks a cut.
std::string fitted(std::string_view line, std::size_t room) {
    std::string text(line);
    text += '\n';
    if (text.size() <= room) return text;
    if (room < 4) return {};
    text.resize(room - 4);
    // Not in the middle of a UTF-8 sequence.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    return text + "...\n";
}

}  // namespace

class TerminationLog::Tee final : public Output {
public:
    Tee(TerminationLog& log, Output& inner) : log_(log), inner_(inner) {}
    Result<> write(std::string_view text) override { return inner_.write(text); }
    Result<> write_fact(Fact fact, std::string_view text) override {
        log_.note(fact, text);
        return inner_.write(text);
    }
    void note_fact(Fact fact, std::string_view text) override { log_.note(fact, text); }

private:
    TerminationLog& log_;
    Output& inner_;
};

std::optional<std::string> TerminationLog::path_for(const std::optional<std::string>& option) {
    if (option) return option->empty() ? std::nullopt : option;
    std::string kubernetes_log(DEFAULT_TERMINATION_LOG);
    if (::access(kubernetes_log.c_str(), W_OK) == 0) return kubernetes_log;
    return std::nullopt;
}

TerminationLog::TerminationLog(std::string path, Output& errors, FileWriter write_file)
    : path_(std::move(path)), errors_(errors), write_file_(std::move(write_file)) {}

struct TerminationLog::Writer {
    Mutex mutex;
    std::condition_variable wake;
    FileWriter write_file;
    std::string path;
    // Set: the summary to write.
    std::optional<std::string> text GUARDED_BY(mutex);
    std::optional<Result<>> written GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;

    void serve() {
        Lock lock(mutex);
        while (!text && !stopping) lock.wait(wake);
        if (!text) return;
        std::string summary = *text;
        lock.unlock();
        auto result = write_file(path, summary);
        lock.lock();
        written = std::move(result);
        wake.notify_all();
    }

    // Whether the summary was written within WRITE_WAIT.
    bool wait_written(Lock& lock) REQUIRES(mutex) {
        auto due = std::chrono::steady_clock::now() + WRITE_WAIT;
        while (!written && std::chrono::steady_clock::now() < due) lock.wait_until(wake, due);
        return written.has_value();
    }
};

TerminationLog::~TerminationLog() {
    if (!writer_thread_) return;
    bool done;
    {
        Lock lock(writer_->mutex);
        writer_->stopping = true;
        writer_->wake.notify_all();
        done = !writer_->text || writer_->wait_written(lock);
    }
    // A write that stalls is left to the end of the process, with what it shares.
    if (done) (void)pthread_join(*writer_thread_, nullptr);
}

Result<> TerminationLog::start_writer() {
    writer_ = std::make_shared<Writer>();
    writer_->write_file = write_file_;
    writer_->path = path_;
    auto shared = std::make_unique<std::shared_ptr<Writer>>(writer_);
    auto thread = start_quiet_thread(&TerminationLog::writer_main, shared.get(), WRITER_STACK_SIZE, "oomsentry-log",
                                     "the termination log's thread");
    if (!thread) {
        writer_.reset();
        return fail(std::move(thread.error()));
    }
    (void)shared.release();  // the thread's now
    writer_thread_ = *thread;
    return {};
}

void* TerminationLog::writer_main(void* shared_writer) {
    std::unique_ptr<std::shared_ptr<Writer>> writer(static_cast<std::shared_ptr<Writer>*>(shared_writer));
    try {
        (*writer)->serve();
    } catch (...) {
        // Locking failed, which a sound process never sees: no log then.
    }
    return nullptr;
}

Output& TerminationLog::tee(Output& inner) {
    tees_.push_back(std::make_unique<Tee>(*this, inner));
    return *tees_.back();
}

void TerminationLog::note(Fact fact, std::string_view text) {
    // The line without the blank lines that set it apart in the output.
    std::size_t start = text.find_first_not_of('\n');
    std::string_view line = start == std::string_view::npos ? std::string_view() : text.substr(start);
    line = line.substr(0, line.find('\n'));
    try {
        Lock lock(mutex_);
        switch (fact) {
        case Fact::event: event_ = line; break;
        case Fact::threshold: threshold_ = line; break;
        case Fact::error:
        case Fact::skipped:
            if (outcomes_.size() < MOST_OUTCOMES) outcomes_.emplace_back(line);
            break;
        case Fact::histogram_header:
            histogram_header_ = line;
            histogram_rows_.clear();
            break;
        case Fact::histogram_row:
            if (histogram_rows_.size() < HISTOGRAM_ROWS) histogram_rows_.emplace_back(line);
            break;
        case Fact::dump: dump_ = line; break;
        case Fact::area: area_ = line; break;
        case Fact::area_hint: area_hint_ = line; break;
        case Fact::process_header:
            process_header_ = line;
            process_rows_.clear();
            break;
        case Fact::process_row:
            if (process_rows_.size() < PROCESS_ROWS) process_rows_.emplace_back(line);
            break;
        }
    } catch (...) {
        // Out of native memory: the summary goes without this line, the
        // output itself goes on.
    }
}

std::string TerminationLog::summary() const {
    Lock lock(mutex_);
    // What ran out, and why the agent acted, come first; the dump's path and
    // then the histogram's rows take what room is left.
    std::string head(HEADING);
    for (const std::string* line : {&event_, &threshold_}) {
        if (!line->empty()) head += fitted(*line, LONGEST_FIXED_LINE);
    }
    for (const auto& line : outcomes_) head += fitted(line, LONGEST_FIXED_LINE);
    // The process's threads and buffer pools explain a death the heap does not.
    std::string tail;
    for (const std::string* line : {&area_, &area_hint_}) {
        if (!line->empty()) tail += fitted(*line, LONGEST_FIXED_LINE);
    }
    if (!process_header_.empty() && !process_rows_.empty()) {
        tail += fitted(process_header_, LONGEST_FIXED_LINE);
        for (const auto& row : process_rows_) tail += fitted(row, LONGEST_FIXED_LINE);
    }
    std::size_t room = LIMIT - head.size() - tail.size();
    std::string dump = dump_.empty() ? std::string() : fitted(dump_, room);
    room -= dump.size();
    std::string histogram;
    if (!histogram_header_.empty() && !histogram_rows_.empty()) {
        std::string header = fitted(histogram_header_, room);
        std::string rows;
        for (const auto& row : histogram_rows_) {
            std::string fitted_row = row + "\n";
            if (header.size() + rows.size() + fitted_row.size() > room) break;
            rows += fitted_row;
        }
        if (!rows.empty()) histogram = header + rows;
    }
    return head + histogram + dump + tail;
}

void TerminationLog::before_kill() {
    try {
        std::string text = summary();
        if (!writer_) {
            report(write_file_(path_, text));
            return;
        }
        Lock lock(writer_->mutex);
        writer_->text = std::move(text);
        writer_->wake.notify_all();
        if (writer_->wait_written(lock)) {
            auto written = *writer_->written;
            lock.unlock();
            report(written);
        } else {
            lock.unlock();
            (void)errors_.write("ERROR: termination log " + quoted(path_) + " not written within " +
                                std::to_string(WRITE_WAIT.count()) + " ms: the kill goes on\n");
        }
    } catch (...) {
        // No memory for the summary, or locking failed: the kill goes on.
    }
}

void TerminationLog::report(const Result<>& written) {
    if (written) return;
    (void)errors_.write("ERROR: termination log " + quoted(path_) + " not written: " + to_string(written.error()) +
                        "\n");
}

Result<> write_regular_file(const std::string& path, std::string_view text) {
    // Nothing here may wait: not a FIFO without a reader, not a lock, not a
    // device. A link is not followed, as another user may have put it there
    // to have the agent overwrite what the link names.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd) {
        if (errno == ELOOP) return fail(Error::config("it is a symbolic link, which is not followed"));
        // A FIFO or socket without a reader.
        if (errno == ENXIO) return fail(Error::config("it is not a regular file"));
        return fail(Error::io("open failed", errno));
    }
    struct stat status {};
    if (!open_file_status(fd.get(), status) || !S_ISREG(status.st_mode)) {
        return fail(Error::config("it is not a regular file"));
    }
    // Another user's file, in a directory everyone writes to, is not the
    // JVM's to fill: that user could then read the summary. Root's is: no
    // other user can make one, and Kubernetes' /dev/termination-log is root's
    // and writable by the user a container runs as.
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        return fail(Error::config("it belongs to another user (uid " + std::to_string(status.st_uid) + ")"));
    }
    // Only now, that it is known to be the file it must be.
    if (::ftruncate(fd.get(), 0) != 0) return fail(Error::io("truncate failed", errno));
    int error = 0;
    int interrupted = 0;
    while (!text.empty()) {
        ssize_t written = ::write(fd.get(), text.data(), text.size());
        if (written < 0 && errno == EINTR && ++interrupted < INTERRUPTED_RETRIES) continue;
        if (written <= 0) {
            error = written < 0 ? errno : ENOSPC;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    if (error != 0) return fail(Error::io("write failed", error));
    return {};
}

}  // namespace oomsentry
