#pragma once
// What the robustness scenarios share: the command line of any java launcher,
// runs through a shell for redirections, the evidence that a JVM killed after
// one event leaves behind, and the other JDKs installed on the machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_lines.hpp"
#include "jvm_runner.hpp"

namespace oomsentry::jvmtest {

// HotSpot logs every ResourceExhausted event it posts, whether or not an agent
// acts on it, on standard output.
inline const std::string jvm_posted_event = "Posting Resource Exhausted event: ";

inline size_t count_of(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every action on: histogram, heap dump, memory report, then the kills.
inline std::string every_option(const std::string& dump_path) {
    return "printHeapHistogram=1,heapHistogramMaxEntries=20,printMemoryUsage=1,heapDumpPath=" + dump_path;
}

struct JavaLaunch {
    std::string java = OOMSENTRY_JAVA;
    std::string agent_options{};
    std::vector<std::string> jvm_flags{};
    std::string main_class{};
};

// The command line that run_java builds, for any launcher.
inline std::vector<std::string> java_argv(const JavaLaunch& launch, const Installation& where = build_tree()) {
    std::vector<std::string> argv = launcher_argv(launch.java);
    argv.insert(argv.end(), {"-Xshare:auto", "-XX:-UsePerfData", "-agentpath:" + where.agent + "=" + launch.agent_options});
    argv.insert(argv.end(), launch.jvm_flags.begin(), launch.jvm_flags.end());
    argv.insert(argv.end(), {"-cp", where.classes, launch.main_class});
    return argv;
}

inline std::string shell_quoted(std::string_view word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// /bin/sh replaces itself with the command after applying the redirections,
// so the wait status is the command's own.
inline Command through_shell(const std::vector<std::string>& argv, const std::string& redirections,
                             std::chrono::seconds timeout = killing_run_timeout) {
    std::string script = "exec";
    // Appended piece by piece: `" " + shell_quoted(word)` makes GCC 12 at -O3
    // report a false -Wrestrict inside std::string.
    for (const auto& word : argv) {
        script += ' ';
        script += shell_quoted(word);
    }
    script += " " + redirections;
    return Command{.argv = {"/bin/sh", "-c", script}, .timeout = timeout};
}

inline std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool is_heap_dump(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(hprof_magic.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return in && head == hprof_magic;
}

// The JVM writes hs_err_pid<pid>.log into its working directory when it crashes.
inline std::vector<std::string> crash_logs(const std::string& dir) {
    std::vector<std::string> logs;
    for (const auto& name : files_in(dir))
        if (name.starts_with("hs_err_pid")) logs.push_back(name);
    return logs;
}

// Why the launcher refuses these flags, or nothing when it accepts them.
inline std::optional<std::string> refusal_of(const std::string& java, const std::vector<std::string>& flags) {
    Command probe{.argv = launcher_argv(java), .timeout = std::chrono::seconds(30)};
    probe.argv.insert(probe.argv.end(), flags.begin(), flags.end());
    probe.argv.push_back("-version");
    Outcome outcome = run(probe);
    if (outcome.exit_code() == 0) return std::nullopt;
    return outcome.err.empty() ? "status " + std::to_string(outcome.status) : outcome.err;
}

// The machine an ELF file is for (e_machine), or nothing for any other file.
inline std::optional<unsigned> elf_machine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[20] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (!in || header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return std::nullopt;
    return header[5] == 2 ? header[18] << 8 | header[19] : header[19] << 8 | header[18];
}

// Launchers of the JDKs under /usr/lib/jvm other than the one the build uses,
// leaving out those of another machine (a cross build's target JDK).
inline std::vector<std::string> other_jdks() {
    namespace fs = std::filesystem;
    std::error_code error;
    std::set<fs::path> seen = {fs::canonical(OOMSENTRY_JAVA, error)};
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/usr/lib/jvm", error)) {
        fs::path java = entry.path() / "bin" / "java";
        fs::path real = fs::canonical(java, error);
        if (error || access(real.c_str(), X_OK) != 0 || !seen.insert(real).second) continue;
        if (elf_machine(real) != elf_machine("/proc/self/exe")) continue;
        found.push_back(java.string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A JVM killed after exactly one event on its way to the kill: the event and
// count lines, both kill lines, and death by SIGKILL.
inline void expect_killed_after_one_event(const Outcome& run, const std::string& event) {
    EXPECT_FALSE(run.timed_out) << "no end within the timeout:\n" << run.err;
    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {event, count_line(1, 0), kill_line, kill_line}));
    EXPECT_EQ(count_of(run.err, any_event), 1u) << run.err;
    EXPECT_EQ(count_of(run.err, kill_line), 2u) << run.err;
}

// One histogram, one dump file in dump_dir that the JVM finished, one memory
// report, in that order before the thread dump of SIGQUIT, and no failure.
inline void expect_all_evidence_once(const Outcome& run, const std::string& dump_dir) {
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    std::vector<std::string> dumps = files_in(dump_dir);
    ASSERT_EQ(dumps.size(), 1u) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
    std::string dump = dump_dir + "/" + dumps[0];
    EXPECT_TRUE(is_heap_dump(dump)) << dump;
    EXPECT_TRUE(appear_in_order(run.out, {histogram_header, dump_written + "\"" + dump + "\"\n",
                                          memory_report_header, "   Heap memory: init ", thread_dump}));
    EXPECT_EQ(count_of(run.out, histogram_header), 1u) << run.out;
    EXPECT_EQ(count_of(run.out, dump_written), 1u) << run.out;
    EXPECT_EQ(count_of(run.out, memory_report_header), 1u) << run.out;
}

}  // namespace oomsentry::jvmtest
