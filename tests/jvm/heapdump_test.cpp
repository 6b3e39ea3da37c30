// The heap dump action in a real JVM: the expanded path, the created
// directories, the file the JVM writes, and the failures that leave the other
// actions running.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "agent_lines.hpp"
#include "base/processors.hpp"
#include "hprof_walker.hpp"
#include "jvm_runner.hpp"
#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

namespace fs = std::filesystem;

// The 64 MiB cap bounds how much the program must allocate before the heap runs out, and so the
// size of the dump. Tests that need another collector, size or log option pass flags of their own.
const std::vector<std::string> heap_flags = {"-Xmx64m", "-XX:+UseSerialGC"};

// A directory that does not exist yields an empty list, because the error_code overload returns an
// end iterator instead of throwing. A caller's check on the names then fails with the run's output
// in the message. The order of entries is unspecified, so compare against at most one name or sort
// first.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto& entry : fs::directory_iterator(dir, ignored)) names.push_back(entry.path().filename().string());
    return names;
}

// Returns fewer bytes than asked for when the file is shorter, and an empty string when it cannot
// be opened, so a missing dump shows up as a failed comparison.
std::string head_of(const fs::path& file, size_t length) {
    std::ifstream in(file, std::ios::binary);
    std::string head(length, '\0');
    in.read(head.data(), static_cast<std::streamsize>(length));
    // Cutting to what was read matters because the buffer starts out full of NULs: a file holding
    // just the 18 characters of "JAVA PROFILE 1.0.2" would otherwise equal the 19-byte
    // hprof_magic, which ends in a NUL.
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

// The time a heap-%Y%m%d-%H%M%S.hprof name stands for, in UTC.
std::optional<time_t> time_in_name(const std::string& name) {
    std::tm tm{};
    // Room for the 15 characters that %15s may store and the terminating NUL.
    char rest[16] = {};
    // The widths split the run of digits: "heap-20250309-140507.hprof" gives 2025, 3, 9, 14, 5, 7
    // and the rest ".hprof", seven conversions. A width is a maximum, so
    // "heap-2025039-140507.hprof" would convert as well, with day 9; the length check turns it
    // down for being 25 characters instead of 26.
    if (std::sscanf(name.c_str(), "heap-%4d%2d%2d-%2d%2d%2d%15s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, rest) != 7 ||
        std::string(rest) != ".hprof" || name.size() != std::string("heap-YYYYmmdd-HHMMSS.hprof").size())
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0, so 2025 and 3 become 125 and 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC whatever the local time zone is. With mktime the result would
    // be off by the zone's offset, and the test's before and after bounds would fail outside UTC.
    return timegm(&tm);
}

// The NUL that ends the format's header string is appended as a char, since one inside the literal
// would be lost when std::string is built from a const char*.
const std::string hprof_magic = std::string("JAVA PROFILE 1.0.2") + '\0';

TEST(HeapDump, WritesATimeStampedDumpUnderADirectoryItCreates) {
    TempDir work;
    // The option is a relative path, but the report is expected to name the dump by its absolute
    // path. Resolving symlinks here keeps the two equal when the temporary directory is reached
    // through a link.
    std::string base = fs::canonical(work.path()).string();
    // Both bounds are whole seconds, like the stamp in the name, so the comparisons below include
    // equality: a run may start and write its dump within the same second.
    time_t before = std::time(nullptr);
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "heapDumpPath=dumps/heap-%Y%m%d-%H%M%S.hprof",
                            .jvm_flags = heap_flags,
                            .cwd = work.path(),
                            .timeout = killing_run_timeout});
    time_t after = std::time(nullptr);

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), kill_line, kill_line}));
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;

    std::vector<std::string> dumps = names_in(base + "/dumps");
    // An assertion that stops the test, because dumps[0] is read next.
    ASSERT_EQ(dumps.size(), 1u) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
    std::optional<time_t> stamped = time_in_name(dumps[0]);
    ASSERT_TRUE(stamped.has_value()) << dumps[0];
    EXPECT_GE(*stamped, before) << dumps[0];
    EXPECT_LE(*stamped, after) << dumps[0];
    std::string dump = base + "/dumps/" + dumps[0];
    EXPECT_EQ(head_of(dump, hprof_magic.size()), hprof_magic);

    EXPECT_TRUE(appear_in_order(run.out, {"\nHeapdump written to \"" + dump + "\"\n", "\nMemory usage:\n",
                                          thread_dump}));
}

// Only the option's text is a template: a "%d" in the working directory's
// name stays as it is, and the dump lands under that directory.
TEST(HeapDump, ARelativePathFromADirectoryWithAPercentInItsName) {
    TempDir work;
    std::string base = fs::canonical(work.path()).string();
    // As a template, "%d" would turn into the day of the month, for example "app09", and the dump
    // would go to a directory beside this one.
    std::string app = base + "/app%d";
    fs::create_directory(app);
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "printMemoryUsage=0,heapDumpPath=dumps/h-%Y.hprof",
                            .jvm_flags = heap_flags,
                            .cwd = app,
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    // The working directory is still the sole entry: a path expanded as a whole would have left a
    // sibling such as "app09" here.
    EXPECT_EQ(names_in(base), std::vector<std::string>{"app%d"});
    std::vector<std::string> dumps = names_in(app + "/dumps");
    ASSERT_EQ(dumps.size(), 1u) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
    // The first digit of the year is enough to tell an expanded "h-2025.hprof" from an untouched
    // "h-%Y.hprof", without tying the test to a date.
    EXPECT_TRUE(dumps[0].starts_with("h-2") && dumps[0].ends_with(".hprof")) << dumps[0];
    std::string dump = app + "/dumps/" + dumps[0];
    EXPECT_EQ(head_of(dump, hprof_magic.size()), hprof_magic);
    EXPECT_TRUE(appear_in_order(run.out, {"\nHeapdump written to \"" + dump + "\"\n", thread_dump}));
}

// The file on disk keeps its raw name while the report escapes it. The tab is printed as a
// backslash and "t", and U+00E9, two bytes in UTF-8, as "\xc3\xa9", so the report stays on one
// line of plain ASCII.
TEST(HeapDump, QuotesAPathWithATabAndNonAsciiBytesUnderJniChecks) {
    TempDir work;
    std::string dir = fs::canonical(work.path()).string();
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "printMemoryUsage=0,heapDumpPath=" + dir + "/tab\there-\u00e9.hprof",
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC", "-Xcheck:jni"},
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_EQ(head_of(dir + "/tab\there-\u00e9.hprof", hprof_magic.size()), hprof_magic);
    EXPECT_TRUE(appear_in_order(
        run.out, {"\nHeapdump written to \"" + dir + "/tab\\there-\\xc3\\xa9.hprof\"\n", thread_dump}));
    // Comparing with an empty vector, instead of asking for empty(), makes a failure print the
    // warnings themselves.
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

// Stepping aside is by design: the lines say "skipped", and the termination
// message holds them with the thread count that explains them.
TEST(HeapDump, RefusesToRunWhenTheJvmCannotCreateThreads) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    UnprivilegedInstallation sandbox;
    std::string work = sandbox.writable_dir("work");
    Outcome run = run_java({.main_class = "ThreadExhaustion",
                            .agent_options = "heapDumpPath=dumps/heap.hprof,terminationLog=why",
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                            .cwd = work,
                            .as = sandbox.identity(100),
                            .timeout = killing_run_timeout},
                           sandbox.installation());

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(
        run.err,
        {thread_event, count_line(1, 0),
         "HeapDump skipped: cannot generate a heap dump since the JVM is unable to create a thread\n",
         "PoolStats skipped: cannot determine memory usage statistics since the JVM is unable to create a thread\n",
         kill_line, kill_line}));
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    std::ifstream log_file(work + "/why");
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function named log. If the file is missing the string is empty, and the
    // ordered search below fails.
    std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(appear_in_order(log, {"oomsentry ended the JVM:\n", thread_event.substr(1), count_line(1, 0),
                                      "HeapDump skipped: ", "PoolStats skipped: ", "Process memory:\n",
                                      "   Resident set: ", "   Threads: "}));
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    // The dump must be given up before its path is prepared: not even the parent directory may be
    // left behind.
    EXPECT_FALSE(fs::exists(work + "/dumps"));
    EXPECT_EQ(run.out.find("Heapdump written"), std::string::npos) << run.out;
}

struct UncreatableDirectory {
    const char* name;
    bool unprivileged;  // false: root, stopped by a regular file where a directory should be
    // The system's text and errno as the agent prints them after "I/O error: ", compared verbatim.
    std::string os_error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failure would print the parameter as raw bytes.
void PrintTo(const UncreatableDirectory& c, std::ostream* os) { *os << c.name; }

class HeapDumpDirectory : public testing::TestWithParam<UncreatableDirectory> {};

TEST_P(HeapDumpDirectory, ThatCannotBeCreatedIsReportedAndTheOtherActionsStillRun) {
    // Declared outside the branch that fills it, because the run further down still uses its
    // installation; whether it is filled also decides which overload of run_java is called.
    std::optional<UnprivilegedInstallation> sandbox;
    TempDir work;
    JavaRun java{.main_class = "HeapExhaustion", .jvm_flags = heap_flags, .timeout = killing_run_timeout};
    std::string dump;
    if (GetParam().unprivileged) {
        // Root passes over permission bits, so the "Permission denied" case needs another user.
        // The regular file in the other branch stops root too, which is why that case has no such
        // condition.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
        sandbox.emplace();
        dump = sandbox->dir() + "/dumps/heap.hprof";  // its directory belongs to root, mode 0755
        java.cwd = sandbox->writable_dir("work");
        java.as = sandbox->identity();
    } else {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the JVM starts.
        std::ofstream(work.path() + "/blocker") << "a file, not a directory\n";
        dump = work.path() + "/blocker/dumps/heap.hprof";
    }
    java.agent_options = "heapDumpPath=" + dump;
    Outcome run = sandbox ? run_java(java, sandbox->installation()) : run_java(java);

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    // The quoted path is that of the dump file itself, not of the directory that could not be
    // made.
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0),
                                          "ERROR: HeapDump action failed: failed to create heap dump directory \"" +
                                              dump + "\": I/O error: " + GetParam().os_error + "\n",
                                          kill_line, kill_line}));
    EXPECT_TRUE(appear_in_order(run.out, {"\nMemory usage:\n", thread_dump}));
    EXPECT_EQ(run.out.find("Heapdump written"), std::string::npos) << run.out;
}

// The name becomes part of the test's name, so each has to be unique and hold nothing but letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Causes, HeapDumpDirectory,
    testing::Values(UncreatableDirectory{"ParentIsARegularFile", false, "Not a directory (os error 20)"},
                    UncreatableDirectory{"ParentNotWritable", true, "Permission denied (os error 13)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeapDump, ThatTheJvmRefusesIsReportedAndLeavesTheFileAlone) {
    TempDir work;
    std::string dump = work.path() + "/heap.hprof";
    // The JVM's dump command does not overwrite an existing file by default, which makes a file
    // put here beforehand a dependable way to have it refuse.
    std::ofstream(dump) << "already here\n";
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "heapDumpPath=" + dump,
                            .jvm_flags = heap_flags,
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(
        run.err, {heap_event, count_line(1, 0),
                  "ERROR: HeapDump action failed: GC.heap_dump \"" + dump + "\" failed: Unable to create " + dump +
                      ": File exists\n",
                  kill_line, kill_line}));
    std::optional<std::string> error = line_starting_with(run.err, "ERROR: HeapDump action failed: ");
    ASSERT_TRUE(error.has_value()) << run.err;
    EXPECT_TRUE(error->ends_with(": File exists")) << "the JVM's reason is missing: " << *error;
    // Asking for 100 bytes of a 13-byte file compares its whole content, so text appended to it
    // would be noticed as well.
    EXPECT_EQ(head_of(dump, 100), "already here\n");
    EXPECT_TRUE(appear_in_order(run.out, {"\nMemory usage:\n", thread_dump}));
    EXPECT_EQ(run.out.find("Heapdump written"), std::string::npos) << run.out;
}

// How a template that cannot be expanded is refused is the agent's choice; it
// must neither crash the JVM nor write a dump.
TEST(HeapDump, TemplateThatCannotBeExpandedWritesNoDumpAndDoesNotCrash) {
    TempDir work;
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "heapDumpPath=heap-%Q.hprof",
                            .jvm_flags = heap_flags,
                            .cwd = work.path(),
                            .timeout = killing_run_timeout});

    // Two outcomes pass. The agent may refuse the option at startup, with a nonzero exit before
    // the program prints "allocating", or the action may fail at the event and the JVM is killed
    // as usual. A crash ends in another signal and fails the SIGKILL check.
    if (run.exit_code()) {
        EXPECT_NE(*run.exit_code(), 0);
        EXPECT_EQ(run.out.find("allocating"), std::string::npos) << "the program ran:\n" << run.out;
    } else {
        EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
        EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), "ERROR: HeapDump action failed: ",
                                              kill_line, kill_line}));
    }
    // The template is relative, so a dump under whatever name would land in this directory, as
    // would the error file a crashing JVM writes to its working directory by default.
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{});
    EXPECT_EQ(run.out.find("Heapdump written"), std::string::npos) << run.out;
}

// A dumper that writes with several threads (JDK 21 and later) is asked for
// one on every processor the process may use, plain and compressed alike;
// the JVM's own log says how many it was asked for, and the dump is whole.
class ParallelDump : public testing::TestWithParam<int> {};

TEST_P(ParallelDump, AsksTheJvmsDumperForEveryUsableProcessor) {
    const std::string jdk25_java = "/usr/lib/jvm/temurin-25-jdk-amd64/bin/java";
    if (access(jdk25_java.c_str(), X_OK) != 0) GTEST_SKIP() << "JDK 25 absent: no " << jdk25_java;
    const int compression = GetParam();
    TempDir work;
    const std::string dump = work.path() + (compression == 0 ? "/heap.hprof" : "/heap.hprof.gz");
    std::string options = "printMemoryUsage=0,heapDumpPath=" + dump;
    // At 0 the option is left out altogether, so the plain case also covers the agent's default.
    if (compression != 0) options += ",heapDumpCompression=" + std::to_string(compression);
    JavaLaunch launch{.java = jdk25_java,
                      .agent_options = options,
                      .jvm_flags = {"-Xmx128m", "-Xlog:heapdump=info"},
                      .main_class = "HeapExhaustion"};
    // The qualified name is needed: the variable run is already in scope in its own initializer
    // and hides the function.
    Outcome run = oomsentry::jvmtest::run(
        Command{.argv = java_argv(launch), .cwd = work.path(), .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {"[", "\nHeapdump written to \"" + dump + "\"\n"})) << run.out;
    // The comma ends the number, so a request for 16 threads does not pass for 1. The count is
    // taken in this process, and so holds for a JVM that is allowed the same processors.
    const std::string asked = "Requested dump threads " + std::to_string(usable_processors()) + ",";
    EXPECT_NE(run.out.find(asked), std::string::npos) << "no \"" << asked << "\" in:\n" << run.out;
    if (compression == 0) {
        std::ifstream in(dump, std::ios::binary);
        HprofWalk walk = walk_hprof(in);
        EXPECT_TRUE(walk.complete) << dump << ": " << walk.problem;
    } else {
        // These two bytes open every gzip file. The compressed case stops there, since the walk
        // reads uncompressed records.
        EXPECT_EQ(head_of(dump, 2), "\x1f\x8b") << dump << " is no gzip file";
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, ParallelDump, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Plain") : std::string("Gzip");
                         });

// The histogram's collection serves the dump of the same event: the JVM's
// own log shows one full collection, the histogram's, and none for the dump,
// which holds every object the histogram counted.
TEST(HeapDump, AfterTheHistogramRunsNoCollectionOfItsOwn) {
    TempDir work;
    const std::string dump = work.path() + "/heap.hprof";
    Outcome run = run_java({.main_class = "OomOnceListening",
                            .agent_options = "printHeapHistogram=1,heapHistogramMaxEntries=3,heapDumpPath=" + dump,
                            .jvm_flags = {"-Xmx64m", "-XX:+UseG1GC", "-Xlog:gc"},
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {"listening\n", histogram_header, "\nHeapdump written to \"" + dump + "\"\n"}))
        << run.out;
    // The log gives the cause of a collection in parentheses, which tells the histogram's from one
    // made for the dump or forced through JVM TI. Full collections caused by the filling heap
    // carry other causes and do not disturb the checks.
    EXPECT_NE(run.out.find("Pause Full (Heap Inspection Initiated GC)"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Pause Full (Heap Dump Initiated GC)"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Pause Full (JVM TI"), std::string::npos) << run.out;
    std::ifstream in(dump, std::ios::binary);
    HprofWalk walk = walk_hprof(in);
    EXPECT_TRUE(walk.complete) << dump << ": " << walk.problem;
}

}  // namespace
}  // namespace oomsentry::jvmtest
