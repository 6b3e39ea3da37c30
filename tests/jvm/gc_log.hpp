#pragma once
// What the JVM's own -Xlog:gc says of a run: each collection's end, its
// length, and what it left of the heap; and whether any window of it passed
// both of the GC watch's limits. A spiral test's verdict follows from this
// log of the same run, not from the speed of the machine it ran on.

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace oomsentry::jvmtest {

struct LoggedCollection {
    double at;                      // seconds of uptime, at its end
    double seconds;                 // how long it took
    bool timed;                     // false where the line does not say (JDK 17's ZGC)
    std::optional<double> percent;  // the heap it left, in percent of the maximum
};

// Pauses (Serial, Parallel, G1, Shenandoah's) and concurrent phases
// (Shenandoah's) with their lengths; ZGC's collections with what they left
// (JDK 25's with their lengths too, JDK 17's without). Figures in MB are
// taken over max_mb, the -Xmx the run was given.
inline std::vector<LoggedCollection> logged_collections(const std::string& log, double max_mb) {
    std::vector<LoggedCollection> found;
    static const std::regex line(R"(\[([0-9.]+)s\]\[info\]\[gc *\] GC\([0-9]+\) (.*))");
    static const std::regex sized(R"(([0-9]+)M->([0-9]+)M\(([0-9]+)M\))");
    static const std::regex shared(R"(([0-9]+)M\(([0-9]+)%\)->([0-9]+)M\(([0-9]+)%\))");
    static const std::regex length(R"( ([0-9.]+)(ms|s)$)");
    std::istringstream lines(log);
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        std::string rest = m[2];
        // G1's concurrent cycle spans its pauses, which are logged on their own.
        if (rest.starts_with("Concurrent Mark Cycle") || rest.starts_with("Concurrent Undo Cycle")) continue;
        LoggedCollection collection{std::stod(m[1]), 0, false, std::nullopt};
        std::smatch part;
        if (std::regex_search(rest, part, length)) {
            collection.seconds = std::stod(part[1]) / (part[2] == "ms" ? 1000.0 : 1.0);
            collection.timed = true;
        }
        // Serial's and Parallel's young pauses leave the old generation as it
        // was: what the heap holds is judged after their full collections.
        bool young_of_two_generations = rest.starts_with("Pause Young") && rest.find("G1") == std::string::npos;
        if (young_of_two_generations) {
            // timed, no figure
        } else if (std::regex_search(rest, part, shared)) {
            collection.percent = std::stod(part[4]);
        } else if (std::regex_search(rest, part, sized)) {
            collection.percent = 100.0 * std::stod(part[2]) / max_mb;
        }
        // A line with neither is the start of a ZGC collection or a step of no length.
        if (collection.timed || collection.percent) found.push_back(collection);
    }
    return found;
}

// One window of the log: the share of its wall time that collections took
// (all of it where a collection's length is not logged: nothing then shows
// that the time limit was not passed), and the least that any collection in
// it left of the heap.
struct LoggedWindow {
    double from;
    double time_percent;
    std::optional<double> lowest_percent;
};

// The window of window_s seconds from `from`: its fill judged from fill_from
// on (a watch that samples misses a collection at the window's very edge).
inline LoggedWindow logged_window(const std::vector<LoggedCollection>& log, double from, double window_s,
                                  double fill_from) {
    LoggedWindow window{from, 0, std::nullopt};
    double busy = 0;
    bool untimed = false;
    for (const LoggedCollection& collection : log) {
        if (collection.at <= from || collection.at > from + window_s) continue;
        // A collection that ends in the window counts with the part of it inside.
        busy += std::min(collection.seconds, collection.at - from);
        untimed = untimed || !collection.timed;
        if (collection.percent && collection.at >= fill_from) {
            window.lowest_percent = std::min(window.lowest_percent.value_or(100), *collection.percent);
        }
    }
    window.time_percent = untimed ? 100.0 : std::min(100.0, 100.0 * busy / window_s);
    return window;
}

// Every window of window_s seconds that starts at a collection and ends
// before until_s (the run's end, or the agent's event).
inline std::vector<LoggedWindow> logged_windows(const std::vector<LoggedCollection>& log, double window_s,
                                                double until_s) {
    std::vector<LoggedWindow> windows;
    for (const LoggedCollection& first : log) {
        if (first.at + window_s > until_s) break;
        windows.push_back(logged_window(log, first.at, window_s, first.at));
    }
    return windows;
}

// The window that came closest to passing both limits: the one whose smaller
// excess over its limit is the largest.
inline std::optional<LoggedWindow> closest_to_spiral(const std::vector<LoggedWindow>& windows, double time_limit,
                                                     double heap_limit) {
    std::optional<LoggedWindow> closest;
    auto excess = [&](const LoggedWindow& w) {
        return std::min(w.time_percent - time_limit, w.lowest_percent.value_or(0) - heap_limit);
    };
    for (const LoggedWindow& window : windows) {
        if (!window.lowest_percent) continue;
        if (!closest || excess(window) > excess(*closest)) closest = window;
    }
    return closest;
}

inline std::string describe(const std::optional<LoggedWindow>& window) {
    if (!window) return "no window of the log holds a collection";
    std::ostringstream text;
    text << "from " << window->from << " s: " << window->time_percent << "% collecting, "
         << *window->lowest_percent << "% of the heap left at the least";
    return text.str();
}

}  // namespace oomsentry::jvmtest
