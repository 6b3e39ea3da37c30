#include "options/parms.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "io/utf8.hpp"

namespace oomsentry {

namespace {

// Echoed text keeps the rejection on one line: control characters are shown
// as \xNN, everything else as given.
std::string printable(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// Plain decimal digits after an optional "+" (or "-" where negatives are
// allowed); blanks, other signs and a lone sign do not parse.
template <typename Number>
Result<Number> parse_number(std::string_view key, std::string_view value) {
    std::string_view digits = value;
    if (!digits.empty() && (digits[0] == '+' || (std::is_signed_v<Number> && digits[0] == '-'))) {
        digits.remove_prefix(1);
    }
    auto not_a_number = [&](std::string_view reason) {
        return fail(Error::config("not a number: " + printable(key) + "=" + printable(value) + " (" +
                                  std::string(reason) + ")"));
    };
    if (digits.empty()) return not_a_number("no digits");
    for (char c : digits) {
        if (c < '0' || c > '9') return not_a_number("invalid digit");
    }
    // from_chars takes a "-" but not a "+".
    std::string_view number = value[0] == '+' ? value.substr(1) : value;
    Number parsed{};
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    if (error == std::errc::result_out_of_range) {
        return not_a_number(std::is_signed_v<Number> ? "outside the signed 64-bit range"
                                                     : "outside the unsigned 64-bit range");
    }
    if (error != std::errc() || end != number.data() + number.size()) return not_a_number("invalid digit");
    return parsed;
}

template <typename Number>
Result<> set_number(std::string_view key, std::string_view value, Number& field) {
    if (value.empty()) return {};
    auto parsed = parse_number<Number>(key, value);
    if (!parsed) return fail(std::move(parsed.error()));
    field = *parsed;
    return {};
}

Result<> set_flag(std::string_view key, std::string_view value, bool& field) {
    std::uint64_t number = field ? 1 : 0;
    auto set = set_number(key, value, number);
    if (set) field = number != 0;
    return set;
}

// Whole seconds of at least one, written with digits only.
Result<> set_deadline(std::string_view key, std::string_view value, std::uint64_t& field) {
    if (value.empty()) return {};
    if (value[0] == '+') {
        return fail(Error::config("not a number: " + printable(key) + "=" + printable(value) + " (digits only)"));
    }
    auto parsed = parse_number<std::uint64_t>(key, value);
    if (!parsed) return fail(std::move(parsed.error()));
    if (*parsed == 0) {
        return fail(Error::config(printable(key) + "=" + printable(value) + " is too short: at least 1 second"));
    }
    field = *parsed;
    return {};
}

// A number from 0 to max; a larger one is refused with the key, the value and
// the text that says what is allowed.
Result<> set_at_most(std::string_view key, std::string_view value, std::uint64_t max, std::string_view allowed,
                     std::uint64_t& field) {
    if (value.empty()) return {};
    auto parsed = parse_number<std::uint64_t>(key, value);
    if (!parsed) return fail(std::move(parsed.error()));
    if (*parsed > max) return fail(Error::config(printable(key) + "=" + printable(value) + std::string(allowed)));
    field = *parsed;
    return {};
}

// A gzip level, or 0 for none.
Result<> set_compression(std::string_view key, std::string_view value, std::uint64_t& field) {
    return set_at_most(key, value, 9, " is out of range: 0 for a plain dump, 1 to 9 for a gzip level", field);
}

// A whole percentage, 0 to 100.
Result<> set_percent(std::string_view key, std::string_view value, std::uint64_t& field) {
    return set_at_most(key, value, 100, " is too large: a percentage, at most 100", field);
}

// A percent of a limit that 0 switches off; unset means not asked for.
Result<> set_limit_percent(std::string_view key, std::string_view value, std::optional<std::uint64_t>& field) {
    std::uint64_t parsed = field.value_or(0);
    auto set = set_at_most(key, value, 100, " is out of range: a percent from 1 to 100, or 0 to switch it off", parsed);
    if (!set) return set;
    if (!value.empty()) field = parsed;
    return {};
}

// Whole seconds from 1 to an hour: the watch keeps a sample of each fifth of
// a second in the window.
Result<> set_window(std::string_view key, std::string_view value, std::uint64_t& field) {
    std::uint64_t parsed = field;
    auto set = set_deadline(key, value, parsed);
    if (!set) return set;
    if (parsed > 3600) {
        return fail(Error::config(printable(key) + "=" + printable(value) + " is too long: at most 3600 seconds"));
    }
    field = parsed;
    return {};
}

template <auto Field>
constexpr OptionSpec number_option(std::string_view name, std::string_view description) {
    return {name, description,
            [](AgentParameters& p, std::string_view key, std::string_view value) {
                return set_number(key, value, p.*Field);
            },
            [](const AgentParameters& p) { return std::to_string(p.*Field); }};
}

template <auto Field>
constexpr OptionSpec flag_option(std::string_view name, std::string_view description) {
    return {name, description,
            [](AgentParameters& p, std::string_view key, std::string_view value) {
                return set_flag(key, value, p.*Field);
            },
            [](const AgentParameters& p) { return std::string(p.*Field ? "1" : "0"); }};
}

// A number the setter checks further; the default shown is the field's value.
template <auto Field, auto Set>
constexpr OptionSpec checked_option(std::string_view name, std::string_view description) {
    return {name, description,
            [](AgentParameters& p, std::string_view key, std::string_view value) { return Set(key, value, p.*Field); },
            [](const AgentParameters& p) { return std::to_string(p.*Field); }};
}

// The order is the one help lists them in.
constexpr OptionSpec OPTIONS[] = {
    number_option<&AgentParameters::time_threshold>(
        "time", "seconds of the window the events are counted in (0: the same millisecond)"),
    number_option<&AgentParameters::count_threshold>(
        "count", "the actions run once more than this many events fall within the window"),
    flag_option<&AgentParameters::print_heap_histogram>("printHeapHistogram",
                                                        "1: print a histogram of the live heap by class"),
    number_option<&AgentParameters::heap_histogram_max_entries>("heapHistogramMaxEntries",
                                                                "the most rows of the histogram"),
    {"heapDumpPath", "write a heap dump here; a name ending in .hprof, with strftime conversions in UTC",
     [](AgentParameters& p, std::string_view, std::string_view value) -> Result<> {
         p.heap_dump_path = std::string(value);
         return {};
     },
     [](const AgentParameters& p) { return p.heap_dump_path.value_or("none"); }},
    flag_option<&AgentParameters::print_memory_usage>(
        "printMemoryUsage", "1: print heap, non-heap and memory pool usage, with hints for nearly full areas"),
    number_option<&AgentParameters::heap_dump_keep>(
        "heapDumpKeep", "the newest dumps the heapDumpPath template could have named that are kept; 0: all"),
    checked_option<&AgentParameters::heap_dump_compression, set_compression>(
        "heapDumpCompression", "0: a plain dump; 1 to 9: gzip at that level, to a name ending in .hprof.gz"),
    {"terminationLog", "where to write why the agent ended the JVM (the default when writable); empty: nowhere",
     [](AgentParameters& p, std::string_view, std::string_view value) -> Result<> {
         p.termination_log = std::string(value);
         return {};
     },
     [](const AgentParameters& p) { return p.termination_log.value_or("/dev/termination-log"); }},
    {"containerMemoryLimit", "percent of the container's memory limit at which the agent acts; 0: never",
     [](AgentParameters& p, std::string_view key, std::string_view value) {
         return set_limit_percent(key, value, p.container_memory_limit);
     },
     [](const AgentParameters& p) {
         return std::to_string(p.container_memory_limit.value_or(DEFAULT_CONTAINER_MEMORY_LIMIT));
     }},
    checked_option<&AgentParameters::deadline, set_deadline>(
        "deadline", "seconds from the threshold passing to the kill at the latest, actions done or not"),
    checked_option<&AgentParameters::gc_time_limit, set_percent>(
        "gcTimeLimit",
        "percent of the last gcWindow seconds spent collecting: with gcHeapLimit, a GC spiral; 0: off"),
    checked_option<&AgentParameters::gc_heap_limit, set_percent>(
        "gcHeapLimit",
        "percent of the old space still in use after those collections: with gcTimeLimit, a GC spiral"),
    checked_option<&AgentParameters::gc_window, set_window>(
        "gcWindow", "seconds, 1 to 3600, that gcTimeLimit and gcHeapLimit are measured over"),
    {"flightRecordingPath",
     "write the JVM's flight recordings here (one is started if none runs); a name ending in .jfr",
     [](AgentParameters& p, std::string_view, std::string_view value) -> Result<> {
         p.flight_recording_path = std::string(value);
         return {};
     },
     [](const AgentParameters& p) { return p.flight_recording_path.value_or("none"); }},
    {"evidenceCommand", "an executable run, with no shell, once the evidence is written and before the kill",
     [](AgentParameters& p, std::string_view, std::string_view value) -> Result<> {
         // Empty: none, as an option string built from an unset variable says.
         if (value.empty()) {
             p.evidence_command.reset();
         } else {
             p.evidence_command = std::string(value);
         }
         return {};
     },
     [](const AgentParameters& p) { return p.evidence_command.value_or("none"); }},
    checked_option<&AgentParameters::evidence_command_timeout, set_deadline>(
        "evidenceCommandTimeout", "seconds evidenceCommand may run, never past the deadline; then its group is killed"),
};

Result<> apply(AgentParameters& p, std::string_view item) {
    std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) return fail(Error::config("invalid option: " + printable(item)));
    std::string_view key = item.substr(0, equals);
    std::string_view value = item.substr(equals + 1);
    for (const OptionSpec& option : OPTIONS) {
        if (option.name == key) return option.set(p, key, value);
    }
    return fail(Error::config("unknown option: " + printable(key) + " (help lists the options)"));
}

// The option with its default, padded so that the descriptions line up.
std::string help_line(std::string_view name, std::string_view description) {
    constexpr std::size_t COLUMN = 38;
    std::string line = "  " + std::string(name);
    line.append(line.size() + 2 <= COLUMN ? COLUMN - line.size() : 2, ' ');
    line += description;
    return line;
}

}  // namespace

Result<AgentParameters> AgentParameters::parseParameters(const char* options) {
    AgentParameters parameters;
    if (options == nullptr) return parameters;

    std::string_view text(options);
    if (auto error = utf8_error(text)) return fail(Error::config("options are not valid UTF-8: " + *error));

    while (true) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        if (!item.empty()) {
            auto applied = apply(parameters, item);
            if (!applied) return fail(std::move(applied.error()));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return parameters;
}

std::span<const OptionSpec> option_table() { return OPTIONS; }

std::string_view agent_version() { return OOMSENTRY_VERSION; }

std::optional<InfoRequest> info_request(const char* options) {
    if (options == nullptr) return std::nullopt;
    std::string_view text(options);
    if (text == "help") return InfoRequest::Help;
    if (text == "version") return InfoRequest::Version;
    return std::nullopt;
}

std::vector<std::string> info_lines(InfoRequest request) {
    std::string name_and_version = "oomsentry " + std::string(agent_version());
    if (request == InfoRequest::Version) return {name_and_version};
    std::vector<std::string> lines{
        name_and_version + ": -agentpath:/path/to/liboomsentry.so=OPTION=VALUE,OPTION=VALUE,...",
        "Options, each with its default:"};
    AgentParameters defaults;
    for (const OptionSpec& option : OPTIONS) {
        lines.push_back(help_line(std::string(option.name) + "=" + option.default_text(defaults), option.description));
    }
    lines.push_back("The whole option string may instead be:");
    lines.push_back(help_line("help", "print these lines and exit"));
    lines.push_back(help_line("version", "print the agent's version and exit"));
    return lines;
}

}  // namespace oomsentry
