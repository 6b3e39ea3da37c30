// Heap dump paths that fail or need escaping, with every action on: the dump
// failure is one error line, the histogram and the memory report still come,
// and the JVM is killed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

struct DumpPathCase {
    const char* name;
    bool unprivileged;  // root ignores permission bits
    std::string relative;  // the dump path under the working directory, which holds readonly/ (mode 0555)
    bool exists_already;
    // The error line, "{dump}" standing for the dump path; a line prefix when
    // it does not end in a line feed. Empty: the dump is written.
    std::string error;
    std::string error_ending;  // how the error line ends
    std::string shown;         // the quoted file name of the success line
};

void PrintTo(const DumpPathCase& c, std::ostream* os) { *os << c.name; }

const std::string existing_content = "already here\n";
// The JVM's own dumper, asked over its attach listener, says why.
// The histogram comes first and has just collected: the dump is of the heap as it left it.
const std::string refused_by_the_jvm =
    "ERROR: HeapDump action failed: GC.heap_dump -all \"{dump}\" failed: Unable to create {dump}: ";

const DumpPathCase cases[] = {
    {"ParentUnderAReadOnlyDirectory", true, "readonly/dumps/heap.hprof", false,
     "ERROR: HeapDump action failed: failed to create heap dump directory \"{dump}\": I/O error: Permission denied "
     "(os error 13)\n",
     "", ""},
    {"FileInAReadOnlyDirectory", true, "readonly/heap.hprof", false, refused_by_the_jvm, ": Permission denied",
     ""},
    {"FileThatExists", false, "heap.hprof", true, refused_by_the_jvm, ": File exists", ""},
    {"TabAndNonAsciiInTheName", false, "tab\there-\u00e9.hprof", false, "", "", "tab\\there-\\xc3\\xa9.hprof\""},
};

std::string with_dump(std::string text, const std::string& dump) {
    for (size_t at = text.find("{dump}"); at != std::string::npos; at = text.find("{dump}", at + dump.size())) {
        text.replace(at, 6, dump);
    }
    return text;
}

class DumpPath : public testing::TestWithParam<DumpPathCase> {};

TEST_P(DumpPath, FailsAloneOrIsShownEscaped) {
    const DumpPathCase& c = GetParam();
    if (c.unprivileged && geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    std::optional<UnprivilegedInstallation> sandbox;
    TempDir plain;
    std::string work = plain.path();
    uid_t uid = geteuid();
    if (c.unprivileged) {
        sandbox.emplace();
        work = sandbox->writable_dir("work");
        uid = sandbox->identity().uid;
    }
    std::string readonly = work + "/readonly";
    if (mkdir(readonly.c_str(), 0555) != 0 || chown(readonly.c_str(), uid, static_cast<gid_t>(uid)) != 0 ||
        chmod(readonly.c_str(), 0555) != 0)
        FAIL() << "cannot prepare " << readonly;
    std::string dump = work + "/" + c.relative;
    if (c.exists_already) std::ofstream(dump) << existing_content;
    JavaRun java{.main_class = "HeapExhaustion",
                 .agent_options = every_option(dump),
                 .jvm_flags = {"-XX:+UseSerialGC", "-Xmx64m", "-Xcheck:jni"},
                 .cwd = work,
                 .timeout = killing_run_timeout};
    if (sandbox) java.as = sandbox->identity();
    Outcome run = sandbox ? run_java(java, sandbox->installation()) : run_java(java);

    expect_killed_after_one_event(run, heap_event);
    std::string error = with_dump(c.error, dump);
    if (error.empty()) {
        EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
        EXPECT_TRUE(is_heap_dump(dump));
        EXPECT_TRUE(appear_in_order(run.out, {histogram_header, dump_written + "\"" + work + "/" + c.shown + "\n",
                                              memory_report_header, thread_dump}));
    } else {
        EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), error, kill_line, kill_line}));
        EXPECT_EQ(count_of(run.err, "ERROR"), 1u) << run.err;
        EXPECT_TRUE(line_starting_with(run.err, "ERROR").value_or("").ends_with(c.error_ending)) << run.err;
        EXPECT_TRUE(appear_in_order(run.out, {histogram_header, memory_report_header, thread_dump}));
        EXPECT_EQ(run.out.find(dump_written), std::string::npos) << run.out;
        EXPECT_FALSE(is_heap_dump(dump));
    }
    if (c.exists_already) {
        EXPECT_EQ(contents_of(dump), existing_content);
    }
    EXPECT_EQ(crash_logs(work), std::vector<std::string>{});
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Paths, DumpPath, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oomsentry::jvmtest
