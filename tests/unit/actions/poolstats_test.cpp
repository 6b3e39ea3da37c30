/*
 * Runs PoolStats over a fake JVM and compares its report, line by line, with the expected text.
 * Beans holds the values and faults of one JVM and registers them in a fake JNI table; run
 * installs them and sends an event through on_oom, whose writes LinesOutput records. A typical
 * failure test sets one fault, then checks the error's text, how much of FULL_REPORT came out
 * before it, and that the JNI state was left balanced. The PoolStatsPrint tests skip the JVM and
 * hand usage values straight to print_stats.
 */
#include <gtest/gtest.h>

#include <tuple>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actions/poolstats.hpp"
#include "fakes/recording_output.hpp"
#include "fakes/fake_jni.hpp"
#include "fakes/events.hpp"

namespace oomsentry {
namespace {

// Records every line; from write number fail_at on (counting from 0) it fails
// and records nothing, but still counts the attempt.
class LinesOutput final : public Output {
public:
    Result<> write(std::string_view text) override {
        times.push_back(std::chrono::steady_clock::now());
        // attempts is compared before it is raised: with fail_at 2, writes 0 and 1 are kept, the
        // third fails, and attempts stands at 3 if the caller stops there.
        if (attempts++ >= fail_at) return fail(Error::io("write failed", ENOSPC));
        lines.emplace_back(text);
        return {};
    }
    // The fact is stored before the write is tried, so a fact whose write fails still stands in
    // facts. Going through write puts the text in lines as well and counts the attempt, so a test
    // of the report's text need not know which lines are facts.
    Result<> write_fact(Fact fact, std::string_view text) override {
        facts.emplace_back(fact, text);
        return write(text);
    }
    std::vector<std::string> lines;
    std::vector<std::pair<Fact, std::string>> facts;
    std::vector<std::chrono::steady_clock::time_point> times;
    int attempts = 0;
    // High enough that no write fails unless a test lowers it.
    int fail_at = 1 << 30;
};

struct Pool {
    std::string name;  // modified UTF-8, as GetStringUTFChars hands it out
    UsageValues usage;
    // Makes getUsage return null with no exception pending.
    bool null_usage = false;
};

// The memory beans of a JVM over the fake JNI table. Set the fields, then
// install().
struct Beans {
    // In the order init, used, committed, max. 950 of 999 is 95.1%, just enough for the heap's
    // hint; the max of -1 below is how the JVM says that an area has no maximum.
    UsageValues heap{100, 950, 960, 999};
    UsageValues non_heap{10, 80, 90, -1};
    // One pool without a maximum, one whose committed bytes have reached it though half are in
    // use, and one with a NUL in its name and an undefined init. The last name is split in two
    // literals because E is a hex digit and would otherwise be read as part of the escape before
    // it.
    std::vector<Pool> pools = {
        {"Metaspace", {0, 70, 72, -1}},
        {"Compressed Class Space", {0, 5, 10, 10}},
        {"G1 \xc0\x80" "Eden", {-1, 3, 4, 4}},
    };
    std::optional<jint> size;       // what the list's size() says, when not the number of pools
    std::set<std::string> without;  // classes and methods this JVM lacks
    std::string throwing;           // a method that throws "boom"

    FakeJni jni;
    // Gives a usage object its numbers: the four getters look up the object they are called on.
    std::map<jobject, UsageValues> usages;
    // Runs parallel to pools: the bean at an index stands for the pool at that index.
    std::vector<jobject> pool_beans;
    std::vector<int> frames_at_name;  // the local frame depth at each getName

    // Registers the classes, objects and methods in the fake table. The pools' number, without and
    // throwing are read here, so they must be set before the call; the usage values are read
    // later, when a getter runs. The bodies keep a pointer to this object, which therefore has to
    // stay where it is while the table is in use.
    void install() {
        jclass factory = add_class("java/lang/management/ManagementFactory");
        jclass memory_impl = add_class("sun/management/MemoryImpl");
        jclass list_class = add_class("java/util/List");
        jclass pool_class = add_class("java/lang/management/MemoryPoolMXBean");
        jclass usage_class = add_class("java/lang/management/MemoryUsage");
        jobject memory_bean = jni.add_object(memory_impl);
        jobject list = jni.add_object(list_class);
        for (std::size_t i = 0; i < pools.size(); ++i) pool_beans.push_back(jni.add_object(pool_class));

        // Makes a new object at each call and files its numbers under it, so the heap's usage and
        // a pool's never share an entry.
        auto usage = [this, usage_class](const UsageValues& values) {
            jobject object = jni.add_object(usage_class);
            usages[object] = values;
            return FakeJni::object_value(object);
        };
        // Finds the pool by its bean's position. An object that is not a pool bean gives the index
        // one past the end, and at() then throws instead of reading some other pool.
        auto pool = [this](jobject self) -> Pool& {
            return pools.at(static_cast<std::size_t>(std::find(pool_beans.begin(), pool_beans.end(), self) - pool_beans.begin()));
        };

        add_static_method(factory, "getMemoryMXBean", "()Ljava/lang/management/MemoryMXBean;",
                          [=](jobject, const jvalue*) { return FakeJni::object_value(memory_bean); });
        add_static_method(factory, "getMemoryPoolMXBeans", "()Ljava/util/List;",
                          [=](jobject, const jvalue*) { return FakeJni::object_value(list); });
        add_method(memory_impl, "getHeapMemoryUsage", "()Ljava/lang/management/MemoryUsage;",
                   [=, this](jobject, const jvalue*) { return usage(heap); });
        add_method(memory_impl, "getNonHeapMemoryUsage", "()Ljava/lang/management/MemoryUsage;",
                   [=, this](jobject, const jvalue*) { return usage(non_heap); });
        add_method(list_class, "size", "()I", [this](jobject, const jvalue*) {
            return FakeJni::int_value(size.value_or(static_cast<jint>(pools.size())));
        });
        add_method(list_class, "get", "(I)Ljava/lang/Object;", [this](jobject, const jvalue* args) {
            return FakeJni::object_value(pool_beans.at(static_cast<std::size_t>(args[0].i)));
        });
        add_method(pool_class, "getName", "()Ljava/lang/String;",
                   [=, this](jobject self, const jvalue*) {
                       // Taken inside the call, since the frame is popped again by the time the
                       // test can look.
                       frames_at_name.push_back(jni.frames);
                       return FakeJni::object_value(jni.add_string(pool(self).name));
                   });
        // The two helper lambdas are captured by copy, as they are locals of install and gone when
        // this body runs.
        add_method(pool_class, "getUsage", "()Ljava/lang/management/MemoryUsage;", [=](jobject self, const jvalue*) {
            return pool(self).null_usage ? FakeJni::object_value(nullptr) : usage(pool(self).usage);
        });
        add_method(usage_class, "getInit", "()J",
                   [this](jobject self, const jvalue*) { return FakeJni::long_value(usages.at(self).init); });
        add_method(usage_class, "getUsed", "()J",
                   [this](jobject self, const jvalue*) { return FakeJni::long_value(usages.at(self).used); });
        add_method(usage_class, "getCommitted", "()J",
                   [this](jobject self, const jvalue*) { return FakeJni::long_value(usages.at(self).committed); });
        add_method(usage_class, "getMax", "()J",
                   [this](jobject self, const jvalue*) { return FakeJni::long_value(usages.at(self).max); });
    }

    // A class this JVM lacks still owns its methods, under a name nobody asks for.
    jclass add_class(const std::string& name) { return jni.add_class(without.contains(name) ? "lacking " + name : name); }
    // Applies the two faults by method name alone, whatever the class. A name in without is not
    // registered, so its lookup fails; the method named by throwing is found, but its body is
    // replaced by one that leaves an exception pending and returns a zeroed value, which the
    // caller must not take for a result.
    void add_method(jclass klass, const std::string& name, const std::string& signature, FakeJni::Body body) {
        if (without.contains(name)) return;
        if (name == throwing) {
            body = [this](jobject, const jvalue*) {
                jni.raise(jni.add_throwable("java/lang/IllegalStateException", "boom"));
                return jvalue{};
            };
        }
        jni.add_method(klass, name, signature, std::move(body));
    }
    // Honours without but not throwing, so a static method can be missing here but cannot be made
    // to throw.
    void add_static_method(jclass klass, const std::string& name, const std::string& signature, FakeJni::Body body) {
        if (!without.contains(name)) jni.add_static_method(klass, name, signature, std::move(body));
    }

    // Checks what native code owes the JVM on its way out, after an error as much as after
    // success: no JNI rule broken, no exception left pending, string characters released and local
    // frames popped.
    void expect_clean() const {
        EXPECT_EQ(jni.violations, std::vector<std::string>{});
        EXPECT_EQ(jni.pending, nullptr);
        EXPECT_EQ(jni.unreleased_chars(), 0u);
        EXPECT_EQ(jni.frames, 0) << "a local frame left pushed";
    }
};

// Installs the beans itself, so each run needs a fresh Beans: a second install would append
// another set to pool_beans. Without an event of its own a test gets a heap that ran out.
Result<> run(Beans& beans, Output& out, const Event& event = testing::jvm_event(OOM_ERROR | JAVA_HEAP)) {
    beans.install();
    return PoolStats(testing::all_to(out)).on_oom(beans.jni.env(), event);
}

// One entry for each write, so an index here is also the number of the write. The tests below
// count on these positions: 3 entries end with the heap's hint, 5 with the pools' header, 6 with
// Metaspace. Compressed Class Space gets its hint from 10 committed of 10, although just 5 are
// used.
const std::vector<std::string> FULL_REPORT = {
    "\nMemory usage:\n",
    "   Heap memory: init 100, used 950, committed 960, max 999\n",
    "      Hint: Heap memory is over 95% full. To increase it, raise -Xmx, or the container's memory when the JVM sized the heap from it.\n",
    "   Non-heap memory: init 10, used 80, committed 90, max -1\n",
    "\nMemory pool usage:\n",
    "   Metaspace: init 0, used 70, committed 72, max -1\n",
    "   Compressed Class Space: init 0, used 5, committed 10, max 10\n",
    "      Hint: Compressed Class Space is over 95% full. To increase it, set -XX:CompressedClassSpaceSize to a "
    "suitable value.\n",
    // The JVM's two-byte NUL is not UTF-8 and shows as U+FFFD.
    "   G1 \xef\xbf\xbd" "Eden: init -1, used 3, committed 4, max 4\n",
};

// The report as it stands when a run stops early; count must not exceed the nine entries of
// FULL_REPORT.
std::vector<std::string> first_lines(std::size_t count) {
    return std::vector<std::string>(FULL_REPORT.begin(), FULL_REPORT.begin() + static_cast<std::ptrdiff_t>(count));
}

TEST(PoolStatsRun, PrintsHeadersAndEveryAreaInOrder) {
    Beans beans;
    LinesOutput out;
    ASSERT_TRUE(run(beans, out).has_value());
    EXPECT_EQ(out.lines, FULL_REPORT);
    beans.expect_clean();
}

// A JVM with many pools must not pile up their references on the event
// thread: each pool's go with a frame of its own.
TEST(PoolStatsRun, EachPoolIsReadInALocalFrameOfItsOwn) {
    Beans beans;
    for (int i = 0; i < 20; ++i) beans.pools.push_back({"Pool " + std::to_string(i), {0, 1, 2, 3}});
    LinesOutput out;
    ASSERT_TRUE(run(beans, out).has_value());
    // A depth of 1 at each name shows that the read happens inside a frame and that the frame
    // before it was popped; nested frames would give 1, 2, 3 and so on.
    EXPECT_EQ(beans.frames_at_name, std::vector<int>(beans.pools.size(), 1));
    EXPECT_EQ(beans.jni.count("PushLocalFrame"), beans.pools.size());
    beans.expect_clean();
}

TEST(PoolStatsRun, AnEmptyPoolListEndsTheReportAfterItsHeader) {
    for (jint size : {0, -1}) {
        SCOPED_TRACE(size);
        Beans beans;
        beans.pools.clear();
        // Set apart from the pools, since a vector cannot have a size of -1. Asking for an element
        // all the same would throw from at(), as there are no beans.
        beans.size = size;
        LinesOutput out;
        ASSERT_TRUE(run(beans, out).has_value());
        EXPECT_EQ(out.lines, first_lines(5));
        EXPECT_EQ(beans.jni.count("CallObjectMethodA"), 0u);
        beans.expect_clean();
    }
}

TEST(PoolStatsRun, AFailingLookupKeepsWhatWasPrintedAndReturnsItsError) {
    struct Case {
        std::string missing;
        std::size_t lines_printed;
        std::string error;
    };
    // The number of lines shows when each lookup is made. The factory is needed before the first
    // header. A missing getMax stops the heap's line, because this fake has no Runtime class to
    // read the heap from instead. A missing getUsage stops the first pool before anything of it is
    // printed, although its name could be read.
    const Case cases[] = {
        {"java/lang/management/ManagementFactory", 0,
         "JNI call failed: java/lang/management/ManagementFactory class not found: "
         "java/lang/management/ManagementFactory"},
        {"getMax", 1, "JNI call failed: getMax method with signature ()J not found: getMax"},
        {"getNonHeapMemoryUsage", 3,
         "JNI call failed: getNonHeapMemoryUsage method with signature ()Ljava/lang/management/MemoryUsage; not "
         "found: getNonHeapMemoryUsage"},
        {"java/util/List", 5, "JNI call failed: java/util/List class not found: java/util/List"},
        {"getUsage", 5,
         "JNI call failed: getUsage method with signature ()Ljava/lang/management/MemoryUsage; not found: getUsage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        Beans beans;
        beans.without = {c.missing};
        LinesOutput out;
        auto result = run(beans, out);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), c.error);
        EXPECT_EQ(out.lines, first_lines(c.lines_printed));
        beans.expect_clean();
    }
}

// A heap the application keeps full refuses the beans' usage objects (here,
// in the first second, the factory's class too): the heap's line still comes,
// from Runtime's getters, which need no room, and the error says the rest.
TEST(PoolStatsRun, OnAFullHeapTheHeapsLineComesFromRuntime) {
    struct Case {
        std::string missing;
        std::vector<std::string> lines;
    };
    // Runtime gives no initial size, so init is -1. Used is total less free, 1000 - 10 = 990, and
    // committed is the total. 990 of 1000 is 99%, so the hint follows. The beans' own heap values
    // are different, which shows where a line came from.
    const std::string heap_line = "   Heap memory: init -1, used 990, committed 1000, max 1000\n";
    const std::string hint =
        "      Hint: Heap memory is over 95% full. To increase it, raise -Xmx, or the container's memory when the JVM "
        "sized the heap from it.\n";
    const Case cases[] = {
        {"java/lang/management/ManagementFactory", {"\nMemory usage:\n", heap_line, hint}},
        {"getMax", {"\nMemory usage:\n", heap_line, hint}},
        // Once the heap's line is out, nothing more.
        {"getNonHeapMemoryUsage", first_lines(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        Beans beans;
        beans.without = {c.missing};
        // Registered straight in the fake table, before run installs the beans, and so untouched
        // by without and throwing.
        jclass runtime_class = beans.jni.add_class("java/lang/Runtime");
        jobject runtime = beans.jni.add_object(runtime_class);
        beans.jni.add_static_method(runtime_class, "getRuntime", "()Ljava/lang/Runtime;",
                                    [=](jobject, const jvalue*) { return FakeJni::object_value(runtime); });
        for (auto [name, value] : {std::pair{"maxMemory", 1000}, std::pair{"totalMemory", 1000},
                                   std::pair{"freeMemory", 10}}) {
            beans.jni.add_method(runtime_class, name, "()J",
                                 [value](jobject, const jvalue*) { return FakeJni::long_value(value); });
        }
        LinesOutput out;
        auto result = run(beans, out);
        ASSERT_FALSE(result.has_value());
        // The line from Runtime must not hide the failure: the error still has to name what the
        // beans lacked.
        EXPECT_NE(to_string(result.error()).find(c.missing), std::string::npos) << to_string(result.error());
        EXPECT_EQ(out.lines, c.lines);
        beans.expect_clean();
    }
}

TEST(PoolStatsRun, AMethodThatThrowsEndsTheReportWithTheExceptionsMessage) {
    // The call as a person writes it, then the exception's class and message.
    const std::tuple<std::string, std::size_t, std::string> cases[] = {
        {"getCommitted", 1, "MemoryUsage.getCommitted() failed: java.lang.IllegalStateException: boom"},
        {"size", 5, "List.size() failed: java.lang.IllegalStateException: boom"},
        {"getName", 5, "MemoryPoolMXBean.getName() failed: java.lang.IllegalStateException: boom"}};
    for (const auto& [method, lines_printed, error] : cases) {
        SCOPED_TRACE(method);
        Beans beans;
        // The lookup succeeds here and the call fails. getCommitted is first called for the heap,
        // with just the header printed; size and getName come after the pools' header. The check
        // at the end also shows that the exception was cleared once its message had been read.
        beans.throwing = method;
        LinesOutput out;
        auto result = run(beans, out);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), error);
        EXPECT_EQ(out.lines, first_lines(lines_printed));
        beans.expect_clean();
    }
}

TEST(PoolStatsRun, APoolWithoutUsageEndsTheReportAtThatPool) {
    Beans beans;
    // Compressed Class Space, the second pool: five lines up to the pools' header and one for
    // Metaspace make the six expected. No exception is pending, so the error has no class or
    // message to add.
    beans.pools[1].null_usage = true;
    LinesOutput out;
    auto result = run(beans, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()), "MemoryPoolMXBean.getUsage() failed");
    EXPECT_EQ(out.lines, first_lines(6));
    beans.expect_clean();
}

TEST(PoolStatsRun, ThreadExhaustionRefusesWithoutTouchingTheJvm) {
    // The thread flag decides alone or combined, even beside the heap flag that would otherwise
    // give a full report.
    for (jint flags : {THREADS, THREADS | OOM_ERROR, THREADS | JAVA_HEAP | OOM_ERROR}) {
        SCOPED_TRACE(flags);
        Beans beans;
        LinesOutput out;
        auto result = run(beans, out, testing::jvm_event(flags));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()),
                  "cannot determine memory usage statistics since the JVM is unable to create a thread");
        // Not one JNI call is allowed, not even a class lookup, and no header may be written
        // before the refusal.
        EXPECT_EQ(beans.jni.calls, std::vector<std::string>{});
        EXPECT_EQ(out.attempts, 0);
    }
}

TEST(PoolStatsRun, AFailedWriteEndsTheRunWithTheWriteError) {
    // These writes are the first header, the heap's hint, the pools' header and the last pool's
    // line, so plain writes and facts are both made to fail.
    for (int fail_at : {0, 2, 4, 8}) {
        SCOPED_TRACE(fail_at);
        Beans beans;
        LinesOutput out;
        out.fail_at = fail_at;
        auto result = run(beans, out);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), "write failed: I/O error: No space left on device (os error 28)");
        // Exactly one more than the writes that succeeded: after the failure nothing else is
        // tried, neither the next area nor the heap's line from Runtime.
        EXPECT_EQ(out.attempts, fail_at + 1);
        EXPECT_EQ(out.lines, first_lines(static_cast<std::size_t>(fail_at)));
        beans.expect_clean();
    }
}

TEST(PoolStatsPrint, HintsForKnownAreasWhenWhatTheirMaxLimitsIsAtLeast95Percent) {
    struct Case {
        std::string name;
        UsageValues usage;
        bool hint;
    };
    // The heap is judged by used / max, the two class spaces by committed / max. So 1 used and 19
    // committed of 20 gives the heap no hint, while 5 used and 64 committed of 64 gives Compressed
    // Class Space one; 60 of 64 is 93.75% and falls short. A negative max never hints. Names are
    // matched exactly, case included, and an area outside these three gets no hint even at 100%.
    const Case cases[] = {
        // The heap's max limits the bytes in use.
        {"Heap memory", {0, 19, 20, 20}, true},  // exactly 95%
        {"Heap memory", {0, 18, 20, 20}, false},
        // -Xms256m -Xmx256m after a failed huge allocation: committed at max, the heap all but empty.
        {"Heap memory", {268435456, 1087128, 268435456, 268435456}, false},
        {"Heap memory", {0, 1, 19, 20}, false},
        {"Heap memory", {0, 1000, 1000, -1}, false},  // no maximum
        {"Heap memory", {0, 0, 0, 0}, false},         // 0/0 is not a number
        {"Heap memory", {0, 1, 1, 0}, true},          // used/0 is infinite
        // Under 95% in exact arithmetic; in single precision 127506837 rounds to
        // 127506840, which is 0.95f of 2^27.
        {"Heap memory", {0, 127506837, 134217728, 134217728}, true},
        // The class spaces' max limits the committed bytes: a metaspace exhausted
        // by a class loader per class, as measured, uses only 15% of it.
        {"Metaspace", {0, 2554560, 16777216, 16777216}, true},
        {"Metaspace", {0, 16000000, 16000000, -1}, false},  // MaxMetaspaceSize unset
        {"Metaspace", {0, 0, 1, 0}, true},
        {"Compressed Class Space", {0, 5, 64, 64}, true},
        {"Compressed Class Space", {0, 60, 60, 64}, false},
        {"Non-heap memory", {0, 100, 100, 100}, false},
        {"G1 Old Gen", {0, 100, 100, 100}, false},
        {"metaspace", {0, 100, 100, 100}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " used " + std::to_string(c.usage.used) + ", committed " +
                     std::to_string(c.usage.committed) + ", max " + std::to_string(c.usage.max));
        LinesOutput out;
        ASSERT_TRUE(PoolStats(testing::all_to(out)).print_stats(c.name, c.usage, out).has_value());
        // Checked before the line is read by index; the count alone tells whether a hint came.
        ASSERT_EQ(out.lines.size(), c.hint ? 2u : 1u);
        EXPECT_EQ(out.lines[0], "   " + c.name + ": init " + std::to_string(c.usage.init) + ", used " +
                                    std::to_string(c.usage.used) + ", committed " + std::to_string(c.usage.committed) +
                                    ", max " + std::to_string(c.usage.max) + "\n");
    }
}

TEST(PoolStatsPrint, TheHintNamesTheRemedyOfItsArea) {
    const std::pair<std::string, std::string> remedies[] = {
        {"Heap memory", "raise -Xmx, or the container's memory when the JVM sized the heap from it"},
        {"Metaspace", "set -XX:MaxMetaspaceSize to a suitable value"},
        {"Compressed Class Space", "set -XX:CompressedClassSpaceSize to a suitable value"},
    };
    for (const auto& [name, remedy] : remedies) {
        LinesOutput out;
        // Used, committed and max are equal, so the area counts as full whichever of the two
        // figures its max limits.
        ASSERT_TRUE(PoolStats(testing::all_to(out)).print_stats(name, {-1, 3, 3, 3}, out).has_value());
        ASSERT_EQ(out.lines.size(), 2u);
        EXPECT_EQ(out.lines[0], "   " + name + ": init -1, used 3, committed 3, max 3\n");
        EXPECT_EQ(out.lines[1], "      Hint: " + name + " is over 95% full. To increase it, " + remedy + ".\n");
    }
}

// The heap's line and hint are facts of the event (the termination log keeps
// them); the other areas' lines and hints, a full class space's among them,
// are not.
TEST(PoolStatsRun, MarksTheHeapsLineAndHintAsFacts) {
    Beans beans;
    LinesOutput out;
    ASSERT_TRUE(run(beans, out).has_value());
    const std::string heap = "   Heap memory: init 100, used 950, committed 960, max 999\n";
    const std::string hint = "      Hint: Heap memory is over 95% full. To increase it, raise -Xmx, or the "
                             "container's memory when the JVM sized the heap from it.\n";
    // Comparing the whole list also fixes the order, line before hint, and rules out a fact from
    // any other area.
    EXPECT_EQ(out.facts, (std::vector<std::pair<Fact, std::string>>{{Fact::area, heap}, {Fact::area_hint, hint}}));
    // The class space's hint must have been printed, or its absence from the facts would prove
    // nothing.
    EXPECT_NE(std::find_if(out.lines.begin(), out.lines.end(),
                           [](const std::string& line) { return line.starts_with("      Hint: Compressed Class Space"); }),
              out.lines.end());
    beans.expect_clean();
}

// At a full class space the summary carries that area's line and hint, not
// the heap's, which says nothing of why the JVM ended.
TEST(PoolStatsRun, MarksTheLinesOfTheAreaTheJvmNamedAsFacts) {
    Beans beans;
    LinesOutput out;
    // The JVM's message writes the area in lower case after the first word, while the pool's name
    // has capitals; the two must still be matched. The heap is over 95% full here too, and its
    // lines must stay out of the facts.
    ASSERT_TRUE(run(beans, out, Event::from_jvm(OOM_ERROR, "Compressed class space")).has_value());
    const std::string line = "   Compressed Class Space: init 0, used 5, committed 10, max 10\n";
    const std::string hint = "      Hint: Compressed Class Space is over 95% full. To increase it, set "
                             "-XX:CompressedClassSpaceSize to a suitable value.\n";
    EXPECT_EQ(out.facts, (std::vector<std::pair<Fact, std::string>>{{Fact::area, line}, {Fact::area_hint, hint}}));
}

// Some collectors give up with part of the heap unused (ZGC's room to
// relocate, a large object that fits no gap): the hint then says how full the
// heap was when it ran out, and only when the event said it did.
TEST(PoolStatsRun, AHeapThatRanOutShortOfFullIsHintedWithItsShare) {
    struct Case {
        const char* what;
        UsageValues heap;
        jint flags;
        std::optional<std::string> hint;
    };
    // The share is cut down, not rounded: 59000000 of 67108864 is 87.9% and shows as 87%. The
    // lower bound is 75% inclusive, so 75 of 100 is hinted and 74 is not. At 96% the usual wording
    // takes over. The heap flag is what counts: it suffices without OOM_ERROR, and without it 87%
    // gets no hint.
    const Case cases[] = {
        {"ran out at 87%", {0, 59000000, 67108864, 67108864}, OOM_ERROR | JAVA_HEAP,
         "      Hint: Heap memory ran out at 87% of its max. To increase it, raise -Xmx, or the container's memory when the JVM sized the heap from it.\n"},
        {"ran out at 75%", {0, 75, 100, 100}, JAVA_HEAP,
         "      Hint: Heap memory ran out at 75% of its max. To increase it, raise -Xmx, or the container's memory when the JVM sized the heap from it.\n"},
        {"ran out over 95%", {0, 96, 100, 100}, OOM_ERROR | JAVA_HEAP,
         "      Hint: Heap memory is over 95% full. To increase it, raise -Xmx, or the container's memory when the JVM sized the heap from it.\n"},
        {"ran out mostly empty", {268435456, 1087128, 268435456, 268435456}, OOM_ERROR | JAVA_HEAP, std::nullopt},
        {"ran out under 75%", {0, 74, 100, 100}, OOM_ERROR | JAVA_HEAP, std::nullopt},
        {"ran out without a max", {0, 90, 100, -1}, OOM_ERROR | JAVA_HEAP, std::nullopt},
        {"another area ran out", {0, 87, 100, 100}, OOM_ERROR, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Beans beans;
        beans.heap = c.heap;
        LinesOutput out;
        ASSERT_TRUE(run(beans, out, testing::jvm_event(c.flags)).has_value());
        // Guards the two indexes below; an ASSERT leaves the test at once, where an EXPECT would
        // go on and read past the end.
        ASSERT_GE(out.lines.size(), 3u);
        EXPECT_TRUE(out.lines[1].starts_with("   Heap memory: ")) << out.lines[1];
        if (c.hint) {
            EXPECT_EQ(out.lines[2], *c.hint);
        } else {
            // With no hint the non-heap line moves up to the place right after the heap's, so
            // finding it there proves that nothing was printed between them.
            EXPECT_TRUE(out.lines[2].starts_with("   Non-heap memory: ")) << out.lines[2];
        }
        beans.expect_clean();
    }
}

}  // namespace
}  // namespace oomsentry
