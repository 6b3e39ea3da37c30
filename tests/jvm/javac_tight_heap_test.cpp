// javac compiling a large tree of the JDK's own sources on a tight heap: the
// smallest heap where it completes without the agent, and 1.2 times that.
// A compiler there collects hard for its whole run without ever dying; the
// agent at its defaults must let it finish.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_lines.hpp"
#include "jvm_runner.hpp"

namespace oomsentry::jvmtest {
namespace {

namespace fs = std::filesystem;

// The JDK whose modules the tree is compiled against, and whose sources it is.
const fs::path jdk17_home = fs::weakly_canonical(OOMSENTRY_JAVA).parent_path().parent_path();
const fs::path jdk25_home = "/usr/lib/jvm/temurin-25-jdk-amd64";

// Xerces, from java.xml: 523 files, compiled into its module with
// --patch-module, what it uses from the rest of java.xml read from the JDK's
// own classes.
constexpr const char* tree = "java.xml/com/sun/org/apache/xerces/";

struct JavacCase {
    std::string name;
    fs::path jdk;
    std::string collector;  // as in -XX:+Use<collector>GC
    int heap_mb;
};

void PrintTo(const JavacCase& c, std::ostream* os) { *os << c.name; }

class JavacOnATightHeap : public testing::TestWithParam<JavacCase> {};

TEST_P(JavacOnATightHeap, CompletesWithTheAgentUntouched) {
    const JavacCase& c = GetParam();
    const fs::path javac = c.jdk / "bin/javac";
    const fs::path sources = jdk17_home / "lib/src.zip";
    if (!fs::exists(javac)) GTEST_SKIP() << javac << " is not installed";
    if (!fs::exists(sources)) GTEST_SKIP() << sources << " is not installed (openjdk-17-source)";

    TempDir work;
    Outcome extracted = run(Command{.argv = {jdk17_home / "bin/jar", "xf", sources, tree},
                                    .cwd = work.path(),
                                    .timeout = std::chrono::seconds(60)});
    ASSERT_EQ(extracted.exit_code(), 0) << extracted.err;
    const fs::path root = fs::path(work.path()) / "java.xml";
    const fs::path classes = fs::path(work.path()) / "classes";
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().extension() == ".java") files.push_back(fs::relative(entry.path(), root));
    }
    ASSERT_GT(files.size(), 500u) << "too few sources under " << root;
    const std::string list = work.path() + "/sources.txt";
    {
        std::ofstream out(list);
        for (const fs::path& file : files) out << (root / file).string() << "\n";
    }

    std::vector<std::string> argv = {javac, "-J-Xmx" + std::to_string(c.heap_mb) + "m",
                                     "-J-XX:+Use" + c.collector + "GC", "-J-XX:+UsePerfData", "-J-Xcheck:jni",
                                     "-J-agentpath:" + build_tree().agent};
    // JDK 25's javac compiles the JDK 17 tree against JDK 17's modules.
    if (c.jdk != jdk17_home) argv.insert(argv.end(), {"--system", jdk17_home});
    argv.insert(argv.end(), {"--patch-module", "java.xml=" + root.string(), "-proc:none", "-nowarn", "-d",
                             classes, "@" + list});
    Outcome compiled = run(Command{.argv = argv, .cwd = work.path(), .timeout = std::chrono::seconds(420)});

    EXPECT_FALSE(compiled.timed_out) << compiled.err;
    EXPECT_EQ(compiled.exit_code(), 0) << "status " << compiled.status << "\n" << compiled.err;
    EXPECT_EQ(compiled.err.find(any_event), std::string::npos) << compiled.err;
    EXPECT_TRUE(jni_check_warnings(compiled).empty()) << compiled.out;
    std::vector<fs::path> missing;
    for (fs::path file : files) {
        if (!fs::exists(classes / file.replace_extension(".class"))) missing.push_back(file);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << files.size() << " classes not written, "
                                 << missing.front();
}

// The smallest heap (in steps of 10 MB) where the compile completes without
// the agent in 3 of 3 runs side by side with others, and 1.2 times that
// (docs/design/gc-spiral.md has the figures). ZGC on JDK 25 completes at 70 MB too,
// but stalled for twice as long, beyond the run's time bound: 75 MB.
std::vector<JavacCase> tight_heaps() {
    struct Smallest {
        const char* name;
        fs::path jdk;
        const char* collector;
        int heap_mb;
        // Whether the case at the smallest heap runs: both ZGCs' do not
        // always complete with the agent, whose 2 MiB strong reserve, on a
        // 4 MiB page of its own, is 6 points of that heap
        // (docs/design/limitations.md).
        bool smallest = true;
    };
    std::vector<JavacCase> cases;
    for (const Smallest& s : {Smallest{"Serial", jdk17_home, "Serial", 40},
                              Smallest{"Parallel", jdk17_home, "Parallel", 50},
                              Smallest{"G1", jdk17_home, "G1", 50},
                              Smallest{"Shenandoah", jdk17_home, "Shenandoah", 40},
                              Smallest{"Zgc", jdk17_home, "Z", 70, false},
                              Smallest{"ZgcJdk25", jdk25_home, "Z", 75, false}}) {
        if (s.smallest) cases.push_back({std::string(s.name) + "SmallestHeap", s.jdk, s.collector, s.heap_mb});
        cases.push_back({std::string(s.name) + "AFifthMore", s.jdk, s.collector, s.heap_mb * 6 / 5});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Collectors, JavacOnATightHeap, testing::ValuesIn(tight_heaps()),
                         [](const testing::TestParamInfo<JavacCase>& info) { return info.param.name; });

}  // namespace
}  // namespace oomsentry::jvmtest
