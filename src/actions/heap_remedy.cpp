#include "actions/heap_remedy.hpp"

#include "actions/management_lookup.hpp"

namespace oomsentry {

namespace {

// The bean, the option, its origin and the origin's name, with room to spare.
constexpr jint LOCAL_REFS = 16;

}  // namespace

Result<std::string> max_heap_origin(const env::JniEnv& jni) {
    env::ScopedLocalFrame frame(jni, LOCAL_REFS);
    auto target = OOMSENTRY_TRY(look_up_dump_target(jni));
    auto bean_class = OOMSENTRY_TRY(jni.get_object_class(target.bean));
    auto get_option = OOMSENTRY_TRY(jni.method<jobject(std::string_view)>(
        bean_class, "HotSpotDiagnosticMXBean.getVMOption", "(Ljava/lang/String;)Lcom/sun/management/VMOption;"));
    auto option = OOMSENTRY_TRY(jni.call(target.bean, get_option, "MaxHeapSize"));
    auto option_class = OOMSENTRY_TRY(jni.get_object_class(option));
    auto get_origin = OOMSENTRY_TRY(
        jni.method<jobject()>(option_class, "VMOption.getOrigin", "()Lcom/sun/management/VMOption$Origin;"));
    auto origin = OOMSENTRY_TRY(jni.call(option, get_origin));
    auto enum_class = OOMSENTRY_TRY(jni.find_class("java/lang/Enum"));
    auto name_method = OOMSENTRY_TRY(jni.method<jobject()>(enum_class, "Enum.name", "()Ljava/lang/String;"));
    auto name = OOMSENTRY_TRY(jni.call(origin, name_method));
    return jni.string_text(name);
}

std::string heap_remedy(const std::optional<std::string>& origin, bool container_limit) {
    if (!origin) return "raise -Xmx, or the container's memory when the JVM sized the heap from it";
    // Only these two leave the size to the JVM; every other origin is an
    // option that someone set (command line, environment, flags file).
    bool sized_by_jvm = *origin == "ERGONOMIC" || *origin == "DEFAULT";
    if (!sized_by_jvm) return "raise -Xmx (-XX:MaxHeapSize), which set it";
    // The limit matters only for a size the JVM chose: VM_CREATION gets the -Xmx advice even with
    // a container limit, while ERGONOMIC with one gets the container advice.
    if (container_limit) {
        return "increase the container's memory limit, which the JVM sized the heap from (or set -Xmx or "
               "-XX:MaxRAMPercentage)";
    }
    return "set -Xmx: the JVM sized the heap from the machine's memory";
}

}  // namespace oomsentry
