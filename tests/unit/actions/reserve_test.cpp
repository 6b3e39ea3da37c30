/*
 * Checks how part of the Java heap is set aside ahead of an OutOfMemoryError and given up when one
 * is handled. The sizing functions are compared with tables; HeapReserve then runs over a fake JNI
 * table whose global references, local references and pending exception show what it holds after
 * success, failure and release. Later tests put it behind AgentController, where witness actions
 * record the state they find: the reserve goes first, a warm-up under way is waited for, then the
 * actions run. An allocation has to come before the release to keep anything.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>

#include "agent/controller.hpp"
#include "actions/reserve.hpp"
#include "actions/warmup.hpp"
#include "fakes/fake_jni.hpp"
#include "fakes/recording_output.hpp"
#include "fakes/events.hpp"
#include "fakes/agent_outputs.hpp"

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
    // The used size is expected to come out as totalMemory less freeMemory. With used at 511 MiB
    // this returns 511 MiB + 1000 and freeMemory returns 1000, so the difference is exactly 511
    // MiB.
    jni.add_method(runtime_class, "totalMemory", "()J",
                   [=](jobject, const jvalue*) { return FakeJni::long_value(used + 1000); });
    jni.add_method(runtime_class, "freeMemory", "()J",
                   [=](jobject, const jvalue*) { return FakeJni::long_value(1000); });
    return runtime_class;
}

TEST(ReserveBytes, FollowTheHeapBetweenTwoAndSixtyFourMebibytesAndTheEarlyOneStopsAtItsCollectorsNeed) {
    constexpr std::int64_t MIB = std::int64_t{1} << 20;
    struct Case {
        std::int64_t max_heap, reserve, early_own_page, early_regions, early_compacted;
    };
    // The whole reserve is a thirty-second of the heap, kept between 2 and 64 MiB and then capped
    // at a sixteenth: 1024 MiB gives 32 MiB, 64 MiB gives 2 MiB, and 16 MiB gives 1 MiB because
    // the cap beats the lower bound. The early sizes are the smaller of that reserve and 2 MiB, 1
    // MiB or half a MiB, so at 8 MiB they all equal the reserve. A maximum of zero gives zero, not
    // the lower bound.
    const Case cases[] = {
        {8 * MIB, MIB / 2, MIB / 2, MIB / 2, MIB / 2},  // never more than a sixteenth
        {16 * MIB, MIB, MIB, MIB, MIB / 2},
        {64 * MIB, 2 * MIB, 2 * MIB, MIB, MIB / 2},
        {128 * MIB, 4 * MIB, 2 * MIB, MIB, MIB / 2},
        {512 * MIB, 16 * MIB, 2 * MIB, MIB, MIB / 2},
        {1024 * MIB, 32 * MIB, 2 * MIB, MIB, MIB / 2},
        {2048 * MIB, 64 * MIB, 2 * MIB, MIB, MIB / 2},
        {64 * 1024 * MIB, 64 * MIB, 2 * MIB, MIB, MIB / 2},  // twice G1's largest region
        {0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reserve_bytes(c.max_heap), c.reserve) << c.max_heap;
        EXPECT_EQ(early_reserve_bytes(c.max_heap, FreedRoom::own_page), c.early_own_page) << c.max_heap;
        EXPECT_EQ(early_reserve_bytes(c.max_heap, FreedRoom::regions), c.early_regions) << c.max_heap;
        EXPECT_EQ(early_reserve_bytes(c.max_heap, FreedRoom::compacted), c.early_compacted) << c.max_heap;
    }
}

// The SoftReference class over the fake table; its constructor records the
// referent of each reference made.
std::shared_ptr<std::map<jobject, jobject>> add_soft_reference(FakeJni& jni) {
    // Shared with the constructor's callback, so the map outlives this function and the test sees
    // references made later. The key is the SoftReference object, the value the array behind it.
    auto referents = std::make_shared<std::map<jobject, jobject>>();
    jclass soft = jni.add_class("java/lang/ref/SoftReference");
    jni.add_method(soft, "<init>", "(Ljava/lang/Object;)V", [referents](jobject self, const jvalue* args) {
        (*referents)[self] = args[0].l;
        return jvalue{};
    });
    return referents;
}

TEST(HeapReserve, HoldsTheEarlyArrayStronglyAndTheRestOfTheWholeReserveThroughASoftReference) {
    // At 1 GiB the whole reserve is 32 MiB. The early array takes 2 MiB of it, which leaves 30 MiB
    // for the soft part.
    constexpr jlong HEAP = jlong{1} << 30;
    FakeJni jni;
    auto referents = add_soft_reference(jni);
    env::JniEnv env(jni.env());
    HeapReserve reserve;
    ASSERT_TRUE(reserve.allocate_early(env, HEAP));
    ASSERT_EQ(jni.globals.size(), 1u);
    // The global reference is to the array itself, which keeps the collector from taking the early
    // part.
    jobject early = *jni.globals.begin();
    EXPECT_EQ(jni.arrays.at(early), 2 << 20);
    EXPECT_EQ(reserve.size(), 2 << 20);
    EXPECT_TRUE(reserve.held());
    EXPECT_FALSE(reserve.soft_held());

    ASSERT_TRUE(reserve.allocate(env, HEAP));
    ASSERT_EQ(referents->size(), 1u);
    auto [soft, rest] = *referents->begin();
    EXPECT_EQ(jni.arrays.at(rest), 30 << 20) << "the whole reserve, less the early part";
    // A global reference to the second array itself would make it strongly reachable, and the JVM
    // could no longer reclaim it when the heap runs short.
    EXPECT_EQ(jni.globals, (std::multiset<jobject>{early, soft})) << "the rest only through the reference";
    EXPECT_EQ(reserve.soft_size(), 30 << 20);
    EXPECT_TRUE(reserve.soft_held());
    // A local reference left behind would also keep the array strongly reachable for as long as it
    // lived.
    EXPECT_EQ(jni.live_locals(), 0u);

    ASSERT_TRUE(reserve.allocate(env, HEAP)) << "a second allocation does nothing";
    ASSERT_TRUE(reserve.allocate_early(env, HEAP));
    EXPECT_EQ(jni.arrays.size(), 2u);

    reserve.release(env);
    EXPECT_TRUE(jni.globals.empty());
    EXPECT_FALSE(reserve.held());
    EXPECT_FALSE(reserve.soft_held());
    reserve.release(env);
    // Still two after the second release: one deletion for the early array and one for the soft
    // reference, neither repeated.
    EXPECT_EQ(jni.count("DeleteGlobalRef"), 2u);
    EXPECT_EQ(jni.violations, std::vector<std::string>{});
}

TEST(HeapReserve, TheEarlyPartFollowsTheCollectorAndAWholeReserveNoLargerTakesNoSoftPart) {
    constexpr jlong MIB = jlong{1} << 20;
    struct Case {
        FreedRoom room;
        jlong heap, early, soft;
    };
    // The soft part is the whole reserve less the early one. At 128 MiB the whole is 4 MiB, so
    // half a MiB early leaves 3.5 MiB, written as 7 * MIB / 2. At 64 MiB the early 2 MiB is
    // already the whole, and nothing is left to hold softly.
    const Case cases[] = {
        {FreedRoom::compacted, 128 * MIB, MIB / 2, 7 * MIB / 2},
        {FreedRoom::regions, 128 * MIB, MIB, 3 * MIB},
        {FreedRoom::own_page, 128 * MIB, 2 * MIB, 2 * MIB},
        {FreedRoom::own_page, 64 * MIB, 2 * MIB, 0},
        {FreedRoom::compacted, 32 * MIB, MIB / 2, 3 * MIB / 2},
    };
    for (const auto& c : cases) {
        FakeJni jni;
        add_soft_reference(jni);
        env::JniEnv env(jni.env());
        HeapReserve reserve;
        // Has to be set before allocate_early, because the answer decides how large the early
        // array is.
        reserve.find_freed_room_with([room = c.room] { return room; });
        ASSERT_TRUE(reserve.allocate_early(env, c.heap));
        ASSERT_TRUE(reserve.allocate(env, c.heap));
        EXPECT_EQ(reserve.size(), c.early) << c.heap;
        EXPECT_EQ(reserve.soft_size(), c.soft) << c.heap;
        EXPECT_EQ(reserve.soft_held(), c.soft != 0) << c.heap;
        // With no remainder not even an empty array is made.
        EXPECT_EQ(jni.arrays.size(), c.soft != 0 ? 2u : 1u) << c.heap;
    }
}

TEST(HeapReserve, FailuresOnAFullHeapHoldNothingAndLeaveNothingPendingNorALocalReference) {
    struct Case {
        const char* function;
        int after;  // calls of it that succeed first
    };
    // The early part's array, then the soft part's array, its reference, its global reference.
    const Case cases[] = {{"NewByteArray", 0}, {"NewByteArray", 1}, {"NewObjectA", 0}, {"NewGlobalRef", 1}};
    for (const auto& c : cases) {
        FakeJni jni;
        add_soft_reference(jni);
        // The fake fails once, after the given number of successes. For NewByteArray with 1, the
        // early array is made and the soft part's array fails; for NewGlobalRef with 1, the early
        // array gets its global reference and the SoftReference does not.
        jni.fail[c.function] = {jni.add_throwable("java/lang/OutOfMemoryError", "Java heap space"), 1, c.after};
        env::JniEnv env(jni.env());
        HeapReserve reserve;
        auto early = reserve.allocate_early(env, jlong{1} << 30);
        // Checked before the next allocation, since JNI allows only a few functions to be called
        // while an exception is pending.
        EXPECT_EQ(jni.pending, nullptr) << c.function;
        // Without the early part, the whole reserve is held softly.
        auto rest = reserve.allocate(env, jlong{1} << 30);
        // One of the two calls fails in each case, and this picks the one whose error is to be
        // examined.
        auto failed = !early ? early : rest;
        ASSERT_FALSE(failed) << c.function << " " << c.after;
        EXPECT_TRUE(to_string(failed.error()).ends_with("Java heap space")) << to_string(failed.error());
        EXPECT_EQ(reserve.held(), early.has_value()) << c.function;
        EXPECT_EQ(reserve.soft_held(), !early) << c.function;
        // With no early array there is nothing to subtract, so the soft part grows from 30 MiB to
        // the full 32 MiB.
        EXPECT_EQ(reserve.soft_size(), early ? 0 : 32 << 20) << c.function;
        EXPECT_EQ(jni.pending, nullptr) << c.function;
        EXPECT_EQ(jni.live_locals(), 0u) << c.function;
        // One part survives in every case: the soft reference if the early array failed, otherwise
        // the early array.
        EXPECT_EQ(jni.globals.size(), 1u) << c.function;
        reserve.release(env);
        EXPECT_TRUE(jni.globals.empty()) << c.function;
        EXPECT_EQ(jni.violations, std::vector<std::string>{}) << c.function;
    }
}

TEST(HeapReserve, AnAllocationThatComesAfterTheReleaseKeepsNothing) {
    FakeJni jni;
    add_soft_reference(jni);
    env::JniEnv env(jni.env());
    HeapReserve reserve;
    // A release is final even if nothing was held yet. A late allocation would otherwise take back
    // room that the event has just freed. Both calls below still report success, as having nothing
    // to do is not an error.
    reserve.release(env);
    ASSERT_TRUE(reserve.allocate_early(env, jlong{1} << 30));
    ASSERT_TRUE(reserve.allocate(env, jlong{1} << 30));
    EXPECT_FALSE(reserve.held());
    EXPECT_FALSE(reserve.soft_held());
    EXPECT_TRUE(jni.globals.empty());
    EXPECT_EQ(jni.live_locals(), 0u);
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
    Result<> on_oom(JNIEnv*, const Event&) override {
        // In the test that uses this witness the reserve holds the only global references, so a
        // non-empty set means it has not been released.
        seen_.push_back(!jni_.globals.empty());
        return {};
    }

private:
    FakeJni& jni_;
    std::vector<bool>& seen_;
};

// Takes the place of the threshold with a fixed answer, so a test can choose whether the event is
// acted on.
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
        // A second witness tells a release before the first action from one between the two, which
        // would be recorded as true, then false.
        actions.push_back(std::make_unique<ReserveWitness>(jni, seen));
        add_soft_reference(jni);
        auto reserve = std::make_shared<HeapReserve>();
        // At 256 MiB the whole reserve is 8 MiB: 2 MiB early and 6 MiB soft, hence the two global
        // references expected below the threshold.
        ASSERT_TRUE(reserve->allocate_early(env::JniEnv(jni.env()), jlong{256} << 20));
        ASSERT_TRUE(reserve->allocate(env::JniEnv(jni.env()), jlong{256} << 20));
        AgentController controller(std::make_unique<Answer>(passes), std::move(actions), testing::agent_outputs_to(out),
                                   nullptr, EventPreparation{.reserve = std::move(reserve), .warmup = nullptr, .record = nullptr, .deadline = {}});

        controller.on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP));
        if (passes) {
            EXPECT_EQ(seen, (std::vector<bool>{false, false}));
            EXPECT_TRUE(jni.globals.empty());
        } else {
            // No action ran, and a later event that does pass the threshold will need the room.
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(jni.globals.size(), 2u) << "below the threshold the reserve stays";
        }
        EXPECT_EQ(jni.violations, std::vector<std::string>{});
    }
}

// Records, when it runs, whether the warm-up was still under way.
class WarmupWitness final : public Action {
public:
    WarmupWitness(const Warmup& warmup, std::vector<bool>& seen) : warmup_(warmup), seen_(seen) {}
    std::string_view name() const override { return "Witness"; }
    Result<> on_oom(JNIEnv*, const Event&) override {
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
    auto reserve = std::make_shared<HeapReserve>();
    ASSERT_TRUE(reserve->allocate_early(env::JniEnv(jni.env()), jlong{256} << 20));
    // The reserve and the warm-up are passed as copies of the shared pointers, because the other
    // thread goes on using both objects during the event.
    AgentController controller(std::make_unique<Answer>(true), std::move(actions), testing::agent_outputs_to(out),
                               nullptr, EventPreparation{.reserve = reserve, .warmup = warmup, .record = nullptr, .deadline = {}});

    // Set before the thread starts and before the event, so the controller is certain to find the
    // warm-up under way.
    warmup->set_busy(true);
    // The order of release and wait matters. If the controller waited for the warm-up first, this
    // thread would spin on held(), busy would never be cleared, and neither side could go on.
    std::thread agent_thread([&] {
        // The warm-up can only go on once the event has let go of the reserve.
        while (reserve->held()) std::this_thread::yield();
        // The pause gives an action that did not wait the time to run while busy() is still true,
        // and the witness would then record it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        warmup->set_busy(false);
    });
    controller.on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP));
    agent_thread.join();
    EXPECT_EQ(seen, std::vector<bool>{false});
    EXPECT_EQ(jni.violations, std::vector<std::string>{});
}

}  // namespace
}  // namespace oomsentry
