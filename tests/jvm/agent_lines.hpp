#pragma once
// Lines the agent writes, as the integration tests expect them.

#include <chrono>
#include <string>

namespace oomsentry::jvmtest {

inline const std::string heap_event = "\nResource exhaustion event: the JVM was unable to allocate memory from the heap.\n";
inline const std::string thread_event = "\nResource exhaustion event: the JVM was unable to create a thread.\n";
inline const std::string kill_line = "\noomsentry killing current process\n";
inline const std::string about_to_throw = "\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n";
inline const std::string thread_dump = "Full thread dump ";
inline const std::string histogram_header = "| Instance Count | Total Bytes | Class Name";
inline const std::string memory_report_header = "\nMemory usage:\n";
inline const std::string dump_written = "\nHeapdump written to ";
inline const std::string hprof_magic = "JAVA PROFILE 1.0.2";
inline const std::string any_event = "\nResource exhaustion event";

inline std::string count_line(unsigned count, unsigned threshold) {
    return "ResourceExhausted! (" + std::to_string(count) + "/" + std::to_string(threshold) + ")\n";
}

// A scenario whose threshold passes ends with both kill actions: SIGQUIT, five
// seconds of thread dump, then SIGKILL. Runs get this much time, a few times
// more for a JVM under emulation (OOMSENTRY_RUN_TIME_SCALE).
inline constexpr std::chrono::seconds killing_run_timeout{60 * OOMSENTRY_RUN_TIME_SCALE};

}  // namespace oomsentry::jvmtest
