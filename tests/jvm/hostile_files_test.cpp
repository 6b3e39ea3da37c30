// The files the agent touches once the threshold has passed, as a hostile
// local user or a mistake leaves them: a FIFO or a symbolic link as the
// termination log, a FIFO at the attach trigger's path. None of them holds up
// the kill or is written through; one line says what was refused. And the
// default termination log as Kubernetes provides it: a regular file bind-mounted
// on a /dev of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kill_pause = 5s;
// Start-up, the thread dump and a loaded machine; a hang shows as the run's timeout.
constexpr auto slack = 20s;

TEST(HostileTerminationLog, AFifoHoldsUpNothingAndTheJvmIsKilledWithinTheDeadline) {
    TempDir work;
    std::string log = work.path() + "/termination-log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
    auto started = Clock::now();
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "deadline=3,terminationLog=" + log,
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                            .timeout = killing_run_timeout});
    auto took = Clock::now() - started;

    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_LT(took, 3s + kill_pause + slack);
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0),
                                          "ERROR: termination log \"" + log + "\" not written: it is not a regular file\n",
                                          kill_line, kill_line}))
        << run.err;
    EXPECT_EQ(count_of(run.err, "ERROR: "), 1u) << run.err;
}

TEST(HostileTerminationLog, ASymbolicLinkIsNotFollowedAndItsTargetIsLeftAsItWas) {
    TempDir work;
    std::string target = work.path() + "/someone-elses";
    std::ofstream(target) << "precious\n";
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    std::string log = work.path() + "/why";
    fs::create_symlink(target, log);
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "terminationLog=" + log,
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(contents_of(target), "precious\n");
    EXPECT_TRUE(fs::is_symlink(log));
    EXPECT_TRUE(appear_in_order(run.err, {count_line(1, 0),
                                          "ERROR: termination log \"" + log +
                                              "\" not written: it is a symbolic link, which is not followed\n",
                                          kill_line}))
        << run.err;
    EXPECT_EQ(count_of(run.err, "ERROR: "), 1u) << run.err;
}

// The shell's pid is the JVM's after exec: what it plants first at that pid's
// trigger path is there before the JVM starts.
Outcome run_as_pid_written_to(const std::string& pid_file, const std::string& first, const JavaLaunch& launch) {
    std::string script = first + "echo $$ > " + shell_quoted(pid_file) + " && exec";
    for (const auto& word : java_argv(launch)) {
        script += ' ';
        script += shell_quoted(word);
    }
    return jvmtest::run(Command{.argv = {"/bin/sh", "-c", script}, .timeout = killing_run_timeout});
}

std::string pid_in(const std::string& pid_file) {
    std::string pid = contents_of(pid_file);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
}

// Any local user can make a FIFO at /tmp/.attach_pid<pid>: PIDs are easy to
// guess. The program leaks after the warm-up, which meets the FIFO first.
TEST(HostileAttachTrigger, AFifoAtItsPathGivesTheDumpsErrorWithinTheDeadline) {
    TempDir work;
    std::string dir = work.path() + "/dumps";
    std::string options = "deadline=8,heapDumpCompression=1,printMemoryUsage=1,heapDumpPath=" + dir + "/h.hprof.gz";
    JavaLaunch launch{.agent_options = options, .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"}, .main_class = "CacheLeak"};
    auto started = Clock::now();
    Outcome run = run_as_pid_written_to(
        work.path() + "/pid", "mkfifo /tmp/.attach_pid$$ && chown 65534:65534 /tmp/.attach_pid$$ && ", launch);
    auto took = Clock::now() - started;
    std::string pid = pid_in(work.path() + "/pid");
    std::string trigger = "/tmp/.attach_pid" + pid;
    bool planted = !pid.empty() && fs::is_fifo(fs::symlink_status(trigger));
    if (!pid.empty()) fs::remove(trigger);

    ASSERT_TRUE(planted) << run.err;
    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_LT(took, 8s + kill_pause + slack);
    EXPECT_TRUE(appear_in_order(run.err, {count_line(1, 0),
                                          "ERROR: HeapDump action failed: the attach trigger \"" + trigger +
                                              "\" is already there and is not a file of the JVM's own user: the "
                                              "attach listener is not started\n",
                                          kill_line, kill_line}))
        << run.err;
    EXPECT_EQ(count_of(run.err, "ERROR: "), 1u) << run.err;
    // The memory report after the dump still comes.
    EXPECT_TRUE(appear_in_order(run.out, {memory_report_header, thread_dump})) << run.out;
}

// A JVM killed while its listener came up leaves its trigger behind; one of
// the JVM's own user at this JVM's pid is an earlier process's, not a start
// under way, and is replaced: the compressed dump, which has no other way,
// is written.
TEST(HostileAttachTrigger, AnEarlierProcesssTriggerAtThePidIsReplaced) {
    TempDir work;
    std::string dir = work.path() + "/dumps";
    JavaLaunch launch{.agent_options = "heapDumpCompression=1,heapDumpPath=" + dir + "/h.hprof.gz",
                      .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                      .main_class = "CacheLeak"};
    Outcome run = run_as_pid_written_to(work.path() + "/pid", ": > /tmp/.attach_pid$$ && ", launch);
    std::string trigger = "/tmp/.attach_pid" + pid_in(work.path() + "/pid");

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find("ERROR: "), std::string::npos) << run.err;
    EXPECT_EQ(files_in(dir).size(), 1u) << run.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(trigger))) << trigger;
    fs::remove(trigger);
}

// A JVM that ends while its listener may still be coming up (a command-line
// tool, java -version) leaves no trigger in /tmp.
TEST(HostileAttachTrigger, AShortLivedJvmLeavesNoTriggerBehind) {
    TempDir work;
    JavaLaunch launch{.agent_options = "printHeapHistogram=1,heapDumpPath=" + work.path() + "/h.hprof",
                      .jvm_flags = {"-version"}};
    for (int run_number = 0; run_number < 5; ++run_number) {
        Outcome run = run_as_pid_written_to(work.path() + "/pid", "", launch);
        std::string trigger = "/tmp/.attach_pid" + pid_in(work.path() + "/pid");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(trigger))) << trigger;
        fs::remove(trigger);
    }
}

// The agent's SIGKILL leaves the JVM no time to remove its listener's
// socket: the agent removes it, so that a later JVM of another user given the
// same pid is not refused the listener by a socket it cannot remove.
TEST(HostileAttachTrigger, AKilledJvmLeavesNoListenerSocketBehind) {
    TempDir work;
    JavaLaunch launch{.agent_options = "heapDumpPath=" + work.path() + "/h.hprof",
                      .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                      .main_class = "CacheLeak"};
    Outcome run = run_as_pid_written_to(work.path() + "/pid", "", launch);
    std::string socket = "/tmp/.java_pid" + pid_in(work.path() + "/pid");

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(files_in(work.path()).size(), 2u) << "the dump and the pid";
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << socket;
    fs::remove(socket);
}

// A directory others may write to, and a link another user put at the flight
// recording's path, to a file of the JVM's user: the JVM's recorder would
// write through it. The link is replaced by the recording; its target stays.
TEST(HostileFlightRecording, ALinkAtItsPathIsReplacedAndItsTargetLeftAsItWas) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
    TempDir work;
    const std::string shared = work.path() + "/shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    const std::string precious = work.path() + "/precious";
    std::ofstream(precious) << "precious\n";
    const std::string recording = shared + "/rec.jfr";
    fs::create_symlink(precious, recording);
    ASSERT_EQ(::lchown(recording.c_str(), 65534, 65534), 0);
    Outcome run = run_java({.main_class = "OomCatchingPool",
                            .agent_options = "printMemoryUsage=0,flightRecordingPath=" + recording,
                            .jvm_flags = {"-Xmx64m", "-XX:+UseSerialGC", "-Dpool.workers=1",
                                          "-Dpool.await.recording=true"},
                            .cwd = work.path(),
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find("ERROR: "), std::string::npos) << run.err;
    EXPECT_EQ(contents_of(precious), "precious\n");
    EXPECT_EQ(fs::symlink_status(recording).type(), fs::file_type::regular);
    std::ifstream written(recording, std::ios::binary);
    std::string magic(4, '\0');
    written.read(magic.data(), 4);
    EXPECT_EQ(magic, std::string("FLR\0", 4));
    EXPECT_EQ(files_in(shared), std::vector<std::string>{"rec.jfr"}) << "no staged file left";
}

// Kubernetes' /dev is a tmpfs, and /dev/termination-log a file of the host
// bind-mounted onto it; the agent writes it without being told, unless it
// cannot be written, and then says nothing.
struct DefaultLogCase {
    const char* name;
    bool read_only;
};

void PrintTo(const DefaultLogCase& c, std::ostream* os) { *os << c.name; }

class DefaultTerminationLog : public testing::TestWithParam<DefaultLogCase> {};

TEST_P(DefaultTerminationLog, IsKubernetesFileWrittenWhenItCanBe) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the JVM a /dev of its own";
    TempDir work;
    std::string host_log = work.path() + "/host-log";
    std::ofstream(host_log).flush();
    std::string dev = work.path() + "/olddev";
    std::string script =
        "set -e; mount --make-rprivate /; mkdir " + shell_quoted(dev) + "; mount --rbind /dev " + shell_quoted(dev) +
        "; mount -t tmpfs -o mode=755 none /dev; for n in null zero full random urandom tty; do touch /dev/$n; "
        "mount --bind " + shell_quoted(dev) + "/$n /dev/$n; done; ln -s /proc/self/fd /dev/fd; "
        "touch /dev/termination-log; mount --bind " + shell_quoted(host_log) + " /dev/termination-log; " +
        (GetParam().read_only ? "mount -o remount,bind,ro /dev/termination-log; " : "") + "exec";
    JavaLaunch launch{.agent_options = "printMemoryUsage=1", .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                      .main_class = "HeapExhaustion"};
    for (const auto& word : java_argv(launch)) {
        script += ' ';
        script += shell_quoted(word);
    }
    Command command{.argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script}, .timeout = killing_run_timeout};
    Outcome run = jvmtest::run(command);

    ASSERT_EQ(run.err.find("mount:"), std::string::npos) << run.err;
    // unshare passes on the signal that ended its child.
    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), kill_line, kill_line})) << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    std::string summary = contents_of(host_log);
    if (GetParam().read_only) {
        EXPECT_EQ(summary, "");
    } else {
        EXPECT_TRUE(appear_in_order(summary, {"oomsentry ended the JVM:\n", heap_event.substr(1), count_line(1, 0),
                                              "   Heap memory: init "}))
            << summary;
    }
}

INSTANTIATE_TEST_SUITE_P(Mounts, DefaultTerminationLog,
                         testing::Values(DefaultLogCase{"Writable", false}, DefaultLogCase{"ReadOnly", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oomsentry::jvmtest
