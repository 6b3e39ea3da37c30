/*
 * Turns the class histogram text that a JVM prints into rows of signature, instance count and
 * bytes. The parse goes strictly forward: header, rule, numbered rows, then a "Total" line that
 * must agree with the sums of the rows. The small helpers each take a piece off the front of a
 * string_view, so the text is copied only for names and error messages. Any line that does not fit
 * ends the parse with an error naming that line, and no partial result is returned.
 */
#include "heap/class_histogram_text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "io/quote.hpp"
#include "io/utf8.hpp"

namespace oomsentry::heap {

namespace {

// At most this much of a line the parse stops at goes into its error.
constexpr std::size_t SHOWN_LINE = 120;

// Without a newline, end is npos: the whole rest is the line and text becomes empty. The returned
// view points into the caller's buffer.
std::string_view take_line(std::string_view& text) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

// The min turns npos, for text that is all spaces or empty, into its length. Callers compare the
// count with 0 where a separator is required.
std::size_t skip_spaces(std::string_view& text) {
    std::size_t count = std::min(text.find_first_not_of(' '), text.size());
    text.remove_prefix(count);
    return count;
}

// The decimal digits at the start, taken off; nothing when there are none or
// they do not fit.
std::optional<std::uint64_t> take_number(std::string_view& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars already fails on empty text, so the first character is read only when there is
    // one.
    if (error != std::errc() || end == text.data() || *text.data() == '-' || *text.data() == '+') return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// "Foo (java.base@17.0.2)" as "Foo": a named module is one word in
// parentheses; an unnamed module's class has none.
std::string_view without_module(std::string_view name) {
    if (!name.ends_with(')')) return name;
    std::size_t open = name.rfind(" (");
    if (open == std::string_view::npos || open == 0) return name;
    std::string_view module = name.substr(open + 2, name.size() - open - 3);
    if (module.empty() || module.find_first_of(" ()") != std::string_view::npos) return name;
    return name.substr(0, open);
}

bool is_header(std::string_view line) {
    skip_spaces(line);
    return line.starts_with("num ") && line.find("#instances") != std::string_view::npos &&
           line.find("#bytes") != std::string_view::npos;
}

// An empty line would pass the search for other characters, so it is refused first.
bool is_rule(std::string_view line) { return !line.empty() && line.find_first_not_of('-') == std::string_view::npos; }

struct Totals {
    std::uint64_t instances;
    std::uint64_t bytes;
};

// Nothing here only means that the line is no total; the parse then tries it as a row.
std::optional<Totals> total_line(std::string_view line) {
    if (!line.starts_with("Total")) return std::nullopt;
    line.remove_prefix(5);
    if (skip_spaces(line) == 0) return std::nullopt;
    auto instances = take_number(line);
    if (!instances || skip_spaces(line) == 0) return std::nullopt;
    auto bytes = take_number(line);
    skip_spaces(line);
    if (!bytes || !line.empty()) return std::nullopt;
    return Totals{*instances, *bytes};
}

// "   7:   1234   56789  name": the row numbered `number`, or nothing.
std::optional<HistogramRow> row_line(std::string_view line, std::uint64_t number) {
    skip_spaces(line);
    auto index = take_number(line);
    // The index must be the expected one, so a lost or repeated row is noticed at once.
    if (!index || *index != number || !line.starts_with(':')) return std::nullopt;
    line.remove_prefix(1);
    if (skip_spaces(line) == 0) return std::nullopt;
    auto instances = take_number(line);
    if (!instances || *instances == 0 || skip_spaces(line) == 0) return std::nullopt;
    auto bytes = take_number(line);
    // The row holds its bytes as a signed 64-bit number, so a larger value is refused before the
    // cast below.
    if (!bytes || *bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    // Two spaces, then the name, which may itself begin with a space.
    if (!line.starts_with("  ")) return std::nullopt;
    std::string_view name = without_module(line.substr(2));
    // An array's name names its element type after the "[".
    if (name.empty() || name == "[") return std::nullopt;
    // The module is already off here; otherwise the closing ";" would land after its parenthesis.
    return HistogramRow{signature_of(modified_utf8_to_utf8(name)), *instances, static_cast<std::int64_t>(*bytes)};
}

Error unreadable(std::size_t line_number, std::string_view line, std::string_view why) {
    std::string shown(line.substr(0, SHOWN_LINE));
    if (line.size() > SHOWN_LINE) shown += "...";
    return Error::call("the JVM's class histogram cannot be read: line " + std::to_string(line_number) + " " +
                       quoted(shown) + " " + std::string(why));
}

// On overflow sum holds the wrapped value, so the caller must give up on false.
bool add_to(std::uint64_t& sum, std::uint64_t value) { return !__builtin_add_overflow(sum, value, &sum); }

}  // namespace

// Swaps dots and slashes: "java.lang.String" becomes "Ljava/lang/String;", while "[I" stays as it
// is. An array name already carries its own "L" and ";", so nothing is added around it. A slash in
// a printed name becomes a dot, which keeps it distinct from the package separators.
std::string signature_of(std::string_view printed_name) {
    std::string signature;
    signature.reserve(printed_name.size() + 2);
    const bool array = printed_name.starts_with('[');
    if (!array) signature += 'L';
    for (char c : printed_name) signature += c == '.' ? '/' : c == '/' ? '.' : c;
    if (!array) signature += ';';
    return signature;
}

Result<std::vector<HistogramRow>> parse_class_histogram(std::string_view text) {
    std::vector<HistogramRow> rows;
    std::size_t line_number = 0;
    auto next = [&] {
        ++line_number;
        return take_line(text);
    };
    std::string_view line = next();
    while (line.empty() && !text.empty()) line = next();
    if (!is_header(line)) return fail(unreadable(line_number, line, "is not the histogram's header"));
    if (line = next(); !is_rule(line)) return fail(unreadable(line_number, line, "is not the rule under the header"));

    Totals sums{0, 0};
    for (;;) {
        // Checked before the next line is taken, so the error shows the last line that was there.
        if (text.empty()) return fail(unreadable(line_number, line, "is the last, and no \"Total\" line came"));
        line = next();
        if (auto totals = total_line(line)) {
            // Rows of 3 instances with 72 bytes and 2 with 48 need a total of 5 and 120; anything
            // else means that rows and total do not belong together.
            if (totals->instances != sums.instances || totals->bytes != sums.bytes) {
                return fail(unreadable(line_number, line,
                                       "does not match its rows: " + std::to_string(sums.instances) + " instances, " +
                                           std::to_string(sums.bytes) + " bytes"));
            }
            break;
        }
        auto row = row_line(line, rows.size() + 1);
        if (!row) return fail(unreadable(line_number, line, "is not row " + std::to_string(rows.size() + 1)));
        if (!add_to(sums.instances, row->instances) || !add_to(sums.bytes, static_cast<std::uint64_t>(row->bytes))) {
            return fail(unreadable(line_number, line, "takes the sums past 64 bits"));
        }
        rows.push_back(std::move(*row));
    }
    // Only empty lines may follow the total. A histogram with no rows and a total of 0 and 0 gives
    // an empty vector, not an error.
    while (!text.empty()) {
        if (line = next(); !line.empty()) return fail(unreadable(line_number, line, "comes after the \"Total\" line"));
    }
    return rows;
}

}  // namespace oomsentry::heap
