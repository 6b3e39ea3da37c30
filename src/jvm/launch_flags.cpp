#include "jvm/launch_flags.hpp"

#include <cstdlib>
#include <string>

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

// Each source of the JVM's options, in the order the JVM reads them.
template <typename Consider>
void each_option_source(Consider&& consider) {
    for (const char* variable : {"JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS"}) {
        if (const char* value = ::getenv(variable)) consider(std::string_view(value));
    }
    if (auto line = read_file("/proc/self/cmdline")) consider(std::string_view(*line));
    if (const char* value = ::getenv("_JAVA_OPTIONS")) consider(std::string_view(value));
}

}  // namespace

std::optional<bool> launch_flag(std::string_view name) {
    std::optional<bool> setting;
    each_option_source([&](std::string_view words) {
        if (auto mention = last_mention(words, name)) setting = mention;
    });
    return setting;
}

bool launch_option_given(std::string_view name) {
    const std::string word = "-XX:" + std::string(name);
    bool given = false;
    each_option_source([&](std::string_view words) {
        for (std::size_t at = words.find(word); at != std::string_view::npos; at = words.find(word, at + 1)) {
            bool starts = at == 0 || words[at - 1] == ' ' || words[at - 1] == '\0' || words[at - 1] == '\t';
            std::size_t end = at + word.size();
            bool ends = end == words.size() || words[end] == ' ' || words[end] == '\t' || words[end] == '\0' ||
                        words[end] == '=' || words[end] == ':';
            if (starts && ends) given = true;
        }
    });
    return given;
}

}  // namespace oomsentry::env
