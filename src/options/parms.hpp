#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.hpp"

namespace oomsentry {

// The share of the container's memory limit watched when the option is not
// given: room enough for the evidence and the kill sequence's pause at the
// growth rates a leaking service shows, and above what a healthy JVM holds.
inline constexpr std::uint64_t DEFAULT_CONTAINER_MEMORY_LIMIT = 90;

// Where Kubernetes reads a container's termination message from.
inline constexpr std::string_view DEFAULT_TERMINATION_LOG = "/dev/termination-log";

// A 4 GB dump gzipped by the command (gzip -1: 50 MB/s on one loaded core, to
// a quarter) takes about 80 s, and sending the result at 25 MB/s about 40 s:
// more than twice that, and half the default deadline.
inline constexpr std::uint64_t DEFAULT_EVIDENCE_COMMAND_TIMEOUT = 300;

// The agent's whole configuration, from the text after "=" in -agentpath.
struct AgentParameters {
    std::int64_t time_threshold = 1;
    std::uint64_t count_threshold = 0;
    std::uint64_t heap_histogram_max_entries = 100;
    std::optional<std::string> heap_dump_path;
    bool print_heap_histogram = false;
    bool print_memory_usage = true;
    // Seconds from the threshold passing to the start of the kill sequence at
    // the latest; long enough for a complete dump of a large heap.
    std::uint64_t deadline = 600;
    // The newest dumps the template could have named that stay in the dump's
    // directory, the one just written included; 0 keeps every one. A few
    // bound what a crash loop leaves on the volume.
    std::uint64_t heap_dump_keep = 3;
    // 0 writes the dump plain, 1 to 9 has the JVM gzip it at that level.
    std::uint64_t heap_dump_compression = 0;
    // Where the summary goes when the agent ends the JVM: nothing means
    // /dev/termination-log when it is there to be written, "" nowhere.
    std::optional<std::string> termination_log;
    // Percent of the container's memory limit at which the agent acts, 0 for
    // never; absent: the default, and no line when there is no limit to watch.
    std::optional<std::uint64_t> container_memory_limit;
    // The share watched: the option's, or the default.
    std::uint64_t container_memory_percent() const {
        return container_memory_limit.value_or(DEFAULT_CONTAINER_MEMORY_LIMIT);
    }
    // The GC spiral watch: over the last gc_window seconds, at least
    // gc_time_limit percent of the time collecting and the old space at least
    // gc_heap_limit percent full after the collections; gc_time_limit 0 turns
    // it off.
    std::uint64_t gc_time_limit = 80;
    std::uint64_t gc_heap_limit = 90;
    std::uint64_t gc_window = 30;
    // An executable run once the evidence is written, before the kill, to
    // ship it off the machine; nothing: none.
    std::optional<std::string> evidence_command;
    // Seconds the command may take, never past the deadline: room for
    // compressing and uploading a dump of a few GB at a pod's share of a
    // network.
    std::uint64_t evidence_command_timeout = DEFAULT_EVIDENCE_COMMAND_TIMEOUT;
    // Where the JVM writes its running flight recordings at the event, a
    // template like heapDumpPath's, ending in .jfr.
    std::optional<std::string> flight_recording_path;

    // options may be null (no "=" in the agent option). On rejection: the one
    // line that says why, without a line feed.
    static Result<AgentParameters> parseParameters(const char* options);
};

// One option of the string: what the parser sets for it, and what help says
// of it (its default, read from a default AgentParameters, and one line).
// The parser knows no option but these.
struct OptionSpec {
    std::string_view name;
    // An item that sets it, which a refusal shows: "count=3".
    std::string_view example;
    std::string_view description;
    Result<> (*set)(AgentParameters& parameters, std::string_view key, std::string_view value,
                    std::string_view example);
    std::string (*default_text)(const AgentParameters& defaults);
};
std::span<const OptionSpec> option_table();

// The agent's version, as the build names it.
std::string_view agent_version();

// "help" or "version" as the whole option string asks for text instead of a run.
enum class InfoRequest { Help, Version };
std::optional<InfoRequest> info_request(const char* options);
// The lines the request prints, each without its line feed.
std::vector<std::string> info_lines(InfoRequest request);

}  // namespace oomsentry
