#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "triggers/container_limit.hpp"

namespace oomsentry {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::int64_t POLL_MS = 100;

// What the cgroup shows at a time, in MiB of usage and of page cache.
struct Usage {
    double usage_mib;
    double file_mib = 0;
};
using Series = std::function<Usage(std::int64_t ms)>;

MemorySample sample_of(const Usage& u) {
    return {static_cast<std::uint64_t>(u.usage_mib * MIB), static_cast<std::uint64_t>(u.file_mib * MIB)};
}

// The first event's time over duration_ms of polls, in a 400 MiB limit watched at 90%.
std::optional<std::int64_t> first_event(const Series& series, std::int64_t duration_ms) {
    ContainerLimitDecision decision(400 * MIB, 90);
    for (std::int64_t now = 0; now <= duration_ms; now += POLL_MS) {
        if (decision.on_sample(sample_of(series(now)), now)) return now;
    }
    return std::nullopt;
}

Series steady(double from_mib, double mib_per_s) {
    return [=](std::int64_t ms) { return Usage{from_mib + mib_per_s * static_cast<double>(ms) / 1000}; };
}

TEST(ContainerLimitDecision, FiresForGrowthThatWouldReachTheLimitBeforeTheKillCompletes) {
    struct Case {
        const char* name;
        Series series;
        double earliest_mib;  // of what reclaim cannot free, at the first event
        double latest_mib;
    };
    const Case cases[] = {
        // 20 MiB/s reaches the limit 4 s after 320 MiB, where it was half a
        // second ago: long before the 90% line.
        {"twenty_mib_a_second", steady(200, 20), 328, 332},
        // 50 MiB/s, once the window has seen it.
        {"fifty_mib_a_second", steady(100, 50), 245, 255},
        // 10 MiB/s: 4 s from the limit at 360 MiB, the line.
        {"ten_mib_a_second", steady(300, 10), 364, 366},
        // In steps of a MiB, as a leak of direct buffers grows.
        {"five_mib_a_second_in_steps",
         [](std::int64_t ms) { return Usage{300 + static_cast<double>(ms / 200)}; },
         362, 366},
        // Slow growth above the line: once the limit is 10 s away.
        {"one_mib_a_second_above_the_line", steady(362, 1), 390, 391},
        // Growth hidden under page cache that reclaim gives back: the usage
        // holds at the limit, the cache shrinks.
        {"anonymous_growth_under_page_cache",
         [](std::int64_t ms) {
             double anon = 200 + 20.0 * static_cast<double>(ms) / 1000;
             return Usage{400, 400 - anon};
         },
         328, 332},
    };
    for (const auto& c : cases) {
        auto at = first_event(c.series, 60000);
        ASSERT_TRUE(at) << c.name;
        double held = c.series(*at).usage_mib - c.series(*at).file_mib;
        EXPECT_GE(held, c.earliest_mib) << c.name << " at " << *at << " ms";
        EXPECT_LE(held, c.latest_mib) << c.name << " at " << *at << " ms";
    }
}

TEST(ContainerLimitDecision, LeavesAloneWhatIsNotHeadingForTheLimit) {
    struct Case {
        const char* name;
        Series series;
    };
    std::uint32_t seed = 12345;
    auto next_random = [seed]() mutable {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
    };
    const Case cases[] = {
        {"steady_high_usage", [](std::int64_t) { return Usage{396}; }},
        {"at_the_limit_and_still", [](std::int64_t) { return Usage{400}; }},
        // A service that writes big files fills its limit with page cache.
        {"page_cache_at_fifty_mib_a_second",
         [](std::int64_t ms) {
             double cache = std::min(50.0 * static_cast<double>(ms) / 1000, 300.0);
             return Usage{100 + cache, cache};
         }},
        // 100 MiB in half a second, then held below the line.
        {"burst_that_stops",
         [](std::int64_t ms) {
             double into = std::clamp(static_cast<double>(ms - 5000) / 500, 0.0, 1.0);
             return Usage{240 + 100 * into};
         }},
        // The burst on top of slow growth, which alone is far from the limit.
        {"burst_on_slow_growth",
         [](std::int64_t ms) {
             double into = std::clamp(static_cast<double>(ms - 5000) / 500, 0.0, 1.0);
             return Usage{200 + 100 * into + 0.5 * static_cast<double>(ms) / 1000};
         }},
        // A footprint that moves about between 93% and 97% of the limit at every poll.
        {"footprint_between_93_and_97_percent",
         [next_random](std::int64_t) mutable { return Usage{372 + 16 * next_random()}; }},
        // Settling at 1 MiB/s into that band.
        {"settling_into_a_band_that_moves_about",
         [next_random](std::int64_t ms) mutable {
             if (ms < 10000) return Usage{362 + static_cast<double>(ms) / 1000};
             return Usage{372 + 16 * next_random()};
         }},
        // 10 MiB/s for 20 s, far from the limit all the while, then held.
        {"growth_far_below",
         [](std::int64_t ms) { return Usage{100 + 10 * static_cast<double>(std::min<std::int64_t>(ms, 20000)) / 1000}; }},
        // A footprint settling above the line: its growth slows as it nears
        // its size, the limit always 15 s away.
        {"settling_above_the_line",
         [](std::int64_t ms) { return Usage{400 - 40 * std::exp(-static_cast<double>(ms) / 15000)}; }},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(first_event(c.series, 30000)) << c.name;
    }
}

// The held memory as the heap's committed part and the rest, with the heap's
// maximum and what its objects take (below zero: from half the committed part
// to all of it, collected every 300 ms): in MiB, at a time; figures false
// where the JVM gave none.
// held_mib, where given, stands for the committed part and the rest: a heap
// that has not yet touched all it committed.
struct Jvm {
    double committed_mib;
    double rest_mib;
    double max_mib;
    bool figures = true;
    double used_mib = -1;
    double held_mib = -1;
};
using JvmSeries = std::function<Jvm(std::int64_t ms)>;

// The first event's held MiB over 60 s of polls, in a 400 MiB limit watched at 90%.
std::optional<double> first_event_held(const JvmSeries& series) {
    ContainerLimitDecision decision(400 * MIB, 90);
    for (std::int64_t now = 0; now <= 60000; now += POLL_MS) {
        Jvm jvm = series(now);
        std::optional<ContainerLimitDecision::Heap> heap;
        double used = jvm.used_mib >= 0 ? jvm.used_mib
                                        : jvm.committed_mib * (0.5 + 0.5 * static_cast<double>(now % 300) / 200);
        if (jvm.figures) {
            heap = ContainerLimitDecision::Heap{static_cast<std::uint64_t>(used * MIB),
                                                static_cast<std::uint64_t>(jvm.committed_mib * MIB),
                                                static_cast<std::uint64_t>(jvm.max_mib * MIB)};
        }
        double held = jvm.held_mib >= 0 ? jvm.held_mib : jvm.committed_mib + jvm.rest_mib;
        if (decision.on_sample(sample_of(Usage{held}), now, heap)) return held;
    }
    return std::nullopt;
}

double ramp(std::int64_t ms, double from, double mib_per_s, double to) {
    return std::min(to, from + mib_per_s * static_cast<double>(ms) / 1000);
}

TEST(ContainerLimitDecision, CountsTheHeapsGrowthOnlyUpToItsMaximum) {
    struct Case {
        const char* name;
        JvmSeries series;
        std::optional<double> earliest_mib;  // nothing: never an event
        double latest_mib = 0;
    };
    const Case cases[] = {
        // A heap of 280 MiB at most beside 100 MiB of the rest, committing at
        // 60 MiB/s: it cannot pass 380 MiB, whatever its speed.
        {"heap_committing_toward_its_maximum",
         [](std::int64_t ms) { return Jvm{ramp(ms, 40, 60, 280), 100, 280}; }, std::nullopt},
        // The same, its last 20 MiB committed above the line, the rest flat.
        {"heap_committing_to_just_below_the_limit",
         [](std::int64_t ms) { return Jvm{ramp(ms, 40, 20, 290), 100, 290}; }, std::nullopt},
        // All 280 MiB committed at the start, and touched only as the
        // objects come (40 MiB/s): the held memory follows what they take.
        {"heap_touching_what_it_committed_before",
         [](std::int64_t ms) {
             double used = ramp(ms, 20, 40, 270);
             return Jvm{280, 100, 280, true, used, used + 100};
         },
         std::nullopt},
        // Beside it, the rest grows at 20 MiB/s: that growth has no bound,
        // and the heap's (30 MiB/s) counts on top of it only up to what the
        // heap has left to commit: the next 4 s of both reach the limit from
        // about 330 MiB (all growth counted alike, from 200 MiB).
        {"heap_committing_and_the_rest_growing",
         [](std::int64_t ms) { return Jvm{ramp(ms, 40, 30, 200), ramp(ms, 50, 20, 400), 200}; }, 320, 345},
        // -Xmx above the limit: the heap's growth can reach it, and counts as
        // any growth does (20 MiB/s: 4 s from the limit at 320 MiB).
        {"heap_whose_maximum_passes_the_limit",
         [](std::int64_t ms) { return Jvm{ramp(ms, 100, 20, 600), 100, 600}; }, 328, 332},
        // -Xms and -Xmx above the limit: all committed at the start, touched
        // as the objects come.
        {"heap_committed_at_the_start_whose_maximum_passes_the_limit",
         [](std::int64_t ms) {
             double used = ramp(ms, 20, 20, 600);
             return Jvm{600, 100, 600, true, used, used + 100};
         },
         328, 332},
        // A heap committed and touched to its maximum, collecting every
        // 300 ms, beside native growth: all growth is the rest's.
        {"busy_full_heap_and_native_growth",
         [](std::int64_t ms) {
             double used = 100 + 150 * static_cast<double>(ms % 300) / 300;
             return Jvm{200, ramp(ms, 0, 20, 400), 200, true, used};
         },
         328, 332},
        // The heap's figures missing for a poll of the window: no split.
        {"heap_figures_missing_now_and_then",
         [](std::int64_t ms) { return Jvm{ramp(ms, 40, 20, 280), 100, 280, ms % 1000 != 500}; },
         328, 332},
    };
    for (const auto& c : cases) {
        auto held = first_event_held(c.series);
        if (!c.earliest_mib) {
            EXPECT_FALSE(held) << c.name << " at " << held.value_or(0) << " MiB";
            continue;
        }
        ASSERT_TRUE(held) << c.name;
        EXPECT_GE(*held, *c.earliest_mib) << c.name;
        EXPECT_LE(*held, c.latest_mib) << c.name;
    }
}

TEST(ContainerLimitDecision, MeasuresTheGrowthOnlyOnceTheWindowIsSpanned) {
    ContainerLimitDecision decision(400 * MIB, 90);
    for (std::int64_t now = 0; now <= 2800; now += POLL_MS) {
        (void)decision.on_sample({(100 + static_cast<std::uint64_t>(now / 100)) * MIB, 0}, now);
        EXPECT_FALSE(decision.sustained_growth(now)) << now;
    }
    (void)decision.on_sample({129 * MIB, 0}, 2900);
    (void)decision.on_sample({130 * MIB, 0}, 3000);
    auto measured = decision.sustained_growth(3000);
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->per_second, 10 * MIB);
    EXPECT_EQ(measured->floor, 125 * MIB);
}

TEST(ContainerLimitDecision, TheLineNamesTheShareTheLimitTheGrowthAndWhatWasNotCounted) {
    ContainerLimitDecision decision(400 * MIB, 90);
    std::optional<std::string> line;
    for (std::int64_t now = 0; now <= 3000 && !line; now += POLL_MS) {
        std::uint64_t held = 336 * MIB + static_cast<std::uint64_t>(now) * 10 * MIB / 1000;
        line = decision.on_sample({held + 3 * MIB, 2 * MIB, 1 * MIB}, now);
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "Resource exhaustion event: the container's memory reached 91% of its 400 MiB limit, growing by 10 MiB/s, "
              "not counting 2 MiB of page cache and 1 MiB of reclaimable kernel memory.");
}

TEST(ContainerLimitDecision, ALastingCrossingIsAnEventOnceASecondNotEveryPoll) {
    ContainerLimitDecision decision(400 * MIB, 90);
    std::vector<std::int64_t> events;
    // 1 MiB/s from 390 MiB: the limit is 10 s away.
    auto held = [](std::int64_t now) { return (390 * MIB + static_cast<std::uint64_t>(now) * MIB / 1000); };
    for (std::int64_t now = 0; now <= 5500; now += POLL_MS) {
        if (decision.on_sample({held(now), 0}, now)) events.push_back(now);
    }
    EXPECT_EQ(events, (std::vector<std::int64_t>{2900, 3900, 4900}));
    // Held still: nothing counts once the window's middle second has seen it.
    for (std::int64_t now = 5600; now <= 10000; now += POLL_MS) {
        auto line = decision.on_sample({held(5500), 0}, now);
        EXPECT_EQ(line.has_value(), now == 5900) << now;
    }
}

TEST(ContainerLimitDecision, TheLineIsRoundedUpAndSurvivesTheLargestLimits) {
    EXPECT_EQ(ContainerLimitDecision(1000, 90).line(), 900u);
    EXPECT_EQ(ContainerLimitDecision(1001, 90).line(), 901u);
    EXPECT_EQ(ContainerLimitDecision(400 * MIB, 100).line(), 400 * MIB);
    // limit * percent overflows 64 bits here.
    std::uint64_t huge = std::uint64_t{1} << 62;
    EXPECT_EQ(ContainerLimitDecision(huge, 50).line(), huge / 2);
    // And so does room * 1000 on the way to the time left.
    ContainerLimitDecision decision(huge, 90);
    for (std::int64_t now = 0; now <= 4000; now += POLL_MS) {
        EXPECT_FALSE(decision.on_sample({huge / 4 + static_cast<std::uint64_t>(now) * MIB, 0}, now)) << now;
    }
}

TEST(DescribeBytes, WritesTheLimitAsItWasMostLikelyGiven) {
    EXPECT_EQ(describe_bytes(400 * MIB), "400 MiB");
    EXPECT_EQ(describe_bytes(2048 * MIB), "2 GiB");
    EXPECT_EQ(describe_bytes(1536 * MIB), "1536 MiB");
    EXPECT_EQ(describe_bytes(40 * 1024), "40 KiB");
    EXPECT_EQ(describe_bytes(0), "0 bytes");
}

}  // namespace
}  // namespace oomsentry
