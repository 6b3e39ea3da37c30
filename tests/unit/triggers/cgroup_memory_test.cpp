/*
 * Checks how a process's memory limit is found and its usage sampled under cgroup v1 and v2, on a
 * made-up file tree instead of the machine's /proc and /sys. FakeRoot writes the files of a case
 * into a temporary directory, whose path the code under test gets as its root. Two parameterised
 * tests cover the limits that are found, with the level they come from, and the reasons given when
 * there is none. The reader tests sample usage, change the usage file while the reader is open and
 * sample again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <cstdint>
#include <string>

#include "triggers/cgroup_memory.hpp"

namespace oomsentry {
namespace {

// A directory that stands in for "/": the files a case names, nothing else.
class FakeRoot {
public:
    explicit FakeRoot(const std::map<std::string, std::string>& files) {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/oomsentry-cgroup-XXXXXX";
        path_ = mkdtemp(pattern);
        for (const auto& [name, text] : files) {
            // Names begin with a slash and are joined as text. The path operator / would drop
            // path_ in front of an absolute name and lead to the real /proc or /sys.
            std::filesystem::path file = path_ + name;
            std::filesystem::create_directories(file.parent_path());
            // A file that cannot be read: a directory in its place.
            if (text == "<unreadable>") {
                // Reading a directory fails for root too, whom permission bits would not stop.
                std::filesystem::create_directory(file);
                continue;
            }
            // The temporary stream closes at the end of this statement, so the text is in the file
            // before a lookup starts.
            std::ofstream(file) << text;
        }
    }
    ~FakeRoot() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The fourth field is the part of the file system that is mounted, the fifth the mount point; v1
// names its controllers in the options at the end. The cgroup2 line makes this a hybrid machine,
// where the memory controller must still be found under v1.
const std::string V1_MOUNTS =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The path must come from the memory line. The 0:: line belongs to cgroup2 and would put the
// process at the root.
const std::string V1_CGROUP = "8:pids:/\n4:memory:/kubepods/pod1/c1\n1:cpu:/\n0::/\n";
const std::string V2_MOUNTS = "25 1 0:23 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string V2_CGROUP = "0::/system.slice/app.service\n";
// The kernel's figure for the machine, which the lookup is given; /proc/meminfo
// is not read (LXCFS rewrites it to the container's limit).
const std::uint64_t MACHINE = 16384000ull * 1024;
const std::string MEMINFO = "MemTotal:       16384000 kB\nMemFree:         1000 kB\n";
// How v1 shows that no limit is set: the largest signed 64-bit number rounded down to a 4096-byte
// page.
const std::string UNLIMITED_V1 = "9223372036854771712\n";
// The mount point followed by the upper part of the process's path, to which the cases add the
// lower levels. These two must stay in step with the mount and cgroup texts above.
const std::string V1 = "/sys/fs/cgroup/memory/kubepods";
const std::string V2 = "/sys/fs/cgroup/system.slice";

struct Found {
    const char* name;
    std::map<std::string, std::string> files;
    // The version, dir and limit expected describe the level whose limit applies, which may be a
    // parent of the process's own cgroup.
    CgroupVersion version;
    std::string dir;  // below the fake root
    std::uint64_t limit;
};

void PrintTo(const Found& f, std::ostream* os) { *os << f.name; }

class LimitFound : public ::testing::TestWithParam<Found> {};

TEST_P(LimitFound, AtTheLevelThatBinds) {
    const Found& c = GetParam();
    FakeRoot root(c.files);
    auto found = find_memory_limit(root.path(), MACHINE);
    ASSERT_TRUE(found) << to_string(found.error());
    EXPECT_EQ(found->version, c.version);
    EXPECT_EQ(found->dir, root.path() + c.dir);
    EXPECT_EQ(found->limit, c.limit);
}

// Puts the limit files of a case on top of a common v1 machine, with the process in
// /kubepods/pod1/c1.
std::map<std::string, std::string> v1_files(std::map<std::string, std::string> levels) {
    std::map<std::string, std::string> files{{"/proc/self/mountinfo", V1_MOUNTS},
                                             {"/proc/self/cgroup", V1_CGROUP},
                                             {"/proc/meminfo", MEMINFO}};
    // Assignment instead of insert, so a case can replace a common file, as v1_lxcfs_meminfo does
    // with /proc/meminfo.
    for (auto& [name, text] : levels) files[name] = text;
    return files;
}

// The same for a v2 machine, with the process in /system.slice/app.service.
std::map<std::string, std::string> v2_files(std::map<std::string, std::string> levels) {
    std::map<std::string, std::string> files{
        {"/proc/self/mountinfo", V2_MOUNTS}, {"/proc/self/cgroup", V2_CGROUP}, {"/proc/meminfo", MEMINFO}};
    for (auto& [name, text] : levels) files[name] = text;
    return files;
}

// The smallest usable limit from the process's cgroup up to the mount wins. In v1_parent c1 has
// none, pod1 has 1 GiB and kubepods 2 GiB, so pod1 is the answer. Levels without a limit file are
// passed over, as in v1_own_below_parent. In v1_container_view the mounted part equals the
// process's path, so nothing is left to add and the mount point itself is the level.
INSTANTIATE_TEST_SUITE_P(
    Cgroups, LimitFound,
    ::testing::Values(
        Found{"v1_own",
              v1_files({{V1 + "/pod1/c1/memory.limit_in_bytes", "419430400\n"},
                        {V1 + "/pod1/memory.limit_in_bytes", UNLIMITED_V1},
                        {V1 + "/memory.limit_in_bytes", UNLIMITED_V1},
                        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", UNLIMITED_V1}}),
              CgroupVersion::V1, V1 + "/pod1/c1", 419430400},
        // The pod's limit binds the container below it that has none.
        Found{"v1_parent",
              v1_files({{V1 + "/pod1/c1/memory.limit_in_bytes", UNLIMITED_V1},
                        {V1 + "/pod1/memory.limit_in_bytes", "1073741824\n"},
                        {V1 + "/memory.limit_in_bytes", "2147483648\n"}}),
              CgroupVersion::V1, V1 + "/pod1", 1073741824},
        Found{"v1_own_below_parent",
              v1_files({{V1 + "/pod1/c1/memory.limit_in_bytes", "104857600\n"},
                        {V1 + "/pod1/memory.limit_in_bytes", "1073741824\n"}}),
              CgroupVersion::V1, V1 + "/pod1/c1", 104857600},
        // Inside a container the mount shows the container's own cgroup as its root.
        Found{"v1_container_view",
              {{"/proc/self/mountinfo",
                "36 32 0:33 /kubepods/pod1/c1 /sys/fs/cgroup/memory ro,relatime - cgroup cgroup rw,memory\n"},
               {"/proc/self/cgroup", V1_CGROUP},
               {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n"}},
              CgroupVersion::V1, "/sys/fs/cgroup/memory", 268435456},
        // Levels above the mount are not shown; v1's own stat sums their limits up.
        Found{"v1_hidden_ancestor",
              {{"/proc/self/mountinfo",
                "36 32 0:33 /kubepods/pod1/c1 /sys/fs/cgroup/memory ro,relatime - cgroup cgroup rw,memory\n"},
               {"/proc/self/cgroup", V1_CGROUP},
               {"/sys/fs/cgroup/memory/memory.limit_in_bytes", UNLIMITED_V1},
               {"/sys/fs/cgroup/memory/memory.stat", "cache 0\nrss 10\nhierarchical_memory_limit 536870912\n"}},
              CgroupVersion::V1, "/sys/fs/cgroup/memory", 536870912},
        // mountinfo writes a blank in a mount point as \040.
        Found{"v1_escaped_mount_point",
              {{"/proc/self/mountinfo", "36 32 0:33 / /cg\\040mem rw - cgroup cgroup rw,memory,nosuid\n"},
               {"/proc/self/cgroup", "4:memory:/c1\n"},
               {"/cg mem/c1/memory.limit_in_bytes", "419430400\n"}},
              CgroupVersion::V1, "/cg mem/c1", 419430400},
        Found{"v2_own",
              v2_files({{V2 + "/app.service/memory.max", "419430400\n"}, {V2 + "/memory.max", "max\n"}}),
              CgroupVersion::V2, V2 + "/app.service", 419430400},
        // The root level has no memory.max at all.
        Found{"v2_parent",
              v2_files({{V2 + "/app.service/memory.max", "max\n"}, {V2 + "/memory.max", "524288000\n"}}),
              CgroupVersion::V2, V2, 524288000},
        // A limit of 0 above the process's own level is no usable figure: the
        // next level binds.
        Found{"v1_zero_parent",
              v1_files({{V1 + "/pod1/c1/memory.limit_in_bytes", UNLIMITED_V1},
                        {V1 + "/pod1/memory.limit_in_bytes", "0\n"},
                        {V1 + "/memory.limit_in_bytes", "2147483648\n"}}),
              CgroupVersion::V1, V1, 2147483648},
        // Under LXCFS /proc/meminfo shows the container's limit as the machine's memory.
        Found{"v1_lxcfs_meminfo",
              v1_files({{V1 + "/pod1/c1/memory.limit_in_bytes", "419430400\n"},
                        {"/proc/meminfo", "MemTotal:         409600 kB\nMemFree:          100000 kB\n"}}),
              CgroupVersion::V1, V1 + "/pod1/c1", 419430400},
        // A cgroup namespace shows the process at "/", the mount at its own cgroup.
        Found{"v2_namespace",
              {{"/proc/self/mountinfo", "25 1 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
               {"/proc/self/cgroup", "0::/\n"},
               {"/sys/fs/cgroup/memory.max", "314572800\n"}},
              CgroupVersion::V2, "/sys/fs/cgroup", 314572800}),
    [](const auto& info) { return std::string(info.param.name); });

struct NotFound {
    const char* name;
    std::map<std::string, std::string> files;
    std::string reason;  // a part of the line, with the fake root written as ROOT
};

void PrintTo(const NotFound& n, std::ostream* os) { *os << n.name; }

class LimitNotFound : public ::testing::TestWithParam<NotFound> {};

TEST_P(LimitNotFound, SaysWhy) {
    const NotFound& c = GetParam();
    FakeRoot root(c.files);
    auto found = find_memory_limit(root.path(), MACHINE);
    // found->dir is read only if the assertion fails, and then there is a value to read.
    ASSERT_FALSE(found) << found->dir;
    std::string reason = c.reason;
    // The temporary directory has a new name each time, so a case writes ROOT for it. Only the
    // first ROOT is replaced, so a reason may hold just one.
    if (auto at = reason.find("ROOT"); at != std::string::npos) reason.replace(at, 4, root.path());
    EXPECT_NE(to_string(found.error()).find(reason), std::string::npos) << to_string(found.error());
    // The files read end in a newline, which must not get into the message.
    EXPECT_EQ(to_string(found.error()).find('\n'), std::string::npos) << "one line";
}

// A missing limit file is passed over, but one that is there and cannot be read or parsed is an
// error. In v2_zero_limit the 0 stands at the process's own level and ends the search although the
// parent has a usable limit; above that level a 0 is skipped. In limit_above_the_machine 32 GiB
// stands against the 15.625 GiB of MACHINE.
INSTANTIATE_TEST_SUITE_P(
    Cgroups, LimitNotFound,
    ::testing::Values(
        NotFound{"v1_unlimited",
                 v1_files({{V1 + "/pod1/c1/memory.limit_in_bytes", UNLIMITED_V1},
                           {V1 + "/pod1/memory.limit_in_bytes", UNLIMITED_V1}}),
                 "the cgroup ROOT" + V1 + "/pod1/c1 and its parents have no memory limit"},
        NotFound{"v2_max_everywhere",
                 v2_files({{V2 + "/app.service/memory.max", "max\n"}, {V2 + "/memory.max", "max\n"}}),
                 "have no memory limit"},
        // A hybrid machine: cgroup v2 mounted, but without the memory controller.
        NotFound{"v2_without_memory_controller", v2_files({{V2 + "/app.service/cgroup.procs", "1\n"}}),
                 "the cgroup v2 ROOT" + V2 + "/app.service has no memory controller"},
        NotFound{"no_cgroup_mount",
                 {{"/proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"},
                  {"/proc/self/cgroup", V1_CGROUP}},
                 "no cgroup memory controller is mounted"},
        NotFound{"unreadable_limit", v1_files({{V1 + "/pod1/c1/memory.limit_in_bytes", "<unreadable>"}}),
                 "cannot read ROOT" + V1 + "/pod1/c1/memory.limit_in_bytes: Is a directory"},
        NotFound{"garbled_limit", v1_files({{V1 + "/pod1/c1/memory.limit_in_bytes", "lots\n"}}), "holds no number"},
        NotFound{"no_proc_self_cgroup", {{"/proc/self/mountinfo", V1_MOUNTS}}, "cannot read ROOT/proc/self/cgroup"},
        NotFound{"v1_zero_limit", v1_files({{V1 + "/pod1/c1/memory.limit_in_bytes", "0\n"}}),
                 "memory.limit_in_bytes holds a limit of 0, no usable limit"},
        NotFound{"v2_zero_limit",
                 v2_files({{V2 + "/app.service/memory.max", "0\n"}, {V2 + "/memory.max", "524288000\n"}}),
                 "memory.max holds a limit of 0, no usable limit"},
        // A limit the machine cannot reach limits nothing.
        NotFound{"limit_above_the_machine",
                 v1_files({{V1 + "/pod1/c1/memory.limit_in_bytes", "34359738368\n"}}),
                 "is not below the machine's memory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CgroupMemoryReader, SamplesUsageAndWhatReclaimFreesOfEitherVersion) {
    constexpr std::uint64_t KIB = 1024;
    // The two lines that matter are VmPTE, the page tables, and Threads; the others check that the
    // right keys are picked.
    const std::string status = "Name:\tjava\nVmRSS:\t  90000 kB\nVmPTE:\t     400 kB\nThreads:\t20\n";
    struct Case {
        const char* name;
        CgroupVersion version;
        std::map<std::string, std::string> files;  // besides the usage
        // In bytes, and worked out by hand from the files of the case.
        std::uint64_t reclaimable_kernel;
    };
    // v1's keys without "total_" count the level alone.
    const std::string v1_stat =
        "cache 1\ninactive_file 1\nactive_file 1\ntotal_cache 9000\ntotal_inactive_file 6000\ntotal_active_file "
        "2000\n";
    // file is 1000 above the two file lists together, and that is the shmem, which dropping file
    // pages does not free. The expected figure is therefore 2000 + 6000.
    const std::string v2_stat = "anon 100000\nfile 9000\nshmem 1000\nactive_file 2000\ninactive_file 6000\n";
    // In v1_kernel_memory 5000000 - 655360 - 409600 leaves 3935040. In v1_kernel_memory_of_threads
    // the same deductions exceed the 600000 in use, and the result must stop at 0 instead of
    // wrapping round as an unsigned number. Without the process's status the threads' share is
    // unknown, and nothing is counted as reclaimable.
    const Case cases[] = {
        // Of v1's kernel memory, the process's threads (20 of 32 KiB) and page
        // tables (400 KiB) cannot be freed; the rest, dentries and inodes, can.
        {"v1_kernel_memory", CgroupVersion::V1,
         {{"/cg/memory.stat", v1_stat}, {"/cg/memory.kmem.usage_in_bytes", "5000000\n"}, {"/proc/self/status", status}},
         5000000 - 20 * 32 * KIB - 400 * KIB},
        // A thread leak: all of the kernel memory is the threads'.
        {"v1_kernel_memory_of_threads", CgroupVersion::V1,
         {{"/cg/memory.stat", v1_stat}, {"/cg/memory.kmem.usage_in_bytes", "600000\n"}, {"/proc/self/status", status}},
         0},
        {"v1_without_kernel_accounting", CgroupVersion::V1, {{"/cg/memory.stat", v1_stat}}, 0},
        {"v1_without_own_status", CgroupVersion::V1,
         {{"/cg/memory.stat", v1_stat}, {"/cg/memory.kmem.usage_in_bytes", "5000000\n"}}, 0},
        {"v2_slab", CgroupVersion::V2,
         {{"/cg/memory.stat", v2_stat + "slab_reclaimable 3000000\nslab_unreclaimable 70000\n"}}, 3000000},
        {"v2_without_slab_keys", CgroupVersion::V2, {{"/cg/memory.stat", v2_stat}}, 0},
    };
    for (const auto& c : cases) {
        // The two versions name their usage file differently; the text in it is the same for all
        // cases.
        std::string usage_file = c.version == CgroupVersion::V1 ? "/cg/memory.usage_in_bytes" : "/cg/memory.current";
        auto files = c.files;
        files[usage_file] = "10000000\n";
        FakeRoot root(files);
        // The root is passed on its own as well, so that the process's status is read from the
        // fake tree and not from the test's own /proc.
        auto reader = CgroupMemoryReader::open({c.version, root.path() + "/cg", 20000000}, root.path());
        ASSERT_TRUE(reader) << c.name << ": " << to_string(reader.error());
        auto sample = reader->sample();
        ASSERT_TRUE(sample) << c.name;
        EXPECT_EQ(sample->usage, 10000000u) << c.name;
        EXPECT_EQ(sample->file, 8000u) << c.name;
        EXPECT_EQ(sample->reclaimable_kernel, c.reclaimable_kernel) << c.name;
        // For v1_kernel_memory this is 10000000 - 8000 - 3935040 = 6056960.
        EXPECT_EQ(sample->unreclaimable(), 10000000u - 8000u - c.reclaimable_kernel) << c.name;
        // Read again from the start: the files stay open.
        std::ofstream(root.path() + usage_file) << "15000000\n";
        // The stream truncates and rewrites the same file, so a descriptor opened earlier sees the
        // new text. Both texts are nine bytes long, so a reader that went on from its old position
        // would find the end of the file.
        EXPECT_EQ(reader->sample()->usage, 15000000u) << c.name;
    }
}

TEST(CgroupMemoryReader, RefusesACgroupWhoseFilesItCannotRead) {
    // Only v2's usage file is here, and the stat lacks the file keys, so each open below fails for
    // a different reason. Both must fail on opening, before a sample is asked for.
    FakeRoot root({{"/cg/memory.current", "100\n"}, {"/cg/memory.stat", "anon 100\n"}});
    auto missing = CgroupMemoryReader::open({CgroupVersion::V1, root.path() + "/cg", 200});
    ASSERT_FALSE(missing);
    EXPECT_NE(to_string(missing.error()).find("memory.usage_in_bytes"), std::string::npos)
        << to_string(missing.error());
    // The usage can be read this time, so the refusal comes from the stat: absent file keys must
    // not pass for 0 bytes of file memory.
    auto no_file_keys = CgroupMemoryReader::open({CgroupVersion::V2, root.path() + "/cg", 200});
    ASSERT_FALSE(no_file_keys) << "a stat without the file keys";
}

}  // namespace
}  // namespace oomsentry
