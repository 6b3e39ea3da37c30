#include "actions/reserve.hpp"

#include <algorithm>

#include "jvm/java_runtime.hpp"

namespace oomsentry {

namespace {

// Stands in the slot once the reserve is released; never a JVM reference.
char released_mark;
const jobject RELEASED = reinterpret_cast<jobject>(&released_mark);

constexpr std::int64_t MIB = std::int64_t{1} << 20;

}  // namespace

std::int64_t reserve_bytes(std::int64_t max_heap) {
    // Regions of its own under G1 (an object over half a region is humongous,
    // and regions are about 1/2048 of the heap, 32 MiB at most)
    // and a page of its own under ZGC (above its medium-object limit, about
    // 1/256 of the heap, 4 MiB at most): freed, it gives back room that new
    // objects can use, not a hole between live ones. A quarter of this size
    // still left ZGC without room for the report now and then on a loaded
    // machine.
    std::int64_t bytes = std::clamp(max_heap / 32, 2 * MIB, 64 * MIB);
    // A tiny heap gives no more than a sixteenth of itself.
    return std::min(bytes, std::max<std::int64_t>(max_heap / 16, 0));
}

std::int64_t early_reserve_bytes(std::int64_t max_heap, FreedRoom room) {
    std::int64_t early = room == FreedRoom::compacted ? MIB / 2 : room == FreedRoom::regions ? MIB : 2 * MIB;
    return std::min(reserve_bytes(max_heap), early);
}

Result<HeapGetters> HeapGetters::look_up(const env::JniEnv& jni) {
    auto runtime = OOMSENTRY_TRY(env::java_runtime(jni));
    HeapGetters getters;
    getters.runtime_ = runtime.runtime;
    for (auto [name, method] : {std::pair{env::JavaName("Runtime.maxMemory"), &getters.max_},
                                std::pair{env::JavaName("Runtime.totalMemory"), &getters.total_},
                                std::pair{env::JavaName("Runtime.freeMemory"), &getters.free_}}) {
        auto getter = OOMSENTRY_TRY(jni.method<jlong()>(runtime.klass, name, "()J"));
        *method = getter;
    }
    return getters;
}

Result<HeapFigures> HeapGetters::read(const env::JniEnv& jni) const {
    std::int64_t figures[3];  // maximum, committed, free in the committed part
    for (auto [getter, value] : {std::pair{&max_, &figures[0]}, std::pair{&total_, &figures[1]},
                                 std::pair{&free_, &figures[2]}}) {
        auto got = OOMSENTRY_TRY(jni.call(runtime_, *getter));
        *value = got;
    }
    return HeapFigures{figures[0], figures[1] - figures[2], figures[1]};
}

Result<HeapGetters> HeapGetters::kept(const env::JniEnv& jni) const {
    auto global = OOMSENTRY_TRY(jni.new_global_ref(runtime_));
    HeapGetters getters = *this;
    getters.runtime_ = global;
    return getters;
}

Result<HeapFigures> heap_figures(const env::JniEnv& jni) {
    auto getters = OOMSENTRY_TRY(HeapGetters::look_up(jni));
    return getters.read(jni);
}

bool worth_preparing(const HeapFigures& heap) { return heap.used <= heap.max / 2; }

FreedRoom HeapReserve::room() {
    if (!room_) room_ = find_room_ ? find_room_() : FreedRoom::own_page;
    return *room_;
}

Result<> HeapReserve::allocate_early(const env::JniEnv& jni, std::int64_t max_heap) {
    if (size() != 0) return {};
    std::int64_t bytes = early_reserve_bytes(max_heap, room());
    auto taken = take(jni, array_, bytes, false);
    if (taken && held()) size_.store(bytes, std::memory_order_relaxed);
    return taken;
}

Result<> HeapReserve::allocate(const env::JniEnv& jni, std::int64_t max_heap) {
    // Without the early part the whole reserve is the rest.
    std::int64_t rest = reserve_bytes(max_heap) - early_reserve_bytes(max_heap, room());
    if (!held()) rest = reserve_bytes(max_heap);
    if (rest <= 0 || soft_size() != 0) return {};
    auto taken = take(jni, soft_, rest, true);
    if (taken && soft_held()) soft_size_.store(rest, std::memory_order_relaxed);
    return taken;
}

Result<jobject> HeapReserve::soft_reference_to(const env::JniEnv& jni, jobject array) {
    auto soft_class = OOMSENTRY_TRY(jni.find_class("java/lang/ref/SoftReference"));
    auto constructor = jni.method<void(jobject)>(soft_class, "SoftReference.<init>", "(Ljava/lang/Object;)V");
    auto reference =
        constructor ? jni.new_object(soft_class, *constructor, array) : Result<jobject>(fail(constructor.error()));
    jni.delete_local_ref(soft_class);
    return reference;
}

Result<> HeapReserve::take(const env::JniEnv& jni, std::atomic<jobject>& slot, std::int64_t bytes, bool soft) {
    jobject held = slot.load();
    if (held == RELEASED) return {};
    auto array = OOMSENTRY_TRY(jni.new_byte_array(static_cast<jsize>(bytes)));
    Result<jobject> local = array;
    if (soft) local = soft_reference_to(jni, array);
    auto global = local ? jni.new_global_ref(*local) : Result<jobject>(fail(local.error()));
    if (soft && local) jni.delete_local_ref(*local);
    jni.delete_local_ref(array);
    if (!global) return fail(global.error());
    // An event that released the reserve meanwhile wants none.
    if (!slot.compare_exchange_strong(held, *global)) {
        jni.delete_global_ref(*global);
        return {};
    }
    if (held != nullptr) jni.delete_global_ref(held);
    return {};
}

Result<> HeapReserve::allocate_bytes(const env::JniEnv& jni, std::int64_t bytes) {
    auto taken = take(jni, array_, bytes, false);
    if (taken && array_.load() != RELEASED) size_.store(bytes, std::memory_order_relaxed);
    return taken;
}

void HeapReserve::release(const env::JniEnv& jni) {
    for (std::atomic<jobject>* slot : {&array_, &soft_}) {
        jobject held = slot->exchange(RELEASED);
        if (held != nullptr && held != RELEASED) jni.delete_global_ref(held);
    }
}

namespace {

bool holds(const std::atomic<jobject>& slot) {
    jobject held = slot.load();
    return held != nullptr && held != RELEASED;
}

}  // namespace

bool HeapReserve::held() const { return holds(array_); }

bool HeapReserve::soft_held() const { return holds(soft_); }

}  // namespace oomsentry
