/*
 * Runs real shell scripts through EvidenceCommand and checks the lines it reports and the error it
 * returns. A test writes its program into the fixture's directory and hands it to create, which
 * checks the path, then to on_oom, which starts it, relays its output and judges its end. The run
 * helper does both steps with the record given, so a test mostly picks a script, a timeout and
 * perhaps a deadline. Tests that change process-wide state, such as the working directory, the
 * signal mask or SIGCHLD's handling, put it back before they assert the outcome.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "actions/evidence_command.hpp"
#include "fakes/recording_output.hpp"
#include "fakes/events.hpp"

// The records below name only the fields that matter to the case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace oomsentry {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using testing::RecordingOutput;

// Gives a test an empty directory for its scripts and one recorder for what the command reports.
// The process id in the directory's name keeps test processes running side by side apart; tests in
// one process share the name, so it is emptied before and after each.
class EvidenceCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("evidence-command-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
        std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement. That has to happen before the
        // script is run: Linux refuses to execute a file still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Runs the command once as at an event, with the record given.
    Result<> run(const std::string& path, std::uint64_t timeout, EvidenceRecord record = {}) {
        auto shared = std::make_shared<EvidenceRecord>(std::move(record));
        auto command = EvidenceCommand::create(path, timeout, shared, testing::all_to(lines_));
        if (!command) return fail(command.error());
        return (*command)->on_oom(nullptr, testing::jvm_event(0));
    }

    std::string dir_;
    RecordingOutput lines_;
};

TEST_F(EvidenceCommandTest, WhatCannotBeRunIsRefusedAtLoadWithOneLine) {
    std::string not_executable = script("plain", "exit 0\n", 0644);
    ::mkfifo((dir_ + "/fifo").c_str(), 0755);
    struct Case {
        std::string path;
        std::string line;
    };
    // The directory and the fifo both carry execute bits, so a check of permission alone would let
    // them through; the kind of file has to be looked at as well.
    const Case cases[] = {
        {dir_ + "/missing", "evidenceCommand \"" + dir_ + "/missing\" is not there"},
        {dir_, "evidenceCommand \"" + dir_ + "\" is a directory, not a program"},
        {dir_ + "/fifo", "evidenceCommand \"" + dir_ + "/fifo\" is not a regular file"},
    };
    for (const auto& c : cases) {
        auto created = EvidenceCommand::create(c.path, 5, std::make_shared<EvidenceRecord>(), testing::all_to(lines_));
        ASSERT_FALSE(created) << c.path;
        EXPECT_EQ(to_string(created.error()), c.line);
    }
    // Root may run any file with an execute bit, and none without.
    auto created = EvidenceCommand::create(not_executable, 5, std::make_shared<EvidenceRecord>(), testing::all_to(lines_));
    ASSERT_FALSE(created);
    EXPECT_EQ(to_string(created.error()), "evidenceCommand \"" + not_executable + "\" is not executable by the JVM's user");
}

// The path is compared after the working directory has been put back, so it must have been made
// absolute inside create; one resolved on demand would name the old directory.
TEST_F(EvidenceCommandTest, ARelativePathIsTakenFromTheDirectoryTheJvmStartedIn) {
    script("ship", "exit 0\n");
    std::string cwd = fs::current_path();
    fs::current_path(dir_);
    auto created = EvidenceCommand::create("ship", 5, std::make_shared<EvidenceRecord>(), testing::all_to(lines_));
    fs::current_path(cwd);
    ASSERT_TRUE(created) << to_string(created.error());
    EXPECT_EQ((*created)->path(), dir_ + "/ship");
}

TEST_F(EvidenceCommandTest, GetsTheEvidenceInItsEnvironmentInPlaceOfTheJvmsVariablesOfTheSameName) {
    EvidenceRecord record{.reason = "Resource exhaustion event.", .heap_dump = "/d/h.hprof"};
    std::string stale_dump = std::string(EvidenceCommand::HEAP_DUMP) + "=/stale.hprof";
    // Shares its first characters with a variable the agent sets but is another name, so it must
    // survive: matching has to run up to the "=", not just over the prefix.
    std::string prefixed = std::string(EvidenceCommand::HEAP_DUMP) + "_OTHER=kept";
    char* inherited[] = {const_cast<char*>("PATH=/bin"), stale_dump.data(), prefixed.data(), nullptr};
    auto environment = EvidenceCommand::environment_for(record, inherited, "42", "web-0");
    // Inherited entries keep their order and the agent's own follow. The record has no flight
    // recording, yet its variable is there with an empty value, so a script does not meet a stale
    // one.
    std::vector<std::string> expected = {"PATH=/bin",
                                         prefixed,
                                         "OOMSENTRY_HEAP_DUMP=/d/h.hprof",
                                         "OOMSENTRY_FLIGHT_RECORDING=",
                                         "OOMSENTRY_REASON=Resource exhaustion event.",
                                         "OOMSENTRY_PID=42",
                                         "OOMSENTRY_HOSTNAME=web-0"};
    EXPECT_EQ(environment, expected);
}

TEST_F(EvidenceCommandTest, ItsOutputComesPrefixedAndItsExitInOneLine) {
    ::setenv("OOMSENTRY_TEST_INHERITED", "yes", 1);
    // The stderr line is written between two stdout lines and expected between them, so both
    // streams must arrive in the order written. The last piece has no line feed; it is still
    // relayed, with one added.
    std::string path = script("ship", "echo \"dump $OOMSENTRY_HEAP_DUMP\"\necho \"pid $OOMSENTRY_PID\" >&2\n"
                                      "echo \"inherited $OOMSENTRY_TEST_INHERITED\"\nprintf 'no line end'\n");
    auto ran = run(path, 10, {.heap_dump = "/d/h.hprof"});
    ::unsetenv("OOMSENTRY_TEST_INHERITED");
    ASSERT_TRUE(ran) << to_string(ran.error());
    std::vector<std::string> expected = {"oomsentry evidenceCommand: dump /d/h.hprof\n",
                                         "oomsentry evidenceCommand: pid " + std::to_string(::getpid()) + "\n",
                                         "oomsentry evidenceCommand: inherited yes\n",
                                         "oomsentry evidenceCommand: no line end\n",
                                         "evidenceCommand \"" + path + "\" exited with status 0\n"};
    EXPECT_EQ(lines_.lines, expected);
}

TEST_F(EvidenceCommandTest, AFailureToStartOrAnUnsuccessfulEndIsTheActionsError) {
    struct Case {
        std::string name;
        std::string body;
        std::string error;  // after the quoted path
    };
    // The sleep is reached only if the signal did not end the shell. The script would then exit
    // with status 0 inside the 10 s bound, and the assertion that the run failed would catch it.
    const Case cases[] = {
        {"exits", "exit 3\n", " exited with status 3"},
        {"killed", "kill -TERM $$\nsleep 5\n", " was ended by signal 15"},
    };
    for (const auto& c : cases) {
        std::string path = script(c.name, c.body);
        auto ran = run(path, 10);
        ASSERT_FALSE(ran) << c.name;
        EXPECT_EQ(to_string(ran.error()), "evidenceCommand \"" + path + "\"" + c.error);
    }
    // The file was there at load; what it names to run it is not.
    std::string bad = dir_ + "/bad-interpreter";
    std::ofstream(bad) << "#!/nonexistent/interpreter\n";
    ::chmod(bad.c_str(), 0755);
    auto ran = run(bad, 10);
    ASSERT_FALSE(ran);
#ifdef OOMSENTRY_UNDER_EMULATOR
    // A user-mode emulator starts the child as a fork of its own, which
    // cannot hand the exec's error back: its exit status is all that comes.
    EXPECT_EQ(to_string(ran.error()), "evidenceCommand \"" + bad + "\" exited with status 127");
#else
    EXPECT_TRUE(to_string(ran.error()).starts_with("evidenceCommand \"" + bad + "\" could not be started: "))
        << to_string(ran.error());
#endif
}

TEST_F(EvidenceCommandTest, SignalsTheJvmsThreadBlocksAreNotBlockedInTheCommand) {
    // A JVM thread can block SIGTERM; the command must still die of it.
    std::string path = script("self-term", "kill -TERM $$\nsleep 5\n");
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A blocked set is inherited through fork and exec. Left in place, SIGTERM would stay pending
    // in the script, which would sleep and exit with 0 rather than die by signal 15.
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    auto ran = run(path, 10);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_FALSE(ran);
    EXPECT_EQ(to_string(ran.error()), "evidenceCommand \"" + path + "\" was ended by signal 15");
}

TEST_F(EvidenceCommandTest, OneWhoseStatusAnotherPartOfTheProcessTookEndsWithItsOutput) {
    // With SIGCHLD ignored the kernel reaps it at once: its end is known
    // from its output's, not from a status that never comes.
    std::string path = script("quick", "echo done\n");
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &previous);
    auto ran = run(path, 30);
    ::sigaction(SIGCHLD, &previous, nullptr);
    // No status is not a failure: the run succeeds, and its closing line says why no status is
    // given.
    ASSERT_TRUE(ran) << to_string(ran.error());
    EXPECT_EQ(lines_.lines, (std::vector<std::string>{
                                "oomsentry evidenceCommand: done\n",
                                "evidenceCommand \"" + path +
                                    "\" ended; its exit status was taken by another part of the JVM's process\n"}));
}

TEST_F(EvidenceCommandTest, GetsNoneOfTheJvmsOtherDescriptors) {
    // Without close-on-exec, as the JVM opens some; far above what the shell uses.
    int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // dup2 leaves close-on-exec clear on the copy, so an exec alone would hand 57 to the script.
    ASSERT_EQ(::dup2(opened, 57), 57);
    ::close(opened);
    // The final exit 0 matters: with 57 closed the last test in the loop is false, and its status
    // would otherwise become the script's and read as a failure.
    std::string path = script("fds", "for fd in 0 1 2 57; do [ -e /proc/$$/fd/$fd ] && echo \"$fd open\"; done; exit 0\n");
    auto ran = run(path, 10);
    ::close(57);
    ASSERT_TRUE(ran) << to_string(ran.error());
    std::vector<std::string> expected = {"oomsentry evidenceCommand: 0 open\n", "oomsentry evidenceCommand: 1 open\n",
                                         "oomsentry evidenceCommand: 2 open\n",
                                         "evidenceCommand \"" + path + "\" exited with status 0\n"};
    EXPECT_EQ(lines_.lines, expected);
}

// The pid a script wrote, once the file holds a whole line.
pid_t pid_in(const std::string& file) {
    std::ifstream in(file);
    // Stays 0 when the file is missing, which the caller's check for a positive pid then rejects.
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Whether the process is gone or only a zombie nobody has reaped yet.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold spaces or ")", so the state is found from the last
    // one: in "123 (sleep) Z 1" that is at 10, and two further on stands Z.
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST_F(EvidenceCommandTest, OneThatHangsIsKilledWithItsGroupAtTheBound) {
    // The background child holds the output open as well: neither the end of
    // the output nor the command's exit will come.
    std::string pids = dir_ + "/pids";
    // exec makes the sleep take over the shell's own pid, so there are two processes to kill, this
    // one and the background child. Killing only the command would leave the child whose pid is
    // checked below.
    std::string path = script("hang", "sleep 600 &\necho $! > " + pids + "\necho started\nexec sleep 600\n");
    auto start = steady_clock::now();
    auto ran = run(path, 1);
    auto took = steady_clock::now() - start;
    ASSERT_FALSE(ran);
    EXPECT_EQ(to_string(ran.error()),
              "evidenceCommand \"" + path + "\" did not finish within 1 s: its process group was killed");
    EXPECT_EQ(lines_.lines, std::vector<std::string>{"oomsentry evidenceCommand: started\n"});
    EXPECT_GE(took, std::chrono::seconds(1));
    pid_t background = pid_in(pids);
    ASSERT_GT(background, 0);
    // SIGKILL is delivered by the time kill(2) returns, but the exit runs on.
    for (int i = 0; i < 100 && !ended(background); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended(background)) << background;
}

TEST_F(EvidenceCommandTest, TheDeadlineBoundsItBeforeItsTimeout) {
    std::string path = script("hang", "exec sleep 600\n");
    // Two seconds left: one for the command, one kept for the kill.
    auto ran = run(path, 300, {.deadline = steady_clock::now() + std::chrono::milliseconds(1900)});
    ASSERT_FALSE(ran);
    // The timeout was 300 s, so the 1 s named here comes from the deadline, and the words in
    // brackets tell which of the two bounds applied.
    EXPECT_EQ(to_string(ran.error()), "evidenceCommand \"" + path +
                                          "\" did not finish within 1 s (what the deadline left): its process group "
                                          "was killed");
    // Half a second is less than the one kept for the kill, so the script is not started at all.
    ran = run(path, 300, {.deadline = steady_clock::now() + std::chrono::milliseconds(500)});
    ASSERT_FALSE(ran);
    EXPECT_EQ(to_string(ran.error()), "evidenceCommand \"" + path + "\" not started: the deadline leaves no time");
}

TEST_F(EvidenceCommandTest, AFloodOfOutputIsCutAndCountedAndEndsAtTheBound) {
    std::string path = script("flood", "exec yes flood\n");
    auto ran = run(path, 1);
    ASSERT_FALSE(ran);
    EXPECT_EQ(to_string(ran.error()),
              "evidenceCommand \"" + path + "\" did not finish within 1 s: its process group was killed");
    // One closing line stands for all that was dropped. It is an ASSERT because reading the first
    // and last element needs a list that is not empty.
    ASSERT_EQ(lines_.lines.size(), EvidenceCommand::MAX_LINES + 1);
    EXPECT_EQ(lines_.lines[0], "oomsentry evidenceCommand: flood\n");
    EXPECT_TRUE(lines_.lines.back().starts_with("oomsentry evidenceCommand: ")) << lines_.lines.back();
    EXPECT_TRUE(lines_.lines.back().ends_with(" more lines not shown\n")) << lines_.lines.back();
}

}  // namespace
}  // namespace oomsentry
