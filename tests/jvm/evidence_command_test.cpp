// The evidence shipped before the kill, in real JVMs: the user's command
// copies the heap dump and the flight recording elsewhere, and the copies open
// in the JDK's own tools; a command that hangs, cannot start, floods its
// output or fails still ends in the kill, with one line; a command or a
// recording path that cannot serve is refused at start-up.

#include <gtest/gtest.h>

#include <string_view>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_lines.hpp"
#include "hprof_walker.hpp"
#include "jvm_runner.hpp"
#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

namespace fs = std::filesystem;

const std::string jdk25 = "/usr/lib/jvm/temurin-25-jdk-amd64/bin/java";

std::string script(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
    return path;
}

// The JDK's jfr beside its java.
Outcome jfr(const std::string& java, std::vector<std::string> arguments) {
    Command command{.argv = {(fs::path(java).parent_path() / "jfr").string()}, .timeout = std::chrono::seconds(120)};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    return run(command);
}

struct ShipCase {
    std::string name;
    std::string java;
    std::string collector;
    // One worker is the event's own thread, and the recorder's room is its
    // alone. More workers may be inside the collector's retries when the room
    // is freed, and take it first: then the recording is lost with one line,
    // and the rest still comes.
    int workers;
};

void PrintTo(const ShipCase& c, std::ostream* os) { *os << c.name; }

class ShippedEvidence : public testing::TestWithParam<ShipCase> {};

// The pool of workers that catch OutOfMemoryError keeps the heap full while
// the agent works: the recording's Java code has only the room the agent
// kept for it. The workers start once the agent's own recording samples.
TEST_P(ShippedEvidence, TheCommandsCopiesOfTheDumpAndTheRecordingAreComplete) {
    const ShipCase& c = GetParam();
    if (access(c.java.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << c.java << " on this machine";
    TempDir work;
    const std::string shipped = work.path() + "/shipped";
    const std::string command = script(work.path() + "/ship",
                                       "#!/bin/sh\nset -e\n"
                                       "echo \"reason $OOMSENTRY_REASON\"\n"
                                       "grep -q OomCatchingPool /proc/$OOMSENTRY_PID/cmdline && echo \"pid of the JVM\"\n"
                                       "mkdir -p " + shipped + "\n"
                                       "cp \"$OOMSENTRY_HEAP_DUMP\" " + shipped + "/\n"
                                       "[ -z \"$OOMSENTRY_FLIGHT_RECORDING\" ] || cp \"$OOMSENTRY_FLIGHT_RECORDING\" " + shipped + "/\n"
                                       "echo shipped\n");
    Command run_command{
        .argv = java_argv({.java = c.java,
                           .agent_options = "heapDumpPath=dumps/h.hprof,flightRecordingPath=dumps/r.jfr,evidenceCommand=" +
                                            command,
                           .jvm_flags = {"-XX:+Use" + c.collector + "GC", "-Xmx128m", "-Xcheck:jni",
                                         "-Dpool.workers=" + std::to_string(c.workers), "-Dpool.await.recording=true"},
                           .main_class = "OomCatchingPool"}),
        .cwd = work.path(),
        .timeout = killing_run_timeout};
    Outcome run = jvmtest::run(run_command);

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    const std::string lost = "ERROR: FlightRecording action failed: ";
    const bool recorded = c.workers == 1 || run.err.find(lost) == std::string::npos;
    if (recorded) {
        EXPECT_EQ(run.err.find("ERROR:"), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(count_of(run.err, "ERROR: "), count_of(run.err, lost) + count_of(run.err, "ERROR: PoolStats ")) << run.err;
    }
    const std::string prefix = "oomsentry evidenceCommand: ";
    EXPECT_TRUE(appear_in_order(
        run.err, {heap_event, prefix + "reason Resource exhaustion event: the JVM was unable to allocate memory from the heap.\n",
                  prefix + "pid of the JVM\n", prefix + "shipped\n",
                  "evidenceCommand \"" + command + "\" exited with status 0\n", kill_line, kill_line}));
    std::ifstream dump(shipped + "/h.hprof", std::ios::binary);
    HprofWalk walk = walk_hprof(dump);
    EXPECT_TRUE(walk.complete) << walk.problem;
    EXPECT_EQ(crash_logs(work.path()), std::vector<std::string>{});
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
    if (!recorded) return;
    EXPECT_TRUE(appear_in_order(run.out, {dump_written + "\"" + work.path() + "/dumps/h.hprof\"\n",
                                          "\nFlight recording written to \"" + work.path() + "/dumps/r.jfr\"\n"}));

    Outcome summary = jfr(c.java, {"summary", shipped + "/r.jfr"});
    EXPECT_EQ(summary.exit_code(), 0) << summary.err;
    EXPECT_NE(summary.out.find(" jdk.OldObjectSample "), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find(" jdk.GarbageCollection "), std::string::npos) << summary.out;
    // The leak's arrays, held by the static list, with the path to their root.
    // The JVM's search for the paths now and then finds none, or finds them
    // for other samples only, on a heap full in under a second: under
    // Parallel about 1 run in 5 here, under G1 2 runs in 8 with eight at
    // once (JDK 17, the agent of this change and the one before it alike).
    // So the samples of the arrays must be there, and where the JVM found
    // paths for them, one at least runs through the static list (an array
    // still in a worker's hands has its thread for a root).
    Outcome samples = jfr(c.java, {"print", "--events", "jdk.OldObjectSample", shipped + "/r.jfr"});
    EXPECT_EQ(samples.exit_code(), 0) << samples.err;
    int leak_samples = 0;
    int leak_paths = 0;
    int kept_paths = 0;
    std::string_view rest = samples.out;
    while (!rest.empty()) {
        std::size_t next = rest.find("jdk.OldObjectSample {", 1);
        std::string_view sample = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
        if (sample.find("    byte[65536]\n") == std::string_view::npos) continue;
        ++leak_samples;
        if (sample.find("  root = {\n") == std::string_view::npos) continue;
        ++leak_paths;
        if (sample.find("    KEPT : java.lang.Class Class Name: OomCatchingPool\n") != std::string_view::npos) ++kept_paths;
    }
    EXPECT_GT(leak_samples, 0) << samples.out.substr(0, 4000);
    if (leak_paths > 0) {
        EXPECT_GT(kept_paths, 0) << samples.out.substr(0, 4000);
    }
}

INSTANTIATE_TEST_SUITE_P(Collectors, ShippedEvidence,
                         testing::Values(ShipCase{"G1", OOMSENTRY_JAVA, "G1", 1},
                                         ShipCase{"Parallel", OOMSENTRY_JAVA, "Parallel", 1},
                                         ShipCase{"G1Jdk25", jdk25, "G1", 1},
                                         ShipCase{"ParallelJdk25", jdk25, "Parallel", 1},
                                         ShipCase{"G1FourWorkers", OOMSENTRY_JAVA, "G1", 4},
                                         ShipCase{"G1SixteenWorkersJdk25", jdk25, "G1", 16}),
                         [](const auto& info) { return info.param.name; });

// A command that does not do its job: one line says how, and the kill follows.
struct MisbehaviourCase {
    std::string name;
    std::string java;
    std::string text;  // the file; {work} stands for the run's directory
    std::string error;  // after "evidenceCommand \"<path>\""
};

void PrintTo(const MisbehaviourCase& c, std::ostream* os) { *os << c.name; }

class MisbehavingCommand : public testing::TestWithParam<MisbehaviourCase> {};

std::string with_work(std::string text, const std::string& work) {
    for (std::size_t at = text.find("{work}"); at != std::string::npos; at = text.find("{work}")) {
        text.replace(at, 6, work);
    }
    return text;
}

bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST_P(MisbehavingCommand, EndsInTheKillWithOneLine) {
    const MisbehaviourCase& c = GetParam();
    if (access(c.java.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << c.java << " on this machine";
    TempDir work;
    const std::string command = script(work.path() + "/ship", with_work(c.text, work.path()));
    Outcome run = jvmtest::run(Command{
        .argv = java_argv({.java = c.java,
                           .agent_options = "heapDumpPath=dumps/h.hprof,evidenceCommandTimeout=2,evidenceCommand=" + command,
                           .jvm_flags = {"-Xmx64m", "-Dpool.workers=1"},
                           .main_class = "OomCatchingPool"}),
        .cwd = work.path(),
        .timeout = killing_run_timeout});

    expect_killed_after_one_event(run, heap_event);
    const std::string line = "ERROR: EvidenceCommand action failed: evidenceCommand \"" + command + "\"" + c.error + "\n";
    EXPECT_TRUE(appear_in_order(run.err, {line, kill_line})) << run.err.substr(0, 4000);
    EXPECT_EQ(count_of(run.err, "ERROR:"), 1u) << run.err.substr(0, 4000);
    EXPECT_TRUE(is_heap_dump(work.path() + "/dumps/h.hprof"));
    if (c.name.starts_with("Floods")) {
        EXPECT_EQ(count_of(run.err, "oomsentry evidenceCommand: flood\n"), 1000u);
        EXPECT_EQ(count_of(run.err, " more lines not shown\n"), 1u);
    }
    // What the command left running went with its group.
    if (fs::exists(work.path() + "/background")) {
        std::ifstream in(work.path() + "/background");
        pid_t background = 0;
        in >> background;
        ASSERT_GT(background, 0);
        for (int i = 0; i < 100 && !process_ended(background); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(process_ended(background)) << background;
    }
}

const std::string hangs = "#!/bin/sh\nsleep 600 &\necho $! > {work}/background\necho started\nexec sleep 600\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, MisbehavingCommand,
    testing::Values(
        MisbehaviourCase{"Hangs", OOMSENTRY_JAVA, hangs, " did not finish within 2 s: its process group was killed"},
        MisbehaviourCase{"HangsJdk25", jdk25, hangs, " did not finish within 2 s: its process group was killed"},
        MisbehaviourCase{"FailsToStart", OOMSENTRY_JAVA, "#!/nonexistent/interpreter\n",
                         " could not be started: No such file or directory (or the interpreter its #! line names is "
                         "not there)"},
        MisbehaviourCase{"Floods", OOMSENTRY_JAVA, "#!/bin/sh\nexec yes flood\n",
                         " did not finish within 2 s: its process group was killed"},
        MisbehaviourCase{"ExitsNonZero", OOMSENTRY_JAVA, "#!/bin/sh\necho giving up >&2\nexit 7\n",
                         " exited with status 7"}),
    [](const auto& info) { return info.param.name; });

// Refused at start-up with one line: the JVM does not start.
TEST(EvidenceOptions, WhatCannotServeIsRefusedAtStartUpWithOneLine) {
    TempDir work;
    const std::string plain = work.path() + "/plain";
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        std::string options;
        std::string line;
    };
    const Case cases[] = {
        {"evidenceCommand=" + work.path() + "/missing",
         "evidenceCommand \"" + work.path() + "/missing\" is not there\n"},
        {"evidenceCommand=" + work.path(), "evidenceCommand \"" + work.path() + "\" is a directory, not a program\n"},
        {"evidenceCommand=" + plain, "evidenceCommand \"" + plain + "\" is not executable by the JVM's user\n"},
        {"evidenceCommandTimeout=0", "evidenceCommandTimeout=0 is too short: at least 1 second\n"},
        {"flightRecordingPath=r.txt",
         "flightRecordingPath \"r.txt\" must end in .jfr: the JVM's recordings open in its tools under no other name\n"},
    };
    for (const Case& c : cases) {
        Command command{.argv = launcher_argv(OOMSENTRY_JAVA), .cwd = work.path(), .timeout = std::chrono::seconds(60)};
        command.argv.push_back("-agentpath:" + build_tree().agent + "=" + c.options);
        command.argv.push_back("-version");
        Outcome run = jvmtest::run(command);
        EXPECT_NE(run.exit_code(), 0) << c.options;
        EXPECT_TRUE(run.err.starts_with(c.line)) << c.options << "\n" << run.err;
        EXPECT_EQ(count_of(run.err.substr(0, run.err.find("Error occurred during initialization")), "\n"), 1u)
            << c.options << "\n" << run.err;
    }
}

}  // namespace
}  // namespace oomsentry::jvmtest
