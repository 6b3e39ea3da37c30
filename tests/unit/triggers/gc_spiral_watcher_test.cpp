#include <gtest/gtest.h>

#include <vector>

#include "actions/reserve.hpp"
#include "fakes/fake_jni.hpp"
#include "fakes/fake_jvmti_threads.hpp"
#include "triggers/gc_spiral_watcher.hpp"

namespace oomsentry {
namespace {

class NoSpirals final : public ExhaustionSink {
public:
    void on_exhaustion(JNIEnv*, jint, std::string_view) override { ++handed; }
    int handed = 0;
};

// A heap over half full holds the watch back from its beans, a steady state
// for a cache: each period it asks again, with the Runtime's figures, and
// nothing of that may stay behind on a thread that never returns to Java.
TEST(GcSpiralWatch, WaitingForItsBeansLeavesNoLocalReferences) {
    FakeJni jni;
    jclass thread_class = jni.add_class("java/lang/Thread");
    jni.add_method(thread_class, "<init>", "(Ljava/lang/String;)V", [](jobject, const jvalue*) { return jvalue{}; });
    jclass runtime_class = jni.add_class("java/lang/Runtime");
    jobject runtime = jni.add_object(runtime_class);
    jni.add_static_method(runtime_class, "getRuntime", "()Ljava/lang/Runtime;",
                          [runtime](jobject, const jvalue*) { return FakeJni::object_value(runtime); });
    // 900 of 1000 bytes in use.
    for (auto [name, bytes] : {std::pair{"maxMemory", 1000}, std::pair{"totalMemory", 1000}, std::pair{"freeMemory", 100}}) {
        jni.add_method(runtime_class, name, "()J",
                       [bytes](jobject, const jvalue*) { return FakeJni::long_value(bytes); });
    }
    testing::FakeThreadJvmti jvmti;
    jvmti.thread_jni = jni.env();
    jvmti.waits_left = 4;  // the first look and three periods, then the JVM ends

    std::vector<std::size_t> live_at_look;
    auto heap_over_half_full = [&](const env::JniEnv& thread_jni) {
        live_at_look.push_back(jni.live_locals());
        auto heap = heap_figures(thread_jni);
        return heap && worth_preparing(*heap);
    };
    NoSpirals sink;
    ASSERT_TRUE(start_gc_spiral_watch(GcSpiralLimits{98, 2, 5}, sink, env::JvmTiEnv(&jvmti.env),
                                      env::JniEnv(jni.env()), heap_over_half_full));

    ASSERT_EQ(live_at_look.size(), 4u);
    EXPECT_EQ(live_at_look, std::vector<std::size_t>(4, live_at_look[0])) << "references left by earlier looks";
    EXPECT_EQ(jni.count("FindClass"), 1u + 4u) << "the Thread class, then one lookup per look";
    EXPECT_EQ(sink.handed, 0);
    EXPECT_TRUE(jni.violations.empty());
}

}  // namespace
}  // namespace oomsentry
