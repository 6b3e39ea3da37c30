/*
 * Polls the container's memory use together with the Java heap's, and hands a line to the sink
 * when the decision gives one. set_up_container_watch finds the limit, opens a reader on it and
 * wraps both in a watch; start then moves that watch into an agent thread, whose loop calls poll.
 * container_figures goes through the same reader but leaves the decision alone.
 */
#include "triggers/container_watch.hpp"

#include <algorithm>
#include <chrono>

#include "actions/reserve.hpp"
#include "jvm/agent_thread.hpp"

namespace oomsentry {

namespace {

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the heap's objects take, what the collector has committed and may
// commit: Runtime's getters, looked up at the first poll that can (and kept,
// so that each later poll only calls them), which need no room in the heap.
class JavaHeap {
public:
    std::optional<ContainerLimitDecision::Heap> read(const env::JniEnv& jni) {
        if (!getters_) {
            env::ScopedLocalFrame frame(jni, 8);
            auto found = HeapGetters::look_up(jni);
            auto kept = found ? found->kept(jni) : Result<HeapGetters>(fail(found.error()));
            if (!kept) return std::nullopt;
            getters_ = *kept;
        }
        auto figures = getters_->read(jni);
        // Figures that contradict each other are dropped whole: committed 300 with max 200 gives
        // none. A negative committed must go too, since the cast below would make it a huge
        // unsigned number; max, being at least committed, then needs no check of its own.
        if (!figures || figures->committed < 0 || figures->max < figures->committed) return std::nullopt;
        return ContainerLimitDecision::Heap{static_cast<std::uint64_t>(std::max<std::int64_t>(figures->used, 0)),
                                            static_cast<std::uint64_t>(figures->committed),
                                            static_cast<std::uint64_t>(figures->max)};
    }

private:
    std::optional<HeapGetters> getters_;
};

}  // namespace

std::optional<std::string> ContainerWatch::poll(std::int64_t now_ms, std::optional<ContainerLimitDecision::Heap> heap) {
    // Every poll reads the stat: the decision needs the growth of what
    // reclaim cannot free, not only its level.
    auto sample = reader_.sample();
    // A failed read never reaches the decision, so its next sample simply comes with a later
    // now_ms.
    if (!sample) return std::nullopt;
    return decision_.on_sample(*sample, now_ms, heap);
}

std::optional<ContainerFigures> ContainerWatch::container_figures() const {
    auto sample = reader_.sample();
    if (!sample) return std::nullopt;
    return ContainerFigures{sample->usage, sample->file, reader_.limit()};
}

ContainerSetup set_up_container_watch(std::uint64_t share, bool asked_for, Output& err, const std::string& root) {
    // Silent unless the option itself gave a share above 0: a JVM started without it gets no line
    // for having no limit.
    auto not_watched = [&](const std::string& why) {
        if (asked_for && share != 0) {
            (void)err.write("containerMemoryLimit=" + std::to_string(share) + " is not watched: " + why + "\n");
        }
    };
    ContainerSetup setup;
    auto limit = find_memory_limit(root, machine_memory());
    if (!limit) {
        not_watched(to_string(limit.error()));
        return setup;
    }
    // Set before the share is looked at, so a caller learns of the limit even when share is 0 or
    // the reader fails to open.
    setup.limit_found = true;
    if (share == 0) return setup;
    auto reader = CgroupMemoryReader::open(*limit, root);
    if (!reader) {
        not_watched(to_string(reader.error()));
        return setup;
    }
    setup.watch = std::make_shared<ContainerWatch>(std::move(*reader), share);
    return setup;
}

Result<> ContainerWatch::start(std::shared_ptr<ContainerWatch> watch, const env::JvmTiEnv& jvmti, const env::JniEnv& jni,
                               ExhaustionSink& sink) {
    // exchange gives back the old value, so of two calls just one goes on and the other returns
    // success without a thread. It must come before the move below, which empties watch.
    if (watch->started_.exchange(true)) return {};
    // The body owns the watch but only refers to the sink, which must outlive the thread.
    auto body = [watch = std::move(watch), &sink](env::AgentThread& thread) {
        constexpr std::chrono::milliseconds period(CONTAINER_POLL_MS);
        // Outside the polled lambda, so that the getters found by one poll are still there for the
        // next.
        JavaHeap heap;
        (void)thread.poll_every(std::chrono::steady_clock::now() + period, period, [&] {
            auto line = watch->poll(steady_ms(), heap.read(thread.jni()));
            if (line) sink.on_exhaustion(thread.jni_env(), Event::from_container_watch(*line));
            return true;
        });
    };
    return env::start_agent_thread(jvmti, jni, "oomsentry container watch", JVMTI_THREAD_MAX_PRIORITY, std::move(body));
}

}  // namespace oomsentry
