#include "triggers/container_watch.hpp"

#include <chrono>

#include "options/parms.hpp"

namespace oomsentry {

namespace {

struct WatchThread {
    std::shared_ptr<ContainerWatch> watch;
    ExhaustionSink* sink;
};

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void JNICALL watch_thread(jvmtiEnv*, JNIEnv* jni_env, void* arg) {
    std::unique_ptr<WatchThread> work(static_cast<WatchThread*>(arg));
    env::mark_agent_thread();
    env::JniEnv jni(jni_env);
    try {
        // Asleep in Java between polls: a thread blocked there holds up no
        // exit of the JVM, one sleeping in native code would.
        auto thread_class = jni.find_class("java/lang/Thread");
        if (!thread_class) return;
        auto sleep = jni.get_static_method_id(*thread_class, "sleep", "(J)V");
        if (!sleep) return;
        while (true) {
            (void)jni.call_static_void_method_with_jlong(*thread_class, *sleep, CONTAINER_POLL_MS);
            if (auto line = work->watch->poll(steady_ms())) work->sink->on_exhaustion(jni_env, CONTAINER_MEMORY, *line);
        }
    } catch (...) {
        // Out of native memory: the JVM's own events are still handled.
    }
}

}  // namespace

std::optional<std::string> ContainerWatch::poll(std::int64_t now_ms) {
    // The usage includes the page cache, so below the line it settles the
    // matter: the stat, a longer read, is needed only above it.
    auto usage = reader_.usage();
    if (!usage || *usage < decision_.line()) return std::nullopt;
    auto sample = reader_.sample();
    if (!sample) return std::nullopt;
    return decision_.on_sample(*sample, now_ms);
}

std::optional<ContainerFigures> ContainerWatch::container_figures() const {
    auto sample = reader_.sample();
    if (!sample) return std::nullopt;
    return ContainerFigures{sample->usage, sample->file, reader_.limit()};
}

ContainerSetup set_up_container_watch(std::optional<std::uint64_t> percent, Output& err, const std::string& root) {
    std::uint64_t share = percent.value_or(DEFAULT_CONTAINER_MEMORY_LIMIT);
    // Only an explicit request hears why there is nothing to watch.
    auto not_watched = [&](const std::string& why) {
        if (percent && share != 0) {
            (void)err.write("containerMemoryLimit=" + std::to_string(share) + " is not watched: " + why + "\n");
        }
    };
    ContainerSetup setup;
    auto limit = find_memory_limit(root);
    if (!limit) {
        not_watched(to_string(limit.error()));
        return setup;
    }
    setup.limit_found = true;
    if (share == 0) return setup;
    auto reader = CgroupMemoryReader::open(*limit);
    if (!reader) {
        not_watched(to_string(reader.error()));
        return setup;
    }
    setup.watch = std::make_shared<ContainerWatch>(std::move(*reader), share);
    return setup;
}

bool ContainerWatch::start(std::shared_ptr<ContainerWatch> watch, const env::JvmTiEnv& jvmti, const env::JniEnv& jni,
                           ExhaustionSink& sink) {
    if (watch->started_.exchange(true)) return true;
    auto thread_class = jni.find_class("java/lang/Thread");
    if (!thread_class) return false;
    auto constructor = jni.get_method_id(*thread_class, "<init>", "(Ljava/lang/String;)V");
    if (!constructor) return false;
    auto thread = jni.new_object_with_cstring(*thread_class, *constructor, "oomsentry container watch");
    if (!thread) return false;
    auto work = std::make_unique<WatchThread>(WatchThread{std::move(watch), &sink});
    if (!jvmti.run_agent_thread(static_cast<jthread>(*thread), &watch_thread, work.get(), JVMTI_THREAD_MAX_PRIORITY)) {
        return false;
    }
    (void)work.release();  // the thread's now
    return true;
}

}  // namespace oomsentry
