/*
 * Checks that finding the management beans and methods ahead of time spares an OutOfMemoryError
 * event that work, and that an event still copes without it. Management fakes the Java side and
 * records what is asked of it; the fixture gives one Warmup to both the memory report and the heap
 * dump. Warmup::run fills a cache and then publishes it, and ready() returns null until then. Each
 * action uses its own part of the cache if present and otherwise looks everything up itself. The
 * last test reads the cache from a second thread as it is published.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "actions/heapdump.hpp"
#include "actions/poolstats.hpp"
#include "actions/warmup.hpp"
#include "fakes/fake_jni.hpp"
#include "fakes/recording_output.hpp"
#include "fakes/events.hpp"

namespace oomsentry {
namespace {

// The management beans that the dump and the report use, over the fake table.
struct Management {
    // The fake table comes first because the initialisers below call it, and members are
    // initialised in the order of their declaration. For the same reason each class stands above
    // the objects made from it.
    FakeJni jni;
    jclass factory = jni.add_class("java/lang/management/ManagementFactory");
    jclass memory_impl = jni.add_class("sun/management/MemoryImpl");
    jclass list_class = jni.add_class("java/util/List");
    jclass pool_class = jni.add_class("java/lang/management/MemoryPoolMXBean");
    jclass usage_class = jni.add_class("java/lang/management/MemoryUsage");
    jclass diagnostic_class = jni.add_class("com/sun/management/HotSpotDiagnosticMXBean");
    jobject memory_bean = jni.add_object(memory_impl);
    jobject list = jni.add_object(list_class);
    jobject diagnostic_bean = jni.add_object(diagnostic_class);
    std::vector<std::pair<std::string, jobject>> pools = {{"Metaspace", jni.add_object(pool_class)},
                                                          {"G1 Old Gen", jni.add_object(pool_class)}};
    // Gains an entry for each MemoryUsage object handed out, so that the getters can find the
    // figures of the object they are called on.
    std::map<jobject, UsageValues> usages;
    std::vector<std::string> dumps;
    // Still one after a warm-up and an event together means that the event used the cached bean.
    int memory_beans_made = 0;

    Management() {
        // The callbacks stored in the table keep the this pointer, directly or inside a copy of
        // this lambda, so a Management must stay at the address where it was constructed.
        auto usage = [this](UsageValues values) {
            jobject object = jni.add_object(usage_class);
            usages[object] = values;
            return FakeJni::object_value(object);
        };
        jni.add_static_method(factory, "getMemoryMXBean", "()Ljava/lang/management/MemoryMXBean;",
                              [this](jobject, const jvalue*) {
                                  ++memory_beans_made;
                                  return FakeJni::object_value(memory_bean);
                              });
        jni.add_static_method(factory, "getMemoryPoolMXBeans", "()Ljava/util/List;",
                              [this](jobject, const jvalue*) { return FakeJni::object_value(list); });
        jni.add_static_method(factory, "getPlatformMXBean",
                              "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject;",
                              [this](jobject, const jvalue* args) {
                                  // Any other class gets null, so a lookup that passes the wrong
                                  // interface finds no bean.
                                  return FakeJni::object_value(args[0].l == diagnostic_class ? diagnostic_bean
                                                                                             : nullptr);
                              });
        jni.add_method(memory_impl, "getHeapMemoryUsage", "()Ljava/lang/management/MemoryUsage;",
                       [=](jobject, const jvalue*) { return usage({1, 2, 3, 4}); });
        // MemoryUsage gives -1 for a maximum that is undefined, and the report prints it
        // unchanged.
        jni.add_method(memory_impl, "getNonHeapMemoryUsage", "()Ljava/lang/management/MemoryUsage;",
                       [=](jobject, const jvalue*) { return usage({5, 6, 7, -1}); });
        jni.add_method(list_class, "size", "()I",
                       [this](jobject, const jvalue*) { return FakeJni::int_value(static_cast<jint>(pools.size())); });
        jni.add_method(list_class, "get", "(I)Ljava/lang/Object;", [this](jobject, const jvalue* args) {
            // An index past the end makes at() throw, so a loop that ran beyond size() would not
            // go unnoticed.
            return FakeJni::object_value(pools.at(static_cast<std::size_t>(args[0].i)).second);
        });
        jni.add_method(pool_class, "getName", "()Ljava/lang/String;", [this](jobject self, const jvalue*) {
            // The pools share one class and therefore one callback; only the receiver tells them
            // apart.
            auto pool = std::find_if(pools.begin(), pools.end(), [&](const auto& p) { return p.second == self; });
            return FakeJni::object_value(jni.add_string(pool->first));
        });
        jni.add_method(pool_class, "getUsage", "()Ljava/lang/management/MemoryUsage;",
                       [=](jobject, const jvalue*) { return usage({0, 8, 9, 10}); });
        for (auto [name, field] : {std::pair{"getInit", &UsageValues::init}, std::pair{"getUsed", &UsageValues::used},
                                   std::pair{"getCommitted", &UsageValues::committed},
                                   std::pair{"getMax", &UsageValues::max}}) {
            // One callback serves all four getters, with the pointer to member choosing the
            // figure. It is captured by value because the loop variable is gone by the time a
            // getter is called.
            jni.add_method(usage_class, name, "()J", [this, field](jobject self, const jvalue*) {
                return FakeJni::long_value(usages.at(self).*field);
            });
        }
        jni.add_method(diagnostic_class, "dumpHeap", "(Ljava/lang/String;Z)V", [this](jobject, const jvalue* args) {
            std::string path = jni.string_text(args[0].l).value_or("");
            // Recorded before the exception is raised, so the warm-up's dump leaves a trace
            // although it fails.
            dumps.push_back(path);
            if (path == WARM_UP_DUMP_PATH) jni.raise(jni.add_throwable("java/io/IOException", "Not a directory"));
            return jvalue{};
        });
    }

    // The JNI functions that find or create something; none may run at an
    // event once the warm-up has finished.
    std::vector<std::string> lookups() const {
        // Calls on instances are not collected, since an event needs them to read current figures
        // even when the cache is ready.
        std::vector<std::string> found;
        for (const auto& call : jni.calls) {
            if (call == "FindClass" || call == "GetMethodID" || call == "GetStaticMethodID" ||
                call.starts_with("CallStatic") || call == "NewGlobalRef") {
                found.push_back(call);
            }
        }
        return found;
    }
};

// The figures are those faked in Management: {1, 2, 3, 4} for the heap, {5, 6, 7, -1} outside it
// and {0, 8, 9, 10} for each pool, in the order of the pools list. The cached and the uncached
// path must both print exactly these lines.
const std::vector<std::string> REPORT = {
    "\nMemory usage:\n",
    "   Heap memory: init 1, used 2, committed 3, max 4\n",
    "   Non-heap memory: init 5, used 6, committed 7, max -1\n",
    "\nMemory pool usage:\n",
    "   Metaspace: init 0, used 8, committed 9, max 10\n",
    "   G1 Old Gen: init 0, used 8, committed 9, max 10\n",
};

class WarmupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(dump_dir);
        warmup = std::make_shared<Warmup>();
        report.use_warmup(warmup);
        // Creation can fail, so it is done here, where ASSERT_TRUE can stop the test and show the
        // error, and not in a member initialiser like the report's.
        auto created = HeapDump::create(dump_dir + "/heap.hprof", testing::all_to(out));
        ASSERT_TRUE(created) << to_string(created.error());
        dump = std::move(*created);
        dump->use_warmup(warmup);
    }
    void TearDown() override { std::filesystem::remove_all(dump_dir); }

    Management beans;
    // Stands above report, whose initialiser takes outputs that write here, and so is also
    // destroyed after it.
    testing::RecordingOutput out;
    std::shared_ptr<Warmup> warmup;
    PoolStats report{testing::all_to(out)};
    std::unique_ptr<HeapDump> dump;
    // The process id keeps test processes that run at the same time out of each other's directory.
    std::string dump_dir = std::filesystem::temp_directory_path() / ("warmup-test-" + std::to_string(::getpid()));
};

TEST_F(WarmupTest, AnEventBeforeTheWarmUpHasFinishedLooksEverythingUp) {
    EXPECT_EQ(warmup->ready(), nullptr);
    ASSERT_TRUE(report.on_oom(beans.jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP)));
    ASSERT_TRUE(dump->on_oom(beans.jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP)));
    // Three of these come from the report, as the test of a failed part confirms, and the other
    // two from the dump.
    EXPECT_EQ(std::count(beans.jni.calls.begin(), beans.jni.calls.end(), "FindClass"), 5) << "the uncached path";
    EXPECT_EQ(beans.memory_beans_made, 1);
    // Only the beginning is compared, because the dump adds its own output after the report's six
    // lines.
    EXPECT_TRUE(std::equal(REPORT.begin(), REPORT.end(), out.lines.begin()));
    EXPECT_EQ(beans.dumps, std::vector<std::string>{dump_dir + "/heap.hprof"});
}

TEST_F(WarmupTest, PreparesBothActionsOnceSoThatTheEventLooksNothingUp) {
    env::JniEnv jni(beans.jni.env());
    warmup->run(jni);
    const ManagementCache* cache = warmup->ready();
    ASSERT_NE(cache, nullptr);
    // Either part can be missing from a published cache, so both are checked before the event is
    // expected to rely on them.
    ASSERT_TRUE(cache->report && cache->dump);
    EXPECT_EQ(beans.jni.frames, 0) << "the warm-up pops the frame of its local references";
    // The trial dump raised an IOException. It has to be cleared, or the thread would carry it
    // into its next JNI call.
    EXPECT_EQ(beans.jni.pending, nullptr);
    EXPECT_EQ(beans.memory_beans_made, 1);
    // The Java side of dumpHeap ran, on a path where nothing can be written.
    EXPECT_EQ(beans.dumps, std::vector<std::string>{WARM_UP_DUMP_PATH});
    // Local references end with the frame, so each bean needed later has a global one. The
    // multiset also counts duplicates: a second reference to the same bean would fail here.
    EXPECT_EQ(beans.jni.globals, (std::multiset<jobject>{beans.memory_bean, beans.pools[0].second,
                                                          beans.pools[1].second, beans.diagnostic_bean}));
    warmup->run(jni);
    EXPECT_EQ(beans.memory_beans_made, 1) << "a second run does nothing";

    // From here on the list holds only the event's own calls.
    beans.jni.calls.clear();
    ASSERT_TRUE(report.on_oom(beans.jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP)));
    ASSERT_TRUE(dump->on_oom(beans.jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP)));
    EXPECT_EQ(beans.lookups(), std::vector<std::string>{});
    EXPECT_EQ(beans.memory_beans_made, 1);
    std::vector<std::string> expected = REPORT;
    expected.push_back("\nHeapdump written to \"" + dump_dir + "/heap.hprof\"\n");
    EXPECT_EQ(out.lines, expected);
    EXPECT_EQ(beans.dumps.back(), dump_dir + "/heap.hprof");
    EXPECT_EQ(beans.jni.violations, std::vector<std::string>{});
    EXPECT_EQ(beans.jni.unreleased_chars(), 0u);
}

TEST_F(WarmupTest, APartThatFailsKeepsNoReferenceAndItsActionLooksUpAtTheEvent) {
    // The first pool name cannot be had; later ones can.
    beans.jni.fail["GetStringUTFChars"] = {beans.jni.add_throwable("java/lang/OutOfMemoryError", "Java heap space")};
    env::JniEnv jni(beans.jni.env());
    warmup->run(jni);
    // The cache is published although one part failed, so the dump still profits from the warm-up.
    const ManagementCache* cache = warmup->ready();
    ASSERT_NE(cache, nullptr);
    EXPECT_FALSE(cache->report);
    ASSERT_TRUE(cache->dump);
    // The dump's bean is the only one left; nothing that belonged to the failed report part stays
    // referenced.
    EXPECT_EQ(beans.jni.globals, std::multiset<jobject>{beans.diagnostic_bean});
    EXPECT_EQ(beans.jni.frames, 0);

    beans.jni.calls.clear();
    ASSERT_TRUE(report.on_oom(beans.jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP)));
    EXPECT_EQ(std::count(beans.jni.calls.begin(), beans.jni.calls.end(), "FindClass"), 3) << "the uncached report";
    // The failure has passed by the time of the event, so the report's own lookup succeeds and its
    // output is complete.
    EXPECT_EQ(out.lines, REPORT);
    EXPECT_EQ(beans.jni.violations, std::vector<std::string>{});
}

TEST_F(WarmupTest, UnderThreadExhaustionBothStillStepAsideWithoutTouchingTheJvm) {
    warmup->run(env::JniEnv(beans.jni.env()));
    ASSERT_NE(warmup->ready(), nullptr);
    // Cleared after the warm-up, so the empty list expected below also rules out calls through the
    // cached methods, which are ready for use at this point.
    beans.jni.calls.clear();
    auto reported = report.on_oom(beans.jni.env(), testing::jvm_event(OOM_ERROR | THREADS));
    auto dumped = dump->on_oom(beans.jni.env(), testing::jvm_event(OOM_ERROR | THREADS));
    ASSERT_FALSE(reported);
    ASSERT_FALSE(dumped);
    EXPECT_EQ(to_string(reported.error()),
              "cannot determine memory usage statistics since the JVM is unable to create a thread");
    EXPECT_EQ(to_string(dumped.error()), "cannot generate a heap dump since the JVM is unable to create a thread");
    EXPECT_EQ(beans.jni.calls, std::vector<std::string>{});
    EXPECT_TRUE(out.lines.empty());
}

TEST_F(WarmupTest, WithoutALocalFrameNothingIsPublished) {
    beans.jni.fail["PushLocalFrame"] = {};
    warmup->run(env::JniEnv(beans.jni.env()));
    EXPECT_EQ(warmup->ready(), nullptr);
    // The run gives up before it asks for a bean, as there would be no frame to free the local
    // references with. An event then finds ready() null and takes the uncached path.
    EXPECT_EQ(beans.memory_beans_made, 0);
}

// An event on another thread may read the cache the moment it is published,
// while the warm-up's thread is still in run: all of it must be there by then.
// Under ThreadSanitizer a store that comes after the publication is a race.
TEST(WarmupRace, AReaderThatSeesTheCacheReadyFindsItWhole) {
    // A single round can easily miss the short time between the publication and the end of run, so
    // it is tried many times. Each round needs a new Warmup, because a second run does nothing.
    for (int round = 0; round < 200; ++round) {
        Management beans;
        Warmup warmup;
        struct Seen {
            jobject memory_bean = nullptr;
            std::vector<jobject> pools;
            bool report_methods = false;
            jobject dump_bean = nullptr;
            jmethodID dump_heap = nullptr;
        } seen;
        // Until the join this thread touches only the cache and seen, never the fake table, which
        // the warm-up is changing meanwhile.
        std::thread event([&] {
            const ManagementCache* cache = nullptr;
            while ((cache = warmup.ready()) == nullptr) std::this_thread::yield();
            if (cache->report) {
                const ReportCache& report = *cache->report;
                // The values are copied at once, while run may still be going on. A look at the
                // cache after the join would also find a store that came too late, and would pass.
                seen.memory_bean = report.memory.bean;
                seen.pools = report.pools;
                seen.report_methods = report.memory.heap_usage.id && report.memory.non_heap_usage.id &&
                                      report.usage.init.id && report.usage.used.id && report.usage.committed.id &&
                                      report.usage.max.id && report.pool.get_name.id && report.pool.get_usage.id;
            }
            if (cache->dump) {
                seen.dump_bean = cache->dump->bean;
                seen.dump_heap = cache->dump->dump_heap.id;
            }
        });
        warmup.run(env::JniEnv(beans.jni.env()));
        // The join makes it valid to read seen without a lock. It also has to precede the
        // assertions: a failing ASSERT returns from the test, and destroying a thread that is
        // still joinable terminates the process.
        event.join();
        ASSERT_EQ(seen.memory_bean, beans.memory_bean) << "round " << round;
        ASSERT_EQ(seen.pools, (std::vector<jobject>{beans.pools[0].second, beans.pools[1].second})) << round;
        ASSERT_TRUE(seen.report_methods) << round;
        ASSERT_EQ(seen.dump_bean, beans.diagnostic_bean) << round;
        ASSERT_NE(seen.dump_heap, nullptr) << round;
    }
}

}  // namespace
}  // namespace oomsentry
