/*
 * Turns the agent's option string into AgentParameters and builds the lines for help and version.
 * The OPTIONS table drives both: a row holds a name, an example, a description, a setter and a
 * function that prints the default, so a new option is a new row. parseParameters splits the
 * string at commas, apply finds the row for each item, and the row's setter checks the value and
 * stores it. The first item refused ends the parse with an error that quotes what the user wrote.
 */
#include "options/parms.hpp"

#include <algorithm>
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
        // Where char is signed, a UTF-8 byte above 0x7F is negative and would pass for a control
        // character. As unsigned it is kept as given, while a newline becomes \x0a.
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

// An item or a key as the user wrote it, in quotes, so that a blank at
// either end shows.
std::string shown(std::string_view text) {
    // Appended: GCC 12 at -O3 takes a literal + a temporary for an overlapping copy (-Wrestrict).
    std::string out = "\"";
    // Quotes are escaped after printable has run, so the outer pair still marks the ends: a"b is
    // shown as "a\"b".
    for (char c : printable(text)) {
        if (c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// A fixed ASCII set, so the result does not depend on the locale as isspace would.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into the same text. Callers compare it with the original to learn whether there
// was a blank at either end; text of blanks alone comes back empty.
std::string_view without_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// What a number option takes, for the line that refuses a value.
enum class Digits { Unsigned, Signed, Only };

// Builds the refusal from the item, the reason and the option's example: deadline=5s gives not a
// number: "deadline=5s" (deadline takes digits only, as deadline=120). The remark on blanks
// appears for one at either end, not for one in the middle.
Error not_a_number(std::string_view key, std::string_view value, Digits digits, std::string_view example) {
    std::string why = without_blanks(value) != value ? "a blank is part of the value; " : "";
    why += std::string(key) + " takes digits";
    if (digits == Digits::Signed) why += ", with a sign if need be";
    if (digits == Digits::Only) why += " only";
    return Error::config("not a number: " + shown(std::string(key) + "=" + std::string(value)) + " (" + why +
                         ", as " + std::string(example) + ")");
}

// Plain decimal digits after an optional "+" (or "-" where negatives are
// allowed); blanks, other signs and a lone sign do not parse.
template <typename Number>
Result<Number> parse_number(std::string_view key, std::string_view value, std::string_view example,
                            Digits kind = std::is_signed_v<Number> ? Digits::Signed : Digits::Unsigned) {
    // This view serves the check alone; the number itself is parsed from value, which still has
    // its minus sign.
    std::string_view digits = value;
    // For an unsigned field a "-" is not removed, so the digit loop below refuses it.
    if (!digits.empty() && (digits[0] == '+' || (std::is_signed_v<Number> && digits[0] == '-'))) {
        digits.remove_prefix(1);
    }
    // An empty value and a lone sign end here, so value[0] below exists.
    if (digits.empty()) return fail(not_a_number(key, value, kind, example));
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(not_a_number(key, value, kind, example));
    }
    // from_chars takes a "-" but not a "+".
    std::string_view number = value[0] == '+' ? value.substr(1) : value;
    Number parsed{};
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    // With the digits checked, a number too large is the failure left to expect:
    // 18446744073709551616 is one past the unsigned range. The texts name 64-bit ranges, so they
    // hold only for a Number of that width.
    if (error == std::errc::result_out_of_range) {
        return fail(Error::config("not a number: " + shown(std::string(key) + "=" + std::string(value)) +
                                  (std::is_signed_v<Number> ? " (outside the signed 64-bit range)"
                                                            : " (outside the unsigned 64-bit range)")));
    }
    if (error != std::errc() || end != number.data() + number.size()) {
        return fail(not_a_number(key, value, kind, example));
    }
    return parsed;
}

// An empty value succeeds and leaves the field as it was, at its default or at what an earlier
// item set: "count=5,count=" keeps 5. The field is written only after the value has parsed.
template <typename Number>
Result<> set_number(std::string_view key, std::string_view value, std::string_view example, Number& field) {
    if (value.empty()) return {};
    auto parsed = OOMSENTRY_TRY(parse_number<Number>(key, value, example));
    field = parsed;
    return {};
}

// Goes through a number, so any value but 0 turns the flag on, 2 as well as 1. The number starts
// from the present flag, which lets an empty value keep it.
Result<> set_flag(std::string_view key, std::string_view value, std::string_view example, bool& field) {
    std::uint64_t number = field ? 1 : 0;
    auto set = set_number(key, value, example, number);
    if (set) field = number != 0;
    return set;
}

// Whole seconds of at least one, written with digits only.
Result<> set_deadline(std::string_view key, std::string_view value, std::string_view example, std::uint64_t& field) {
    // Must come before value[0] is read; an empty value keeps the field.
    if (value.empty()) return {};
    // parse_number would accept the plus sign, so digits only has to be enforced here. A minus
    // sign is refused there, as the type is unsigned.
    if (value[0] == '+') return fail(not_a_number(key, value, Digits::Only, example));
    auto parsed = OOMSENTRY_TRY(parse_number<std::uint64_t>(key, value, example, Digits::Only));
    if (parsed == 0) {
        return fail(Error::config(printable(key) + "=" + printable(value) + " is too short: at least 1 second"));
    }
    field = parsed;
    return {};
}

// A number from 0 to max; a larger one is refused with the key, the value and
// the text that says what is allowed.
Result<> set_at_most(std::string_view key, std::string_view value, std::string_view example, std::uint64_t max,
                     std::string_view allowed, std::uint64_t& field) {
    if (value.empty()) return {};
    auto parsed = OOMSENTRY_TRY(parse_number<std::uint64_t>(key, value, example));
    // The limit itself is allowed: with a max of 100, 100 is stored and 101 refused. The allowed
    // text follows the value directly, so it must begin with a blank.
    if (parsed > max) return fail(Error::config(printable(key) + "=" + printable(value) + std::string(allowed)));
    field = parsed;
    return {};
}

// A gzip level, or 0 for none.
Result<> set_compression(std::string_view key, std::string_view value, std::string_view example,
                         std::uint64_t& field) {
    return set_at_most(key, value, example, 9, " is out of range: 0 for a plain dump, 1 to 9 for a gzip level", field);
}

// A whole percentage, 0 to 100.
Result<> set_percent(std::string_view key, std::string_view value, std::string_view example, std::uint64_t& field) {
    return set_at_most(key, value, example, 100, " is too large: a percentage, at most 100", field);
}

// A percent of a limit that 0 switches off; unset means not asked for.
Result<> set_limit_percent(std::string_view key, std::string_view value, std::string_view example,
                           std::optional<std::uint64_t>& field) {
    // set_at_most needs a plain number to write to, so an unset field is parsed through a local
    // that starts at 0.
    std::uint64_t parsed = field.value_or(0);
    auto set = set_at_most(key, value, example, 100,
                           " is out of range: a percent from 1 to 100, or 0 to switch it off", parsed);
    if (!set) return set;
    // Without this test an empty value would store that 0 and switch the limit off. As it is,
    // "containerMemoryLimit=" leaves the field unset, while "containerMemoryLimit=0" stores a 0
    // that can be told from unset.
    if (!value.empty()) field = parsed;
    return {};
}

// At least one row: a histogram of none would print its header alone.
Result<> set_rows(std::string_view key, std::string_view value, std::string_view example, std::uint64_t& field) {
    // Parsed into a copy, so that a refused 0 never reaches the field. With an empty value the
    // copy holds the field's present value, which then passes through the same check.
    std::uint64_t parsed = field;
    auto set = set_number(key, value, example, parsed);
    if (!set) return set;
    if (parsed == 0) {
        return fail(Error::config(printable(key) + "=" + printable(value) +
                                  " would print no rows: at least 1 (printHeapHistogram=0 turns the histogram off)"));
    }
    field = parsed;
    return {};
}

// Whole seconds from 1 to an hour: the watch keeps a sample of each fifth of
// a second in the window.
Result<> set_window(std::string_view key, std::string_view value, std::string_view example, std::uint64_t& field) {
    // set_deadline has already refused 0 and a plus sign when the upper bound is checked. The copy
    // keeps a value such as 3601 out of the field; 3600 is still taken.
    std::uint64_t parsed = field;
    auto set = set_deadline(key, value, example, parsed);
    if (!set) return set;
    if (parsed > 3600) {
        return fail(Error::config(printable(key) + "=" + printable(value) + " is too long: at most 3600 seconds"));
    }
    field = parsed;
    return {};
}

// The field is a template argument, a pointer to a member, so the lambdas capture nothing and the
// row can be built at compile time. The setter gets the key and the example with each call, for
// its error text.
template <auto Field>
constexpr OptionSpec number_option(std::string_view name, std::string_view example, std::string_view description) {
    return {name, example, description,
            [](AgentParameters& p, std::string_view key, std::string_view value, std::string_view example) {
                return set_number(key, value, example, p.*Field);
            },
            [](const AgentParameters& p) { return std::to_string(p.*Field); }};
}

// The default is printed as 1 or 0, the form the setter reads back.
template <auto Field>
constexpr OptionSpec flag_option(std::string_view name, std::string_view example, std::string_view description) {
    return {name, example, description,
            [](AgentParameters& p, std::string_view key, std::string_view value, std::string_view example) {
                return set_flag(key, value, example, p.*Field);
            },
            [](const AgentParameters& p) { return std::string(p.*Field ? "1" : "0"); }};
}

// A number the setter checks further; the default shown is the field's value.
template <auto Field, auto Set>
constexpr OptionSpec checked_option(std::string_view name, std::string_view example, std::string_view description) {
    // Set can be any setter that takes the key, the value, the example and a reference of the
    // field's type. The field must also suit std::to_string, so the optional container limit has a
    // row written out by hand.
    return {name, example, description,
            [](AgentParameters& p, std::string_view key, std::string_view value, std::string_view example) {
                return Set(key, value, example, p.*Field);
            },
            [](const AgentParameters& p) { return std::to_string(p.*Field); }};
}

// The order is the one help lists them in.
constexpr OptionSpec OPTIONS[] = {
    number_option<&AgentParameters::time_threshold>(
        "time", "time=60", "seconds of the window the events are counted in (0: the same millisecond)"),
    number_option<&AgentParameters::count_threshold>(
        "count", "count=3", "the actions run once more than this many events fall within the window"),
    flag_option<&AgentParameters::print_heap_histogram>("printHeapHistogram", "printHeapHistogram=1",
                                                        "1: print a histogram of the live heap by class"),
    checked_option<&AgentParameters::heap_histogram_max_entries, set_rows>(
        "heapHistogramMaxEntries", "heapHistogramMaxEntries=20", "the most rows of the histogram, at least 1"),
    {"heapDumpPath", "heapDumpPath=/dumps/heap-%F-%H%M%S.hprof",
     "write a heap dump here, to a name ending in .hprof, with the conversions below",
     [](AgentParameters& p, std::string_view, std::string_view value, std::string_view) -> Result<> {
         // Kept as written, with its conversions not yet expanded. The path can hold no comma,
         // because parseParameters has split the string there before this runs.
         p.heap_dump_path = std::string(value);
         return {};
     },
     [](const AgentParameters& p) { return p.heap_dump_path.value_or("none"); }},
    flag_option<&AgentParameters::print_memory_usage>(
        "printMemoryUsage", "printMemoryUsage=0",
        "1: print heap, non-heap and memory pool usage, with hints for nearly full areas"),
    number_option<&AgentParameters::heap_dump_keep>(
        "heapDumpKeep", "heapDumpKeep=10",
        "the newest dumps the heapDumpPath template could have named that are kept; 0: all"),
    checked_option<&AgentParameters::heap_dump_compression, set_compression>(
        "heapDumpCompression", "heapDumpCompression=1",
        "0: a plain dump; 1 to 9: gzip at that level, to a name ending in .hprof.gz"),
    {"terminationLog", "terminationLog=/tmp/why",
     "where to write why the agent ended the JVM (the default when writable); empty: nowhere",
     [](AgentParameters& p, std::string_view, std::string_view value, std::string_view) -> Result<> {
         // An empty value is stored, not skipped: an empty string means nowhere, while an unset
         // field is shown as the default path.
         p.termination_log = std::string(value);
         return {};
     },
     [](const AgentParameters& p) { return p.termination_log.value_or(std::string(DEFAULT_TERMINATION_LOG)); }},
    {"containerMemoryLimit", "containerMemoryLimit=85",
     "percent of the container's memory limit at which the agent acts; 0: never",
     [](AgentParameters& p, std::string_view key, std::string_view value, std::string_view example) {
         return set_limit_percent(key, value, example, p.container_memory_limit);
     },
     [](const AgentParameters& p) {
         // The field may be unset, so the number shown comes from the method and not from the
         // field.
         return std::to_string(p.container_memory_percent());
     }},
    checked_option<&AgentParameters::deadline, set_deadline>(
        "deadline", "deadline=120", "seconds from the threshold passing to the kill at the latest, actions done or not"),
    checked_option<&AgentParameters::gc_time_limit, set_percent>(
        "gcTimeLimit", "gcTimeLimit=0",
        "percent of the last gcWindow seconds spent collecting: with gcHeapLimit, a GC spiral; 0: off"),
    checked_option<&AgentParameters::gc_heap_limit, set_percent>(
        "gcHeapLimit", "gcHeapLimit=95",
        "percent of the heap in use after each collection in the window: with gcTimeLimit, a GC spiral"),
    checked_option<&AgentParameters::gc_window, set_window>(
        "gcWindow", "gcWindow=60", "seconds, 1 to 3600, that gcTimeLimit and gcHeapLimit are measured over"),
    {"flightRecordingPath", "flightRecordingPath=/dumps/rec-%{hostname}.jfr",
     "write the JVM's flight recordings here (one is started if none runs); a name ending in .jfr",
     [](AgentParameters& p, std::string_view, std::string_view value, std::string_view) -> Result<> {
         p.flight_recording_path = std::string(value);
         return {};
     },
     [](const AgentParameters& p) { return p.flight_recording_path.value_or("none"); }},
    {"evidenceCommand", "evidenceCommand=/opt/ship-evidence",
     "an executable run, with no shell, once the evidence is written and before the kill",
     [](AgentParameters& p, std::string_view, std::string_view value, std::string_view) -> Result<> {
         // Empty: none, as an option string built from an unset variable says.
         if (value.empty()) {
             // Clears what an earlier item set: "evidenceCommand=/a,evidenceCommand=" ends with no
             // command. The number options differ here, as an empty value leaves them unchanged.
             p.evidence_command.reset();
         } else {
             p.evidence_command = std::string(value);
         }
         return {};
     },
     [](const AgentParameters& p) { return p.evidence_command.value_or("none"); }},
    checked_option<&AgentParameters::evidence_command_timeout, set_deadline>(
        "evidenceCommandTimeout", "evidenceCommandTimeout=120",
        "seconds evidenceCommand may run, never past the deadline; then its group is killed"),
};

// Matches the exact name and returns a pointer into the constant table, which the caller must not
// free; null when no row has the name.
const OptionSpec* find_option(std::string_view name) {
    for (const OptionSpec& option : OPTIONS) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// The option of that name in other letter case, if any.
const OptionSpec* find_option_ignoring_case(std::string_view name) {
    // Folds the ASCII letters alone, whatever the locale; other bytes must be equal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const OptionSpec& option : OPTIONS) {
        // Equal sizes are what let the loop below index both names with one counter.
        if (option.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(option.name[i]) == lower(name[i]);
        if (same) return &option;
    }
    return nullptr;
}

// The line for a key that names no option, with what was probably meant.
Error unknown_option(std::string_view key) {
    std::string line = "unknown option: " + shown(key);
    std::string_view bare = without_blanks(key);
    // The hint is given only if the key without its blanks is a real option. In "count=2, time=60"
    // the second key is " time", which gets it; " tiem" falls through to the general line.
    if (bare != key && find_option(bare)) {
        return Error::config(line + " (a blank is part of it: the items are separated by \",\" alone, as "
                                    "count=2,time=60)");
    }
    // Reached when either word is one item among others, as in "help,count=2", or has a value, as
    // in "help=1".
    if (key == "help" || key == "version") {
        return Error::config(line + " (help and version work as the whole option string alone)");
    }
    // An exact match was ruled out by the caller, so a hit differs in case: Time leads to time.
    if (const OptionSpec* near = find_option_ignoring_case(key)) {
        return Error::config(line + " (names are case-sensitive: " + std::string(near->name) + ")");
    }
    return Error::config(line + " (help lists the options)");
}

// Splits the item at its first "=", so a value may contain more of them:
// "heapDumpPath=/d/a=b.hprof" has the value "/d/a=b.hprof". Without one, the key is the whole
// item.
Result<> apply(AgentParameters& p, std::string_view item) {
    std::size_t equals = item.find('=');
    std::string_view key = item.substr(0, equals);
    const OptionSpec* option = find_option(key);
    if (option == nullptr) return fail(unknown_option(key));
    // Comes after the lookup, so a misspelt word is reported as unknown and not as lacking a
    // value. "time" is refused here, while "time=" goes on to the setter with an empty value.
    if (equals == std::string_view::npos) {
        return fail(Error::config(std::string(key) + " needs a value, as " + std::string(option->example)));
    }
    return option->set(p, key, item.substr(equals + 1), option->example);
}

// The option with its default, padded to the column where the descriptions
// start.
std::string help_line(std::string_view name, std::size_t column, std::string_view description) {
    std::string line = "  " + std::string(name);
    // The column must be at least the name's length plus the indent of 2, or the unsigned
    // subtraction wraps to a huge count. info_lines makes it wide enough for its longest entry.
    line.append(column - line.size(), ' ');
    line += description;
    return line;
}

}  // namespace

// Null gives the defaults. Items apply from left to right to one object, so a later item overrides
// an earlier one of the same name; on a refusal the caller gets the error and none of the values.
Result<AgentParameters> AgentParameters::parseParameters(const char* options) {
    AgentParameters parameters;
    if (options == nullptr) return parameters;

    std::string_view text(options);
    // Checked before the split, so that error lines echo valid text. Cutting at a comma cannot
    // break a character, as no byte of a multibyte UTF-8 sequence equals an ASCII one.
    if (auto error = utf8_error(text)) return fail(Error::config("options are not valid UTF-8: " + *error));

    while (true) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // Empty items are skipped, so an empty string gives the defaults and ",time=60,," is the
        // same as "time=60".
        if (!item.empty()) {
            OOMSENTRY_TRY(apply(parameters, item));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return parameters;
}

// A view of the static table, valid for the life of the program.
std::span<const OptionSpec> option_table() { return OPTIONS; }

std::string_view agent_version() { return OOMSENTRY_VERSION; }

// The whole string must match exactly: "help," and "Help" give nothing, and neither does null.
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
    // The defaults are read from a freshly made object, so the help shows the values a parse
    // starts from and needs no change when one of them does.
    AgentParameters defaults;
    std::vector<std::string> heads;
    // All the heads are built first, because the column depends on the longest of them.
    for (const OptionSpec& option : OPTIONS) heads.push_back(std::string(option.name) + "=" + option.default_text(defaults));
    std::size_t column = 0;
    for (const std::string& head : heads) column = std::max(column, head.size());
    // With a longest head of 30 characters the column is 34: 2 of indent, the head, and 2 blanks
    // before its description.
    column += 2 + 2;  // the indent and the gap
    for (std::size_t i = 0; i < heads.size(); ++i) lines.push_back(help_line(heads[i], column, OPTIONS[i].description));
    lines.push_back("In heapDumpPath: strftime's conversions in UTC (%Y%m%d-%H%M%S, %F, ...), %{pid}, %{hostname}, "
                    "%{env:NAME}; %p is AM or PM");
    lines.push_back("The whole option string may instead be:");
    // These two words are not in the table, so their lines are added by hand, at the same column.
    lines.push_back(help_line("help", column, "print these lines and exit"));
    lines.push_back(help_line("version", column, "print the agent's version and exit"));
    return lines;
}

}  // namespace oomsentry
