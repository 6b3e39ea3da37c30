/*
 * Runs quit_until_thread_dump against fake task files and a clock that moves only when the
 * function sleeps. Each sleep also rewrites the signal thread's entry from a script, so what the
 * function reads next depends on how long it has slept. The tests then check the clock's final
 * reading against the expected bounds, and that the quit callback ran exactly once.
 */
#include <gtest/gtest.h>

#include <vector>

#include "agent/thread_dump_pause.hpp"
#include "fakes/fake_tasks.hpp"

namespace oomsentry {
namespace {

using namespace std::chrono_literals;

// The signal thread's state from a moment on.
struct State {
    // Counted from the start of the pause; the state holds until the next entry's time comes.
    std::chrono::milliseconds from;
    std::string syscall;
    int switches;
};

// Time passes only in sleep_for, and the fixture files follow the script
// (none: the files are left as they are).
class ScriptedPacing final : public Pacing {
public:
    ScriptedPacing(FakeTasks& tasks, std::vector<State> script) : tasks_(tasks), script_(std::move(script)) {
        // The first state must be in the files before the code under test reads them; at_ is
        // already zero here.
        show();
    }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point(at_); }
    void sleep_for(std::chrono::milliseconds duration) override {
        at_ += duration;
        show();
    }
    std::chrono::milliseconds at() const { return at_; }

private:
    void show() {
        if (script_.empty()) return;
        // The last entry already begun wins, so a script must be in ascending order: with entries
        // at 0, 20 and 40 ms, a clock at 25 ms shows the one from 20 ms.
        const State* current = &script_.front();
        for (const auto& state : script_) {
            if (state.from <= at_) current = &state;
        }
        tasks_.task(131, "Signal Dispatch", current->syscall, current->switches);
    }

    FakeTasks& tasks_;
    std::vector<State> script_;
    std::chrono::milliseconds at_{0};
};

TEST(QuitUntilThreadDump, EndsOnlyOnceTheSignalThreadStaysBackInItsWait) {
    struct Case {
        const char* name;
        std::vector<State> script;
        // One poll lies between the bounds where the thread settles; they are equal where the full
        // limit must pass.
        std::chrono::milliseconds earliest;
        std::chrono::milliseconds latest;
    };
    const std::vector<Case> cases = {
        {"written, and the thread stays back",
         {{0ms, SIGNAL_WAIT, 2}, {20ms, "running", 3}, {40ms, VM_OPERATION_WAIT, 4}, {80ms, SIGNAL_WAIT, 6}},
         80ms + THREAD_DUMP_SETTLE,
         80ms + THREAD_DUMP_SETTLE + THREAD_DUMP_POLL},
        {"back from another's dump before the agent's SIGQUIT arrives",
         {{0ms, SIGNAL_WAIT, 2}, {10ms, SIGNAL_WAIT, 5}, {40ms, "running", 6}, {200ms, SIGNAL_WAIT, 9}},
         200ms + THREAD_DUMP_SETTLE,
         200ms + THREAD_DUMP_SETTLE + THREAD_DUMP_POLL},
        {"woken again and again by SIGQUITs from elsewhere",
         [] {
             // Changes every 30 ms up to 5970 ms, past the 5000 ms limit. Odd steps run and even
             // ones wait, so no wait lasts longer than 30 ms.
             std::vector<State> flood{{0ms, SIGNAL_WAIT, 2}};
             for (int i = 1; i < 200; ++i) {
                 flood.push_back({i * 30ms, i % 2 ? "running" : SIGNAL_WAIT, 2 + i});
             }
             return flood;
         }(),
         5000ms,
         5000ms},
        {"the dump never ends", {{0ms, SIGNAL_WAIT, 2}, {10ms, VM_OPERATION_WAIT, 3}}, 5000ms, 5000ms},
        {"never woken", {{0ms, SIGNAL_WAIT, 2}}, 5000ms, 5000ms},
    };
    for (const auto& c : cases) {
        FakeTasks tasks;
        tasks.task(100, "java", "202 0x7fd900000000 0x80 0x0", 30);
        ScriptedPacing pacing(tasks, c.script);
        int quits = 0;
        quit_until_thread_dump(tasks.dir(), 5000ms, [&] { ++quits; }, pacing);
        EXPECT_EQ(quits, 1) << c.name;
        EXPECT_GE(pacing.at(), c.earliest) << c.name;
        EXPECT_LE(pacing.at(), c.latest) << c.name;
    }
}

TEST(QuitUntilThreadDump, TheWholePauseWithoutASignalThreadToWatch) {
    FakeTasks tasks;
    tasks.task(100, "java", "202 0x7fd900000000 0x80 0x0", 30);
    // -Xrs, a renamed thread, another JVM.
    tasks.task(131, "Signal Catcher", SIGNAL_WAIT, 2);
    ScriptedPacing pacing(tasks, {});
    int quits = 0;
    quit_until_thread_dump(tasks.dir(), 5000ms, [&] { ++quits; }, pacing);
    EXPECT_EQ(quits, 1);
    // The entry shows the same wait as the signal thread but under another name, so it must not
    // shorten the pause.
    EXPECT_EQ(pacing.at(), 5000ms);
}

}  // namespace
}  // namespace oomsentry
