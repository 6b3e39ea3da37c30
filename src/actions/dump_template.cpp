/*
 * Turns a path option into a template that is checked at load and expanded at the event. create()
 * binds the process's names, expands the result for two sample moments and refuses paths too long
 * for the system; the examples it keeps answer always_ends_in(). At the event resolve() expands
 * the same bound template, and rotate() hands produced() to rotate_dumps() to pick out earlier
 * files. All of them join relative paths to the directory found at load, so a later change of
 * directory does not move the files.
 */
#include "actions/dump_template.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unistd.h>

#include "actions/dump_files.hpp"
#include "io/quote.hpp"
#include "io/utf8.hpp"

namespace oomsentry {

std::optional<std::string> current_directory() {
    // Doubling from 4096 bytes up to and including 16 MiB gives at most 13 tries.
    std::string buffer(4096, '\0');
    // Directories nest deeper than PATH_MAX; grow until the name fits.
    while (buffer.size() <= (std::size_t{1} << 24)) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            // The buffer is longer than the name getcwd wrote; without the cut the string would
            // carry the trailing zero bytes into every joined path.
            buffer.resize(std::char_traits<char>::length(buffer.data()));
            // Since glibc 2.27 an unreachable directory is ENOENT; older ones
            // answer "(unreachable)/...", which is no path either.
            if (buffer.empty() || buffer.front() != '/') return std::nullopt;
            return buffer;
        }
        // Only ERANGE means the buffer was too small; any other error would come back at every
        // size.
        if (errno != ERANGE) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

std::string absolute_path(std::string_view cwd, std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    std::string joined(cwd);
    // For the root directory no second slash is added: "/" and "a" give "/a". An empty path gives
    // the directory with its slash, which produced() uses as a prefix.
    if (!joined.ends_with('/')) joined += '/';
    joined += path;
    return joined;
}

// The result is a view into the argument and lives no longer than it. Runs of slashes count as
// one: "/a//b/" has its last component at "b", and stepping back over both slashes before it
// leaves "/a". For "/b" nothing but slashes comes before, so the first one is returned.
std::optional<std::string_view> parent_directory(std::string_view path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t slash = path.rfind('/', end);
    if (slash == std::string_view::npos) return std::nullopt;
    std::size_t parent_end = path.find_last_not_of('/', slash);
    if (parent_end == std::string_view::npos) return path.substr(0, 1);
    return path.substr(0, parent_end + 1);
}

Result<DumpTemplate> DumpTemplate::create(std::string_view option, std::string_view noun, std::string_view value,
                                          WallTime now, const ProcessNames& names) {
    const std::string name(option);
    auto cwd = current_directory();
    if (!cwd) return fail(Error::config("current directory not found"));
    // The joined path is checked, so bytes from the directory's own name are refused as well.
    if (utf8_error(absolute_path(*cwd, value))) return fail(Error::config(name + " is invalid UTF-8"));
    // The process's names are fixed from here on, for the files and for
    // telling its own earlier files from other processes'.
    auto bound = bind_process_names(value, names);
    if (!bound) return fail(Error::config(name + ": " + to_string(bound.error())));
    auto expanded = expand_path_template(*bound, now);
    if (!expanded) return fail(Error::config(name + ": " + to_string(expanded.error())));
    // The other kind of moment from now: a time on the whole second gets one nanosecond, one
    // within a second gets none.
    auto on_the_second = expand_path_template(*bound, WallTime{now.seconds, now.nanoseconds == 0 ? 1 : 0});
    std::vector<std::string> examples;
    // If the second expansion fails, the first is checked twice in its place, and the duplicate is
    // dropped after the checks.
    for (const auto& path : {*expanded, on_the_second.value_or(*expanded)}) {
        examples.push_back(absolute_path(*cwd, path));
    }
    // A name no file system takes (a long %{env:...} value, say) would
    // otherwise only fail at the event, losing the file.
    for (const auto& absolute : examples) {
        // PATH_MAX counts the terminating zero byte, so a path of exactly that size is already one
        // too long.
        if (absolute.size() >= PATH_MAX) {
            return fail(Error::config(name + " " + quoted(value) + " expands to a path of " +
                                      std::to_string(absolute.size()) + " bytes, more than the " +
                                      std::to_string(PATH_MAX - 1) + " a path may have"));
        }
        // Walks the components between slashes: "/a/bc" yields lengths 0, 1 and 2. The last has no
        // slash after it, so the end is capped at the size, and the step past it ends the loop.
        for (std::size_t start = 0; start < absolute.size();) {
            std::size_t end = std::min(absolute.find('/', start), absolute.size());
            if (end - start > NAME_MAX) {
                return fail(Error::config(name + " " + quoted(value) + " expands to a name of " +
                                          std::to_string(end - start) + " bytes, more than the " +
                                          std::to_string(NAME_MAX) + " a file name may have"));
            }
            start = end + 1;
        }
    }
    if (!on_the_second) examples.pop_back();
    return DumpTemplate(name, std::string(noun), std::move(*cwd), std::move(*bound), std::move(examples));
}

bool DumpTemplate::always_ends_in(std::string_view suffix) const {
    return std::all_of(examples_.begin(), examples_.end(), [&](const std::string& e) { return e.ends_with(suffix); });
}

Result<std::string> DumpTemplate::resolve(WallTime now) const {
    auto expanded = expand_path_template(template_, now);
    if (!expanded) return fail(Error::config(option_ + ": " + to_string(expanded.error())));
    return absolute_path(cwd_, *expanded);
}

bool DumpTemplate::produced(std::string_view path) const {
    if (template_.starts_with('/')) return could_expand_to(template_, path);
    // A relative template is matched against what follows the directory: under "/srv", the path
    // "/srv/d/x" is compared as "d/x".
    std::string prefix = absolute_path(cwd_, "");
    return path.starts_with(prefix) && could_expand_to(template_, path.substr(prefix.size()));
}

Result<> DumpTemplate::rotate(std::string_view directory, std::uint64_t keep, std::string_view current,
                              WallTime now) const {
    auto rotated = OOMSENTRY_TRY(rotate_dumps(
        std::string(directory), [this](std::string_view path) { return produced(path); }, keep, current, now));
    if (rotated.left == 0) return {};
    // The first file is named in the message, so three left in place read as that name and " and 2
    // more".
    std::string others = rotated.left > 1 ? " and " + std::to_string(rotated.left - 1) + " more" : "";
    return fail(
        Error::io("failed to remove the old " + noun_ + " " + quoted(rotated.first_left) + others + ", left in place",
                  rotated.left_error));
}

}  // namespace oomsentry
