/*
 * Turns a path template with %-conversions into a path, in UTC, and tells whether a given name
 * could have come from such a template. Binding comes first: bind_process_names replaces each
 * "%{...}" with its value and passes time conversions through; expand_path_template then breaks
 * the time down into Fields and expands the rest, refusing any "%{" still there. could_expand_to
 * goes the other way, compiling the template into tokens and matching the text against them with
 * backtracking. Both directions read conversions through parse_conversion and take widths from
 * number_format, so a conversion changed on one side has to change on the other.
 */
#include "options/pathtemplate.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <unistd.h>

#include "io/quote.hpp"

namespace oomsentry {
namespace {

using std::int64_t;

constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;

// Division rounding towards negative infinity, for b > 0; never overflows.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
// The result lies in 0 to b - 1 even for a negative a, and pairs with floor_div: second -1 is day
// -1, second 86399 of that day.
constexpr int64_t floor_mod(int64_t a, int64_t b) {
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

constexpr bool is_leap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm, in 400-year eras).
constexpr int64_t days_from_civil(int64_t year, int month, int day) {
    // January and February count as the end of the previous year, which puts the leap day last in
    // the shifted year, where it moves no other month's offset.
    const int64_t y = year - (month <= 2 ? 1 : 0);
    const int64_t era = floor_div(y, 400);
    const int64_t year_of_era = y - era * 400;
    const int64_t shifted_month = month > 2 ? month - 3 : month + 9;  // March is 0
    // (153 * m + 2) / 5 is the number of days before shifted month m: 0 for March, 155 / 5 = 31
    // for April, 308 / 5 = 61 for May.
    const int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01. For that date: y = 1969, era 4, year_of_era 369, day_of_year 306, day_of_era
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

struct Civil {
    int64_t year;
    int month;
    int day;
};

// The inverse of days_from_civil, in the same March-based years; break_down relies on the two
// agreeing when it derives the day of the year.
constexpr Civil civil_from_days(int64_t days) {
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t day_of_era = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters only on the era's
    // final day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where without it the result would
    // be 400, outside the era.
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Inverts the month offset formula: day_of_year 30 gives 152 / 153 = 0, March 31, and day 31
    // gives 157 / 153 = 1, April 1.
    const int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    // Undoes the shift: January and February belong to the civil year after the March-based one.
    return Civil{year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// 0 is Sunday; 1970-01-01 was a Thursday.
constexpr int weekday(int64_t days) { return static_cast<int>(floor_mod(days + 4, 7)); }

// A year has 53 ISO weeks when it starts on a Thursday, or on a Wednesday in a leap year, since
// then it holds 53 Thursdays. 2020 began on a Wednesday and was a leap year: 53.
constexpr int iso_weeks_in(int64_t year) {
    const int jan1 = weekday(days_from_civil(year, 1, 1));
    return jan1 == 4 || (jan1 == 3 && is_leap(year)) ? 53 : 52;
}

// The broken-down time, everything that a conversion reads.
struct Fields {
    int64_t epoch_seconds;
    int64_t year;
    int month;          // 1 to 12
    int day;            // 1 to 31
    int year_day;       // 0 to 365
    int week_day;       // 0 (Sunday) to 6
    // Differs from year by one for some days around New Year, so %G belongs with %V and %Y with
    // the month and day.
    int64_t iso_year;
    int iso_week;       // 1 to 53
    int hour;
    int minute;
    int second;
    int64_t nanoseconds;  // 0 to 999999999
};

// Brings the nanoseconds into range first, then splits the seconds into day and second of day;
// everything else is derived from those two.
Fields break_down(WallTime time) {
    int64_t seconds = time.seconds;
    int64_t nanos = time.nanoseconds;
    if (nanos < 0 || nanos >= NANOS_PER_SECOND) {
        // The floor makes the carry right for negative values too: 10 s and -1 ns carry -1 and
        // become 9 s and 999999999 ns.
        const int64_t carry = floor_div(nanos, NANOS_PER_SECOND);
        int64_t carried = 0;
        if (__builtin_add_overflow(seconds, carry, &carried)) {
            // When the carry would take the seconds out of 64 bits they stay as they are, and the
            // nanoseconds go to the end of the range nearest the value given.
            nanos = nanos < 0 ? 0 : NANOS_PER_SECOND - 1;
        } else {
            seconds = carried;
            nanos -= carry * NANOS_PER_SECOND;
        }
    }
    // Rounding down keeps times before 1970 right: second -1 is 23:59:59 of 1969-12-31, not a
    // negative time on 1970-01-01.
    const int64_t days = floor_div(seconds, SECONDS_PER_DAY);
    const int64_t second_of_day = floor_mod(seconds, SECONDS_PER_DAY);
    const Civil civil = civil_from_days(days);

    Fields f{};
    f.epoch_seconds = seconds;
    f.year = civil.year;
    f.month = civil.month;
    f.day = civil.day;
    f.year_day = static_cast<int>(days - days_from_civil(civil.year, 1, 1));
    f.week_day = weekday(days);
    f.hour = static_cast<int>(second_of_day / 3600);
    f.minute = static_cast<int>(second_of_day / 60 % 60);
    f.second = static_cast<int>(second_of_day % 60);
    f.nanoseconds = nanos;

    // ISO 8601: weeks start on Monday, week 1 is the one holding the year's first Thursday.
    const int iso_week_day = f.week_day == 0 ? 7 : f.week_day;
    // Ordinal day minus ISO weekday plus 10, over 7. 0 means the last week of the previous year:
    // 2021-01-01, a Friday, gives (1 - 5 + 10) / 7 = 0 and so week 53 of 2020.
    const int week = (f.year_day + 1 - iso_week_day + 10) / 7;
    if (week < 1) {
        f.iso_year = f.year - 1;
        f.iso_week = iso_weeks_in(f.iso_year);
    } else if (week > iso_weeks_in(f.year)) {
        // The year's last days can fall in week 1 of the next: 2024-12-31, a Tuesday, gives (366 -
        // 2 + 10) / 7 = 53, but 2024 has 52 weeks, so it is week 1 of 2025.
        f.iso_year = f.year + 1;
        f.iso_week = 1;
    } else {
        f.iso_year = f.year;
        f.iso_week = week;
    }
    return f;
}

// How a number is padded to its width. Default stands for "no flag written" and is replaced by the
// conversion's own fill before a number is appended.
enum class Fill : char { Default, None, Space, Zero };

// Collects the digits from the lowest up and writes them out in reverse. A value longer than the
// width is written in full, never cut.
void append_number(std::string& out, int64_t value, int width, Fill fill) {
    // Enough for any 64-bit magnitude, which has at most 19 digits when it comes from a signed
    // value.
    char digits[20];
    int count = 0;
    // Negated as unsigned, because the smallest int64_t has no positive counterpart and negating
    // it as signed would overflow.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // The body runs at least once, so that 0 gives the digit "0" and not an empty string.
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    // The width counts digits; a minus sign stands before the zeros and after the spaces.
    const std::size_t pad = fill == Fill::None || count >= width ? 0 : static_cast<std::size_t>(width - count);
    // For -5 and width 4 the padding is 3 either way: spaces give three blanks and then "-5",
    // zeros give "-0005". token_ends accepts exactly this order.
    if (fill == Fill::Space) out.append(pad, ' ');
    if (value < 0) out.push_back('-');
    if (fill == Fill::Zero) out.append(pad, '0');
    while (count > 0) out.push_back(digits[--count]);
}

// A conversion that gives a single number: its width and the fill used without a flag.
struct NumberFormat {
    int width;
    Fill fill;
};

// Also the test for what counts as a number: nullopt means a text or a combination, before which
// expand_into refuses a flag. A letter listed here needs its case in number_value as well, or it
// would print as 0.
constexpr std::optional<NumberFormat> number_format(char letter) {
    switch (letter) {
        case 'Y': case 'G': return NumberFormat{4, Fill::Zero};
        case 'C': case 'y': case 'm': case 'd': case 'U': case 'W': case 'g': case 'V':
        case 'H': case 'I': case 'M': case 'S':
            return NumberFormat{2, Fill::Zero};
        case 'e': case 'k': case 'l': return NumberFormat{2, Fill::Space};
        // Width 1 means that no padding is ever added, whatever the flag.
        case 'w': case 'u': case 's': return NumberFormat{1, Fill::Zero};
        case 'j': return NumberFormat{3, Fill::Zero};
        case 'f': return NumberFormat{9, Fill::Zero};
        default: return std::nullopt;
    }
}

int64_t number_value(char letter, const Fields& f) {
    switch (letter) {
        case 'Y': return f.year;
        // Floored together with %y, so that century * 100 + %y is the year for negative years too:
        // year -1 gives -1 and 99.
        case 'C': return floor_div(f.year, 100);
        case 'y': return floor_mod(f.year, 100);
        case 'm': return f.month;
        case 'd': case 'e': return f.day;
        case 'w': return f.week_day;
        case 'u': return f.week_day == 0 ? 7 : f.week_day;
        // Weeks starting on Sunday, with the days before the first Sunday in week 0. If January 1
        // is a Wednesday it gives (0 + 7 - 3) / 7 = 0, and Sunday the 5th (4 + 7 - 0) / 7 = 1.
        case 'U': return (f.year_day + 7 - f.week_day) / 7;
        // The same count for weeks starting on Monday: (week_day + 6) % 7 renumbers the days so
        // that Monday is 0 and Sunday 6.
        case 'W': return (f.year_day + 7 - (f.week_day + 6) % 7) / 7;
        case 'G': return f.iso_year;
        case 'g': return floor_mod(f.iso_year, 100);
        case 'V': return f.iso_week;
        case 'j': return f.year_day + 1;
        case 'H': case 'k': return f.hour;
        // The 12-hour clock has no 0: hours 0 and 12 both give 12, and 13 gives 1.
        case 'I': case 'l': return f.hour % 12 == 0 ? 12 : f.hour % 12;
        case 'M': return f.minute;
        case 'S': return f.second;
        case 'f': return f.nanoseconds;
        case 's': return f.epoch_seconds;
        default: return 0;
    }
}

constexpr std::string_view MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view WEEKDAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};

// One conversion as written after "%" and the flag: "Y", ".f", ".3f", "6f", ":z", ...
struct Conversion {
    char letter = 0;
    // Tells "%.3f", which writes the point itself, from "%3f", which writes the digits alone, and
    // "%:z" from "%z".
    char prefix = 0;  // '.', ':' or none
    int digits = 0;   // 3, 6 or 9 for the fixed-width fractions
};

// Trailing is a template that ends in the middle of a conversion; Unsupported is one that is
// recognised but refused, "%#z".
enum class Problem { None, Unknown, Trailing, Unsupported };

struct Parsed {
    Conversion conversion;
    Problem problem = Problem::None;
    std::size_t length = 0;  // bytes read, up to and including the one that went wrong
};

// The conversions of one character without a prefix. A character added here needs a case in
// append_conversion, which otherwise writes nothing for it, and in append_conversion_token, which
// otherwise makes could_expand_to answer false for the whole template.
constexpr std::string_view SINGLE_LETTERS = "YCymbhBdeaAwuUWGgVjDxFvHkIlpPMSfRTXrc+sZztn%";

constexpr bool is_fraction_digits(char c) { return c == '3' || c == '6' || c == '9'; }

// Reads one conversion from the text after "%" (and after the flag, if any).
constexpr Parsed parse_conversion(std::string_view rest) {
    if (rest.empty()) return Parsed{{}, Problem::Trailing, 0};
    const char c = rest[0];
    if (SINGLE_LETTERS.find(c) != std::string_view::npos) return Parsed{{c}, Problem::None, 1};
    // One character is left. If it could begin a longer conversion the template was cut short,
    // otherwise the character itself is unknown.
    if (rest.size() < 2) return Parsed{{}, c == '.' || c == ':' || c == '#' || is_fraction_digits(c) ? Problem::Trailing : Problem::Unknown, 1};
    const char next = rest[1];
    switch (c) {
        case '.':
            if (next == 'f') return Parsed{{'f', '.', 0}, Problem::None, 2};
            if (!is_fraction_digits(next)) return Parsed{{}, Problem::Unknown, 2};
            if (rest.size() < 3) return Parsed{{}, Problem::Trailing, 2};
            // The digit's character becomes its value, so "%.3f" yields digits 3; plain "%.f"
            // above yields 0, which leaves the number of digits to the time.
            if (rest[2] == 'f') return Parsed{{'f', '.', next - '0'}, Problem::None, 3};
            return Parsed{{}, Problem::Unknown, 3};
        case '3': case '6': case '9':
            if (next == 'f') return Parsed{{'f', 0, c - '0'}, Problem::None, 2};
            return Parsed{{}, Problem::Unknown, 2};
        case ':':
            if (next == 'z') return Parsed{{'z', ':', 0}, Problem::None, 2};
            return Parsed{{}, Problem::Unknown, 2};
        case '#':
            return Parsed{{}, next == 'z' ? Problem::Unsupported : Problem::Unknown, 2};
        default:
            return Parsed{{}, Problem::Unknown, 1};
    }
}

std::string problem_text(Problem problem, std::string_view written) {
    switch (problem) {
        case Problem::Trailing: return "trailing " + quoted(written);
        case Problem::Unsupported: return "unsupported conversion " + quoted(written);
        default: return "unknown conversion " + quoted(written);
    }
}

void append_fraction(std::string& out, int64_t nanoseconds, int digits) {
    int64_t value = nanoseconds;
    // Cuts off the lower digits instead of rounding, so a fraction never carries into the seconds:
    // 999999999 ns to 3 digits is 999. Leading zeros are kept by the fill: 5000000 ns is "005".
    for (int d = digits; d < 9; ++d) value /= 10;
    append_number(out, value, digits, Fill::Zero);
}

std::optional<std::string> expand_into(std::string& out, std::string_view tmpl, const Fields& f);

// Writes one conversion that parse_conversion accepted. The fraction forms and "%:z" come first,
// since number_format would take any 'f' for the nine-digit number and the last switch would write
// any 'z' without its colon.
void append_conversion(std::string& out, const Conversion& conv, Fill fill, const Fields& f) {
    if (conv.letter == 'f' && conv.prefix == '.') {
        int digits = conv.digits;
        if (digits == 0) {
            // "%.f" writes nothing for a whole second, not even the point; otherwise the shortest
            // of 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120", 120500000 ns
            // gives ".120500".
            if (f.nanoseconds == 0) return;
            digits = f.nanoseconds % 1'000'000 == 0 ? 3 : f.nanoseconds % 1'000 == 0 ? 6 : 9;
        }
        out.push_back('.');
        append_fraction(out, f.nanoseconds, digits);
        return;
    }
    if (conv.letter == 'f' && conv.digits != 0) {
        append_fraction(out, f.nanoseconds, conv.digits);
        return;
    }
    if (conv.letter == 'z' && conv.prefix == ':') {
        // The offset is constant because break_down works in UTC; the same holds for "%z" and
        // "%Z".
        out += "+00:00";
        return;
    }
    if (const auto number = number_format(conv.letter)) {
        append_number(out, number_value(conv.letter, f), number->width, fill == Fill::Default ? number->fill : fill);
        return;
    }
    // The rest are texts and combinations of constant, valid templates.
    switch (conv.letter) {
        case 'b': case 'h': out += MONTHS[f.month - 1].substr(0, 3); break;
        case 'B': out += MONTHS[f.month - 1]; break;
        case 'a': out += WEEKDAYS[f.week_day].substr(0, 3); break;
        case 'A': out += WEEKDAYS[f.week_day]; break;
        case 'p': out += f.hour < 12 ? "AM" : "PM"; break;
        case 'P': out += f.hour < 12 ? "am" : "pm"; break;
        case 'Z': out += "UTC"; break;
        case 'z': out += "+0000"; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case '%': out += '%'; break;
        // These templates are repeated in composite(), which could_expand_to uses; the two have to
        // stay the same, or names written here would no longer be recognised. None of them
        // contains another combination, so the recursion goes one level deep.
        case 'D': case 'x': (void)expand_into(out, "%m/%d/%y", f); break;
        case 'F': (void)expand_into(out, "%Y-%m-%d", f); break;
        case 'v': (void)expand_into(out, "%e-%b-%Y", f); break;
        case 'R': (void)expand_into(out, "%H:%M", f); break;
        case 'T': case 'X': (void)expand_into(out, "%H:%M:%S", f); break;
        case 'r': (void)expand_into(out, "%I:%M:%S %p", f); break;
        case 'c': (void)expand_into(out, "%a %b %e %H:%M:%S %Y", f); break;
        case '+': (void)expand_into(out, "%Y-%m-%dT%H:%M:%S%.f+00:00", f); break;
        default: break;
    }
}

// No flag character is also the start of a conversion, so a flag can be looked for before parsing
// without ambiguity.
constexpr Fill flag_fill(char c) {
    switch (c) {
        case '-': return Fill::None;
        case '_': return Fill::Space;
        case '0': return Fill::Zero;
        default: return Fill::Default;
    }
}

// Appends the expansion to out; on a bad conversion returns its description instead. Whether
// it fails depends on the template alone.
std::optional<std::string> expand_into(std::string& out, std::string_view tmpl, const Fields& f) {
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const std::size_t percent = tmpl.find('%', pos);
        if (percent == std::string_view::npos) {
            out.append(tmpl.substr(pos));
            break;
        }
        out.append(tmpl.substr(pos, percent - pos));
        std::size_t start = percent + 1;
        // At most one flag is read; a second one is taken for the conversion and refused as
        // unknown.
        const Fill fill = start < tmpl.size() ? flag_fill(tmpl[start]) : Fill::Default;
        if (fill != Fill::Default) ++start;
        const Parsed parsed = parse_conversion(tmpl.substr(start));
        const std::size_t end = start + parsed.length;
        // What was appended before the bad conversion stays in out, so a caller has to discard out
        // on failure, as expand_path_template does.
        if (parsed.problem != Problem::None) return problem_text(parsed.problem, tmpl.substr(percent, end - percent));
        // A flag fits only a plain number: "%-d" and "%-f" pass, while "%-3f", "%-.3f" and "%-B"
        // are refused.
        if (fill != Fill::Default &&
            (parsed.conversion.prefix != 0 || parsed.conversion.digits != 0 || !number_format(parsed.conversion.letter))) {
            std::string conversion = "%";
            conversion.append(tmpl.substr(start, parsed.length));
            std::string message = "flag ";
            message += quoted(tmpl.substr(percent + 1, 1));
            message += " before ";
            message += quoted(conversion);
            message += ", which is not a number";
            return message;
        }
        append_conversion(out, parsed.conversion, fill, f);
        pos = end;
    }
    return std::nullopt;
}

}  // namespace

// Tells whether the template contains the plain conversion, with or without a flag. It steps over
// "%{...}", so it works before binding. Combinations are not opened up: 'Y' is not found in "%F",
// nor 'f' in "%.f" or "%3f". A malformed conversion ends the search with false, but one found
// before it still counts.
bool uses_conversion(std::string_view tmpl, char letter) {
    std::size_t pos = tmpl.find('%');
    while (pos != std::string_view::npos && pos + 1 < tmpl.size()) {
        std::size_t start = pos + 1;
        if (tmpl[start] == '{') {
            std::size_t close = tmpl.find('}', start);
            if (close == std::string_view::npos) return false;
            pos = tmpl.find('%', close + 1);
            continue;
        }
        if (flag_fill(tmpl[start]) != Fill::Default) ++start;
        const Parsed parsed = parse_conversion(tmpl.substr(start));
        if (parsed.problem != Problem::None) return false;
        if (parsed.conversion.letter == letter && parsed.conversion.prefix == 0 && parsed.conversion.digits == 0) {
            return true;
        }
        // Goes on after the whole conversion, so that in "%%Y" the second "%" does not start a new
        // one and 'Y' is not reported.
        pos = tmpl.find('%', start + parsed.length);
    }
    return false;
}

namespace {

// Compares ASCII ranges directly, so the answer does not depend on the locale. It decides both
// which bytes of a value are kept and which names "%{env:...}" accepts.
constexpr bool is_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A named conversion's value as it may stand in a path: one component's worth
// of harmless bytes.
std::string path_safe(std::string_view value) {
    std::string safe(value);
    for (char& c : safe) {
        if (!is_name_byte(c) && c != '.' && c != '-') c = '_';
    }
    // A value of dots alone could name the current or parent directory: ".." becomes "__". An
    // empty value stays empty; make_dot_components_safe deals with what it may leave behind.
    if (!safe.empty() && safe.find_first_not_of('.') == std::string::npos) safe.assign(safe.size(), '_');
    return safe;
}

// The value of the named conversion written as "%{name}".
Result<std::string> named_value(std::string_view name, std::string_view written, const ProcessNames& names) {
    if (name == "pid") return names.pid;
    if (name == "hostname") {
        // A missing host name is an error only here, when a template asks for it, not when the
        // names are gathered.
        if (!names.hostname) return fail(Error::config(quoted(written) + ": the host name cannot be had"));
        return *names.hostname;
    }
    if (name.starts_with("env:")) {
        std::string variable(name.substr(4));
        // An empty name, or one with other bytes in it, drops through to the "unknown conversion"
        // refusal at the end.
        if (!variable.empty() && std::all_of(variable.begin(), variable.end(), is_name_byte)) {
            // Without a lookup function every variable counts as not set. A variable that is set
            // but empty is accepted and gives an empty value.
            auto value = names.environment ? names.environment(variable) : std::nullopt;
            if (!value) {
                return fail(Error::config(quoted(written) + ": the environment variable " + variable + " is not set"));
            }
            return *value;
        }
    }
    return fail(Error::config("unknown conversion " + quoted(written)));
}


// What one piece of a template can stand for, for telling whether a name is
// one that the template could have produced.
struct Token {
    enum class Kind : char { Literal, Number, Words, Fraction } kind = Kind::Literal;
    std::string_view literal{};
    int width = 0;       // Number: digits (or spaces and digits) it fills
    int max_digits = 0;  // Number: at most this many when the value outgrows the width
    Fill fill = Fill::Zero;
    bool sign = false;   // Number: may be negative
    std::span<const std::string_view> words{};
    int fraction_digits = 0;  // Fraction: 3, 6 or 9; 0 for any of them or nothing
};

// Has to equal the first three letters of MONTHS, which is what the expansion writes for %b and
// %h; likewise the short weekdays for %a.
constexpr std::string_view SHORT_MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view SHORT_WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view UPPER_MERIDIEM[] = {"AM", "PM"};
constexpr std::string_view LOWER_MERIDIEM[] = {"am", "pm"};

// The combinations, as the expansion spells them out.
constexpr std::string_view composite(char letter) {
    switch (letter) {
        case 'D': case 'x': return "%m/%d/%y";
        case 'F': return "%Y-%m-%d";
        case 'v': return "%e-%b-%Y";
        case 'R': return "%H:%M";
        case 'T': case 'X': return "%H:%M:%S";
        case 'r': return "%I:%M:%S %p";
        case 'c': return "%a %b %e %H:%M:%S %Y";
        case '+': return "%Y-%m-%dT%H:%M:%S%.f+00:00";
        default: return {};
    }
}

bool compile_into(std::vector<Token>& tokens, std::string_view tmpl);

// The counterpart of append_conversion: it tests the cases in the same order and describes what
// that function could write. False means that the conversion has no description, which fails the
// whole template.
bool append_conversion_token(std::vector<Token>& tokens, const Conversion& conv, Fill fill) {
    auto literal = [&](std::string_view text) { tokens.push_back(Token{.literal = text}); };
    if (conv.letter == 'f' && conv.prefix == '.') {
        tokens.push_back(Token{.kind = Token::Kind::Fraction, .fraction_digits = conv.digits});
        return true;
    }
    if (conv.letter == 'f' && conv.digits != 0) {
        tokens.push_back(Token{.kind = Token::Kind::Number, .width = conv.digits, .max_digits = conv.digits});
        return true;
    }
    if (conv.letter == 'z' && conv.prefix == ':') {
        literal("+00:00");
        return true;
    }
    if (const auto number = number_format(conv.letter)) {
        // Years and the epoch seconds outgrow their width; the rest never do.
        const bool open = conv.letter == 'Y' || conv.letter == 'G' || conv.letter == 'C' || conv.letter == 's';
        // 20 digits are more than any 64-bit value has, so the open numbers have no effective
        // upper limit. Their sign is allowed because a time before 1970 has negative seconds, and
        // a year can be negative.
        tokens.push_back(Token{.kind = Token::Kind::Number,
                               .width = number->width,
                               .max_digits = open ? 20 : number->width,
                               .fill = fill == Fill::Default ? number->fill : fill,
                               .sign = open});
        return true;
    }
    auto words = [&](std::span<const std::string_view> list) {
        tokens.push_back(Token{.kind = Token::Kind::Words, .words = list});
    };
    switch (conv.letter) {
        case 'b': case 'h': words(SHORT_MONTHS); return true;
        case 'B': words(MONTHS); return true;
        case 'a': words(SHORT_WEEKDAYS); return true;
        case 'A': words(WEEKDAYS); return true;
        case 'p': words(UPPER_MERIDIEM); return true;
        case 'P': words(LOWER_MERIDIEM); return true;
        case 'Z': literal("UTC"); return true;
        case 'z': literal("+0000"); return true;
        case 't': literal("\t"); return true;
        case 'n': literal("\n"); return true;
        case '%': literal("%"); return true;
        default: break;
    }
    std::string_view parts = composite(conv.letter);
    return !parts.empty() && compile_into(tokens, parts);
}

bool compile_into(std::vector<Token>& tokens, std::string_view tmpl) {
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const std::size_t percent = tmpl.find('%', pos);
        if (percent != pos) {
            // Plain text up to the next "%"; with none left, npos as the length takes the rest of
            // the template.
            tokens.push_back(Token{.literal = tmpl.substr(pos, percent == std::string_view::npos ? percent : percent - pos)});
            if (percent == std::string_view::npos) break;
        }
        std::size_t start = percent + 1;
        const Fill fill = start < tmpl.size() ? flag_fill(tmpl[start]) : Fill::Default;
        if (fill != Fill::Default) ++start;
        const Parsed parsed = parse_conversion(tmpl.substr(start));
        if (parsed.problem != Problem::None) return false;
        if (!append_conversion_token(tokens, parsed.conversion, fill)) return false;
        pos = start + parsed.length;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The ends of every way the token can match the text at pos.
void token_ends(const Token& token, std::string_view text, std::size_t pos, std::vector<std::size_t>& ends) {
    std::string_view rest = text.substr(pos);
    auto digits_at = [&](std::size_t from) {
        std::size_t n = 0;
        while (from + n < rest.size() && is_digit(rest[from + n])) ++n;
        return n;
    };
    switch (token.kind) {
        case Token::Kind::Literal:
            if (rest.starts_with(token.literal)) ends.push_back(pos + token.literal.size());
            return;
        case Token::Kind::Words:
            for (std::string_view word : token.words) {
                if (rest.starts_with(word)) ends.push_back(pos + word.size());
            }
            return;
        case Token::Kind::Fraction: {
            // "%.f" may have written nothing, so matching no text at all is one of its ways. On
            // ".123456" from position 0 it offers the ends 0, 4 and 7.
            if (token.fraction_digits == 0) ends.push_back(pos);
            if (!rest.starts_with('.')) return;
            const std::size_t run = digits_at(1);
            for (std::size_t d : {3u, 6u, 9u}) {
                if ((token.fraction_digits == 0 || static_cast<int>(d) == token.fraction_digits) && run >= d) {
                    ends.push_back(pos + 1 + d);
                }
            }
            return;
        }
        case Token::Kind::Number: {
            const auto width = static_cast<std::size_t>(token.width);
            const auto most = static_cast<std::size_t>(token.max_digits);
            std::size_t spaces = 0;
            if (token.fill == Fill::Space) {
                while (spaces < rest.size() && spaces + 1 < width && rest[spaces] == ' ') ++spaces;
            }
            // Spaces come before the sign, zeros after it.
            for (std::size_t s = 0; s <= spaces; ++s) {
                std::size_t at = s;
                for (bool negative : {false, true}) {
                    if (negative && !(token.sign && at < rest.size() && rest[at] == '-')) continue;
                    const std::size_t first = at + (negative ? 1 : 0);
                    const std::size_t run = digits_at(first);
                    // How many digits may follow. Without padding, from 1 up; with zeros, from the
                    // width up, so "%Y" on "12024" offers 4 and 5 digits; with s spaces, exactly
                    // width - s, since padding means the number was shorter: "%e" matches " 5" as
                    // one space and one digit.
                    std::size_t low = 1;
                    std::size_t high = std::max(width, most);
                    if (token.fill == Fill::Zero) low = width;
                    if (token.fill == Fill::Space) {
                        low = s == 0 ? width : width - s;
                        if (s > 0) high = width - s;
                    }
                    for (std::size_t d = low; d <= high && d <= run; ++d) ends.push_back(pos + first + d);
                }
            }
            return;
        }
    }
}

// Whether tokens[index...] match the text from pos to its end; seen holds the
// (index, pos) pairs known to fail, so no pair is tried twice.
bool match_from(const std::vector<Token>& tokens, std::size_t index, std::string_view text, std::size_t pos,
                std::vector<bool>& failed) {
    if (index == tokens.size()) return pos == text.size();
    // One slot for each pair; pos runs from 0 to text.size() inclusive, hence the + 1 in the row
    // length.
    const std::size_t key = index * (text.size() + 1) + pos;
    if (failed[key]) return false;
    std::vector<std::size_t> ends;
    token_ends(tokens[index], text, pos, ends);
    for (std::size_t end : ends) {
        if (match_from(tokens, index + 1, text, end, failed)) return true;
    }
    // Recorded only after every end has failed. This keeps neighbouring numbers of open width, as
    // in "%Y%s", from being tried over and over for the same rest of the text.
    failed[key] = true;
    return false;
}

}  // namespace

// Checks the form, not the values: "%d" accepts "99", and "%Y-%Y" accepts two different years. A
// true answer therefore means that the name looks like one of the template's, not that some time
// yields it. A template that does not parse, such as one with "%{pid}" still unbound, matches
// nothing.
bool could_expand_to(std::string_view tmpl, std::string_view text) {
    std::vector<Token> tokens;
    if (!compile_into(tokens, tmpl)) return false;
    std::vector<bool> failed((tokens.size() + 1) * (text.size() + 1), false);
    return match_from(tokens, 0, text, 0, failed);
}

// Expects a template whose "%{...}" are already bound. An error means that the template is wrong,
// whatever the time, so a template can be checked in advance with any time.
Result<std::string> expand_path_template(std::string_view tmpl, WallTime time) {
    const Fields fields = break_down(time);
    std::string out;
    out.reserve(tmpl.size() + 32);
    if (auto problem = expand_into(out, tmpl, fields)) return fail(Error::config(std::move(*problem)));
    return out;
}

ProcessNames this_process_names() {
    ProcessNames names;
    names.pid = std::to_string(::getpid());
    // Zeroed, and its last byte withheld from the call, so the name is terminated even if
    // gethostname cuts it off without a terminator.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) names.hostname = std::string(host);
    // The variable is looked up when a template asks for it, not when the names are gathered, and
    // the value is copied out of the environment.
    names.environment = [](const std::string& variable) -> std::optional<std::string> {
        const char* value = std::getenv(variable.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    return names;
}

namespace {

// A component of the bound path that a value, even an empty one, helped make
// and that is now "." or ".." (".%{env:E}." with E empty): its dots become
// "_", as a value of dots alone does. The template's own "." and ".." stay.
void make_dot_components_safe(std::string& bound, const std::vector<std::size_t>& value_spans) {
    std::size_t start = 0;
    // The <= lets the component after a final "/" have its turn; start then moves past the end and
    // the loop stops.
    while (start <= bound.size()) {
        std::size_t end = bound.find('/', start);
        if (end == std::string::npos) end = bound.size();
        std::string_view component = std::string_view(bound).substr(start, end - start);
        if (component == "." || component == "..") {
            for (std::size_t i = 0; i + 1 < value_spans.size(); i += 2) {
                // A value holds no "/", so its span lies within one component. An empty value
                // counts as well: for ".%{env:E}." with E empty, bound is "..", the span is 1 to 1
                // within 0 to 2, and the result is "__".
                if (value_spans[i] >= start && value_spans[i + 1] <= end) {
                    // Replaced by the same number of bytes, so the spans and positions after it
                    // stay valid.
                    bound.replace(start, component.size(), component.size(), '_');
                    break;
                }
            }
        }
        start = end + 1;
    }
}

}  // namespace

// The first of the two passes: only "%{...}" is resolved here, and the result is still a template
// for expand_path_template. The spans of the values are kept because whether a component is "." or
// ".." shows only once the text after the value is in place.
Result<std::string> bind_process_names(std::string_view tmpl, const ProcessNames& names) {
    std::string bound;
    bound.reserve(tmpl.size());
    // Where each value begins and ends in bound, in pairs.
    std::vector<std::size_t> value_spans;
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const std::size_t percent = tmpl.find('%', pos);
        if (percent == std::string_view::npos) {
            bound.append(tmpl.substr(pos));
            break;
        }
        bound.append(tmpl.substr(pos, percent - pos));
        std::size_t start = percent + 1;
        if (start < tmpl.size() && tmpl[start] == '{') {
            const std::size_t close = tmpl.find('}', start);
            if (close == std::string_view::npos) {
                return fail(Error::config("unterminated conversion " + quoted(tmpl.substr(percent))));
            }
            auto value = OOMSENTRY_TRY(named_value(tmpl.substr(start + 1, close - start - 1),
                                                   tmpl.substr(percent, close + 1 - percent), names));
            value_spans.push_back(bound.size());
            bound += path_safe(value);
            value_spans.push_back(bound.size());
            pos = close + 1;
            continue;
        }
        // A time conversion goes through as written, so that "%%{pid}" stays a
        // literal "%{pid}"; a bad one is left for the expansion to name.
        if (start < tmpl.size() && flag_fill(tmpl[start]) != Fill::Default) ++start;
        // Moves on by at least one byte even if nothing could be parsed, so the loop always ends;
        // the min keeps a lone "%" at the end from reaching past the template.
        const std::size_t end = std::min(tmpl.size(), start + std::max<std::size_t>(parse_conversion(tmpl.substr(start)).length, 1));
        bound.append(tmpl.substr(percent, end - percent));
        pos = end;
    }
    // Has to follow the loop: a value's component may be completed by template text or by another
    // value further on.
    make_dot_components_safe(bound, value_spans);
    return bound;
}

}  // namespace oomsentry
