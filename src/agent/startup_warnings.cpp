/*
 * Builds the warning lines and leaves printing to the caller. startup_warnings() makes three
 * independent checks, so it returns from zero to three lines, while second_load_warning() returns
 * one for each call.
 */
#include "agent/startup_warnings.hpp"

#include "io/quote.hpp"
#include "jvm/launch_flags.hpp"
#include "options/pathtemplate.hpp"

namespace oomsentry {

std::vector<std::string> startup_warnings(const AgentParameters& parameters) {
    std::vector<std::string> lines;
    // Both act in the JVM's allocation path, before the event is posted.
    if (env::launch_flag("ExitOnOutOfMemoryError").value_or(false)) {
        lines.push_back(
            "oomsentry: -XX:+ExitOnOutOfMemoryError ends the JVM at a full heap's first OutOfMemoryError, before the "
            "agent hears of it: the agent's histogram, heap dump and report cannot come; drop the flag, the agent "
            "ends the JVM itself");
    }
    // A flag for which launch_flag() has no value counts as off, so it brings no warning.
    if (env::launch_flag("CrashOnOutOfMemoryError").value_or(false)) {
        lines.push_back(
            "oomsentry: -XX:+CrashOnOutOfMemoryError crashes the JVM at a full heap's first OutOfMemoryError, before "
            "the agent hears of it: the agent's histogram, heap dump and report cannot come; drop the flag, the "
            "agent ends the JVM itself");
    }
    // With strftime's meaning, /dumps/java_%p.hprof becomes java_AM.hprof or java_PM.hprof
    // whatever the process, so two JVMs could end up with the same name.
    if (parameters.heap_dump_path && uses_conversion(*parameters.heap_dump_path, 'p')) {
        lines.push_back("oomsentry: heapDumpPath " + quoted(*parameters.heap_dump_path) +
                        ": %p is AM or PM here, as in strftime, not the process id as in -XX:HeapDumpPath; the "
                        "process id is %{pid}");
    }
    return lines;
}

// Null is shown as a bare none and does not reach quoted(); an empty string does, so the two cases
// stay apart.
std::string second_load_warning(const char* options) {
    return "oomsentry is already loaded in this JVM: the options of this second -agentpath (" +
           (options == nullptr ? std::string("none") : quoted(options)) + ") are ignored, the first one's apply";
}

}  // namespace oomsentry
