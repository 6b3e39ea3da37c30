#include "actions/reserve.hpp"

#include <algorithm>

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

std::int64_t early_reserve_bytes(std::int64_t max_heap) {
    return std::min(reserve_bytes(max_heap), 2 * MIB);
}

Result<HeapFigures> heap_figures(const env::JniEnv& jni) {
    auto runtime_class = jni.find_class("java/lang/Runtime");
    if (!runtime_class) return fail(runtime_class.error());
    auto get_runtime = jni.static_method<jobject()>(*runtime_class, "Runtime.getRuntime", "()Ljava/lang/Runtime;");
    if (!get_runtime) return fail(get_runtime.error());
    auto runtime = jni.call_static(*runtime_class, *get_runtime);
    if (!runtime) return fail(runtime.error());
    std::int64_t figures[3];  // maximum, committed, free in the committed part
    for (auto [name, value] : {std::pair{env::JavaName("Runtime.maxMemory"), &figures[0]},
                               std::pair{env::JavaName("Runtime.totalMemory"), &figures[1]},
                               std::pair{env::JavaName("Runtime.freeMemory"), &figures[2]}}) {
        auto getter = jni.method<jlong()>(*runtime_class, name, "()J");
        if (!getter) return fail(getter.error());
        auto got = jni.call(*runtime, *getter);
        if (!got) return fail(got.error());
        *value = *got;
    }
    return HeapFigures{figures[0], figures[1] - figures[2]};
}

bool worth_preparing(const HeapFigures& heap) { return heap.used <= heap.max / 2; }

Result<> HeapReserve::allocate_early(const env::JniEnv& jni, std::int64_t max_heap) {
    return take(jni, early_reserve_bytes(max_heap));
}

Result<> HeapReserve::allocate(const env::JniEnv& jni, std::int64_t max_heap) {
    return take(jni, reserve_bytes(max_heap));
}

Result<> HeapReserve::take(const env::JniEnv& jni, std::int64_t bytes) {
    jobject held = array_.load();
    if (held == RELEASED || bytes <= size_.load(std::memory_order_relaxed)) return {};
    auto array = jni.new_byte_array(static_cast<jsize>(bytes));
    if (!array) return fail(array.error());
    auto global = jni.new_global_ref(*array);
    jni.delete_local_ref(*array);
    if (!global) return fail(global.error());
    // An event that released the reserve meanwhile wants none.
    if (!array_.compare_exchange_strong(held, *global)) {
        jni.delete_global_ref(*global);
        return {};
    }
    size_.store(bytes, std::memory_order_relaxed);
    if (held != nullptr) jni.delete_global_ref(held);
    return {};
}

void HeapReserve::release(const env::JniEnv& jni) {
    jobject held = array_.exchange(RELEASED);
    if (held != nullptr && held != RELEASED) jni.delete_global_ref(held);
}

bool HeapReserve::held() const {
    jobject array = array_.load();
    return array != nullptr && array != RELEASED;
}

}  // namespace oomsentry
