/*
 * Calls the agent's entry points on fake environments: agent_on_load through a JavaVM that has
 * only GetEnv, and the JVM TI callbacks directly, as the JVM would. The load tests check the
 * return code, the lines printed, the JVM TI calls made and whether a controller was stored; the
 * dispatcher tests check which events reach that controller and which are skipped. The stored
 * controller and the event handler belong to the whole process, so both fixtures clear them after
 * each test, and a test that loads repeatedly empties the store in between unless the second load
 * is its subject.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "jvm/env.hpp"
#include "fakes/fake_jni.hpp"
#include "fakes/fake_jvmti_events.hpp"
#include "agent/entry.hpp"
#include "fakes/recording_output.hpp"
#include "io/output.hpp"
#include "options/parms.hpp"
#include "fakes/events.hpp"
#include "fakes/agent_outputs.hpp"

namespace oomsentry {
namespace {

// The stored controller, read and written behind the global lock, as the
// agent reads and writes it.
AgentController* stored_controller() {
    StaticContext& ctx = static_context();
    Lock guard(ctx.lock);
    // The pointer outlives the lock but not the next store(), which destroys the controller behind
    // it.
    return ctx.context.controller.get();
}
// store(nullptr) empties both slots, because vm_init defaults to null. The previous controller is
// destroyed in the assignment, with the lock still held, so its destructor must not take that
// lock.
void store(std::unique_ptr<AgentController> controller, std::unique_ptr<VmInitStart> vm_init = nullptr) {
    StaticContext& ctx = static_context();
    Lock guard(ctx.lock);
    ctx.context.controller = std::move(controller);
    ctx.context.vm_init = std::move(vm_init);
}

// A JavaVM whose GetEnv hands out the fake JVM TI environment, or fails.
struct FakeVm {
    // Zeroed, and only GetEnv is filled in, so any other call through this JavaVM would go through
    // a null pointer.
    JNIInvokeInterface_ table{};
    JavaVM_ vm{};
    jint get_env_result = JNI_OK;
    jint requested_version = 0;
    testing::FakeEventJvmti jvmti;
    // The table takes a plain function pointer, so the lambda can capture nothing and finds its
    // object here. That allows one FakeVm at a time.
    static inline FakeVm* current = nullptr;

    FakeVm() {
        current = this;
        vm.functions = &table;
        table.GetEnv = [](JavaVM*, void** env, jint version) {
            current->requested_version = version;
            // On failure *env is left as it was, so the caller has only the code to go by.
            if (current->get_env_result != JNI_OK) return current->get_env_result;
            *env = &current->jvmti.env;
            return JNI_OK;
        };
    }
    ~FakeVm() { current = nullptr; }
};

class AgentLoad : public ::testing::Test {
protected:
    void TearDown() override {
        // Both are state of the process: a controller left behind would make the next test's load
        // a second one, whose options are ignored.
        store(nullptr);
        env::clear_event_handler();
    }
    FakeVm fake;
    testing::RecordingOutput err;
    testing::RecordingOutput out;
};

// GetEnv's own code, JNI_EVERSION or -3, appears in the line, while the load returns -1. Without
// an environment no JVM TI call is made.
TEST_F(AgentLoad, GetEnvFailureIsReportedWithItsCode) {
    fake.get_env_result = JNI_EVERSION;
    EXPECT_EQ(agent_on_load(&fake.vm, "", err, out), -1);
    EXPECT_EQ(err.lines, std::vector<std::string>{"ERROR: GetEnv failed: -3\n"});
    EXPECT_TRUE(fake.jvmti.calls.empty());
    EXPECT_EQ(stored_controller(), nullptr);
}

TEST_F(AgentLoad, SucceedsWithDefaultsAndRegistersTheHandlerOnce) {
    // Null options count as no options, not as an error.
    EXPECT_EQ(agent_on_load(&fake.vm, nullptr, err, out), 0);
    EXPECT_EQ(fake.requested_version, 0x30010201);
    EXPECT_TRUE(err.lines.empty());
    ASSERT_NE(stored_controller(), nullptr);
    EXPECT_EQ(env::event_handler(), &controller_events());
    // The callbacks are set before the first event is enabled, so no event can arrive without its
    // callback. The three mode calls match the three events listed below.
    EXPECT_EQ(fake.jvmti.calls, (std::vector<std::string>{"SetEventCallbacks", "SetEventNotificationMode",
                                                          "SetEventNotificationMode", "SetEventNotificationMode"}));
    EXPECT_EQ(fake.jvmti.callbacks.VMInit, &env::vm_init);
    EXPECT_EQ(fake.jvmti.callbacks.ResourceExhausted, &env::resource_exhausted);
    // The report is on by default: VMInit prepares its reserve and warm-up,
    // VMDeath withdraws what the warm-up may leave.
    EXPECT_EQ(fake.jvmti.enabled, (std::vector<jvmtiEvent>{JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH,
                                                           JVMTI_EVENT_RESOURCE_EXHAUSTED}));
}

// Refuses one event and accepts the rest. The signature, with its trailing dots, is the one of the
// table entry, so the function can be assigned without a cast.
jvmtiError JNICALL refuse_vm_init(jvmtiEnv*, jvmtiEventMode, jvmtiEvent event, jthread, ...) {
    return event == JVMTI_EVENT_VM_INIT ? JVMTI_ERROR_INVALID_EVENT_TYPE : JVMTI_ERROR_NONE;
}

// The load returns 0, prints nothing and keeps the controller's handler: events are handled even
// when the preparation at VMInit is lost.
TEST_F(AgentLoad, AVmInitThatCannotBeEnabledOnlyCostsTheWarmUp) {
    fake.jvmti.table.SetEventNotificationMode = &refuse_vm_init;
    EXPECT_EQ(agent_on_load(&fake.vm, "", err, out), 0);
    EXPECT_TRUE(err.lines.empty());
    EXPECT_EQ(env::event_handler(), &controller_events());
}

TEST_F(AgentLoad, WithoutDumpReportOrGcWatchNothingWaitsForVmInit) {
    // Each part that needs VMInit is switched off or not asked for. The histogram stays on to show
    // that it needs capabilities, requested before the callbacks are set, but no VMInit.
    EXPECT_EQ(agent_on_load(&fake.vm, "printMemoryUsage=0,printHeapHistogram=1,gcTimeLimit=0", err, out), 0);
    EXPECT_EQ(fake.jvmti.enabled, std::vector<jvmtiEvent>{JVMTI_EVENT_RESOURCE_EXHAUSTED});
    EXPECT_EQ(fake.jvmti.calls, (std::vector<std::string>{"GetCapabilities", "AddCapabilities", "SetEventCallbacks",
                                                          "SetEventNotificationMode"}));
}

TEST_F(AgentLoad, TheGcWatchAloneWaitsForVmInit) {
    // With the memory report off and no dump path, the GC watch, on unless gcTimeLimit=0 is given,
    // is what is left to ask for VMInit and VMDeath.
    EXPECT_EQ(agent_on_load(&fake.vm, "printMemoryUsage=0", err, out), 0);
    EXPECT_EQ(fake.jvmti.enabled, (std::vector<jvmtiEvent>{JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH,
                                                           JVMTI_EVENT_RESOURCE_EXHAUSTED}));
}

// The options are parsed before the JVM TI environment is used, so a bad value leaves no callback,
// no event and no controller behind.
TEST_F(AgentLoad, RejectedOptionsFailWithTheirLineAndStoreNothing) {
    EXPECT_NE(agent_on_load(&fake.vm, "count=abc", err, out), 0);
    ASSERT_EQ(err.lines.size(), 1u);
    EXPECT_TRUE(err.lines[0].starts_with("not a number")) << err.lines[0];
    EXPECT_TRUE(fake.jvmti.calls.empty());
    EXPECT_EQ(stored_controller(), nullptr);
}

TEST_F(AgentLoad, HelpAndVersionPrintTheirLinesAndOnlyWaitForVmInitToEndTheJvm) {
    for (const char* options : {"help", "version"}) {
        SCOPED_TRACE(options);
        // The same fakes serve both passes, so what the first recorded has to go. Neither request
        // stores a controller, so the second pass is not taken for a repeated load.
        fake.jvmti.calls.clear();
        out.lines.clear();
        EXPECT_EQ(agent_on_load(&fake.vm, options, err, out), 0);
        std::vector<std::string> expected;
        // The expected text comes from info_lines itself, so a change of wording does not break
        // this test; only the line end is added here.
        for (const std::string& line : info_lines(*info_request(options))) expected.push_back(line + "\n");
        EXPECT_EQ(out.lines, expected);
        EXPECT_TRUE(err.lines.empty());
        // No controller, no capability, and the only event is VMInit, whose
        // handler is not the one that prepares the actions.
        EXPECT_EQ(stored_controller(), nullptr);
        EXPECT_EQ(fake.jvmti.calls, (std::vector<std::string>{"SetEventCallbacks", "SetEventNotificationMode"}));
        EXPECT_EQ(fake.jvmti.event, JVMTI_EVENT_VM_INIT);
        EXPECT_NE(env::event_handler(), nullptr);
        EXPECT_NE(env::event_handler(), &controller_events());
    }
}

// An ordinary load gets by without VMInit, but here it is the way to end the JVM, so its refusal
// becomes the load's return value.
TEST_F(AgentLoad, HelpWhoseExitCannotBeArrangedFailsTheLoad) {
    fake.jvmti.set_mode_result = JVMTI_ERROR_INVALID_EVENT_TYPE;
    EXPECT_EQ(agent_on_load(&fake.vm, "help", err, out), JVMTI_ERROR_INVALID_EVENT_TYPE);
    EXPECT_EQ(err.lines, std::vector<std::string>{
                             "ERROR: JVMTI SetEventNotificationMode failed: JVMTI_ERROR_INVALID_EVENT_TYPE (102)\n"});
}

TEST_F(AgentLoad, TaggingThatCannotBeAddedFailsWithItsCodeAndOneLineNamingCallAndError) {
    fake.jvmti.add_capabilities_result = JVMTI_ERROR_NOT_AVAILABLE;
    // JVMTI_ERROR_NOT_AVAILABLE is 98, and the code itself is returned, not a general -1.
    EXPECT_EQ(agent_on_load(&fake.vm, "printHeapHistogram=1", err, out), 98);
    EXPECT_EQ(err.lines,
              std::vector<std::string>{"ERROR: JVMTI AddCapabilities failed: JVMTI_ERROR_NOT_AVAILABLE (98)\n"});
    EXPECT_TRUE(out.lines.empty());
    // The load stops at the refused capability: no callbacks are set and no controller is stored,
    // unlike a failed registration, which keeps its controller.
    EXPECT_EQ(fake.jvmti.calls, (std::vector<std::string>{"GetCapabilities", "AddCapabilities"}));
    EXPECT_EQ(stored_controller(), nullptr);
}

TEST_F(AgentLoad, FailedRegistrationReturnsItsCodeWithOneLineAndKeepsTheController) {
    struct Case {
        // Points at the result of one fake call, so a case selects which call fails as well as its
        // code.
        jvmtiError* result;
        jvmtiError code;
        std::string line;
    };
    const Case cases[] = {
        {&fake.jvmti.set_mode_result, JVMTI_ERROR_INVALID_EVENT_TYPE,
         "ERROR: JVMTI SetEventNotificationMode failed: JVMTI_ERROR_INVALID_EVENT_TYPE (102)\n"},
        {&fake.jvmti.set_callbacks_result, JVMTI_ERROR_WRONG_PHASE,
         "ERROR: JVMTI SetEventCallbacks failed: JVMTI_ERROR_WRONG_PHASE (112)\n"},
        // A code that jvmti.h does not list still shows its number.
        {&fake.jvmti.set_callbacks_result, static_cast<jvmtiError>(117),
         "ERROR: JVMTI SetEventCallbacks failed: unknown JVM TI error (117)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Both results are put back first, or the previous case's code would still be set beside
        // the new one.
        fake.jvmti.set_mode_result = JVMTI_ERROR_NONE;
        fake.jvmti.set_callbacks_result = JVMTI_ERROR_NONE;
        *c.result = c.code;
        err.lines.clear();
        // The failed load before this one kept its controller; unless that goes, this load would
        // be taken for a second one.
        store(nullptr);
        EXPECT_EQ(agent_on_load(&fake.vm, "", err, out), c.code);
        EXPECT_EQ(err.lines, std::vector<std::string>{c.line});
        EXPECT_NE(stored_controller(), nullptr);
    }
}

// JAVA_TOOL_OPTIONS and the command line may both name the agent.
TEST_F(AgentLoad, ASecondLoadLeavesTheFirstInChargeAndSaysSo) {
    ASSERT_EQ(agent_on_load(&fake.vm, "count=3", err, out), 0);
    AgentController* first = stored_controller();
    fake.jvmti.calls.clear();
    // On a first load "count=abc" is refused, but here it gives 0 and is only quoted, so the
    // second options are not judged at all. Null options are quoted as "none". The cast gives both
    // elements one type, without which the list's type could not be deduced.
    for (const char* options : {"count=abc", static_cast<const char*>(nullptr)}) {
        err.lines.clear();
        EXPECT_EQ(agent_on_load(&fake.vm, options, err, out), 0);
        EXPECT_EQ(err.lines, std::vector<std::string>{
                                 "oomsentry is already loaded in this JVM: the options of this second -agentpath (" +
                                 std::string(options ? "\"count=abc\"" : "none") +
                                 ") are ignored, the first one's apply\n"});
    }
    // The same pointer and no further JVM TI call: the second load neither replaced the controller
    // nor registered again.
    EXPECT_EQ(stored_controller(), first);
    EXPECT_TRUE(fake.jvmti.calls.empty());
    EXPECT_EQ(env::event_handler(), &controller_events());
}

// The names are compared in the order in which the actions run: histogram and dump first, then the
// memory report, the wait for dumps, and the kills last. AwaitHeapDumps is there even without a
// dump path, and Kill appears twice.
TEST_F(AgentLoad, ControllerListFollowsTheOptions) {
    struct Case {
        const char* options;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"", {"PoolStats", "ProcessMemory", "AwaitHeapDumps", "Kill", "Kill"}},
        {"printMemoryUsage=0", {"AwaitHeapDumps", "Kill", "Kill"}},
        {"printHeapHistogram=1,heapDumpPath=/tmp/x.hprof",
         {"HeapHistogram", "HeapDump", "PoolStats", "ProcessMemory", "AwaitHeapDumps", "Kill", "Kill"}},
        {"heapDumpPath=x.hprof,printMemoryUsage=0", {"HeapDump", "AwaitHeapDumps", "Kill", "Kill"}},
    };
    for (const auto& c : cases) {
        // Each case has to be a first load, or its options would be ignored and the previous list
        // compared again.
        store(nullptr);
        ASSERT_EQ(agent_on_load(&fake.vm, c.options, err, out), 0) << c.options;
        std::vector<std::string> names;
        for (const auto& action : stored_controller()->actions()) names.emplace_back(action->name());
        EXPECT_EQ(names, c.names) << c.options;
    }
}

// The watchdog and the agent's threads may still run over the context while
// exit() runs the process's destructors: it must outlive them. The child runs
// afresh, so the context is made after the check is registered, and a
// destructor of the context would run before it.
TEST(AgentContextDeath, OutlivesTheDestructorsThatExitRuns) {
#ifdef OOMSENTRY_UNDER_EMULATOR
    GTEST_SKIP() << "the child must run afresh, and the emulator cannot run this program again from within it";
#endif
    // In this style GoogleTest runs the test program again for the child, where a plain fork would
    // inherit a context made by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Static, because neither a local class nor the captureless exit handler can reach an
    // automatic variable.
    static bool destroyed = false;
    class Never final : public Heuristic {
    public:
        ~Never() override { destroyed = true; }
        bool decide() override { return false; }
    };
    // The handler turns what it finds into the exit status: 3 if the heuristic still lives, 4 if
    // its destructor has run. Its _exit replaces the 0 given to std::exit, so a status of 0 would
    // mean that the handler never ran.
    EXPECT_EXIT(
        {
            std::atexit([] { _exit(destroyed ? 4 : 3); });
            store(std::make_unique<AgentController>(
                std::make_unique<Never>(), std::vector<std::unique_ptr<Action>>{}, testing::agent_outputs_to(standard_output())));
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

// The message is part of the check: a crash on calling the null entry would also be a death, but
// it would not match.
TEST(AgentLoadDeath, MissingGetEnvIsFatal) {
    EXPECT_DEATH(
        {
            FakeVm fake;
            fake.table.GetEnv = nullptr;
            testing::RecordingOutput err;
            testing::RecordingOutput out;
            (void)agent_on_load(&fake.vm, "", err, out);
        },
        "GetEnv function not found");
}

// An action that raises a second event on its own thread, as a JNI call that
// exhausts the heap while the lock is held would.
class ReenteringAction final : public Action {
public:
    std::string_view name() const override { return "Reentering"; }
    // Goes through the JVM's callback and not straight to the controller, because the guard
    // against nested events lies on that way.
    Result<> on_oom(JNIEnv* jni, const Event& event) override {
        // Counted before the nested event is raised, so a nested event that was handled after all
        // would make it 2.
        ++runs;
        env::resource_exhausted(nullptr, jni, event.flags(), nullptr, "Java heap space");
        return {};
    }
    int runs = 0;
};

// The JVM's callbacks with the agent's handler behind them.
class Dispatcher : public ::testing::Test {
protected:
    // Registers just the handler, without a load, so each test decides which controller, if any,
    // stands behind it.
    void SetUp() override { ASSERT_TRUE(env::JvmTiEnv(&jvmti.env).set_event_handler(controller_events())); }
    void TearDown() override {
        store(nullptr);
        env::clear_event_handler();
    }
    testing::FakeEventJvmti jvmti;
};

TEST_F(Dispatcher, WithoutControllerDoesNothing) {
    store(nullptr);
    env::resource_exhausted(nullptr, nullptr, 3, nullptr, "Java heap space");  // must neither crash nor block
    env::vm_init(nullptr, nullptr, nullptr);
}

TEST_F(Dispatcher, NestedEventOnTheSameThreadIsSkipped) {
    testing::RecordingOutput out;
    class Always final : public Heuristic {
        bool decide() override { return true; }
    };
    auto action = std::make_unique<ReenteringAction>();
    // Kept to read the count after the move. It is valid as long as the controller stays stored,
    // here until TearDown.
    ReenteringAction* reentering = action.get();
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::move(action));
    store(std::make_unique<AgentController>(std::make_unique<Always>(), std::move(actions), testing::agent_outputs_to(out)));
    env::resource_exhausted(nullptr, nullptr, 3, nullptr, "Java heap space");
    EXPECT_EQ(reentering->runs, 1);
    // The one line is the first event's, since neither this heuristic nor the action writes
    // anything.
    EXPECT_EQ(out.lines.size(), 1u) << "the nested event prints nothing";
    // The guard is released after the event.
    env::resource_exhausted(nullptr, nullptr, 3, nullptr, "Java heap space");
    EXPECT_EQ(reentering->runs, 2);
}

// A watcher's exhaustion goes the JVM event's way: its own line, the
// threshold, the actions with its flags; and it is guarded the same way, so an
// action's JVM event on that thread is skipped.
TEST_F(Dispatcher, AWatchersExhaustionPrintsItsLineAndRunsTheActions) {
    testing::RecordingOutput out;
    class Always final : public Heuristic {
        bool decide() override { return true; }
    };
    auto action = std::make_unique<ReenteringAction>();
    ReenteringAction* reentering = action.get();
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::move(action));
    store(std::make_unique<AgentController>(std::make_unique<Always>(), std::move(actions), testing::agent_outputs_to(out)));
    // The watcher's text comes without line breaks; the controller puts one before and one after
    // it, as the line expected below shows.
    watch_sink().on_exhaustion(nullptr, Event::from_gc_watch("Resource exhaustion event: the watcher saw it."));
    EXPECT_EQ(reentering->runs, 1);
    ASSERT_EQ(out.lines.size(), 1u) << "the action's own event prints nothing";
    EXPECT_EQ(out.lines[0], "\nResource exhaustion event: the watcher saw it.\n");
    store(nullptr);
    watch_sink().on_exhaustion(nullptr, Event::from_gc_watch("no controller"));  // must neither crash nor block
}

// The Thread object for the warm-up is made with Java calls on the VMInit
// thread, which holds the global lock meanwhile: an exhaustion they meet must
// not come back as an event waiting for that lock.
TEST_F(Dispatcher, AnExhaustionDuringVmInitIsTheAgentsOwnAndIsNotHandled) {
    testing::RecordingOutput out;
    // Counts the questions put to it, so 0 means that the controller did not handle the event at
    // all, not merely that it stayed below a threshold.
    class Count final : public Heuristic {
    public:
        bool decide() override {
            ++events;
            return false;
        }
        int events = 0;
    };
    auto heuristic = std::make_unique<Count>();
    Count* count = heuristic.get();
    std::vector<std::unique_ptr<Action>> no_actions;
    // The start object is stored beside the controller, because it is what the VMInit callback
    // uses to set off the warm-up.
    store(std::make_unique<AgentController>(std::move(heuristic), std::move(no_actions), testing::agent_outputs_to(out)),
          std::make_unique<VmInitStart>(nullptr, std::make_shared<Warmup>(), std::nullopt, nullptr, watch_sink(), out));

    FakeJni jni;
    jclass thread_class = jni.add_class("java/lang/Thread");
    // Stands in for the constructor of Thread and does what a JVM out of heap would: it reports
    // the exhaustion on the calling thread, then leaves an OutOfMemoryError pending.
    jni.add_method(thread_class, "<init>", "(Ljava/lang/String;)V", [&jni](jobject, const jvalue*) {
        env::resource_exhausted(nullptr, jni.env(), 1 | 2, nullptr, "Java heap space");
        jni.raise(jni.add_throwable("java/lang/OutOfMemoryError", "Java heap space"));
        return jvalue{};
    });
    env::vm_init(nullptr, jni.env(), nullptr);  // must not block

    EXPECT_EQ(count->events, 0);
    // No event's line: only the one that says the warm-up goes without its thread.
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_TRUE(out.lines[0].starts_with("oomsentry: the warm-up of the actions' Java calls was not started: "))
        << out.lines[0];
    // The OutOfMemoryError raised in the constructor must be cleared before the callback returns,
    // or it would stay pending in the JVM's thread.
    EXPECT_EQ(jni.pending, nullptr);
    // If the mark stayed on this thread, later exhaustions there would be taken for the agent's
    // own and ignored.
    EXPECT_FALSE(env::on_agent_thread()) << "only for the callback's duration";
}

}  // namespace
}  // namespace oomsentry
