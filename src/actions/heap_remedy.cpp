/*
 * Finds out how the maximum heap size came to be set and turns that into advice. The first
 * function goes from the diagnostic bean to the MaxHeapSize option, its origin and the origin's
 * enum name, and returns the error of the first step that fails. The second maps that name to a
 * phrase, with an empty optional standing for an origin that could not be told.
 */
#include "actions/heap_remedy.hpp"

#include "actions/management_lookup.hpp"

namespace oomsentry {

namespace {

// The bean, the option, its origin and the origin's name, with room to spare.
constexpr jint LOCAL_REFS = 16;

}  // namespace

Result<std::string> max_heap_origin(const env::JniEnv& jni) {
    // The result is a std::string, so it does not depend on the local references made within this
    // frame.
    env::ScopedLocalFrame frame(jni, LOCAL_REFS);
    auto target = look_up_dump_target(jni);
    if (!target) return fail(target.error());
    auto bean_class = jni.get_object_class(target->bean);
    if (!bean_class) return fail(bean_class.error());
    auto get_option = jni.method<jobject(std::string_view)>(*bean_class, "HotSpotDiagnosticMXBean.getVMOption",
                                                            "(Ljava/lang/String;)Lcom/sun/management/VMOption;");
    if (!get_option) return fail(get_option.error());
    auto option = jni.call(target->bean, *get_option, "MaxHeapSize");
    if (!option) return fail(option.error());
    auto option_class = jni.get_object_class(*option);
    if (!option_class) return fail(option_class.error());
    auto get_origin =
        jni.method<jobject()>(*option_class, "VMOption.getOrigin", "()Lcom/sun/management/VMOption$Origin;");
    if (!get_origin) return fail(get_origin.error());
    auto origin = jni.call(*option, *get_origin);
    if (!origin) return fail(origin.error());
    // name() is final in Enum and gives the constant's exact identifier, which the comparison in
    // heap_remedy relies on; toString() may be overridden.
    auto enum_class = jni.find_class("java/lang/Enum");
    if (!enum_class) return fail(enum_class.error());
    auto name_method = jni.method<jobject()>(*enum_class, "Enum.name", "()Ljava/lang/String;");
    if (!name_method) return fail(name_method.error());
    auto name = jni.call(*origin, *name_method);
    if (!name) return fail(name.error());
    return jni.string_text(*name);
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
