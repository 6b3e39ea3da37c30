#include <gtest/gtest.h>

#include <thread>

#include "agent/controller.hpp"
#include "actions/reserve.hpp"
#include "actions/warmup.hpp"
#include "fakes/fake_jni.hpp"
#include "fakes/recording_output.hpp"

namespace oomsentry {
namespace {

// java.lang.Runtime over the fake table, with the given maximum heap, of which
// `used` bytes are taken.
jclass add_runtime(FakeJni& jni, jlong max_heap, jlong used = 0) {
    jclass runtime_class = jni.add_class("java/lang/Runtime");
    jobject runtime = jni.add_object(runtime_class);
    jni.add_static_method(runtime_class, "getRuntime", "()Ljava/lang/Runtime;",
                          [=](jobject, const jvalue*) { return FakeJni::object_value(runtime); });
    jni.add_method(runtime_class, "maxMemory", "()J",
                   [=](jobject, const jvalue*) { return FakeJni::long_value(max_heap); });
    jni.add_method(runtime_class, "totalMemory", "()J",
                   [=](jobject, const jvalue*) { return FakeJni::long_value(used + 1000); });
    jni.add_method(runtime_class, "freeMemory", "()J",
                   [=](jobject, const jvalue*) { return FakeJni::long_value(1000); });
    return runtime_class;
}

TEST(ReserveBytes, FollowTheHeapBetweenTwoAndSixtyFourMebibytesAndTheEarlyOneStopsAtTwo) {
    constexpr std::int64_t MIB = std::int64_t{1} << 20;
    struct Case {
        std::int64_t max_heap, reserve, early;
    };
    const Case cases[] = {
        {8 * MIB, MIB / 2, MIB / 2},  // never more than a sixteenth
        {16 * MIB, MIB, MIB},
        {64 * MIB, 2 * MIB, 2 * MIB},
        {128 * MIB, 4 * MIB, 2 * MIB},
        {512 * MIB, 16 * MIB, 2 * MIB},
        {1024 * MIB, 32 * MIB, 2 * MIB},
        {2048 * MIB, 64 * MIB, 2 * MIB},
        {64 * 1024 * MIB, 64 * MIB, 2 * MIB},  // twice G1's largest region
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reserve_bytes(c.max_heap), c.reserve) << c.max_heap;
        EXPECT_EQ(early_reserve_bytes(c.max_heap), c.early) << c.max_heap;
    }
}

TEST(HeapReserve, TheWholeArrayTakesThePlaceOfTheEarlyOne) {
    FakeJni jni;
    env::JniEnv env(jni.env());
    HeapReserve reserve;
    ASSERT_TRUE(reserve.allocate_early(env, jlong{1} << 30));
    ASSERT_EQ(jni.globals.size(), 1u);
    jobject early = *jni.globals.begin();
    EXPECT_EQ(jni.arrays.at(early), 2 << 20);
    EXPECT_EQ(reserve.size(), 2 << 20);

    ASSERT_TRUE(reserve.allocate(env, jlong{1} << 30));
    ASSERT_EQ(jni.globals.size(), 1u) << "the early array is let go";
    jobject whole = *jni.globals.begin();
    EXPECT_NE(whole, early);
    EXPECT_EQ(jni.arrays.at(whole), 32 << 20);
    EXPECT_EQ(reserve.size(), 32 << 20);

    ASSERT_TRUE(reserve.allocate_early(env, jlong{1} << 30)) << "a smaller one never replaces it";
    EXPECT_EQ(jni.globals, std::multiset<jobject>{whole});
    reserve.release(env);
    EXPECT_TRUE(jni.globals.empty());
    EXPECT_FALSE(reserve.held());
    EXPECT_EQ(jni.violations, std::vector<std::string>{});
}

TEST(HeapReserve, HoldsAnArrayOfItsSizeThroughOneGlobalReferenceUntilReleased) {
    FakeJni jni;
    add_runtime(jni, jlong{1} << 30);
    env::JniEnv env(jni.env());
    HeapReserve reserve;
    ASSERT_TRUE(reserve.allocate(env, jlong{1} << 30));
    ASSERT_EQ(jni.arrays.size(), 1u);
    jobject array = jni.arrays.begin()->first;
    EXPECT_EQ(jni.arrays.begin()->second, 32 << 20);
    EXPECT_EQ(reserve.size(), reserve_bytes(jlong{1} << 30));
    EXPECT_EQ(jni.globals, std::multiset<jobject>{array});
    EXPECT_EQ(jni.count("DeleteLocalRef"), 1u) << "only the global reference may keep it";
    EXPECT_TRUE(reserve.held());

    ASSERT_TRUE(reserve.allocate(env, jlong{1} << 30)) << "a second allocation does nothing";
    EXPECT_EQ(jni.arrays.size(), 1u);
    EXPECT_EQ(jni.globals.size(), 1u);

    reserve.release(env);
    EXPECT_TRUE(jni.globals.empty());
    EXPECT_FALSE(reserve.held());
    reserve.release(env);
    EXPECT_EQ(jni.count("DeleteGlobalRef"), 1u);
    EXPECT_EQ(jni.violations, std::vector<std::string>{});
}

TEST(HeapReserve, AFailedAllocationHoldsNothingAndLeavesNothingPending) {
    FakeJni jni;
    add_runtime(jni, jlong{1} << 30);
    jni.fail["NewByteArray"] = {jni.add_throwable("java/lang/OutOfMemoryError", "Java heap space")};
    env::JniEnv env(jni.env());
    HeapReserve reserve;
    auto allocated = reserve.allocate(env, jlong{1} << 30);
    ASSERT_FALSE(allocated);
    EXPECT_TRUE(to_string(allocated.error()).ends_with("not allocated: Java heap space")) << to_string(allocated.error());
    EXPECT_FALSE(reserve.held());
    EXPECT_EQ(jni.pending, nullptr);
    reserve.release(env);
    EXPECT_EQ(jni.count("DeleteGlobalRef"), 0u);
}

TEST(HeapReserve, AnAllocationThatComesAfterTheReleaseKeepsNothing) {
    FakeJni jni;
    add_runtime(jni, jlong{1} << 30);
    env::JniEnv env(jni.env());
    HeapReserve reserve;
    reserve.release(env);
    ASSERT_TRUE(reserve.allocate(env, jlong{1} << 30));
    EXPECT_FALSE(reserve.held());
    EXPECT_TRUE(jni.globals.empty());
    EXPECT_EQ(jni.violations, std::vector<std::string>{});
}

TEST(HeapFigures, AreWhatRuntimeSaysAndPreparingStopsAtHalfTheHeap) {
    for (jlong used : {jlong{511} << 20, jlong{513} << 20}) {
        FakeJni jni;
        add_runtime(jni, jlong{1} << 30, used);
        auto heap = heap_figures(env::JniEnv(jni.env()));
        ASSERT_TRUE(heap);
        EXPECT_EQ(heap->max, jlong{1} << 30);
        EXPECT_EQ(heap->used, used);
        EXPECT_EQ(worth_preparing(*heap), used < (jlong{512} << 20)) << used;
    }
}

// Records, when it runs, whether the reserve was still referenced.
class ReserveWitness final : public Action {
public:
    ReserveWitness(FakeJni& jni, std::vector<bool>& seen) : jni_(jni), seen_(seen) {}
    std::string_view name() const override { return "Witness"; }
    Result<> on_oom(JNIEnv*, jint) override {
        seen_.push_back(!jni_.globals.empty());
        return {};
    }

private:
    FakeJni& jni_;
    std::vector<bool>& seen_;
};

class Answer final : public Heuristic {
public:
    explicit Answer(bool yes) : yes_(yes) {}
    bool decide() override { return yes_; }

private:
    bool yes_;
};

TEST(HeapReserve, IsReleasedBeforeTheFirstActionOnlyOnceTheThresholdPasses) {
    for (bool passes : {false, true}) {
        FakeJni jni;
        add_runtime(jni, jlong{256} << 20);
        testing::RecordingOutput out;
        std::vector<bool> seen;
        std::vector<std::unique_ptr<Action>> actions;
        actions.push_back(std::make_unique<ReserveWitness>(jni, seen));
        actions.push_back(std::make_unique<ReserveWitness>(jni, seen));
        AgentController controller(std::make_unique<Answer>(passes), std::move(actions), out);
        auto reserve = std::make_shared<HeapReserve>();
        ASSERT_TRUE(reserve->allocate(env::JniEnv(jni.env()), jlong{256} << 20));
        controller.prepare_for_events(std::move(reserve), nullptr);

        controller.on_resource_exhausted(jni.env(), OOM_ERROR | JAVA_HEAP);
        if (passes) {
            EXPECT_EQ(seen, (std::vector<bool>{false, false}));
            EXPECT_TRUE(jni.globals.empty());
        } else {
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(jni.globals.size(), 1u) << "below the threshold the reserve stays";
        }
        EXPECT_EQ(jni.violations, std::vector<std::string>{});
    }
}

// Records, when it runs, whether the warm-up was still under way.
class WarmupWitness final : public Action {
public:
    WarmupWitness(const Warmup& warmup, std::vector<bool>& seen) : warmup_(warmup), seen_(seen) {}
    std::string_view name() const override { return "Witness"; }
    Result<> on_oom(JNIEnv*, jint) override {
        seen_.push_back(warmup_.busy());
        return {};
    }

private:
    const Warmup& warmup_;
    std::vector<bool>& seen_;
};

TEST(HeapReserve, TheActionsRunOnceAWarmUpUnderWayHasFinishedInTheReleasedRoom) {
    FakeJni jni;
    testing::RecordingOutput out;
    auto warmup = std::make_shared<Warmup>();
    std::vector<bool> seen;
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<WarmupWitness>(*warmup, seen));
    AgentController controller(std::make_unique<Answer>(true), std::move(actions), out);
    auto reserve = std::make_shared<HeapReserve>();
    ASSERT_TRUE(reserve->allocate_early(env::JniEnv(jni.env()), jlong{256} << 20));
    controller.prepare_for_events(reserve, warmup);

    warmup->set_busy(true);
    std::thread agent_thread([&] {
        // The warm-up can only go on once the event has let go of the reserve.
        while (reserve->held()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        warmup->set_busy(false);
    });
    controller.on_resource_exhausted(jni.env(), OOM_ERROR | JAVA_HEAP);
    agent_thread.join();
    EXPECT_EQ(seen, std::vector<bool>{false});
    EXPECT_EQ(jni.violations, std::vector<std::string>{});
}

}  // namespace
}  // namespace oomsentry
