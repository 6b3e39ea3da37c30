/*
 * Runs PoolStats against a hand-filled JNI function table and compares the memory report it
 * writes, line by line. The fixture points the global `beans` at its own FakeBeans; the free
 * functions placed in the table take their answers from there, log the calls and hand out
 * addresses of fake entries as JNI handles. The report's text arrives in a LinesOutput, which can
 * be told to fail from a given write on. The two tests at the end go round the JNI side and hand
 * print_stats names and figures directly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agentcontroller/poolstats.hpp"

namespace oomsentry::agentcontroller {
namespace {

// Records every line; from write number fail_at on (counting from 0) it fails
// and records nothing, but still counts the attempt.
class LinesOutput final : public Output {
public:
    Result<> write(std::string_view text) override {
        // Taken before the failure check, so a refused write leaves a time as well.
        times.push_back(std::chrono::steady_clock::now());
        // The count goes up on success and failure alike. With fail_at 2, writes 0 and 1 are kept
        // and write 2 fails, which leaves attempts at 3 if the caller stops there.
        if (attempts++ >= fail_at) return fail(Error::io("write failed", ENOSPC));
        lines.emplace_back(text);
        return {};
    }
    std::vector<std::string> lines;
    std::vector<std::chrono::steady_clock::time_point> times;
    int attempts = 0;
    // Far above the number of writes in a report, so an untouched LinesOutput accepts them all.
    int fail_at = 1 << 30;
};

// The management beans as the report sees them. Handles are addresses of
// entries in `objects` and `methods`; nothing in them is a real JVM reference.
struct Pool {
    std::string name;  // modified UTF-8, as GetStringUTFChars hands it out
    UsageValues usage;
    // Makes getUsage return null for this pool, while its name can still be read.
    bool null_usage = false;
};

struct FakeBeans {
    // Which fields are filled depends on the object: text for classes and strings, usage for a
    // MemoryUsage, pool for a pool bean. Both pointers lead into the FakeBeans itself, so `pools`
    // must not grow or shrink while handles made from it are in use.
    struct Object {
        std::string kind;
        std::string text;
        const UsageValues* usage = nullptr;
        const Pool* pool = nullptr;
    };
    struct Method {
        std::string name;
    };

    UsageValues heap{};
    UsageValues non_heap{};
    std::vector<Pool> pools;
    std::optional<jint> reported_size;  // the list's size(), when not the number of pools
    std::set<std::string> missing;  // class and method names whose lookup yields null

    std::vector<std::string> calls;
    // Strings handed out and not yet released. It must be back at 0 after a run, also after one
    // that ended in an error.
    int chars_held = 0;

    // Deques, because push_back leaves earlier elements where they are. A vector could move them
    // and turn the handles already given out into dangling pointers.
    std::deque<Object> objects;
    std::deque<Method> methods;

    // Nothing is erased from the deque, so a handle stays good until the fixture is destroyed.
    jobject make(Object object) {
        objects.push_back(std::move(object));
        return reinterpret_cast<jobject>(&objects.back());
    }
    jmethodID method(const char* name) {
        methods.push_back({name});
        return reinterpret_cast<jmethodID>(&methods.back());
    }
    // Undoes the cast in make(), so it takes only handles that came from there; null is not
    // caught.
    static Object& of(jobject handle) { return *reinterpret_cast<Object*>(handle); }
    static const std::string& name_of(jmethodID id) { return reinterpret_cast<Method*>(id)->name; }
};

// JNI table entries are plain function pointers with no argument for test data, so the fakes find
// the current test's data here. The fixture sets it on construction and clears it again, so it is
// null between tests.
FakeBeans* beans = nullptr;

// The call is logged before the check, so a failed lookup shows in the log too.
jclass JNICALL find_class(JNIEnv*, const char* name) {
    beans->calls.push_back(std::string("FindClass ") + name);
    if (beans->missing.contains(name)) return nullptr;
    return static_cast<jclass>(beans->make({"class", name}));
}

// The lookup goes by name alone: the class is ignored and the signature only reaches the log. One
// entry in `missing` therefore hides a method in whichever class it is looked up.
jmethodID JNICALL get_method_id(JNIEnv*, jclass, const char* name, const char* signature) {
    beans->calls.push_back(std::string("GetMethodID ") + name + " " + signature);
    if (beans->missing.contains(name)) return nullptr;
    return beans->method(name);
}

jmethodID JNICALL get_static_method_id(JNIEnv*, jclass, const char* name, const char* signature) {
    beans->calls.push_back(std::string("GetStaticMethodID ") + name + " " + signature);
    if (beans->missing.contains(name)) return nullptr;
    return beans->method(name);
}

jclass JNICALL get_object_class(JNIEnv*, jobject object) {
    beans->calls.push_back("GetObjectClass " + FakeBeans::of(object).kind);
    return static_cast<jclass>(beans->make({"class", "class of " + FakeBeans::of(object).kind}));
}

// The answer depends on the method's name alone; a name not listed gives null, like a Java method
// that returned null.
jobject JNICALL call_static_object_method(JNIEnv*, jclass, jmethodID method, ...) {
    const std::string& name = FakeBeans::name_of(method);
    beans->calls.push_back("CallStaticObjectMethod " + name);
    if (name == "getMemoryMXBean") return beans->make({"MemoryMXBean", ""});
    if (name == "getMemoryPoolMXBeans") return beans->make({"List", ""});
    return nullptr;
}

// getName and getUsage read target.pool, which is set only on the objects call_object_method_a
// makes. The two memory usages of the MemoryMXBean need nothing from the target.
jobject JNICALL call_object_method(JNIEnv*, jobject object, jmethodID method, ...) {
    const std::string& name = FakeBeans::name_of(method);
    beans->calls.push_back("CallObjectMethod " + name);
    const auto& target = FakeBeans::of(object);
    if (name == "getHeapMemoryUsage") return beans->make({"MemoryUsage", "", &beans->heap});
    if (name == "getNonHeapMemoryUsage") return beans->make({"MemoryUsage", "", &beans->non_heap});
    if (name == "getName") return beans->make({"String", target.pool->name});
    // With null_usage set this condition is false and control falls to the null below.
    if (name == "getUsage" && !target.pool->null_usage) return beans->make({"MemoryUsage", "", &target.pool->usage});
    return nullptr;
}

// Access to the pool list by index. at() throws on an index outside the list, and a negative one
// becomes a huge size_t and throws as well, so reading beyond the pools cannot go unnoticed.
jobject JNICALL call_object_method_a(JNIEnv*, jobject, jmethodID method, const jvalue* args) {
    beans->calls.push_back("CallObjectMethodA " + FakeBeans::name_of(method) + " " + std::to_string(args[0].i));
    return beans->make({"MemoryPoolMXBean", "", nullptr, &beans->pools.at(static_cast<std::size_t>(args[0].i))});
}

// reported_size wins over the real count, which lets a test claim a size such as -1 that no vector
// can have.
jint JNICALL call_int_method(JNIEnv*, jobject, jmethodID method, ...) {
    beans->calls.push_back("CallIntMethod " + FakeBeans::name_of(method));
    return beans->reported_size.value_or(static_cast<jint>(beans->pools.size()));
}

// The object must be one made with a usage pointer, as it is dereferenced unchecked. A name other
// than the three compared falls through to max.
jlong JNICALL call_long_method(JNIEnv*, jobject object, jmethodID method, ...) {
    const std::string& name = FakeBeans::name_of(method);
    beans->calls.push_back("CallLongMethod " + name);
    const UsageValues& usage = *FakeBeans::of(object).usage;
    if (name == "getInit") return usage.init;
    if (name == "getUsed") return usage.used;
    if (name == "getCommitted") return usage.committed;
    return usage.max;
}

// The text still belongs to the fake object, so nothing is copied or freed; chars_held alone keeps
// track of whether each string was given back.
const char* JNICALL get_string_utf_chars(JNIEnv*, jstring string, jboolean*) {
    beans->calls.push_back("GetStringUTFChars");
    ++beans->chars_held;
    return FakeBeans::of(string).text.c_str();
}

void JNICALL release_string_utf_chars(JNIEnv*, jstring, const char*) {
    beans->calls.push_back("ReleaseStringUTFChars");
    --beans->chars_held;
}

// No exception is ever pending, so the null result is the only sign of failure the code under test
// gets from these fakes.
jboolean JNICALL exception_check(JNIEnv*) { return JNI_FALSE; }

class PoolStatsRun : public ::testing::Test {
protected:
    // Table entries not assigned here stay null, so a JNI function without a fake is a call
    // through a null pointer, not a silent pass. Code that starts using another JNI function needs
    // a fake for it here.
    PoolStatsRun() {
        beans = &fake;
        table.FindClass = find_class;
        table.GetMethodID = get_method_id;
        table.GetStaticMethodID = get_static_method_id;
        table.GetObjectClass = get_object_class;
        table.CallStaticObjectMethod = call_static_object_method;
        table.CallObjectMethod = call_object_method;
        table.CallObjectMethodA = call_object_method_a;
        table.CallIntMethod = call_int_method;
        table.CallLongMethod = call_long_method;
        table.GetStringUTFChars = get_string_utf_chars;
        table.ReleaseStringUTFChars = release_string_utf_chars;
        table.ExceptionCheck = exception_check;
        // In C++ the member functions of JNIEnv forward to this table, which is why the tests need
        // no JVM.
        jni.functions = &table;

        // The figures decide where hints appear. Heap has 960 of 999 committed, about 96%, and
        // gets one; Compressed Class Space has 10 of 10 and gets one. Metaspace and non-heap have
        // no maximum (-1). Eden is full with 4 of 4 but is not an area with a hint.
        fake.heap = {100, 950, 960, 999};
        fake.non_heap = {10, 80, 90, -1};
        fake.pools = {
            {"Metaspace", {0, 70, 72, -1}},
            {"Compressed Class Space", {0, 5, 10, 10}},
            {"G1 \xc0\x80" "Eden", {-1, 3, 4, 4}},
        };
    }
    ~PoolStatsRun() override { beans = nullptr; }

    // Each run makes a new PoolStats over the same `out` and `fake`, so lines and logged calls add
    // up over several runs unless the test clears them.
    Result<> run(jint flags = OOM_ERROR | JAVA_HEAP) { return PoolStats(out).on_oom(&jni, flags); }

    FakeBeans fake;
    JNINativeInterface_ table{};
    JNIEnv jni{};
    LinesOutput out;
};

// One entry is one write, and the tests below take the first few entries by count: 5 reach the
// pool header, 6 include Metaspace, 9 are the whole report. Adding or moving an entry shifts those
// numbers.
const std::vector<std::string> FULL_REPORT = {
    "\nMemory usage:\n",
    "   Heap memory: init 100, used 950, committed 960, max 999\n",
    "      Hint: Heap memory is over 95% full. To increase it, increase the container size.\n",
    "   Non-heap memory: init 10, used 80, committed 90, max -1\n",
    "\nMemory pool usage:\n",
    "   Metaspace: init 0, used 70, committed 72, max -1\n",
    "   Compressed Class Space: init 0, used 5, committed 10, max 10\n",
    "      Hint: Compressed Class Space is over 95% full. To increase it, set -XX:CompressedClassSpaceSize to a "
    "suitable value.\n",
    // The JVM's two-byte NUL is not UTF-8 and shows as U+FFFD.
    "   G1 \xef\xbf\xbd" "Eden: init -1, used 3, committed 4, max 4\n",
};

TEST_F(PoolStatsRun, PrintsHeadersAndEveryAreaInOrder) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(out.lines, FULL_REPORT);
    EXPECT_EQ(fake.chars_held, 0);
    // Each write waits a millisecond first.
    for (auto time : out.times) {
        // `start` moves on to the write just checked, so the pause is measured between neighbours
        // and not only before the first write.
        EXPECT_GE(time - start, std::chrono::milliseconds(1));
        start = time;
    }
}

TEST_F(PoolStatsRun, AnEmptyPoolListEndsTheReportAfterItsHeader) {
    // 0 is an empty list, -1 a size no list should give; neither may lead to a pool being fetched.
    for (jint size : {0, -1}) {
        SCOPED_TRACE(size);
        out.lines.clear();
        fake.pools.clear();
        fake.reported_size = size;
        ASSERT_TRUE(run().has_value());
        std::vector<std::string> expected(FULL_REPORT.begin(), FULL_REPORT.begin() + 5);
        EXPECT_EQ(out.lines, expected);
        // With size() as the last JNI call, no element was asked for after it.
        EXPECT_EQ(fake.calls.back(), "CallIntMethod size");
    }
}

TEST_F(PoolStatsRun, AFailingLookupKeepsWhatWasPrintedAndReturnsItsError) {
    struct Case {
        std::string missing;
        std::size_t lines_printed;
        std::string error;
    };
    // lines_printed tells how far the report gets before the name is first needed. getMax is
    // needed for the heap figures, when only the opening header is out: 1. getNonHeapMemoryUsage
    // follows the heap line and its hint: 3. The list and getUsage come after the pool header: 5.
    const Case cases[] = {
        {"java/lang/management/ManagementFactory", 0,
         "JNI call failed: java/lang/management/ManagementFactory class not found"},
        {"getMax", 1, "JNI call failed: getMax method with signature ()J not found"},
        {"getNonHeapMemoryUsage", 3,
         "JNI call failed: getNonHeapMemoryUsage method with signature ()Ljava/lang/management/MemoryUsage; not found"},
        {"java/util/List", 5, "JNI call failed: java/util/List class not found"},
        {"getUsage", 5,
         "JNI call failed: getUsage method with signature ()Ljava/lang/management/MemoryUsage; not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        out.lines.clear();
        fake.missing = {c.missing};
        auto result = run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), c.error);
        std::vector<std::string> expected(FULL_REPORT.begin(), FULL_REPORT.begin() + c.lines_printed);
        EXPECT_EQ(out.lines, expected);
    }
}

TEST_F(PoolStatsRun, APoolWithoutUsageEndsTheReportAtThatPool) {
    // Pool 1 is the Compressed Class Space, so the five lines up to the pool header and the one
    // for Metaspace remain.
    fake.pools[1].null_usage = true;
    auto result = run();
    ASSERT_FALSE(result.has_value());
    // Only the start is compared, since a method ID here is a heap address with no fixed value.
    EXPECT_TRUE(to_string(result.error()).starts_with("JNI call failed: call to method_id ")) << to_string(result.error());
    std::vector<std::string> expected(FULL_REPORT.begin(), FULL_REPORT.begin() + 6);
    EXPECT_EQ(out.lines, expected);
    // Leaving early must not skip the release of a pool name.
    EXPECT_EQ(fake.chars_held, 0);
}

TEST_F(PoolStatsRun, ThreadExhaustionRefusesWithoutTouchingTheJvm) {
    // THREADS must decide alone and in company. The log and the write count are checked once after
    // the loop, so a JNI call or a write in any of the three runs fails the test.
    for (jint flags : {THREADS, THREADS | OOM_ERROR, THREADS | JAVA_HEAP | OOM_ERROR}) {
        SCOPED_TRACE(flags);
        auto result = run(flags);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()),
                  "cannot determine memory usage statistics since the JVM is unable to create a thread");
    }
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(out.attempts, 0);
}

TEST_F(PoolStatsRun, AFailedWriteEndsTheRunWithTheWriteError) {
    // The numbers hit different kinds of line: 0 the opening header, 2 the heap hint, 4 the pool
    // header and 8 the last pool.
    for (int fail_at : {0, 2, 4, 8}) {
        SCOPED_TRACE(fail_at);
        // A new object sets attempts back to 0, from where fail_at is counted.
        out = LinesOutput{};
        out.fail_at = fail_at;
        auto result = run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), "write failed: I/O error: No space left on device (os error 28)");
        // One attempt beyond the lines kept: after the failed write no other is tried.
        EXPECT_EQ(out.attempts, fail_at + 1);
        std::vector<std::string> expected(FULL_REPORT.begin(), FULL_REPORT.begin() + fail_at);
        EXPECT_EQ(out.lines, expected);
        EXPECT_EQ(fake.chars_held, 0);
    }
}

// The ratio is committed over max, and used plays no part: with 1 of 20 used, 19 committed still
// bring the hint. A max of -1 makes the ratio negative, so it stays under the mark. Names must
// match exactly, which is why "metaspace" gets no hint even when full.
TEST(PoolStatsPrint, HintsOnlyForKnownAreasAtLeast95PercentCommitted) {
    struct Case {
        std::string name;
        UsageValues usage;
        bool hint;
    };
    const Case cases[] = {
        {"Heap memory", {0, 1, 19, 20}, true},  // exactly 95%
        {"Heap memory", {0, 1, 18, 20}, false},
        {"Heap memory", {0, 1, 1000, -1}, false},  // no maximum
        {"Heap memory", {0, 0, 0, 0}, false},      // 0/0 is not a number
        {"Metaspace", {0, 0, 1, 0}, true},         // committed/0 is infinite
        {"Compressed Class Space", {0, 0, 64, 64}, true},
        // Under 95% in exact arithmetic; in single precision 127506837 rounds to
        // 127506840, which is 0.95f of 2^27.
        {"Heap memory", {0, 0, 127506837, 134217728}, true},
        {"Non-heap memory", {0, 100, 100, 100}, false},
        {"G1 Old Gen", {0, 100, 100, 100}, false},
        {"metaspace", {0, 100, 100, 100}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.usage.committed) + "/" + std::to_string(c.usage.max));
        LinesOutput out;
        ASSERT_TRUE(PoolStats(out).print_stats(c.name, c.usage, out).has_value());
        // The hint is a write of its own, so it shows up as a second line.
        ASSERT_EQ(out.lines.size(), c.hint ? 2u : 1u);
        EXPECT_EQ(out.lines[0], "   " + c.name + ": init 0, used " + std::to_string(c.usage.used) + ", committed " +
                                    std::to_string(c.usage.committed) + ", max " + std::to_string(c.usage.max) + "\n");
    }
}

TEST(PoolStatsPrint, TheHintNamesTheRemedyOfItsArea) {
    const std::pair<std::string, std::string> remedies[] = {
        {"Heap memory", "increase the container size"},
        {"Metaspace", "set -XX:MaxMetaspaceSize to a suitable value"},
        {"Compressed Class Space", "set -XX:CompressedClassSpaceSize to a suitable value"},
    };
    for (const auto& [name, remedy] : remedies) {
        LinesOutput out;
        // 3 of 3 committed is full, so each name gets its hint; the init of -1 must be printed as
        // it is.
        ASSERT_TRUE(PoolStats(out).print_stats(name, {-1, 2, 3, 3}, out).has_value());
        ASSERT_EQ(out.lines.size(), 2u);
        EXPECT_EQ(out.lines[0], "   " + name + ": init -1, used 2, committed 3, max 3\n");
        EXPECT_EQ(out.lines[1], "      Hint: " + name + " is over 95% full. To increase it, " + remedy + ".\n");
    }
}

}  // namespace
}  // namespace oomsentry::agentcontroller
