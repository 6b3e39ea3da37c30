// Heap exhaustion with every action on, under each collector of the build's
// JDK, under its Zero VM and under any other JDK on the machine: the JVM is
// killed and leaves its histogram, heap dump and memory report.

#include <gtest/gtest.h>

#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

struct VmCase {
    const char* name;
    std::vector<std::string> flags;
    bool jni_checks;
};

void PrintTo(const VmCase& c, std::ostream* os) { *os << c.name; }

void expect_heap_exhaustion_evidence(const std::string& java, const std::vector<std::string>& vm_flags,
                                     bool jni_checks) {
    if (auto refused = refusal_of(java, vm_flags)) GTEST_SKIP() << java << " refuses these flags: " << *refused;
    TempDir work;
    std::string dumps = work.path() + "/dumps";
    JavaLaunch launch{.java = java, .agent_options = every_option(dumps + "/heap.hprof"), .jvm_flags = vm_flags,
                      .main_class = "HeapExhaustion"};
    if (jni_checks) launch.jvm_flags.push_back("-Xcheck:jni");
    // Under an emulator the warm-up takes seconds, and a heap filled within
    // them tests the first second's path, which has tests of its own: the
    // program starts once the warm-up is done, as it does natively.
    if (OOMSENTRY_RUN_TIME_SCALE > 1) {
        launch.jvm_flags.push_back("-Dheap.exhaustion.start.ms=" + std::to_string(2000 * OOMSENTRY_RUN_TIME_SCALE));
    }
    Command command{.argv = java_argv(launch), .cwd = work.path(), .timeout = killing_run_timeout};
    Outcome run = oomsentry::jvmtest::run(command);

    expect_killed_after_one_event(run, heap_event);
    expect_all_evidence_once(run, dumps);
    EXPECT_EQ(crash_logs(work.path()), std::vector<std::string>{});
    if (jni_checks) {
        EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
    }
}

class EveryVm : public testing::TestWithParam<VmCase> {};

TEST_P(EveryVm, EndsHeapExhaustionWithAllTheEvidence) {
    expect_heap_exhaustion_evidence(OOMSENTRY_JAVA, GetParam().flags, GetParam().jni_checks);
}

// HeapExhaustion fails on a 1 MiB array, which leaves the actions' own Java
// calls a little room. ZGC places such arrays on pages of their own and fills
// small heaps completely; it leaves that room from about 512 MiB on.
INSTANTIATE_TEST_SUITE_P(
    Collectors, EveryVm,
    testing::Values(VmCase{"Serial", {"-XX:+UseSerialGC", "-Xmx64m"}, true},
                    VmCase{"Parallel", {"-XX:+UseParallelGC", "-Xmx64m"}, false},
                    VmCase{"G1", {"-XX:+UseG1GC", "-Xmx64m"}, true},
                    VmCase{"Z", {"-XX:+UseZGC", "-Xmx512m"}, false},
                    VmCase{"Shenandoah", {"-XX:+UseShenandoahGC", "-Xmx64m"}, false},
                    VmCase{"ZeroVm", {"-zero", "-Xmx64m"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OtherJdks, EndHeapExhaustionWithAllTheEvidence) {
    std::vector<std::string> jdks = other_jdks();
    if (jdks.empty()) GTEST_SKIP() << "no JDK under /usr/lib/jvm besides the one of " << OOMSENTRY_JAVA;
    for (const auto& java : jdks) {
        SCOPED_TRACE(java);
        expect_heap_exhaustion_evidence(java, {"-XX:+UseSerialGC", "-Xmx64m"}, true);
    }
}

}  // namespace
}  // namespace oomsentry::jvmtest
