#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "actions/process_memory.hpp"
#include "fakes/recording_output.hpp"
#include "fakes/events.hpp"

namespace oomsentry {
namespace {

TEST(ProcessStatus, ReadsResidentSizeAndThreads) {
    auto status = parse_process_status("Name:\tjava\nVmPeak:\t 9000 kB\nVmRSS:\t  389212 kB\nThreads:\t57\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->resident_bytes, 389212u * 1024);
    EXPECT_EQ(status->threads, 57u);
    EXPECT_FALSE(parse_process_status("Name:\tjava\nThreads:\t57\n")) << "no VmRSS (a kernel thread)";
}

class FixedContainer final : public ContainerFiguresSource {
public:
    std::optional<ContainerFigures> container_figures() const override {
        return ContainerFigures{400 * 1024 * 1024, 4 * 1024 * 1024, 400 * 1024 * 1024};
    }
};

// At the JVM's own exhaustion no Java is called (the JNI environment is null
// here), so the native figures are all there is; they come from the process's
// status file and the container.
TEST(ProcessMemoryRun, PrintsTheProcessAndContainerFigures) {
    char pattern[] = "/tmp/oomsentry-proc-XXXXXX";
    std::string root = mkdtemp(pattern);
    std::filesystem::create_directories(root + "/proc/self");
    std::ofstream(root + "/proc/self/status") << "Name:\tjava\nVmRSS:\t1024 kB\nThreads:\t12\n";
    testing::RecordingOutput out;
    ProcessMemory action(testing::all_to(out), std::make_shared<FixedContainer>(), root);
    ASSERT_TRUE(action.on_oom(nullptr, testing::jvm_event(OOM_ERROR | JAVA_HEAP)));
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             "\nProcess memory:\n",
                             "   Resident set: 1048576\n",
                             "   Threads: 12\n",
                             "   Container memory: usage 419430400, page cache 4194304, limit 419430400 (99% of it "
                             "held outside the page cache)\n",
                         }));
    // Each line is kept for the termination log, the section's heading first.
    ASSERT_EQ(out.facts.size(), out.lines.size());
    EXPECT_EQ(out.facts[0], std::pair(Fact::process_header, out.lines[0]));
    for (std::size_t i = 1; i < out.lines.size(); ++i) EXPECT_EQ(out.facts[i], std::pair(Fact::process_row, out.lines[i]));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace oomsentry
