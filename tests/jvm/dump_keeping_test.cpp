// Dumps that the disk can keep, in real JVMs: the rotation of earlier dumps,
// the free space checked before a dump, a dump cut short removed, the JVM's
// compressed dump, and the summary left for the container platform.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "agent_lines.hpp"
#include "hprof_walker.hpp"
#include "jvm_runner.hpp"
#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

namespace fs = std::filesystem;

// CacheLeak waits for the warm-up and then fills the heap with small objects,
// whose dump is larger than the heap they fill (about 1.5 times here).
const std::vector<std::string> small_heap = {"-Xmx32m", "-XX:+UseSerialGC"};

// A tmpfs of the given size, mounted for the test's life.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& size) {
        fs::create_directory(dir_.path() + "/disk");
        path_ = dir_.path() + "/disk";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
    bool mounted_ = false;
};

std::optional<std::string> written_dump(const Outcome& run) {
    auto line = line_starting_with(run.out, "Heapdump written to \"");
    if (!line || !line->ends_with('"')) return std::nullopt;
    return line->substr(std::string("Heapdump written to \"").size(),
                        line->size() - std::string("Heapdump written to \"").size() - 1);
}

HprofWalk walk_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return walk_hprof(in);
}

TEST(DumpRotation, ThreeJvmsInARowLeaveTheTwoNewestDumpsAndTouchNothingElse) {
    TempDir work;
    std::string dir = fs::canonical(work.path()).string() + "/dumps";
    fs::create_directory(dir);
    // A dump of another tool, a name that only looks like the template's, a text file.
    for (const char* name : {"other.hprof", "heap-latest.hprof", "notes.txt"}) std::ofstream(dir + "/" + name) << name;

    std::vector<std::string> written;
    for (int i = 0; i < 3; ++i) {
        Outcome run = run_java({.main_class = "HeapExhaustion",
                                .agent_options = "printMemoryUsage=0,heapDumpKeep=2,heapDumpPath=" + dir +
                                                 "/heap-%Y%m%d-%H%M%S-%3f.hprof",
                                .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                                .timeout = killing_run_timeout});
        ASSERT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
        EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
        auto dump = written_dump(run);
        ASSERT_TRUE(dump.has_value()) << run.out;
        written.push_back(fs::path(*dump).filename().string());
    }

    std::vector<std::string> expected = {"heap-latest.hprof", "notes.txt", "other.hprof", written[1], written[2]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(dir), expected);
    for (const char* name : {"other.hprof", "heap-latest.hprof", "notes.txt"}) EXPECT_EQ(contents_of(dir + "/" + name), name);
    for (int i : {1, 2}) EXPECT_TRUE(walk_file(dir + "/" + written[i]).complete) << written[i];
}

// A file as an earlier dump would be: modified that many seconds after the
// epoch, owned by that user.
void earlier_dump(const std::string& path, long modified, uid_t owner) {
    std::ofstream(path) << "earlier";
    timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

constexpr long YEAR_2020 = 1'577'836'800;
constexpr long YEAR_2099 = 4'070'908'800;
const std::string rotated_template = "/heap-%Y%m%d-%H%M%S-%3f.hprof";

// A directory shared like /tmp (sticky, everyone writes): another user's
// dumps of the same name, one of them dated 2099 to outlast all others.
TEST(DumpRotation, InASharedDirectoryTouchesOnlyItsOwnUsersDumps) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    TempDir work;
    std::string dir = fs::canonical(work.path()).string() + "/shared";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const std::string own_old = "heap-20200101-000000-000.hprof", own_newer = "heap-20200102-000000-000.hprof",
                      theirs_old = "heap-20200101-120000-000.hprof", theirs_ahead = "heap-20991231-000000-000.hprof";
    earlier_dump(dir + "/" + own_old, YEAR_2020, 0);
    earlier_dump(dir + "/" + own_newer, YEAR_2020 + 86400, 0);
    earlier_dump(dir + "/" + theirs_old, YEAR_2020 + 43200, 65534);
    earlier_dump(dir + "/" + theirs_ahead, YEAR_2099, 65534);

    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "printMemoryUsage=0,heapDumpKeep=2,heapDumpPath=" + dir + rotated_template,
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                            .timeout = killing_run_timeout});

    ASSERT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    auto dump = written_dump(run);
    ASSERT_TRUE(dump.has_value()) << run.out;
    std::vector<std::string> expected = {own_newer, theirs_old, theirs_ahead, fs::path(*dump).filename().string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(dir), expected);
}

// An unprivileged JVM in a sticky directory with a newer dump of root's,
// which it may not remove, and one of its own that cannot be removed (a
// mount point): both stay, one line names the second, and the rest go.
TEST(DumpRotation, AsAnUnprivilegedUserGoesOnPastWhatItMayNotRemove) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the JVM as another user";
    UnprivilegedInstallation unprivileged;
    const uid_t uid = unprivileged.identity().uid;
    std::string dir = fs::canonical(unprivileged.dir()).string() + "/shared";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const std::string own_1 = "heap-20200101-000000-000.hprof", own_2 = "heap-20200102-000000-000.hprof",
                      own_busy = "heap-20200103-000000-000.hprof", roots = "heap-20200104-000000-000.hprof";
    earlier_dump(dir + "/" + own_1, YEAR_2020, uid);
    earlier_dump(dir + "/" + own_2, YEAR_2020 + 86400, uid);
    earlier_dump(dir + "/" + own_busy, YEAR_2020 + 2 * 86400, uid);
    earlier_dump(dir + "/" + roots, YEAR_2020 + 3 * 86400, 0);
    // What the name shows once mounted over: a dump as old as the one under it.
    std::string source = unprivileged.dir() + "/mounted";
    earlier_dump(source, YEAR_2020 + 2 * 86400, uid);
    const std::string busy = dir + "/" + own_busy;
    if (::mount(source.c_str(), busy.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot bind-mount here";

    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "printMemoryUsage=0,heapDumpKeep=1,heapDumpPath=" + dir + rotated_template,
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                            .as = unprivileged.identity(),
                            .timeout = killing_run_timeout},
                           unprivileged.installation());
    ::umount2(busy.c_str(), MNT_DETACH);

    ASSERT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    auto dump = written_dump(run);
    ASSERT_TRUE(dump.has_value()) << run.out << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {"ERROR: HeapDump action failed: failed to remove the old heap dump \"" + busy +
                                              "\", left in place: I/O error: Device or resource busy (os error 16)\n",
                                          kill_line}))
        << run.err;
    EXPECT_EQ(count_of(run.err, "ERROR"), 1u) << run.err;
    std::vector<std::string> expected = {own_busy, roots, fs::path(*dump).filename().string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(dir), expected);
}

// Replicas of one service, each with its pod's host name, on one volume.
TEST(DumpPathNames, ReplicasSharingADirectoryEachKeepTheirOwnNewestDump) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a host name of its own";
    Command probe{.argv = {"/usr/bin/unshare", "--uts", "/bin/true"}, .timeout = std::chrono::seconds(30)};
    if (Outcome probed = run(probe); probed.exit_code() != 0) GTEST_SKIP() << "no UTS namespace here: " << probed.err;
    TempDir work;
    std::string dir = fs::canonical(work.path()).string();
    const std::string options =
        "printMemoryUsage=0,heapDumpKeep=1,heapDumpPath=" + dir + "/heap-%{hostname}-%Y%m%d-%H%M%S-%3f.hprof";
    std::map<std::string, std::vector<std::string>> written;
    for (const char* host : {"web-0", "web-1", "web-0", "web-1"}) {
        Command command{.argv = {"/usr/bin/unshare", "--uts", "/bin/sh", "-c",
                                 std::string("hostname ") + host + " && exec \"$@\"", "sh"},
                        .timeout = killing_run_timeout};
        for (auto& word : java_argv({.agent_options = options, .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                                     .main_class = "RobustPidOom"})) {
            command.argv.push_back(word);
        }
        Outcome run = jvmtest::run(command);
        ASSERT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
        EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
        auto dump = written_dump(run);
        ASSERT_TRUE(dump.has_value()) << run.out;
        EXPECT_TRUE(fs::path(*dump).filename().string().starts_with(std::string("heap-") + host + "-")) << *dump;
        written[host].push_back(fs::path(*dump).filename().string());
    }
    std::vector<std::string> expected = {written["web-0"][1], written["web-1"][1]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(dir), expected);
}

// A value that holds "/" and ".." lands in a directory of its own name,
// inside the one the template names; the pid is the JVM's own.
TEST(DumpPathNames, AValueFromTheEnvironmentStaysInsideTheDirectory) {
    TempDir work;
    std::string dir = fs::canonical(work.path()).string();
    fs::create_directory(dir + "/dumps");
    Command command{.argv = java_argv({.agent_options = "printMemoryUsage=0,heapDumpPath=" + dir +
                                                        "/dumps/%{env:ZONE}/heap-%{pid}.hprof",
                                       .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                                       .main_class = "RobustPidOom"}),
                    .env = {"ZONE=../../.."},
                    .timeout = killing_run_timeout};
    Outcome run = jvmtest::run(command);

    ASSERT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    auto pid = line_starting_with(run.out, "pid ");
    ASSERT_TRUE(pid.has_value()) << run.out;
    std::string dump = dir + "/dumps/.._.._../heap-" + pid->substr(4) + ".hprof";
    EXPECT_EQ(written_dump(run), dump);
    EXPECT_TRUE(is_heap_dump(dump));
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"dumps"});
    EXPECT_EQ(files_in(dir + "/dumps"), std::vector<std::string>{".._.._.."});
}

TEST(DumpPathNames, AnUnsetEnvironmentVariableIsRefusedAtStartUp) {
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "heapDumpPath=/tmp/heap-%{env:OOMSENTRY_NOT_SET}.hprof",
                            .jvm_flags = {"-Xmx32m"},
                            .timeout = std::chrono::seconds(30)});
    EXPECT_EQ(run.exit_code(), 1) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {"heapDumpPath: \"%{env:OOMSENTRY_NOT_SET}\": the environment variable "
                                          "OOMSENTRY_NOT_SET is not set\n"}))
        << run.err;
    EXPECT_EQ(count_of(run.err, "heapDumpPath"), 1u) << run.err;
    EXPECT_EQ(run.out.find("allocating"), std::string::npos) << run.out;
}

struct TooSmallDisk {
    const char* name;
    const char* size;
    // The error line, "{dump}" standing for the dump's path: its beginning and its end.
    std::string error_start;
    std::string error_end;
};

void PrintTo(const TooSmallDisk& c, std::ostream* os) { *os << c.name; }

class DumpRoom : public testing::TestWithParam<TooSmallDisk> {};

// Whether the dump is refused before it starts or fails on the way, nothing
// is left on the disk, and the report and the kill follow.
TEST_P(DumpRoom, ThatIsTooSmallLeavesNoFileAndTheReportAndKillFollow) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    SmallDisk disk(GetParam().size);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string dump = disk.path() + "/heap.hprof";
    auto with_dump = [&](std::string text) {
        std::size_t at = text.find("{dump}");
        return at == std::string::npos ? text : text.replace(at, 6, dump);
    };
    Outcome run = run_java({.main_class = "CacheLeak",
                            .agent_options = "heapDumpPath=" + dump,
                            .jvm_flags = small_heap,
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), with_dump(GetParam().error_start), kill_line,
                                          kill_line}));
    auto error = line_starting_with(run.err, "ERROR: HeapDump");
    ASSERT_TRUE(error.has_value()) << run.err;
    EXPECT_TRUE(error->ends_with(GetParam().error_end)) << *error;
    EXPECT_EQ(count_of(run.err, "ERROR"), 1u) << run.err;
    EXPECT_EQ(files_in(disk.path()), std::vector<std::string>{});
    EXPECT_TRUE(appear_in_order(run.out, {memory_report_header, thread_dump}));
    EXPECT_EQ(run.out.find("Heapdump written"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Disks, DumpRoom,
    testing::Values(
        TooSmallDisk{"SmallerThanTheHeapRefusesTheDump", "16m",
                     "ERROR: HeapDump action failed: heap dump \"{dump}\" not started: 16.0 MiB free on its file "
                     "system, about ",
                     " of heap in use: I/O error: No space left on device (os error 28)"},
        // Room for the heap in use, not for the larger dump of its small
        // objects: the check lets it start, and the disk fills.
        TooSmallDisk{"FilledMidwayLosesThePartialFile", "40m",
                     "ERROR: HeapDump action failed: GC.heap_dump \"{dump}\" failed: Dump file is incomplete: No "
                     "space left on device\n",
                     ": No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

// On the build's JDK and on every other one on the machine: the request goes
// over the JVM's attach protocol, which each JDK implements anew.
TEST(CompressedDump, IsAGzipFileOfACompleteHprofDumpOnEveryJdk) {
    std::vector<std::string> jdks = {OOMSENTRY_JAVA};
    for (const auto& java : other_jdks()) jdks.push_back(java);
    for (const auto& java : jdks) {
        SCOPED_TRACE(java);
        if (auto refused = refusal_of(java, {"-Xmx32m", "-XX:+UseSerialGC"})) {
            std::cout << "skipped " << java << ": " << *refused << "\n";
            continue;
        }
        TempDir work;
        std::string dir = fs::canonical(work.path()).string();
        JavaLaunch launch{.java = java,
                          .agent_options = "heapDumpCompression=1,heapDumpPath=" + dir + "/heap-%H%M%S.hprof.gz",
                          .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC", "-Xcheck:jni"},
                          .main_class = "CacheLeak"};
        Outcome run = jvmtest::run(Command{.argv = java_argv(launch), .cwd = dir, .timeout = killing_run_timeout});

        EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
        EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
        auto dump = written_dump(run);
        ASSERT_TRUE(dump.has_value()) << run.out;
        EXPECT_TRUE(dump->ends_with(".hprof.gz")) << *dump;
        EXPECT_EQ(contents_of(*dump).substr(0, 2), "\x1f\x8b");
        // The warm-up started the JVM's attach listener without a thread dump
        // of its own: the only one is the kill's.
        EXPECT_EQ(count_of(run.out, thread_dump), 1u);

        Outcome unzipped = jvmtest::run(Command{.argv = {"/bin/gzip", "-dc", *dump}, .timeout = std::chrono::seconds(60)});
        ASSERT_EQ(unzipped.exit_code(), 0) << unzipped.err;
        std::istringstream hprof(unzipped.out);
        HprofWalk walk = walk_hprof(hprof);
        EXPECT_TRUE(walk.complete) << walk.problem;
        EXPECT_LT(fs::file_size(*dump), unzipped.out.size() / 2);
        EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
    }
}

// Without the attach mechanism the JVM cannot be asked for a compressed dump:
// one line says so, nothing is left on the disk, the report and the kill follow.
TEST(CompressedDump, WithoutTheAttachMechanismIsOneErrorAndTheKillFollows) {
    TempDir work;
    std::string dir = fs::canonical(work.path()).string();
    Outcome run = run_java({.main_class = "CacheLeak",
                            .agent_options = "heapDumpCompression=1,heapDumpPath=" + dir + "/heap.hprof.gz",
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC", "-XX:+DisableAttachMechanism"},
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0),
                                          "ERROR: HeapDump action failed: the JVM's attach listener /tmp/.java_pid",
                                          kill_line, kill_line}));
    EXPECT_EQ(count_of(run.err, "ERROR"), 1u) << run.err;
    EXPECT_EQ(files_in(dir), std::vector<std::string>{});
    EXPECT_TRUE(appear_in_order(run.out, {memory_report_header, thread_dump}));
}

struct MismatchedName {
    const char* name;
    std::string options;
    std::string line;
};

// With "GC.heap_dump -gz=1 " and its quotes, one byte more than the 1,024 of
// a command that the JVM's attach listener reads.
// 1,004 bytes, in directories of 200 bytes: each a name file systems take.
const std::string uncarried_path = [] {
    std::string path = "/tmp/";
    for (std::size_t i = 0; i < 990; ++i) path += i % 201 == 200 ? '/' : 'l';
    return path + ".hprof.gz";
}();

void PrintTo(const MismatchedName& c, std::ostream* os) { *os << c.name; }

class CompressedDumpName : public testing::TestWithParam<MismatchedName> {};

TEST_P(CompressedDumpName, ThatDoesNotFitTheCompressionIsRefusedAtStartUp) {
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = GetParam().options,
                            .jvm_flags = {"-Xmx32m"},
                            .timeout = std::chrono::seconds(30)});
    EXPECT_EQ(run.exit_code(), 1) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {GetParam().line})) << run.err;
    EXPECT_EQ(run.out.find("allocating"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Names, CompressedDumpName,
    testing::Values(MismatchedName{"PlainNameWithCompression", "heapDumpCompression=1,heapDumpPath=/tmp/h.hprof",
                                   "heapDumpPath \"/tmp/h.hprof\" must end in .hprof.gz with heapDumpCompression=1: "
                                   "the dump is a gzip file\n"},
                    MismatchedName{"GzipNameWithoutCompression", "heapDumpPath=/tmp/h.hprof.gz",
                                   "heapDumpPath \"/tmp/h.hprof.gz\" names a compressed dump: set "
                                   "heapDumpCompression to a gzip level, 1 to 9, or end the name in .hprof\n"},
                    MismatchedName{"PathTheAttachCommandCannotCarry",
                                   "heapDumpCompression=1,heapDumpPath=" + uncarried_path,
                                   "heapDumpPath \"" + uncarried_path +
                                       "\" is too long for the JVM's compressed dump: its command takes 1025 bytes, the "
                                       "JVM's attach listener reads at most 1024\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A histogram of a hundred rows and a path of over three thousand bytes: the
// summary keeps what matters within the 4,096 bytes Kubernetes reads, and
// gives the histogram only the rows that still fit.
TEST(TerminationLog, HoldsTheSummaryWithinTheLimitWithALongHistogramAndALongPath) {
    TempDir work;
    std::string dir = fs::canonical(work.path()).string();
    std::string deep = dir;
    for (int i = 0; i < 16; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
    std::string dump = deep + "/heap.hprof";
    std::string log = dir + "/termination-log";
    Outcome run = run_java({.main_class = "CacheLeak",
                            .agent_options = "printHeapHistogram=1,heapHistogramMaxEntries=100,terminationLog=" + log +
                                             ",heapDumpPath=" + dump,
                            .jvm_flags = small_heap,
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    std::string summary = contents_of(log);
    EXPECT_LE(summary.size(), 4096u);
    EXPECT_GT(summary.size(), 3500u);
    EXPECT_TRUE(appear_in_order(summary, {"oomsentry ended the JVM:\n", heap_event.substr(1), count_line(1, 0),
                                          histogram_header, "| ", "Heapdump written to \"" + dump + "\"\n",
                                          "   Heap memory: init "}))
        << summary;
    // The header and between one and nine of the ten rows it would take.
    EXPECT_GE(count_of(summary, "\n| "), 2u) << summary;
    EXPECT_LE(count_of(summary, "\n| "), 10u) << summary;
    EXPECT_TRUE(summary.ends_with("\n"));
    // The rows are the table's own, the largest first.
    auto first_row = line_starting_with(run.out, "| ");
    ASSERT_TRUE(first_row.has_value());
    auto second = run.out.find('\n', run.out.find(*first_row)) + 1;
    std::string top_row = run.out.substr(second, run.out.find('\n', second) - second);
    EXPECT_NE(summary.find(top_row + "\n"), std::string::npos) << top_row << "\n" << summary;
}

}  // namespace
}  // namespace oomsentry::jvmtest
