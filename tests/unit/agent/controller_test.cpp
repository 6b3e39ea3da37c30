/*
 * Drives AgentController::on_oom with scripted heuristics and actions, then compares the lines,
 * facts and process calls left in recording fakes. In most tests the heuristic and the actions
 * write to the controller's own recorder, so the order of its lines is the order of control: event
 * line, heuristic, then the actions if the heuristic says yes. The watchdog tests run a one second
 * watchdog against a fake process, and a Gate holds an action or a heuristic until the test has
 * seen the kill. The last test makes allocations fail, so its output and its actions need no
 * memory of their own.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/controller.hpp"
#include "agent/kill.hpp"
#include "fakes/fake_process.hpp"
#include "agent/threshold.hpp"
#include "fakes/failing_allocations.hpp"
#include "fakes/recording_output.hpp"
#include "fakes/events.hpp"
#include "fakes/agent_outputs.hpp"
#include "agent/termination_log.hpp"

namespace oomsentry {
namespace {

// Gives a fixed answer, so a test chooses whether the actions run without going through a real
// threshold.
class FixedHeuristic final : public Heuristic {
public:
    explicit FixedHeuristic(bool answer, testing::RecordingOutput& out) : answer_(answer), out_(out) {}
    // The line marks where in the shared recording the controller asked. A failed write is
    // dropped, so the answer does not depend on the output.
    bool decide() override {
        (void)out_.write("heuristic\n");
        return answer_;
    }

private:
    bool answer_;
    // Borrowed: the recorder must outlive the controller that owns this heuristic, so tests
    // declare it first.
    testing::RecordingOutput& out_;
};

// Records its call in the shared output and fails with an error when asked.
class ScriptedAction final : public Action {
public:
    ScriptedAction(std::string name, bool fails, testing::RecordingOutput& out)
        : name_(std::move(name)), fails_(fails), out_(out) {}
    std::string_view name() const override { return name_; }
    // The flags are printed as one decimal number, so 1 | 4 shows as "flags 5". The line is
    // written before a failure is returned, so a failing action still leaves proof that it ran.
    Result<> on_oom(JNIEnv* jni_env, const Event& event) override {
        (void)out_.write(name_ + " ran with flags " + std::to_string(event.flags()) +
                         (jni_env == fake_jni() ? " on the event's JNIEnv\n" : " on another JNIEnv\n"));
        // The name goes into the message as well: for "Broken" the controller's line ends in "JNI
        // call failed: Broken broke".
        if (fails_) return fail(Error::jni(name_ + " broke"));
        return {};
    }
    // A marker to compare against, with no JNIEnv behind it: an action that is handed this pointer
    // must not call through it.
    static JNIEnv* fake_jni() { return reinterpret_cast<JNIEnv*>(0x1234); }

private:
    std::string name_;
    bool fails_;
    testing::RecordingOutput& out_;
};

// One row of the flag table: the JVM's flags and the whole line expected for them, with its
// leading and trailing newline.
struct FlagCase {
    jint flags;
    const char* event_line;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would show as raw bytes, pointer included.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << "flags " << c.flags; }

// Where the flags name nothing, the line stays the flags' and the termination
// log's summary says what ran out in the JVM's own words; the evidence
// command's reason says it too.
TEST(ControllerSummary, NamesWhatTheJvmSaidRanOut) {
    // quiet takes what the kill sequence and the third output write, which keeps those lines out
    // of err, where the first line is checked.
    testing::RecordingOutput err, out, errors, quiet;
    testing::FakeProcess process;
    KillSequence sequence(quiet, process);
    auto log = std::make_unique<TerminationLog>("/unused", errors);
    // Taken before the move. The log then belongs to the outputs and through them to the
    // controller, so this pointer is good only while the controller lives.
    TerminationLog* summary = log.get();
    auto outputs = std::make_unique<AgentOutputs>(err, out, quiet, std::move(log), sequence);
    auto record = std::make_shared<EvidenceRecord>();
    // There are no actions, no watchdog, no reserve and no warm-up: only the event line, the
    // summary and the record are at stake. The record is shared, so the test can read the reason
    // after the event.
    AgentController controller(std::make_unique<FixedHeuristic>(true, err), {}, std::move(outputs), nullptr,
                               EventPreparation{.reserve = nullptr, .warmup = nullptr, .record = record,
                                                .deadline = std::chrono::seconds(60)});
    // OOM_ERROR stands without JAVA_HEAP or THREADS, so the flags give only the general line, and
    // "Metaspace" can come from nowhere but the description.
    controller.on_oom(ScriptedAction::fake_jni(), Event::from_jvm(OOM_ERROR, "Metaspace"));
    ASSERT_FALSE(err.lines.empty());
    EXPECT_EQ(err.lines[0], "\nResource exhaustion event.\n");
    EXPECT_TRUE(summary->summary().starts_with("oomsentry ended the JVM:\nResource exhaustion event: Metaspace.\n"))
        << summary->summary();
    EXPECT_EQ(record->reason, "Resource exhaustion event: Metaspace.");
}

class ControllerEventLine : public ::testing::TestWithParam<FlagCase> {};

// The heuristic says no, so no action follows it. Its line in second place shows that the event
// line goes out before the threshold is asked.
TEST_P(ControllerEventLine, NamesWhatWasExhausted) {
    const auto& [flags, event_line] = GetParam();
    testing::RecordingOutput out;
    AgentController controller(std::make_unique<FixedHeuristic>(false, out), {}, testing::agent_outputs_to(out));
    controller.on_oom(ScriptedAction::fake_jni(), testing::jvm_event(flags));
    // At least two, not exactly two: with OOM_ERROR among the flags a line about the coming error
    // may follow. The indexes below need the first two, hence the ASSERT.
    ASSERT_GE(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0], event_line);
    EXPECT_EQ(out.lines[1], "heuristic\n");
}

// Bit 1 is OOM_ERROR, 2 is JAVA_HEAP and 4 is THREADS. 0 and 1 name no resource and share the
// general line, 3 names the heap, 5 the thread, and 6 joins both in one sentence.
INSTANTIATE_TEST_SUITE_P(
    Flags, ControllerEventLine,
    ::testing::Values(
        FlagCase{0, "\nResource exhaustion event.\n"}, FlagCase{1, "\nResource exhaustion event.\n"},
        FlagCase{1 | 2, "\nResource exhaustion event: the JVM was unable to allocate memory from the heap.\n"},
        FlagCase{1 | 4, "\nResource exhaustion event: the JVM was unable to create a thread.\n"},
        FlagCase{2 | 4,
                 "\nResource exhaustion event: the JVM was unable to allocate memory from the heap and create a "
                 "thread.\n"}));

// The action is in the list only to be missed: had it run, its line would break the comparison of
// the whole recording.
TEST(Controller, BelowThresholdAnnouncesTheOutOfMemoryErrorOnlyWhenTheJvmWillThrow) {
    // 3 carries the OOM_ERROR bit and expects three lines, while 2 lacks it and expects two.
    for (jint flags : {1 | 2, 2}) {
        testing::RecordingOutput out;
        std::vector<std::unique_ptr<Action>> actions;
        actions.push_back(std::make_unique<ScriptedAction>("Never", false, out));
        AgentController controller(std::make_unique<FixedHeuristic>(false, out), std::move(actions), testing::agent_outputs_to(out));
        controller.on_oom(ScriptedAction::fake_jni(), testing::jvm_event(flags));
        std::vector<std::string> expected = {
            "\nResource exhaustion event: the JVM was unable to allocate memory from the heap.\n", "heuristic\n"};
        if (flags & OOM_ERROR) expected.push_back("\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n");
        EXPECT_EQ(out.lines, expected) << "flags " << flags;
    }
}

// The middle one of three fails. Its error line comes right after its own output and before the
// last action's, so a failure neither stops the list nor waits for its end.
TEST(Controller, PassedThresholdRunsEveryActionInOrderAndReportsFailures) {
    testing::RecordingOutput out;
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<ScriptedAction>("First", false, out));
    actions.push_back(std::make_unique<ScriptedAction>("Broken", true, out));
    actions.push_back(std::make_unique<ScriptedAction>("Last", false, out));
    AgentController controller(std::make_unique<FixedHeuristic>(true, out), std::move(actions), testing::agent_outputs_to(out));
    controller.on_oom(ScriptedAction::fake_jni(), testing::jvm_event(1 | 4));
    std::vector<std::string> expected = {
        "\nResource exhaustion event: the JVM was unable to create a thread.\n",
        "heuristic\n",
        "First ran with flags 5 on the event's JNIEnv\n",
        "Broken ran with flags 5 on the event's JNIEnv\n",
        "ERROR: Broken action failed: JNI call failed: Broken broke\n",
        "Last ran with flags 5 on the event's JNIEnv\n",
    };
    EXPECT_EQ(out.lines, expected);
    // The event and the error are facts for the termination log.
    EXPECT_EQ(out.facts, (std::vector<std::pair<Fact, std::string>>{{Fact::event, expected[0]},
                                                                     {Fact::error, expected[4]}}));
}

// Refuses to run without a new thread, as the dump and the report do.
class NeedsAThreadAction final : public Action {
public:
    std::string_view name() const override { return "HeapDump"; }
    Result<> on_oom(JNIEnv*, const Event& event) override {
        // This kind of error is what the controller turns into "skipped" instead of "failed". The
        // text completes its sentence: "cannot generate a heap dump since ...".
        if (event.threads()) return fail(Error::thread_exhaustion("generate a heap dump"));
        return {};
    }
};

// A skip by design is no failure: it says so, and the termination log keeps it.
TEST(Controller, AnActionThatStepsAsideUnderThreadExhaustionIsSkippedNotFailed) {
    testing::RecordingOutput out;
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<NeedsAThreadAction>());
    actions.push_back(std::make_unique<ScriptedAction>("Kill", false, out));
    AgentController controller(std::make_unique<FixedHeuristic>(true, out), std::move(actions), testing::agent_outputs_to(out));
    controller.on_oom(ScriptedAction::fake_jni(), testing::jvm_event(1 | 4));
    const std::string skipped = "HeapDump skipped: cannot generate a heap dump since the JVM is unable to create a thread\n";
    EXPECT_EQ(out.lines, (std::vector<std::string>{"\nResource exhaustion event: the JVM was unable to create a thread.\n",
                                                   "heuristic\n", skipped,
                                                   "Kill ran with flags 5 on the event's JNIEnv\n"}));
    // The scripted kill uses plain write, which leaves no fact, so the skip remains the last fact
    // even though the kill ran after it.
    EXPECT_EQ(out.facts.back(), std::pair(Fact::skipped, skipped));
    for (const std::string& line : out.lines) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

// The failure leaves on_oom as an exception, not as a Result. The controller has to catch it, or
// the actions behind this one would never run.
class ThrowingAction final : public Action {
public:
    std::string_view name() const override { return "Throwing"; }
    Result<> on_oom(JNIEnv*, const Event&) override { throw std::bad_alloc(); }
};

TEST(Controller, AnActionThatRunsOutOfNativeMemoryIsReportedAndTheRestStillRun) {
    testing::RecordingOutput out;
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<ThrowingAction>());
    actions.push_back(std::make_unique<ScriptedAction>("Kill", false, out));
    AgentController controller(std::make_unique<FixedHeuristic>(true, out), std::move(actions), testing::agent_outputs_to(out));
    controller.on_oom(ScriptedAction::fake_jni(), testing::jvm_event(3));
    ASSERT_EQ(out.lines.size(), 4u);
    EXPECT_EQ(out.lines[2], "ERROR: Throwing action failed: native memory exhausted\n");
    // One fact for the event and one for the error; the lines of the heuristic and of the kill are
    // not facts.
    ASSERT_EQ(out.facts.size(), 2u);
    EXPECT_EQ(out.facts[1], std::pair(Fact::error, out.lines[2]));
    EXPECT_EQ(out.lines[3], "Kill ran with flags 3 on the event's JNIEnv\n");
}

TEST(Controller, UnwritableOutputStillRunsTheActions) {
    testing::RecordingOutput out;
    testing::RecordingOutput actions_out;
    // The controller's own output fails from its first write on. The heuristic and the actions
    // write to a second recorder, so what they did can still be seen.
    out.fail_from(0, EPIPE);
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<ScriptedAction>("Broken", true, actions_out));
    actions.push_back(std::make_unique<ScriptedAction>("Kill", false, actions_out));
    AgentController controller(std::make_unique<FixedHeuristic>(true, actions_out), std::move(actions), testing::agent_outputs_to(out));
    controller.on_oom(ScriptedAction::fake_jni(), testing::jvm_event(3));
    // The heuristic, Broken and Kill: neither the lost event line nor the lost error line kept a
    // later step from running.
    EXPECT_EQ(actions_out.lines.size(), 3u);
    EXPECT_EQ(actions_out.lines.back(), "Kill ran with flags 3 on the event's JNIEnv\n");
}

// Blocks until released, as an action waiting for a monitor or for room in a pipe.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers an open() that came before the wait as well as spurious wake-ups.
        // The gate never closes again, so later callers pass at once.
        opened_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_ = true;
        }
        // Notified after the lock is released, so a woken thread does not at once block on the
        // mutex again.
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    // Guarded by mutex_; it changes once, from false to true.
    bool open_ = false;
};

class HangingAction final : public Action {
public:
    // The gate must outlive the thread that handles the event, which may sit in pass() until the
    // test calls open().
    explicit HangingAction(Gate& gate) : gate_(gate) {}
    std::string_view name() const override { return "Hanging"; }
    Result<> on_oom(JNIEnv*, const Event&) override {
        gate_.pass();
        return {};
    }

private:
    Gate& gate_;
};

class HangingHeuristic final : public Heuristic {
public:
    explicit HangingHeuristic(Gate& gate) : gate_(gate) {}
    bool decide() override {
        gate_.pass();
        // Once released it answers no, so the late event starts no action and adds nothing to the
        // recorded calls.
        return false;
    }

private:
    Gate& gate_;
};

// Linux keeps one entry per thread in this directory. Counting uses the iterator up, so each call
// opens the directory anew.
std::size_t threads_of_this_process() {
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// A controller with a watchdog of one second and the two kill actions, all
// acting on a recorded process; first is the action before the kills.
struct Watched {
    // A null first leaves just the two kills. The sequence is built from kill_err and process, so
    // those two must stay declared before it.
    Watched(testing::RecordingOutput& out, std::unique_ptr<Heuristic> heuristic, std::unique_ptr<Action> first)
        : out(out), sequence(kill_err, process) {
        auto watchdog = Watchdog::start(1, sequence, kill_err);
        // A constructor cannot use ASSERT, which returns from the function, so a watchdog that
        // does not start ends the test by an exception.
        if (!watchdog) throw std::runtime_error(to_string(watchdog.error()));
        std::vector<std::unique_ptr<Action>> actions;
        if (first) actions.push_back(std::move(first));
        // Both kills share one sequence with the watchdog. That is how whoever comes first takes
        // it and the others only wait.
        actions.push_back(std::make_unique<Kill>(SIGQUIT, sequence));
        actions.push_back(std::make_unique<Kill>(SIGKILL, sequence));
        controller =
            std::make_unique<AgentController>(std::move(heuristic), std::move(actions), testing::agent_outputs_to(out), std::move(*watchdog));
    }
    testing::RecordingOutput& out;
    testing::RecordingOutput kill_err;
    testing::FakeProcess process;
    KillSequence sequence;
    // Declared last and so destroyed first: it owns the watchdog and the kills, which still refer
    // to the sequence, the process and kill_err.
    std::unique_ptr<AgentController> controller;
};

// A whole kill sequence leaves this line twice in kill_err.
const std::string kill_line = "\noomsentry killing current process\n";

class HangingActionUnder : public ::testing::TestWithParam<jint> {};

TEST_P(HangingActionUnder, TheWatchdogKillsOnceWithoutStartingAThread) {
    Gate gate;
    testing::RecordingOutput out;
    Watched w(out, std::make_unique<FixedHeuristic>(true, out), std::make_unique<HangingAction>(gate));
    // on_oom does not return until the gate opens, so the event needs a thread of its own while
    // the test watches the process.
    std::thread event([&] { w.controller->on_oom(ScriptedAction::fake_jni(), testing::jvm_event(GetParam())); });
    // Counted once the event's thread exists, with the watchdog already started in Watched. An
    // equal count after the kill shows that no thread was made for it, which matters when the JVM
    // is out of threads.
    std::size_t threads_at_event = threads_of_this_process();
    // When this call has been recorded the sequence is complete, so the calls can be compared
    // right after it.
    ASSERT_TRUE(w.process.wait_for("exit 137")) << ::testing::PrintToString(w.process.calls());
    EXPECT_EQ(threads_of_this_process(), threads_at_event);
    EXPECT_EQ(w.process.calls(), testing::one_kill_sequence);
    EXPECT_EQ(w.kill_err.lines,
              (std::vector<std::string>{"ERROR: actions did not finish within 1 s\n", kill_line, kill_line}));

    // Should the action come back after all, its kills find the sequence taken.
    gate.open();
    event.join();
    std::vector<std::string> expected = testing::one_kill_sequence;
    // One wait for each of the two late kill actions: they send no signal, and the line count
    // below stays at three.
    expected.insert(expected.end(), {"wait for end", "wait for end"});
    EXPECT_EQ(w.process.calls(), expected);
    EXPECT_EQ(w.kill_err.lines.size(), 3u);
}

// GoogleTest needs unique names here, and the THREADS bit is enough to tell them apart: 1 | 4
// gives ThreadExhaustion, 1 | 2 gives HeapExhaustion.
INSTANTIATE_TEST_SUITE_P(Flags, HangingActionUnder, ::testing::Values(OOM_ERROR | JAVA_HEAP, OOM_ERROR | THREADS),
                         [](const auto& info) { return info.param & THREADS ? "ThreadExhaustion" : "HeapExhaustion"; });

TEST(ControllerWatchdog, ActionsThatFinishInTimeGiveOneKillSequenceAndNoWatchdogLine) {
    testing::RecordingOutput out;
    Watched w(out, std::make_unique<FixedHeuristic>(true, out), std::make_unique<ScriptedAction>("Quick", false, out));
    w.controller->on_oom(ScriptedAction::fake_jni(), testing::jvm_event(OOM_ERROR | JAVA_HEAP));
    // Three seconds go well past the one second limit. A watchdog still armed would find the
    // sequence taken and record this wait, so running into the timeout is the result wanted.
    EXPECT_FALSE(w.process.wait_for("wait for end", std::chrono::seconds(3)));
    EXPECT_EQ(w.process.calls(), testing::one_kill_sequence);
    EXPECT_EQ(w.kill_err.lines, (std::vector<std::string>{kill_line, kill_line}));
    EXPECT_EQ(out.lines.back(), "Quick ran with flags 3 on the event's JNIEnv\n");
}

// The watchdog has to be armed before the heuristic is asked. Its line also differs from the one
// for slow actions: here the event, not the actions, was not finished in time.
TEST(ControllerWatchdog, AnEventStuckBeforeTheThresholdDecidesIsEndedToo) {
    Gate gate;
    testing::RecordingOutput out;
    Watched w(out, std::make_unique<HangingHeuristic>(gate), nullptr);
    std::thread event([&] { w.controller->on_oom(ScriptedAction::fake_jni(), testing::jvm_event(OOM_ERROR | JAVA_HEAP)); });
    EXPECT_TRUE(w.process.wait_for("exit 137"));
    EXPECT_EQ(w.process.calls(), testing::one_kill_sequence);
    ASSERT_FALSE(w.kill_err.lines.empty());
    EXPECT_EQ(w.kill_err.lines[0], "ERROR: the event was not handled within 1 s\n");
    gate.open();
    event.join();
}

TEST(ControllerWatchdog, EventsBelowTheThresholdLeaveItIdle) {
    testing::RecordingOutput out;
    Watched w(out, std::make_unique<FixedHeuristic>(false, out), std::make_unique<ScriptedAction>("Never", false, out));
    for (int i = 0; i < 3; ++i) w.controller->on_oom(ScriptedAction::fake_jni(), testing::jvm_event(OOM_ERROR | JAVA_HEAP));
    // A watchdog left armed by one of the three events would have fired within this wait, as its
    // limit is one second.
    EXPECT_FALSE(w.process.wait_for("signal 3", std::chrono::seconds(3)));
    EXPECT_TRUE(w.kill_err.lines.empty());
}

// Keeps what is written in a buffer of its own: a recorder that allocated
// would fail before the code under test.
class FixedOutput final : public Output {
public:
    // Text beyond the 4096 characters is dropped and the write still succeeds, so an overfull
    // buffer shows up as a shortened text and not as an error.
    Result<> write(std::string_view text) override {
        for (char c : text) {
            if (size_ < sizeof buffer_) buffer_[size_++] = c;
        }
        return {};
    }
    // Makes a string and so may allocate: call it only after the failing allocations have ended.
    std::string text() const { return std::string(buffer_, size_); }

private:
    char buffer_[4096];
    std::size_t size_ = 0;
};

// Sets a flag instead of writing a line, so it can prove that it ran when no memory is to be had.
class MarkingAction final : public Action {
public:
    explicit MarkingAction(bool& ran) : ran_(ran) {}
    std::string_view name() const override { return "Kill"; }
    Result<> on_oom(JNIEnv*, const Event&) override {
        ran_ = true;
        return {};
    }

private:
    bool& ran_;
};

class FailingAction final : public Action {
public:
    std::string_view name() const override { return "Failing"; }
    // With allocations failing, the error itself cannot be made: the line expected below says
    // "native memory exhausted" and not "gone".
    Result<> on_oom(JNIEnv*, const Event&) override { return fail(Error::jni("gone")); }
};

TEST(Controller, WithNoNativeMemoryTheEventLineTheCountAndTheKillsStillCome) {
    FixedOutput err;
    // A real Threshold, so that its own line is tested without memory too. With these arguments
    // the first event already passes, as "ResourceExhausted! (1/0)".
    auto threshold = Threshold::create(0, 1, err);
    ASSERT_TRUE(threshold.has_value());
    bool first_kill = false;
    bool second_kill = false;
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<ThrowingAction>());
    actions.push_back(std::make_unique<FailingAction>());
    actions.push_back(std::make_unique<MarkingAction>(first_kill));
    actions.push_back(std::make_unique<MarkingAction>(second_kill));
    AgentController controller(std::move(*threshold), std::move(actions), testing::agent_outputs_to(err));
    {
        // Confined to the event: the threshold, the list and the controller are built before it,
        // and the checks, which allocate, come after it.
        testing::FailingAllocations no_memory;
        controller.on_oom(nullptr, testing::jvm_event(OOM_ERROR | JAVA_HEAP));
    }
    EXPECT_EQ(err.text(),
              "\nResource exhaustion event: the JVM was unable to allocate memory from the heap.\n"
              "ResourceExhausted! (1/0)\n"
              "ERROR: Throwing action failed: native memory exhausted\n"
              "ERROR: Failing action failed: native memory exhausted\n");
    EXPECT_TRUE(first_kill);
    EXPECT_TRUE(second_kill);
}

}  // namespace
}  // namespace oomsentry
