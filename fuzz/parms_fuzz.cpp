// Any option string either parses or is rejected with one line; a parsed
// string keeps its heap dump path byte for byte, a deadline of at least a
// second and a histogram of at least one row.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "options/parms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string options(reinterpret_cast<const char*>(data), size);
    if (options.find('\0') != std::string::npos) return 0;  // the JVM passes a C string
    auto parsed = oomsentry::AgentParameters::parseParameters(options.c_str());
    if (!parsed) {
        const std::string message = oomsentry::to_string(parsed.error());
        if (message.empty() || message.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    if (parsed->deadline == 0) std::abort();
    if (parsed->heap_histogram_max_entries == 0) std::abort();
    if (parsed->heap_dump_path) {
        const std::string& path = *parsed->heap_dump_path;
        if (path.find(',') != std::string::npos) std::abort();
        if (options.find("heapDumpPath=" + path) == std::string::npos) std::abort();
    }
    return 0;
}
