#pragma once

#include <string_view>

#include "jvm/env_jni.hpp"
#include "base/err.hpp"

namespace oomsentry {

// The return type of every usage getter of the memory beans.
inline constexpr std::string_view USAGE_SIGNATURE = "()Ljava/lang/management/MemoryUsage;";

// The HotSpot diagnostic bean and its dumpHeap(String, boolean).
struct DumpTarget {
    jobject bean;
    env::Method<void(std::string_view, jboolean)> dump_heap;
};
Result<DumpTarget> look_up_dump_target(const env::JniEnv& jni);

// java.util.List's size() and get(int), for walking the lists the
// management factory returns.
struct ListMethods {
    env::Method<jint()> size;
    env::Method<jobject(jint)> get;
};
Result<ListMethods> look_up_list_methods(const env::JniEnv& jni);

// The getters the report calls on each memory pool bean.
struct PoolMethods {
    env::Method<jobject()> get_name;
    env::Method<jobject()> get_usage;
};

// The list of memory pool beans (a local reference) and the methods the report
// calls on the list and on each bean.
struct PoolList {
    jobject pools;
    ListMethods list;
    PoolMethods pool;
};
Result<PoolList> look_up_pool_list(const env::JniEnv& jni, jclass factory);

}  // namespace oomsentry
