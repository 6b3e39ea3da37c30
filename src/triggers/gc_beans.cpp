#include "triggers/gc_beans.hpp"

#include "actions/management_lookup.hpp"
#include "actions/reserve.hpp"

namespace oomsentry {

namespace {

constexpr jint LOOKUP_FRAME_CAPACITY = 64;

Result<std::string> bean_name(const env::JniEnv& jni, jobject bean, const env::Method<jobject()>& get_name) {
    auto name = jni.call(bean, get_name);
    if (!name) return fail(name.error());
    auto chars = jni.get_string_utf_chars(static_cast<jstring>(*name));
    if (!chars) return fail(chars.error());
    std::string text(chars->view());
    jni.release_string_utf_chars(static_cast<jstring>(*name), chars->chars);
    return text;
}

}  // namespace

Result<GcBeans> GcBeans::look_up(const env::JniEnv& jni) {
    env::ScopedLocalFrame frame(jni, LOOKUP_FRAME_CAPACITY);
    GcBeans found;
    auto heap = heap_figures(jni);
    if (!heap) return fail(heap.error());
    found.max_heap_bytes_ = heap->max;

    auto factory = jni.find_class("java/lang/management/ManagementFactory");
    if (!factory) return fail(factory.error());
    auto get_beans = jni.static_method<jobject()>(*factory, "ManagementFactory.getGarbageCollectorMXBeans",
                                                  "()Ljava/util/List;");
    if (!get_beans) return fail(get_beans.error());
    auto list = look_up_list_methods(jni);
    if (!list) return fail(list.error());
    auto bean_class = jni.find_class("java/lang/management/GarbageCollectorMXBean");
    if (!bean_class) return fail(bean_class.error());
    auto get_name = jni.method<jobject()>(*bean_class, "GarbageCollectorMXBean.getName", "()Ljava/lang/String;");
    if (!get_name) return fail(get_name.error());
    auto get_time = jni.method<jlong()>(*bean_class, "GarbageCollectorMXBean.getCollectionTime", "()J");
    if (!get_time) return fail(get_time.error());
    found.get_collection_time_ = *get_time;

    auto beans = jni.call_static(*factory, *get_beans);
    if (!beans) return fail(beans.error());
    auto count = jni.call(*beans, list->size);
    if (!count) return fail(count.error());
    for (jint i = 0; i < *count; ++i) {
        auto bean = jni.call(*beans, list->get, i);
        if (!bean) return fail(bean.error());
        auto name = bean_name(jni, *bean, *get_name);
        if (!name) return fail(name.error());
        if (name->ends_with(" Pauses")) continue;
        // A first read, so that the sampling loop never meets a first call.
        if (auto time = jni.call(*bean, *get_time); !time) return fail(time.error());
        auto global = jni.new_global_ref(*bean);
        if (!global) return fail(global.error());
        found.beans_.push_back(*global);
    }
    if (found.beans_.empty()) return fail(Error::jni("no garbage collector bean"));
    return found;
}

Result<jlong> GcBeans::collection_time_ms(const env::JniEnv& jni) const {
    jlong total = 0;
    for (jobject bean : beans_) {
        auto time = jni.call(bean, get_collection_time_);
        if (!time) return fail(time.error());
        // -1: the bean does not know.
        if (*time > 0) total += *time;
    }
    return total;
}

}  // namespace oomsentry
