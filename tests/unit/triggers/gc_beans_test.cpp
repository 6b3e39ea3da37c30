/*
 * A fake JVM serves the management beans of a concurrent collector, and GcBeans is looked up and
 * read through it as through a real JNI environment. The fake's methods read their figures at the
 * time of the call, so a test changes a field between two reads to play a new cycle or a full
 * heap. The tests check the figures read, and also what is left behind in the JVM: local and
 * global references, pending exceptions and recorded violations.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_jni.hpp"
#include "triggers/gc_beans.hpp"

namespace oomsentry {
namespace {

// A concurrent collector's management beans in a fake JVM of a 1000-byte
// heap: its cycles' and pauses' beans, and its pools, each with what the last
// cycle left (getCollectionUsage) and what it holds now (getUsage).
class Collector {
public:
    // `type` is the text that the pool's MemoryType returns from name(), either HEAP or NON_HEAP.
    // Both byte figures can be changed after construction through pool().
    struct Pool {
        std::string name;
        const char* type;
        jlong after_cycle;
        jlong now;
    };

    // The registered methods capture `this`, so a Collector has to stay where it was built: in a
    // copy they would still read the first object's maps.
    Collector(const std::vector<std::string>& beans, const std::vector<Pool>& pools) {
        jclass runtime_class = jni.add_class("java/lang/Runtime");
        jobject runtime = jni.add_object(runtime_class);
        jni.add_static_method(runtime_class, "getRuntime", "()Ljava/lang/Runtime;",
                              [runtime](jobject, const jvalue*) { return FakeJni::object_value(runtime); });
        // With a maximum of 1000 bytes, a pool's bytes divided by ten are its percentage of the
        // heap.
        for (auto [name, bytes] :
             {std::pair{"maxMemory", 1000}, std::pair{"totalMemory", 1000}, std::pair{"freeMemory", 0}}) {
            jni.add_method(runtime_class, name, "()J",
                           [bytes](jobject, const jvalue*) { return FakeJni::long_value(bytes); });
        }
        // Set before the first call of list(), which creates its objects from this class.
        list_class_ = jni.add_class("java/util/List");
        jni.add_method(list_class_, "size", "()I", [this](jobject self, const jvalue*) {
            return FakeJni::int_value(static_cast<jint>(lists_.at(self).size()));
        });
        jni.add_method(list_class_, "get", "(I)Ljava/lang/Object;", [this](jobject self, const jvalue* args) {
            return FakeJni::object_value(lists_.at(self).at(static_cast<std::size_t>(args[0].i)));
        });
        jclass factory = jni.add_class("java/lang/management/ManagementFactory");

        jclass bean_class = jni.add_class("java/lang/management/GarbageCollectorMXBean");
        std::vector<jobject> bean_objects;
        for (const std::string& name : beans) {
            jobject bean = jni.add_object(bean_class);
            // Each bean's name is created once and kept, since getCollectionTime looks at it too.
            bean_names_[bean] = jni.add_string(name);
            bean_objects.push_back(bean);
        }
        jni.add_method(bean_class, "getName", "()Ljava/lang/String;",
                       [this](jobject self, const jvalue*) { return FakeJni::object_value(bean_names_.at(self)); });
        jni.add_method(bean_class, "getCollectionTime", "()J", [this](jobject self, const jvalue*) {
            // Pause beans report a fixed 5 ms and the others cycle_ms. A reader that added both up
            // would get 2505 instead of 2500 in the first test.
            return FakeJni::long_value(jni.string_text(bean_names_.at(self))->ends_with("Pauses") ? 5 : cycle_ms);
        });
        // One count serves all the beans, so raising `cycles` moves the pauses' count as well.
        jni.add_method(bean_class, "getCollectionCount", "()J",
                       [this](jobject, const jvalue*) { return FakeJni::long_value(cycles); });
        jobject bean_list = list(bean_objects);
        jni.add_static_method(factory, "getGarbageCollectorMXBeans", "()Ljava/util/List;",
                              [bean_list](jobject, const jvalue*) { return FakeJni::object_value(bean_list); });

        jclass pool_class = jni.add_class("java/lang/management/MemoryPoolMXBean");
        jclass type_class = jni.add_class("java/lang/management/MemoryType");
        jclass usage_class = jni.add_class("java/lang/management/MemoryUsage");
        std::vector<jobject> pool_objects;
        for (const Pool& pool : pools) {
            jobject object = jni.add_object(pool_class);
            pools_[object] = pool;
            pool_objects.push_back(object);
        }
        jni.add_method(pool_class, "getName", "()Ljava/lang/String;", [this](jobject self, const jvalue*) {
            return FakeJni::object_value(jni.add_string(pools_.at(self).name));
        });
        jni.add_method(pool_class, "getType", "()Ljava/lang/management/MemoryType;",
                       [this, type_class](jobject self, const jvalue*) {
                           jobject type = jni.add_object(type_class);
                           type_names_[type] = pools_.at(self).type;
                           return FakeJni::object_value(type);
                       });
        jni.add_method(type_class, "name", "()Ljava/lang/String;", [this](jobject self, const jvalue*) {
            return FakeJni::object_value(jni.add_string(type_names_.at(self)));
        });
        // Makes a new usage object per call, holding the bytes as they were then, so a later
        // change to the pool doesn't reach an object already handed out. The two methods below
        // capture this lambda by value because it ends with the constructor.
        auto usage = [this, usage_class](jlong bytes) {
            jobject object = jni.add_object(usage_class);
            usage_used_[object] = bytes;
            return FakeJni::object_value(object);
        };
        jni.add_method(pool_class, "getCollectionUsage", "()Ljava/lang/management/MemoryUsage;",
                       [this, usage](jobject self, const jvalue*) {
                           // Behaves like a JNI call that threw: an exception is pending and the
                           // result is null. Only getCollectionUsage is refused; getUsage and the
                           // beans' counts still answer.
                           if (heap_full) {
                               jni.raise(jni.add_throwable("java/lang/OutOfMemoryError", "Java heap space"));
                               return FakeJni::object_value(nullptr);
                           }
                           return usage(pools_.at(self).after_cycle);
                       });
        jni.add_method(pool_class, "getUsage", "()Ljava/lang/management/MemoryUsage;",
                       [this, usage](jobject self, const jvalue*) { return usage(pools_.at(self).now); });
        jni.add_method(usage_class, "getUsed", "()J",
                       [this](jobject self, const jvalue*) { return FakeJni::long_value(usage_used_.at(self)); });
        // These answer 0, getMax included, so the 1000 bytes a fill is measured against can only
        // come from Runtime.
        for (const char* other : {"getInit", "getCommitted", "getMax"}) {
            jni.add_method(usage_class, other, "()J", [](jobject, const jvalue*) { return FakeJni::long_value(0); });
        }
        jobject pool_list = list(pool_objects);
        jni.add_static_method(factory, "getMemoryPoolMXBeans", "()Ljava/util/List;",
                              [pool_list](jobject, const jvalue*) { return FakeJni::object_value(pool_list); });
    }

    // Returns the stored pool itself, so an assignment shows at the next call from the code under
    // test. An unknown name throws, so a misspelt one can't pass unnoticed.
    Pool& pool(const std::string& name) {
        for (auto& [object, pool] : pools_) {
            if (pool.name == name) return pool;
        }
        throw std::out_of_range(name);
    }

    FakeJni jni;
    jlong cycles = 0;
    jlong cycle_ms = 0;
    bool heap_full = false;

private:
    jobject list(std::vector<jobject> items) {
        jobject object = jni.add_object(list_class_);
        lists_[object] = std::move(items);
        return object;
    }

    jclass list_class_ = nullptr;
    // The maps are keyed by the object a method is called on. Lookups use at(), which throws for
    // an object that was never registered here.
    std::map<jobject, std::vector<jobject>> lists_;
    std::map<jobject, jstring> bean_names_;
    std::map<jobject, Pool> pools_;
    std::map<jobject, std::string> type_names_;
    std::map<jobject, jlong> usage_used_;
};

TEST(GcBeans, AConcurrentCollectorsFillIsWhatItsLastCycleLeftNotWhatItHoldsNow) {
    // ZGC busy with back-to-back cycles: the heap holds 990 bytes at the look,
    // its last cycle left 600.
    Collector zgc({"ZGC Cycles", "ZGC Pauses"},
                  {{"ZHeap", "HEAP", 0, 990}, {"Metaspace", "NON_HEAP", 50, 50}, {"CodeHeap", "NON_HEAP", 0, 30}});
    env::JniEnv jni(zgc.jni.env());
    auto beans = GcBeans::look_up(jni);
    ASSERT_TRUE(beans) << to_string(beans.error());
    EXPECT_EQ(beans->max_heap_bytes(), 1000);

    // No cycle has run, so the 0 bytes in after_cycle mean nothing yet. The fill has to be absent,
    // not 0%.
    auto before_any = beans->read(jni);
    ASSERT_TRUE(before_any);
    EXPECT_EQ(before_any->fill_percent, std::nullopt);

    zgc.cycles = 3;
    zgc.cycle_ms = 2500;
    // 600 of 1000 bytes is 60%. The current 990 would give 99%, and adding Metaspace's 50 would
    // give 65%.
    zgc.pool("ZHeap").after_cycle = 600;
    auto reading = beans->read(jni);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->gc_ms, 2500);  // the pauses lie within the cycles
    EXPECT_EQ(reading->fill_percent, 60.0);
    EXPECT_TRUE(zgc.jni.violations.empty());
    EXPECT_EQ(zgc.jni.live_locals(), 0u);
}

// The old pool's 550 bytes after the cycle are 55% of the whole heap. Both pools together would
// give 90%, and the old pool's current 560 would give 56%.
TEST(GcBeans, AGenerationalCollectorIsJudgedByItsOldPool) {
    Collector zgc({"ZGC Minor Cycles", "ZGC Minor Pauses", "ZGC Major Cycles", "ZGC Major Pauses"},
                  {{"ZGC Young Generation", "HEAP", 350, 400}, {"ZGC Old Generation", "HEAP", 550, 560}});
    env::JniEnv jni(zgc.jni.env());
    auto beans = GcBeans::look_up(jni);
    ASSERT_TRUE(beans);
    // Without a counted cycle there would be no fill to compare.
    zgc.cycles = 1;
    auto reading = beans->read(jni);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->fill_percent, 55.0);
}

// The watch looks again every period while the lookup fails, most often on a
// full heap: a failed lookup keeps no global reference.
TEST(GcBeans, AFailedLookupKeepsNoGlobalReference) {
    Collector shenandoah({"Shenandoah Cycles", "Shenandoah Pauses"}, {{"Shenandoah", "HEAP", 800, 900}});
    env::JniEnv jni(shenandoah.jni.env());
    // Only getCollectionUsage heeds this flag, so the failures below show that the lookup itself
    // already asks for that figure.
    shenandoah.heap_full = true;
    for (int look = 0; look < 5; ++look) {
        EXPECT_FALSE(GcBeans::look_up(jni));
        // Checked after every look, since a leak of one reference per attempt would add up for as
        // long as the heap stays full.
        EXPECT_EQ(shenandoah.jni.globals.size(), 0u) << "after look " << look;
    }
    shenandoah.heap_full = false;
    auto beans = GcBeans::look_up(jni);
    ASSERT_TRUE(beans);
    EXPECT_EQ(shenandoah.jni.globals.size(), 2u);  // the cycles' bean and the heap's pool
    EXPECT_TRUE(shenandoah.jni.violations.empty());
}

TEST(GcBeans, AFigureTheFullHeapRefusesLeavesNothingPendingAndIsReadAtTheNextLook) {
    Collector shenandoah({"Shenandoah Cycles", "Shenandoah Pauses"}, {{"Shenandoah", "HEAP", 800, 900}});
    env::JniEnv jni(shenandoah.jni.env());
    auto beans = GcBeans::look_up(jni);
    ASSERT_TRUE(beans);
    shenandoah.cycles = 1;
    ASSERT_EQ(beans->read(jni)->fill_percent, 80.0);

    // A new cycle, and no room for the usage object: the last figure stands.
    shenandoah.cycles = 2;
    // In place before the heap fills up, so the refused read and the later one concern the same
    // cycle.
    shenandoah.pool("Shenandoah").after_cycle = 970;
    shenandoah.heap_full = true;
    auto refused = beans->read(jni);
    ASSERT_TRUE(refused);
    // The read as a whole still succeeds, with the fill from cycle 1.
    EXPECT_EQ(refused->fill_percent, 80.0);
    // The refused call left an OutOfMemoryError pending. It has to be cleared, as most JNI calls
    // are not allowed while an exception is pending.
    EXPECT_EQ(shenandoah.jni.pending, nullptr);

    // Room again, no cycle since: that cycle's figure is read now.
    shenandoah.heap_full = false;
    // The count is still 2, so this works only if the refused read did not mark cycle 2 as done.
    // Otherwise the fill would stay at 80.
    EXPECT_EQ(beans->read(jni)->fill_percent, 97.0);
    EXPECT_TRUE(shenandoah.jni.violations.empty());
}

}  // namespace
}  // namespace oomsentry
