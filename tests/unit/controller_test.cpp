/*
 * Drives AgentController::on_oom with scripted heuristics and actions and checks what it writes
 * and what it runs. An event first produces a line that names the exhausted resource, then the
 * heuristic is asked; a yes runs the actions in list order, and a no leaves them alone. Most tests
 * let the heuristic, the actions and the controller write to one recorder, so the order of its
 * lines is the order of the calls. The later tests take away the output or the native memory and
 * check that the remaining actions still run.
 */
#include <gtest/gtest.h>

#include "agentcontroller/controller.hpp"
#include "agentcontroller/threshold.hpp"
#include "failing_allocations.hpp"
#include "recording_output.hpp"

namespace oomsentry::agentcontroller {
namespace {

// Gives the same answer to each event and leaves a line when asked, which shows where the question
// falls among the other output.
class FixedHeuristic final : public Heuristic {
public:
    explicit FixedHeuristic(bool answer, testing::RecordingOutput& out) : answer_(answer), out_(out) {}
    bool on_oom() override {
        (void)out_.write("heuristic\n");
        return answer_;
    }

private:
    bool answer_;
    testing::RecordingOutput& out_;
};

// Records its call in the shared output and fails with an error when asked.
class ScriptedAction final : public Action {
public:
    ScriptedAction(std::string name, bool fails, testing::RecordingOutput& out)
        : name_(std::move(name)), fails_(fails), out_(out) {}
    std::string_view name() const override { return name_; }
    Result<> on_oom(JNIEnv* jni_env, jint flags) override {
        (void)out_.write(name_ + " ran with flags " + std::to_string(flags) +
                         (jni_env == fake_jni() ? " on the event's JNIEnv\n" : " on another JNIEnv\n"));
        if (fails_) return fail(Error::jni(name_ + " broke"));
        return {};
    }
    // An address that is only compared, never dereferenced. It shows that the controller hands on
    // the JNIEnv it was given.
    static JNIEnv* fake_jni() { return reinterpret_cast<JNIEnv*>(0x1234); }

private:
    std::string name_;
    bool fails_;
    testing::RecordingOutput& out_;
};

struct FlagCase {
    jint flags;
    const char* event_line;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << "flags " << c.flags; }

class ControllerEventLine : public ::testing::TestWithParam<FlagCase> {};

// The heuristic says no and the action list is empty, so the lines come from the controller and
// the heuristic alone. At least two lines are required, not exactly two, because flags with bit 1
// set add an OutOfMemoryError line.
TEST_P(ControllerEventLine, NamesWhatWasExhausted) {
    const auto& [flags, event_line] = GetParam();
    testing::RecordingOutput out;
    AgentController controller(std::make_unique<FixedHeuristic>(false, out), {}, out);
    controller.on_oom(ScriptedAction::fake_jni(), flags);
    ASSERT_GE(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0], event_line);
    EXPECT_EQ(out.lines[1], "heuristic\n");
}

// Bit 2 names the heap and bit 4 the thread, and both together are joined in one sentence. Bit 1
// alone names no resource, so flags 1 gives the same line as flags 0.
INSTANTIATE_TEST_SUITE_P(
    Flags, ControllerEventLine,
    ::testing::Values(
        FlagCase{0, "\nResource exhaustion event.\n"}, FlagCase{1, "\nResource exhaustion event.\n"},
        FlagCase{1 | 2, "\nResource exhaustion event: the JVM was unable to allocate memory from the heap.\n"},
        FlagCase{1 | 4, "\nResource exhaustion event: the JVM was unable to create a thread.\n"},
        FlagCase{2 | 4,
                 "\nResource exhaustion event: the JVM was unable to allocate memory from the heap and create a "
                 "thread.\n"}));

TEST(Controller, BelowThresholdAnnouncesTheOutOfMemoryErrorOnlyWhenTheJvmWillThrow) {
    for (jint flags : {1 | 2, 2}) {
        testing::RecordingOutput out;
        std::vector<std::unique_ptr<Action>> actions;
        // If this action ran, its line would be in the recorder and the comparison of the whole
        // list would fail.
        actions.push_back(std::make_unique<ScriptedAction>("Never", false, out));
        AgentController controller(std::make_unique<FixedHeuristic>(false, out), std::move(actions), out);
        controller.on_oom(ScriptedAction::fake_jni(), flags);
        std::vector<std::string> expected = {
            "\nResource exhaustion event: the JVM was unable to allocate memory from the heap.\n", "heuristic\n"};
        // Flags 3 contain OOM_ERROR and expect the extra line; flags 2 do not and end after the
        // heuristic.
        if (flags & OOM_ERROR) expected.push_back("\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n");
        EXPECT_EQ(out.lines, expected) << "flags " << flags;
    }
}

TEST(Controller, PassedThresholdRunsEveryActionInOrderAndReportsFailures) {
    testing::RecordingOutput out;
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<ScriptedAction>("First", false, out));
    actions.push_back(std::make_unique<ScriptedAction>("Broken", true, out));
    actions.push_back(std::make_unique<ScriptedAction>("Last", false, out));
    AgentController controller(std::make_unique<FixedHeuristic>(true, out), std::move(actions), out);
    controller.on_oom(ScriptedAction::fake_jni(), 1 | 4);
    // Flags 1 | 4 reach the actions as 5. The error of the second action is written before the
    // third one starts, and does not stop it.
    std::vector<std::string> expected = {
        "\nResource exhaustion event: the JVM was unable to create a thread.\n",
        "heuristic\n",
        "First ran with flags 5 on the event's JNIEnv\n",
        "Broken ran with flags 5 on the event's JNIEnv\n",
        "ERROR: Broken action failed: JNI call failed: Broken broke\n",
        "Last ran with flags 5 on the event's JNIEnv\n",
    };
    EXPECT_EQ(out.lines, expected);
}

// Fails by throwing instead of returning an error, the way a failed allocation inside an action
// would.
class ThrowingAction final : public Action {
public:
    std::string_view name() const override { return "Throwing"; }
    Result<> on_oom(JNIEnv*, jint) override { throw std::bad_alloc(); }
};

TEST(Controller, AnActionThatRunsOutOfNativeMemoryIsReportedAndTheRestStillRun) {
    testing::RecordingOutput out;
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<ThrowingAction>());
    actions.push_back(std::make_unique<ScriptedAction>("Kill", false, out));
    AgentController controller(std::make_unique<FixedHeuristic>(true, out), std::move(actions), out);
    controller.on_oom(ScriptedAction::fake_jni(), 3);
    // The four lines are the event, the heuristic, the report on the throwing action and the run
    // of the last one; the throwing action writes nothing itself.
    ASSERT_EQ(out.lines.size(), 4u);
    EXPECT_EQ(out.lines[2], "ERROR: Throwing action failed: native memory exhausted\n");
    EXPECT_EQ(out.lines[3], "Kill ran with flags 3 on the event's JNIEnv\n");
}

TEST(Controller, UnwritableOutputStillRunsTheActions) {
    testing::RecordingOutput out;
    // The heuristic and the actions write here, apart from the controller's failing output, so
    // their calls stay visible.
    testing::RecordingOutput actions_out;
    out.fail_from(0, EPIPE);
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<ScriptedAction>("Broken", true, actions_out));
    actions.push_back(std::make_unique<ScriptedAction>("Kill", false, actions_out));
    AgentController controller(std::make_unique<FixedHeuristic>(true, actions_out), std::move(actions), out);
    controller.on_oom(ScriptedAction::fake_jni(), 3);
    // The three lines are the heuristic, "Broken" and "Kill". The report that "Broken" failed goes
    // to the unwritable output and is not among them.
    EXPECT_EQ(actions_out.lines.size(), 3u);
    EXPECT_EQ(actions_out.lines.back(), "Kill ran with flags 3 on the event's JNIEnv\n");
}

// Keeps what is written in a buffer of its own: a recorder that allocated
// would fail before the code under test.
class FixedOutput final : public Output {
public:
    Result<> write(std::string_view text) override {
        for (char c : text) {
            // Text beyond the 4096 bytes is dropped without an error, so a write succeeds whatever
            // its length.
            if (size_ < sizeof buffer_) buffer_[size_++] = c;
        }
        return {};
    }
    // Builds a string, which may allocate, so it is called only after the scope with failing
    // allocations has ended.
    std::string text() const { return std::string(buffer_, size_); }

private:
    char buffer_[4096];
    std::size_t size_ = 0;
};

// Setting a bool needs no memory, so the run can be observed while allocations fail. The bool must
// outlive the action.
class MarkingAction final : public Action {
public:
    explicit MarkingAction(bool& ran) : ran_(ran) {}
    std::string_view name() const override { return "Kill"; }
    Result<> on_oom(JNIEnv*, jint) override {
        ran_ = true;
        return {};
    }

private:
    bool& ran_;
};

class FailingAction final : public Action {
public:
    std::string_view name() const override { return "Failing"; }
    Result<> on_oom(JNIEnv*, jint) override { return fail(Error::jni("gone")); }
};

TEST(Controller, WithNoNativeMemoryTheEventLineTheCountAndTheKillsStillCome) {
    FixedOutput err;
    // The threshold, the actions and the controller are built before allocations start to fail, so
    // only the handling of the event runs without memory. The first event counts as 1 against a
    // limit of 0, which gives "(1/0)" and lets the actions run.
    auto threshold = Threshold::create(0, 1, err);
    ASSERT_TRUE(threshold.has_value());
    bool first_kill = false;
    bool second_kill = false;
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<ThrowingAction>());
    actions.push_back(std::make_unique<FailingAction>());
    actions.push_back(std::make_unique<MarkingAction>(first_kill));
    actions.push_back(std::make_unique<MarkingAction>(second_kill));
    AgentController controller(std::move(*threshold), std::move(actions), err);
    {
        testing::FailingAllocations no_memory;
        // None of the actions in this list uses the JNIEnv, so null will do.
        controller.on_oom(nullptr, OOM_ERROR | JAVA_HEAP);
    }
    // The action that returns "gone" is reported as out of native memory, because its own error
    // text does not survive the lack of memory.
    EXPECT_EQ(err.text(),
              "\nResource exhaustion event: the JVM was unable to allocate memory from the heap.\n"
              "ResourceExhausted! (1/0)\n"
              "ERROR: Throwing action failed: native memory exhausted\n"
              "ERROR: Failing action failed: native memory exhausted\n");
    EXPECT_TRUE(first_kill);
    EXPECT_TRUE(second_kill);
}

}  // namespace
}  // namespace oomsentry::agentcontroller
