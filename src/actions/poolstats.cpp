#include "actions/poolstats.hpp"

#include <cmath>
#include <utility>

#include "actions/counter_usage.hpp"
#include "actions/heap_remedy.hpp"
#include "actions/reserve.hpp"

namespace oomsentry {

namespace {

// fact: what the line tells, when it is one of the event's facts.
Result<> write_line(Output& out, std::string_view text, std::optional<Fact> fact = std::nullopt) {
    return fact ? out.write_fact(*fact, text) : out.write(text);
}

constexpr std::string_view HEAP_MEMORY = "Heap memory";

}  // namespace

// The report's visitor: each area's line, and its hint when due.
class PoolStats::Printer final : public UsageVisitor {
public:
    Printer(const PoolStats& stats, const env::JniEnv& jni) : stats_(stats), jni_(jni) {}
    Result<> heading(std::string_view text) override {
        auto written = write_line(stats_.out_, text);
        headings_ += written ? 1 : 0;
        return written;
    }
    Result<> area(std::string name, const UsageValues& usage, jobject) override {
        areas_ += 1;
        pools_ += headings_ > 1 ? 1 : 0;
        stats_.learn_heap_origin(jni_, name, usage);
        return stats_.print_stats(std::move(name), usage, stats_.out_);
    }
    // What went out before a failure.
    int headings() const { return headings_; }
    int areas() const { return areas_; }
    int pools() const { return pools_; }

private:
    const PoolStats& stats_;
    const env::JniEnv& jni_;
    int headings_ = 0;
    int areas_ = 0;
    int pools_ = 0;
};

PoolStats::PoolStats(const Outputs& outputs)
    : hints_{
          {"Heap memory", heap_remedy(std::nullopt, false)},
          {"Metaspace", "set -XX:MaxMetaspaceSize to a suitable value"},
          {"Compressed Class Space", "set -XX:CompressedClassSpaceSize to a suitable value"},
      },
      out_(outputs.report) {}

Result<> PoolStats::print_stats(std::string name, UsageValues usage, Output& out) const {
    std::string line = "   " + name + ": init " + std::to_string(usage.init) + ", used " + std::to_string(usage.used) +
                       ", committed " + std::to_string(usage.committed) + ", max " + std::to_string(usage.max) + "\n";
    bool heap = name == HEAP_MEMORY;
    // The lines of the area that ran out are facts of the event; the other
    // areas' are not.
    auto fact = [ran_out = name == area_](Fact kind) { return ran_out ? std::optional(kind) : std::nullopt; };
    if (auto written = write_line(out, line, fact(Fact::area)); !written) return written;

    auto hint = hints_.find(name);
    if (hint == hints_.end()) return {};
    // Each max limits something else. The heap's limits the bytes in use: a
    // heap is often committed up to its max from the start (-Xms = -Xmx).
    // MaxMetaspaceSize and CompressedClassSpaceSize limit the committed bytes,
    // which class loaders hold in chunks they use only in part: at a metaspace
    // exhaustion, used can be a small part of max.
    std::string remedy = heap ? heap_remedy(heap_origin_, container_limit_) : hint->second;
    std::int64_t counted = heap ? usage.used : usage.committed;
    // Single precision on purpose: large values round, and 0/0 (NaN) must not
    // compare as full while n/0 (infinity) must.
    float ratio = static_cast<float>(counted) / static_cast<float>(usage.max);
    if (ratio >= 0.95f) {
        return write_line(out, "      Hint: " + name + " is over 95% full. To increase it, " + remedy + ".\n",
                            fact(Fact::area_hint));
    }
    // Some collectors fail an allocation with a good part of the heap unused:
    // ZGC keeps room to relocate, and a large object finds no place in the
    // gaps. Said as it is, so that nobody reads a full heap into it.
    if (heap && heap_ran_out_ && ratio >= 0.75f) {
        auto percent = static_cast<std::int64_t>(std::floor(100.0 * static_cast<double>(usage.used) /
                                                            static_cast<double>(usage.max)));
        return write_line(out,
                            "      Hint: " + name + " ran out at " + std::to_string(percent) +
                                "% of its max. To increase it, " + remedy + ".\n",
                            fact(Fact::area_hint));
    }
    return {};
}

void PoolStats::learn_heap_origin(const env::JniEnv& jni, std::string_view name, const UsageValues& usage) const {
    if (!look_up_heap_origin_ || heap_origin_ || name != HEAP_MEMORY) return;
    // Only for a hint that may be printed: the question loads classes, which
    // a full metaspace may refuse (and the JDK's own native code then calls
    // JNI with the error pending). Asked once: the answer cannot change.
    if (static_cast<float>(usage.used) / static_cast<float>(usage.max) < 0.75f) return;
    if (auto origin = max_heap_origin(jni)) heap_origin_ = std::move(*origin);
}

Result<> PoolStats::on_oom(JNIEnv* jni_env, const Event& event) {
    if (event.threads()) return fail(Error::thread_exhaustion("determine memory usage statistics"));
    heap_ran_out_ = event.heap();
    area_ = event.area();
    return report(env::JniEnv(jni_env));
}

Result<> PoolStats::report(const env::JniEnv& jni) const {
    Printer printer(*this, jni);
    auto walked = [&]() -> Result<> {
        const ManagementCache* warm = warmup_ ? warmup_->ready() : nullptr;
        if (warm != nullptr && warm->report) {
            PreparedUsage prepared(*warm->report);
            return walk_usage(jni, prepared, printer);
        }
        auto factory = OOMSENTRY_TRY(jni.find_class("java/lang/management/ManagementFactory"));
        LookedUpUsage looked_up(jni, factory);
        return walk_usage(jni, looked_up, printer);
    }();
    if (walked || printer.pools() > 0) return walked;
    // On a heap the application keeps full, the beans' usage objects may find
    // no room, and at a full metaspace their classes may not load: the heap's
    // line and the pools still come from what needs neither, and the error
    // says what could not be read.
    return report_without_beans(jni, printer.headings() > 0, printer.areas() > 0, std::move(walked.error()));
}

Result<> PoolStats::report_without_beans(const env::JniEnv& jni, bool heading_written, bool heap_written,
                                         Error why) const {
    std::string sources;
    if (!heap_written) {
        env::ScopedLocalFrame frame(jni, 8);
        auto heap = heap_figures(jni);
        if (!heap) return fail(std::move(why));
        if (!heading_written) {
            if (auto written = write_line(out_, "\nMemory usage:\n"); !written) return written;
        }
        // Runtime has no initial size: -1, as MemoryUsage gives a figure it does not know.
        auto written =
            print_stats(std::string(HEAP_MEMORY), UsageValues{-1, heap->used, heap->committed, heap->max}, out_);
        if (!written) return written;
        sources = "the heap's line is Runtime's";
    }
    if (OOMSENTRY_TRY(pools_from_counters())) {
        sources += std::string(sources.empty() ? "" : ", ") + "the pools' are the JVM's counters at its last collection";
    }
    if (sources.empty()) return fail(std::move(why));
    return fail(Error::call("the rest of the memory report could not be read (" + sources + "): " + to_string(why)));
}

Result<bool> PoolStats::pools_from_counters() const {
    auto mapping = own_perf_data_mapping();
    if (!mapping) return false;
    auto counters = PerfCounters::over(*mapping);
    if (!counters) return false;
    auto areas = counter_areas(*counters);
    if (areas.empty()) return false;
    OOMSENTRY_TRY(write_line(out_, "\nMemory pool usage (the JVM's counters, at its last collection):\n"));
    for (auto& area : areas) OOMSENTRY_TRY(print_stats(std::move(area.name), area.usage, out_));
    return true;
}

}  // namespace oomsentry
