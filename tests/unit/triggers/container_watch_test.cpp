/*
 * Each test lays out a small cgroup v2 file tree in a temporary directory and hands its root to
 * set_up_container_watch, so the real machine's limits play no part. The setup tests check three
 * results together: whether a limit was found, whether there is a watch, and which lines were
 * written. The poll test rewrites the usage files between polls and passes in its own clock, so
 * the growth rate doesn't depend on how fast the test runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fakes/recording_output.hpp"
#include "triggers/container_watch.hpp"
#include "options/parms.hpp"

namespace oomsentry {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// A v2 machine whose process runs in /app, limited to 400 MiB, in a fixture
// directory that stands in for "/".
class V2Machine {
public:
    // The defaults give a 400 MiB limit on a machine of 16000 MiB. mkdtemp fills in the X's in
    // place, so the pattern has to be a writable array, and root_ must be set before the first
    // write.
    explicit V2Machine(const char* limit = "419430400\n", const char* meminfo = "MemTotal:       16384000 kB\n") {
        char pattern[] = "/tmp/oomsentry-watch-XXXXXX";
        root_ = mkdtemp(pattern);
        // The mount point from mountinfo and the path after "0::" together lead to
        // /sys/fs/cgroup/app, where the limit and usage files are.
        write("/proc/self/mountinfo", "25 1 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
        write("/proc/self/cgroup", "0::/app\n");
        write("/proc/meminfo", meminfo);
        write("/sys/fs/cgroup/app/memory.max", limit);
        use(100 * MIB, 0);
    }
    ~V2Machine() { std::filesystem::remove_all(root_); }
    const std::string& root() const { return root_; }
    // `file` is the part of `usage` that is page cache, all of it listed as inactive. It must not
    // exceed `usage`: the subtraction is unsigned and would wrap.
    void use(std::uint64_t usage, std::uint64_t file) {
        write("/sys/fs/cgroup/app/memory.current", std::to_string(usage) + "\n");
        write("/sys/fs/cgroup/app/memory.stat", "anon " + std::to_string(usage - file) + "\nactive_file 0\ninactive_file " +
                                                    std::to_string(file) + "\n");
    }

private:
    // Names begin with a slash and are appended as text, because joining them as paths would drop
    // the root. The temporary stream truncates the old contents and closes at the end of the
    // statement, so the next poll reads complete figures.
    void write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(root_ + name).parent_path());
        std::ofstream(root_ + name) << text;
    }
    std::string root_;
};

TEST(ContainerSetup, WatchesALimitAtTheGivenShareOrTheDefault) {
    V2Machine machine;
    // The empty entry stands for an option that was not given, the other for a given 80.
    for (auto percent : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{80}}) {
        testing::RecordingOutput err;
        auto setup = set_up_container_watch(percent.value_or(DEFAULT_CONTAINER_MEMORY_LIMIT), percent.has_value(), err,
                                            machine.root());
        EXPECT_TRUE(setup.limit_found);
        ASSERT_NE(setup.watch, nullptr);
        EXPECT_TRUE(err.lines.empty());
        auto figures = setup.watch->container_figures();
        ASSERT_TRUE(figures);
        EXPECT_EQ(figures->limit, 400 * MIB);
        EXPECT_EQ(figures->usage, 100 * MIB);
    }
}

// Under LXCFS /proc/meminfo shows the container's limit as the machine's
// memory; the kernel's own figure still tells the two apart.
TEST(ContainerSetup, ALimitIsFoundUnderLxcfs) {
    // 409600 kB is exactly the 400 MiB limit, so comparing the limit with MemTotal alone would
    // make the container look unlimited.
    V2Machine machine("419430400\n", "MemTotal:         409600 kB\nMemFree:          300000 kB\n");
    testing::RecordingOutput err;
    auto setup = set_up_container_watch(90, true, err, machine.root());
    EXPECT_TRUE(setup.limit_found) << "the heap hint names the container's memory";
    EXPECT_NE(setup.watch, nullptr);
    EXPECT_TRUE(err.lines.empty());
}

TEST(ContainerSetup, OnlyAGivenShareHearsWhyThereIsNothingToWatch) {
    struct Case {
        const char* limit;
        std::optional<std::uint64_t> percent;
        std::string line;  // after the root
    };
    // "max" is how cgroup v2 writes no limit. A given share of 0 asks for no watch, so it gets no
    // line either.
    const Case cases[] = {
        {"max\n", std::nullopt, ""},
        {"max\n", 0, ""},
        {"max\n", 80, "/sys/fs/cgroup/app and its parents have no memory limit\n"},
        // A limit of 0 is no usable limit: no watch, and no division by it.
        {"0\n", std::nullopt, ""},
        {"0\n", 80, "/sys/fs/cgroup/app/memory.max holds a limit of 0, no usable limit\n"},
    };
    for (const auto& c : cases) {
        V2Machine machine(c.limit);
        testing::RecordingOutput err;
        auto setup = set_up_container_watch(c.percent.value_or(DEFAULT_CONTAINER_MEMORY_LIMIT), c.percent.has_value(),
                                            err, machine.root());
        EXPECT_FALSE(setup.limit_found);
        EXPECT_EQ(setup.watch, nullptr);
        std::vector<std::string> lines;
        if (!c.line.empty()) {
            std::string prefix = std::string(c.limit) == "0\n" ? "" : "the cgroup ";
            // The 80 can be fixed here because the rows that expect a line are the ones with a
            // share of 80.
            lines.push_back("containerMemoryLimit=80 is not watched: " + prefix + machine.root() + c.line);
        }
        EXPECT_EQ(err.lines, lines) << c.limit;
    }
}

TEST(ContainerSetup, ZeroSwitchesTheWatchOffButTheLimitIsStillKnown) {
    V2Machine machine;
    testing::RecordingOutput err;
    auto setup = set_up_container_watch(0, true, err, machine.root());
    EXPECT_TRUE(setup.limit_found) << "the heap hint names the container's memory";
    EXPECT_EQ(setup.watch, nullptr);
    EXPECT_TRUE(err.lines.empty());
}

TEST(ContainerWatchPoll, HandsOverGrowthOfWhatReclaimCannotFree) {
    V2Machine machine;
    testing::RecordingOutput err;
    auto setup = set_up_container_watch(90, true, err, machine.root());
    ASSERT_NE(setup.watch, nullptr);
    // Page cache growing to the limit: nothing.
    std::int64_t now = 0;
    // The clock counts milliseconds. Usage climbs from 100 to 400 MiB over 31 polls, yet usage
    // less cache stays at 100 MiB.
    for (std::uint64_t cache = 0; cache <= 300 * MIB; cache += 10 * MIB, now += 100) {
        machine.use(100 * MIB + cache, cache);
        EXPECT_FALSE(setup.watch->poll(now, std::nullopt)) << now;
    }
    // 1 MiB a poll of anonymous memory from 300 MiB, beside 4 MiB of cache.
    std::optional<std::string> line;
    // The clock runs on from the first loop. 1 MiB every 100 ms is the 10 MiB/s in the line, and
    // 91% of 400 MiB is 364 MiB without the cache. The jump from 100 to 300 MiB between the loops
    // must not show in that rate.
    for (std::uint64_t held = 300 * MIB; !line && held < 400 * MIB; held += MIB, now += 100) {
        machine.use(held + 4 * MIB, 4 * MIB);
        line = setup.watch->poll(now, std::nullopt);
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "Resource exhaustion event: the container's memory reached 91% of its 400 MiB limit, growing by 10 MiB/s, "
              "not counting 4 MiB of page cache and 0 bytes of reclaimable kernel memory.");
}

}  // namespace
}  // namespace oomsentry
