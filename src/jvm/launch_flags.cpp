#include "jvm/launch_flags.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "io/files.hpp"

namespace oomsentry::env {

namespace {

// The last mention of the flag in the words, if any: "-XX:" and the sign
// before the name, and the word's end after it (a blank, or the NUL between
// the command line's arguments).
std::optional<bool> last_mention(std::string_view words, std::string_view name) {
    std::optional<bool> setting;
    for (std::size_t at = words.find(name); at != std::string_view::npos; at = words.find(name, at + 1)) {
        std::size_t end = at + name.size();
        bool word_ends = end == words.size() || words[end] == '\0' || words[end] == ' ' || words[end] == '\t' ||
                         words[end] == '\n';
        if (at >= 5 && words.substr(at - 5, 4) == "-XX:" && (words[at - 1] == '+' || words[at - 1] == '-') &&
            word_ends) {
            setting = words[at - 1] == '+';
        }
    }
    return setting;
}

}  // namespace

std::optional<bool> launch_flag(std::string_view name) {
    std::optional<bool> setting;
    auto consider = [&](std::string_view words) {
        if (auto mention = last_mention(words, name)) setting = mention;
    };
    for (const char* variable : {"JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS"}) {
        if (const char* value = ::getenv(variable)) consider(value);
    }
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::string line;
        if (read_to_end(fd, line)) consider(line);
        ::close(fd);
    }
    if (const char* value = ::getenv("_JAVA_OPTIONS")) consider(value);
    return setting;
}

}  // namespace oomsentry::env
