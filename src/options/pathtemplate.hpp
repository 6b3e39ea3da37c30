#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/err.hpp"

namespace oomsentry {

// Expands a strftime-style template with the given UTC time. On a template that cannot be
// expanded, the error is a short text naming the bad conversion, e.g. `unknown conversion "%Q"`,
// `trailing "%"`, `flag "-" before "%b", which is not a number`, `unsupported conversion "%#z"`.
//
// Whether a template expands depends on the template alone, never on the time: one that
// expands once expands for every time. Names are English and everything is UTC, whatever the
// process's locale and TZ. Years are astronomical (year 0 is 1 BC); a negative one is a "-"
// before at least four digits (year -1 is "-0001"), and %C, %y and %g divide with floor, so
// %C * 100 + %y is always the year and %y is 00 to 99.
Result<std::string> expand_path_template(std::string_view tmpl, WallTime time);

// Whether some time expands the template to exactly this text: each conversion
// matches only what it can give (digits of its width, a month's name, ...), so
// other names that merely look alike do not. False for a template that cannot
// be expanded.
bool could_expand_to(std::string_view tmpl, std::string_view text);

// Whether the template holds the conversion %<letter> (after a flag or not);
// %{...} and %% are none. Read as far as the template can be expanded.
bool uses_conversion(std::string_view tmpl, char letter);

// What the conversions that name the process, rather than the moment, stand for.
struct ProcessNames {
    std::string pid;
    std::optional<std::string> hostname;  // nothing when it cannot be had
    // An environment variable's value; nothing when it is not set.
    std::function<std::optional<std::string>(const std::string&)> environment;
};

// This process's: its id, its host name (the pod's name in Kubernetes), its environment.
ProcessNames this_process_names();

// Replaces each %{pid}, %{hostname} and %{env:NAME} (NAME of letters, digits and "_") with
// its value, and leaves the time conversions to expand_path_template and could_expand_to,
// which then match only what this process could have produced. In a value, every byte
// outside [A-Za-z0-9._-] becomes "_", and so does every dot of a value that is nothing but
// dots: no value adds a directory, climbs out of one or brings in a conversion. The error is
// a short text like expand_path_template's, e.g. `unknown conversion "%{user}"` or
// `"%{env:POD}": the environment variable POD is not set`.
Result<std::string> bind_process_names(std::string_view tmpl, const ProcessNames& names);

}  // namespace oomsentry
