/*
 * Resolves the Java classes and methods that the heap dump and the memory report call through JNI,
 * and fetches the objects they are called on. Each function goes from class to method to call and
 * returns at the first error, so a caller gets either a complete struct or none.
 */
#include "actions/management_lookup.hpp"

namespace oomsentry {

Result<DumpTarget> look_up_dump_target(const env::JniEnv& jni) {
    auto factory = OOMSENTRY_TRY(jni.find_class("java/lang/management/ManagementFactory"));
    auto bean_class = OOMSENTRY_TRY(jni.find_class("com/sun/management/HotSpotDiagnosticMXBean"));
    auto get_bean = OOMSENTRY_TRY(jni.static_method<jobject(env::ClassArgument)>(
        factory, "ManagementFactory.getPlatformMXBean",
        "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject;"));
    auto bean = OOMSENTRY_TRY(jni.call_static(factory, get_bean, {bean_class, "HotSpotDiagnosticMXBean.class"}));
    // Looked up on the interface, not on the bean's own class, so it does not depend on which
    // class implements the bean. The V in the signature matches the void return type.
    auto dump_heap = OOMSENTRY_TRY(jni.method<void(std::string_view, jboolean)>(
        bean_class, "HotSpotDiagnosticMXBean.dumpHeap", "(Ljava/lang/String;Z)V"));
    return DumpTarget{bean, dump_heap};
}

Result<ListMethods> look_up_list_methods(const env::JniEnv& jni) {
    auto list_class = OOMSENTRY_TRY(jni.find_class("java/util/List"));
    auto size = OOMSENTRY_TRY(jni.method<jint()>(list_class, "List.size", "()I"));
    auto get = OOMSENTRY_TRY(jni.method<jobject(jint)>(list_class, "List.get", "(I)Ljava/lang/Object;"));
    return ListMethods{size, get};
}

// The caller passes the factory class it already holds. The returned pools object is a local
// reference and lasts no longer than the JNI frame current at this call.
Result<PoolList> look_up_pool_list(const env::JniEnv& jni, jclass factory) {
    auto get_pools = OOMSENTRY_TRY(
        jni.static_method<jobject()>(factory, "ManagementFactory.getMemoryPoolMXBeans", "()Ljava/util/List;"));
    auto pools = OOMSENTRY_TRY(jni.call_static(factory, get_pools));

    auto list = OOMSENTRY_TRY(look_up_list_methods(jni));

    auto pool_class = OOMSENTRY_TRY(jni.find_class("java/lang/management/MemoryPoolMXBean"));
    auto get_name =
        OOMSENTRY_TRY(jni.method<jobject()>(pool_class, "MemoryPoolMXBean.getName", "()Ljava/lang/String;"));
    auto get_usage = OOMSENTRY_TRY(jni.method<jobject()>(pool_class, "MemoryPoolMXBean.getUsage", USAGE_SIGNATURE));
    return PoolList{pools, list, PoolMethods{get_name, get_usage}};
}

}  // namespace oomsentry
