// The kinds of exhaustion besides a full heap, with every action on: each is
// reported with what its flags say, the actions that cannot run say why, and
// the JVM is killed.

#include <gtest/gtest.h>
#include <unistd.h>

#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

// What the JVM gave as the reason of the first event it posted.
std::string first_posted_reason(const std::string& out) {
    size_t at = out.find(jvm_posted_event);
    if (at == std::string::npos) return "";
    at += jvm_posted_event.size();
    return out.substr(at, out.find('\n', at) - at);
}

struct ExhaustionKind {
    const char* name;
    std::string program;
    std::vector<std::string> flags;
    std::optional<unsigned> process_limit;  // run as an unprivileged user with this RLIMIT_NPROC
    std::string reason;                     // as the JVM logs it
    std::string event;
    std::vector<std::string> skips;  // the actions that step aside, in order; prefixes of whole lines
    bool dump_and_report;
};

void PrintTo(const ExhaustionKind& c, std::ostream* os) { *os << c.name; }

class Exhaustion : public testing::TestWithParam<ExhaustionKind> {};

TEST_P(Exhaustion, IsReportedAsItsKindAndEndsInTheKill) {
    const ExhaustionKind& kind = GetParam();
    if (kind.process_limit && geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    std::optional<UnprivilegedInstallation> sandbox;
    TempDir plain;
    std::string work = plain.path();
    if (kind.process_limit) {
        sandbox.emplace();
        work = sandbox->writable_dir("work");
    }
    std::string dumps = work + "/dumps";
    JavaRun java{.main_class = kind.program,
                 .agent_options = every_option(dumps + "/heap.hprof"),
                 .jvm_flags = kind.flags,
                 .cwd = work,
                 // Parallel's overhead limit at this heap is fragile: a little
                 // more live data (a 2 MiB array, even one the program holds
                 // itself) keeps it off for close to a minute, and the agent's
                 // still does now and then.
                 .timeout = 2 * killing_run_timeout};
    java.jvm_flags.push_back("-Xcheck:jni");
    if (sandbox) java.as = sandbox->identity(kind.process_limit);
    Outcome run = sandbox ? run_java(java, sandbox->installation()) : run_java(java);

    EXPECT_EQ(first_posted_reason(run.out), kind.reason) << run.out;
    expect_killed_after_one_event(run, kind.event);
    std::vector<std::string> expected_err = {kind.event, count_line(1, 0)};
    expected_err.insert(expected_err.end(), kind.skips.begin(), kind.skips.end());
    expected_err.push_back(kill_line);
    EXPECT_TRUE(appear_in_order(run.err, expected_err));
    // A skip by design is no error.
    EXPECT_EQ(count_of(run.err, "ERROR"), 0u) << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {histogram_header, thread_dump}));
    if (kind.dump_and_report) {
        expect_all_evidence_once(run, dumps);
    } else {
        EXPECT_EQ(files_in(dumps), std::vector<std::string>{});
        EXPECT_EQ(run.out.find(dump_written), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(memory_report_header), std::string::npos) << run.out;
    }
    EXPECT_EQ(crash_logs(work), std::vector<std::string>{});
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

// The JVM itself needs about fifteen threads to start; the rest are for the program.
constexpr unsigned thread_limit = 100;

const std::string no_dump_without_threads =
    "HeapDump skipped: cannot generate a heap dump since the JVM is unable to create a thread\n";
const std::string no_report_without_threads =
    "PoolStats skipped: cannot determine memory usage statistics since the JVM is unable to create a "
    "thread\n";

// A metaspace or array-size failure leaves the heap bit clear: the event line
// names no kind. "GC overhead limit exceeded" comes while the heap is so full,
// and so early, that the dump and the report load their management classes in
// the room of the early reserve.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Exhaustion,
    testing::Values(
        ExhaustionKind{"Threads",
                       "ThreadExhaustion",
                       {"-XX:+UseSerialGC", "-Xmx32m"},
                       thread_limit,
                       "unable to create native thread: possibly out of memory or process/resource limits reached",
                       thread_event,
                       {no_dump_without_threads, no_report_without_threads},
                       false},
        ExhaustionKind{"Metaspace",
                       "MetaspaceExhaustion",
                       {"-XX:+UseSerialGC", "-Xmx64m", "-XX:MaxMetaspaceSize=16m"},
                       std::nullopt,
                       "Metaspace",
                       "\nResource exhaustion event.\n",
                       {},
                       true},
        ExhaustionKind{"ArrayLongerThanTheVmAllows",
                       "RobustHugeArray",
                       {"-XX:+UseSerialGC", "-Xmx64m"},
                       std::nullopt,
                       "Requested array size exceeds VM limit",
                       "\nResource exhaustion event.\n",
                       {},
                       true},
        ExhaustionKind{"GcOverheadLimit",
                       "RobustGcOverhead",
                       {"-XX:+UseParallelGC", "-Xmx32m"},
                       std::nullopt,
                       "GC overhead limit exceeded",
                       heap_event,
                       {},
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oomsentry::jvmtest
