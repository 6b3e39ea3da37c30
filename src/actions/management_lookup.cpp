/*
 * Resolves through JNI the management beans and method handles that a heap dump and a memory
 * report call later. A lookup goes step by step through classes, methods and objects, and the
 * first failing step ends it with that step's error, so a caller gets a complete struct or none.
 * The pool lookup builds on the list lookup and takes the factory class from its caller.
 */
#include "actions/management_lookup.hpp"

namespace oomsentry {

Result<DumpTarget> look_up_dump_target(const env::JniEnv& jni) {
    auto factory = jni.find_class("java/lang/management/ManagementFactory");
    if (!factory) return fail(factory.error());
    auto bean_class = jni.find_class("com/sun/management/HotSpotDiagnosticMXBean");
    if (!bean_class) return fail(bean_class.error());
    // The Java method is generic, so its JNI descriptor names the erased bound
    // PlatformManagedObject as the return type, not the HotSpot interface asked for.
    auto get_bean = jni.static_method<jobject(env::ClassArgument)>(
        *factory, "ManagementFactory.getPlatformMXBean",
        "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject;");
    if (!get_bean) return fail(get_bean.error());
    auto bean = jni.call_static(*factory, *get_bean, {*bean_class, "HotSpotDiagnosticMXBean.class"});
    if (!bean) return fail(bean.error());
    // Looked up on the interface rather than the bean's own class, so the handle fits whatever
    // implementation the factory returned.
    auto dump_heap = jni.method<void(std::string_view, jboolean)>(*bean_class, "HotSpotDiagnosticMXBean.dumpHeap",
                                                                  "(Ljava/lang/String;Z)V");
    if (!dump_heap) return fail(dump_heap.error());
    return DumpTarget{*bean, *dump_heap};
}

Result<ListMethods> look_up_list_methods(const env::JniEnv& jni) {
    auto list_class = jni.find_class("java/util/List");
    if (!list_class) return fail(list_class.error());
    auto size = jni.method<jint()>(*list_class, "List.size", "()I");
    if (!size) return fail(size.error());
    auto get = jni.method<jobject(jint)>(*list_class, "List.get", "(I)Ljava/lang/Object;");
    if (!get) return fail(get.error());
    return ListMethods{*size, *get};
}

Result<PoolList> look_up_pool_list(const env::JniEnv& jni, jclass factory) {
    auto get_pools =
        jni.static_method<jobject()>(factory, "ManagementFactory.getMemoryPoolMXBeans", "()Ljava/util/List;");
    if (!get_pools) return fail(get_pools.error());
    auto pools = jni.call_static(factory, *get_pools);
    if (!pools) return fail(pools.error());

    auto list = look_up_list_methods(jni);
    if (!list) return fail(list.error());

    // With the getters taken from the interface, one pair serves every bean in the list, whatever
    // its class.
    auto pool_class = jni.find_class("java/lang/management/MemoryPoolMXBean");
    if (!pool_class) return fail(pool_class.error());
    auto get_name = jni.method<jobject()>(*pool_class, "MemoryPoolMXBean.getName", "()Ljava/lang/String;");
    if (!get_name) return fail(get_name.error());
    auto get_usage = jni.method<jobject()>(*pool_class, "MemoryPoolMXBean.getUsage", USAGE_SIGNATURE);
    if (!get_usage) return fail(get_usage.error());
    return PoolList{*pools, *list, PoolMethods{*get_name, *get_usage}};
}

}  // namespace oomsentry
