#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fakes/recording_output.hpp"
#include "triggers/container_watch.hpp"

namespace oomsentry {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// A v2 machine whose process runs in /app, limited to 400 MiB, in a fixture
// directory that stands in for "/".
class V2Machine {
public:
    explicit V2Machine(const char* limit = "419430400\n") {
        char pattern[] = "/tmp/oomsentry-watch-XXXXXX";
        root_ = mkdtemp(pattern);
        write("/proc/self/mountinfo", "25 1 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
        write("/proc/self/cgroup", "0::/app\n");
        write("/proc/meminfo", "MemTotal:       16384000 kB\n");
        write("/sys/fs/cgroup/app/memory.max", limit);
        use(100 * MIB, 0);
    }
    ~V2Machine() { std::filesystem::remove_all(root_); }
    const std::string& root() const { return root_; }
    void use(std::uint64_t usage, std::uint64_t file) {
        write("/sys/fs/cgroup/app/memory.current", std::to_string(usage) + "\n");
        write("/sys/fs/cgroup/app/memory.stat", "anon " + std::to_string(usage - file) + "\nactive_file 0\ninactive_file " +
                                                    std::to_string(file) + "\n");
    }

private:
    void write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(root_ + name).parent_path());
        std::ofstream(root_ + name) << text;
    }
    std::string root_;
};

TEST(ContainerSetup, WatchesALimitAtTheGivenShareOrTheDefault) {
    V2Machine machine;
    for (auto percent : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{80}}) {
        testing::RecordingOutput err;
        auto setup = set_up_container_watch(percent, err, machine.root());
        EXPECT_TRUE(setup.limit_found);
        ASSERT_NE(setup.watch, nullptr);
        EXPECT_TRUE(err.lines.empty());
        auto figures = setup.watch->container_figures();
        ASSERT_TRUE(figures);
        EXPECT_EQ(figures->limit, 400 * MIB);
        EXPECT_EQ(figures->usage, 100 * MIB);
    }
}

TEST(ContainerSetup, OnlyAGivenShareHearsWhyThereIsNothingToWatch) {
    V2Machine machine("max\n");
    struct Case {
        std::optional<std::uint64_t> percent;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {0, {}},
        {80,
         {"containerMemoryLimit=80 is not watched: the cgroup " + machine.root() +
          "/sys/fs/cgroup/app and its parents have no memory limit\n"}},
    };
    for (const auto& c : cases) {
        testing::RecordingOutput err;
        auto setup = set_up_container_watch(c.percent, err, machine.root());
        EXPECT_FALSE(setup.limit_found);
        EXPECT_EQ(setup.watch, nullptr);
        EXPECT_EQ(err.lines, c.lines);
    }
}

TEST(ContainerSetup, ZeroSwitchesTheWatchOffButTheLimitIsStillKnown) {
    V2Machine machine;
    testing::RecordingOutput err;
    auto setup = set_up_container_watch(0, err, machine.root());
    EXPECT_TRUE(setup.limit_found) << "the heap hint names the container's memory";
    EXPECT_EQ(setup.watch, nullptr);
    EXPECT_TRUE(err.lines.empty());
}

TEST(ContainerWatchPoll, HandsOverACrossingOfWhatReclaimCannotFree) {
    V2Machine machine;
    testing::RecordingOutput err;
    auto setup = set_up_container_watch(90, err, machine.root());
    ASSERT_NE(setup.watch, nullptr);
    EXPECT_FALSE(setup.watch->poll(0));
    // At the limit, but most of it page cache.
    machine.use(400 * MIB, 100 * MIB);
    EXPECT_FALSE(setup.watch->poll(100));
    machine.use(380 * MIB, 4 * MIB);
    auto line = setup.watch->poll(200);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "Resource exhaustion event: the container's memory reached 94% of its 400 MiB limit, not counting 4 MiB "
              "of page cache.");
}

}  // namespace
}  // namespace oomsentry
