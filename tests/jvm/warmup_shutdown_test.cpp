// A JVM that ends normally while the agent's thread is still waiting, taking
// the reserve or warming up: it ends as it would without the agent.

#include <gtest/gtest.h>

#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

struct ShutdownCase {
    const char* name;
    std::optional<int> status;  // System.exit with it; otherwise main returns
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class ShutdownDuringWarmUp : public testing::TestWithParam<ShutdownCase> {};

TEST_P(ShutdownDuringWarmUp, EndsTheJvmAsWithoutTheAgent) {
    // The thread waits half a second, then works for about a tenth: ends
    // before, across and after that.
    for (int after_ms : {0, 450, 500, 510, 520, 535, 550, 570, 600, 650, 800}) {
        TempDir work;
        std::vector<std::string> flags = {"-Xmx128m", "-Xcheck:jni", "-Dexit.after.ms=" + std::to_string(after_ms)};
        if (GetParam().status) flags.push_back("-Dexit.status=" + std::to_string(*GetParam().status));
        Outcome run = run_java({.main_class = "ExitAfter",
                                .agent_options = "heapDumpPath=dumps/h-%s.hprof",
                                .jvm_flags = flags,
                                .cwd = work.path(),
                                .timeout = std::chrono::seconds(30)});
        EXPECT_FALSE(run.timed_out) << after_ms;
        EXPECT_EQ(run.exit_code(), GetParam().status.value_or(0)) << after_ms << " ms, status " << run.status << "\n"
                                                                  << run.err;
        EXPECT_EQ(run.err, "") << after_ms;
        EXPECT_EQ(run.out, "") << after_ms;
        EXPECT_EQ(crash_logs(work.path()), std::vector<std::string>{}) << after_ms;
        EXPECT_EQ(files_in(work.path()), std::vector<std::string>{}) << "nothing dumped, nothing created";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ShutdownDuringWarmUp,
                         testing::Values(ShutdownCase{"MainReturns", std::nullopt}, ShutdownCase{"SystemExit", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oomsentry::jvmtest
