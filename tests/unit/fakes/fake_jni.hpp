#pragma once

// FakeJni: a JNIEnv for unit tests, backed by programmable classes, methods,
// objects, strings and throwables. Its function table is zeroed and holds only
// the entries the agent uses; each entry reaches the one live fixture through
// FakeJni::current. Tests may null an entry (jni.table.FindClass = nullptr).
//
//   FakeJni jni;
//   jclass list = jni.add_class("java/util/List");
//   jobject pools = jni.add_object(list);
//   jni.add_method(list, "size", "()I", [](jobject, const jvalue*) { return FakeJni::int_value(3); });
//   env::JniEnv env(jni.env());
//
// Where it matters it behaves like a JVM:
// - FindClass / GetMethodID / GetStaticMethodID of an unknown name return
//   null with NoClassDefFoundError / NoSuchMethodError pending, the name as
//   the exception's message;
// - every throwable made by add_throwable answers getMessage, and every class
//   answers java.lang.Class.getName ("java.util.List");
// - a method body throws by calling raise() and returning any value.
//   Bodies get the arguments of the ...A entries (null for the variadic ones).
//   Instance methods must be called on an object of the class they were added
//   to (there is no inheritance).
// Knobs and records:
// - fail["NewStringUTF"] = {throwable, times, after}: after `after` calls that
//   succeed, the next `times` calls of that entry return null, raising the
//   throwable if it is not null;
// - calls: the name of every entry called, in order;
// - violations: JNI misuse seen (a call with an exception pending, an unknown
//   method or object, a method called on an object of another class, releasing
//   characters that were not handed out);
// - unreleased_chars(): GetStringUTFChars results not yet released;
// - globals: the live global references (NewGlobalRef hands back the object's
//   own handle); frames: the depth of PushLocalFrame; arrays: the length of
//   each array made by NewByteArray;
// - live_locals(): the local references handed out (by FindClass,
//   GetObjectClass, the Call*Object* entries, NewStringUTF, NewByteArray,
//   NewObjectA, ExceptionOccurred) and not yet freed by DeleteLocalRef or their frame's
//   PopLocalFrame.

#include <jni.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class FakeJni {
public:
    using Body = std::function<jvalue(jobject self, const jvalue* args)>;
    struct Failure {
        jthrowable raise = nullptr;
        int times = 1;
        int after = 0;  // calls that still succeed first
    };

    JNINativeInterface_ table{};
    std::map<std::string, Failure> fail;
    std::vector<std::string> calls;
    std::vector<std::string> violations;
    jthrowable pending = nullptr;
    std::multiset<jobject> globals;
    int frames = 0;
    std::map<jobject, jsize> arrays;

    inline static FakeJni* current = nullptr;

    FakeJni() {
        current = this;
        env_.functions = &table;
        table.ExceptionCheck = &ExceptionCheck;
        table.ExceptionOccurred = &ExceptionOccurred;
        table.ExceptionClear = &ExceptionClear;
        table.FindClass = &FindClass;
        table.GetMethodID = &GetMethodID;
        table.GetStaticMethodID = &GetStaticMethodID;
        table.GetObjectClass = &GetObjectClass;
        table.CallObjectMethod = &CallObjectMethod;
        table.CallObjectMethodA = &CallObjectMethodA;
        table.CallVoidMethodA = &CallVoidMethodA;
        table.CallStaticObjectMethod = &CallStaticObjectMethod;
        table.CallStaticObjectMethodA = &CallStaticObjectMethodA;
        table.CallStaticVoidMethodA = &CallStaticVoidMethodA;
        table.CallIntMethod = &CallIntMethod;
        table.CallLongMethod = &CallLongMethod;
        table.NewStringUTF = &NewStringUTF;
        table.GetStringUTFChars = &GetStringUTFChars;
        table.ReleaseStringUTFChars = &ReleaseStringUTFChars;
        table.NewByteArray = &NewByteArray;
        table.NewObjectA = &NewObjectA;
        table.NewGlobalRef = &NewGlobalRef;
        table.DeleteGlobalRef = &DeleteGlobalRef;
        table.DeleteLocalRef = &DeleteLocalRef;
        table.PushLocalFrame = &PushLocalFrame;
        table.PopLocalFrame = &PopLocalFrame;

        jclass class_class = add_class("java/lang/Class");
        add_method(class_class, "getName", "()Ljava/lang/String;", [this](jobject self, const jvalue*) {
            std::string name = objects_.at(self).class_name;
            std::replace(name.begin(), name.end(), '/', '.');
            return object_value(add_string(name));
        });
        add_class("java/lang/String");
    }
    ~FakeJni() { current = nullptr; }
    FakeJni(const FakeJni&) = delete;
    FakeJni& operator=(const FakeJni&) = delete;

    JNIEnv* env() { return &env_; }

    jclass add_class(const std::string& name) {
        auto klass = new_handle<jclass>();
        jclass class_class = name == "java/lang/Class" ? klass : class_named("java/lang/Class");
        Object& object = objects_[klass];
        object.klass = class_class;
        object.class_name = name;
        classes_[name] = klass;
        return klass;
    }
    jclass class_named(const std::string& name) const {
        auto found = classes_.find(name);
        return found == classes_.end() ? nullptr : found->second;
    }
    jobject add_object(jclass klass) {
        auto object = new_handle<jobject>();
        objects_[object].klass = klass;
        return object;
    }
    jstring add_string(std::string text) {
        auto string = new_handle<jstring>();
        Object& object = objects_[string];
        object.klass = class_named("java/lang/String");
        object.text = std::move(text);
        return string;
    }
    // An instance of the class (made if needed) whose getMessage returns the
    // message, or null when there is none.
    jthrowable add_throwable(const std::string& class_name, std::optional<std::string> message) {
        jclass klass = class_named(class_name);
        if (klass == nullptr) klass = add_class(class_name);
        if (find_method(klass, "getMessage", "()Ljava/lang/String;", false) == nullptr) {
            add_method(klass, "getMessage", "()Ljava/lang/String;",
                       [this](jobject self, const jvalue*) { return object_value(objects_.at(self).message); });
        }
        auto throwable = static_cast<jthrowable>(add_object(klass));
        if (message) objects_[throwable].message = add_string(*message);
        return throwable;
    }
    jmethodID add_method(jclass klass, std::string name, std::string signature, Body body) {
        return add(klass, std::move(name), std::move(signature), false, std::move(body));
    }
    jmethodID add_static_method(jclass klass, std::string name, std::string signature, Body body) {
        return add(klass, std::move(name), std::move(signature), true, std::move(body));
    }
    void raise(jthrowable throwable) { pending = throwable; }

    // The text of a string made by add_string or NewStringUTF.
    std::optional<std::string> string_text(jobject string) const {
        auto found = objects_.find(string);
        return found == objects_.end() ? std::nullopt : found->second.text;
    }
    std::size_t count(std::string_view function) const {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), function));
    }
    std::size_t unreleased_chars() const { return chars_.size(); }
    std::size_t live_locals() const {
        std::size_t live = 0;
        for (std::size_t in_frame : locals_) live += in_frame;
        return live;
    }

    static jvalue object_value(jobject object) {
        jvalue value{};
        value.l = object;
        return value;
    }
    static jvalue int_value(jint i) {
        jvalue value{};
        value.i = i;
        return value;
    }
    static jvalue long_value(jlong j) {
        jvalue value{};
        value.j = j;
        return value;
    }

private:
    struct Object {
        jclass klass = nullptr;
        std::string class_name;           // set for classes
        std::optional<std::string> text;  // set for strings
        jstring message = nullptr;        // for throwables
    };
    struct Method {
        jclass owner;
        std::string name;
        std::string signature;
        bool is_static;
        Body body;
    };

    template <typename Handle>
    Handle new_handle() {
        next_handle_ += 0x10;
        return reinterpret_cast<Handle>(next_handle_);
    }
    jmethodID add(jclass klass, std::string name, std::string signature, bool is_static, Body body) {
        auto method = new_handle<jmethodID>();
        methods_[method] = Method{klass, std::move(name), std::move(signature), is_static, std::move(body)};
        return method;
    }
    jmethodID find_method(jclass klass, std::string_view name, std::string_view signature, bool is_static) const {
        for (const auto& [id, method] : methods_) {
            if (method.owner == klass && method.name == name && method.signature == signature &&
                method.is_static == is_static) {
                return id;
            }
        }
        return nullptr;
    }

    // Records the call; the exception functions and releases are the only
    // ones JNI allows while an exception is pending.
    static FakeJni& enter(const char* function) {
        FakeJni& self = *current;
        self.calls.emplace_back(function);
        static constexpr std::string_view ALLOWED[] = {"ExceptionCheck",        "ExceptionOccurred",
                                                       "ExceptionClear",        "ReleaseStringUTFChars",
                                                       "DeleteGlobalRef",       "DeleteLocalRef",
                                                       "PopLocalFrame"};
        if (self.pending != nullptr && std::find(std::begin(ALLOWED), std::end(ALLOWED), function) == std::end(ALLOWED)) {
            self.violations.push_back(std::string(function) + " called with an exception pending");
        }
        return self;
    }
    template <typename Ref>
    Ref local(Ref ref) {
        if (ref != nullptr) ++locals_.back();
        return ref;
    }
    bool failing(const char* function) {
        auto found = fail.find(function);
        if (found == fail.end()) return false;
        if (found->second.after > 0) {
            --found->second.after;
            return false;
        }
        if (found->second.raise != nullptr) pending = found->second.raise;
        if (--found->second.times <= 0) fail.erase(found);
        return true;
    }
    jvalue invoke(const char* function, jobject self, jmethodID id, const jvalue* args, bool is_static) {
        auto found = methods_.find(id);
        if (found == methods_.end() || found->second.is_static != is_static) {
            violations.push_back(std::string(function) + " with an unknown method");
            return jvalue{};
        }
        if (!is_static && (!objects_.contains(self) || objects_.at(self).klass != found->second.owner)) {
            violations.push_back(std::string(function) + " " + found->second.name + " on an object of another class");
            return jvalue{};
        }
        Body body = found->second.body;  // the body may add methods
        return body(self, args);
    }
    jmethodID lookup(const char* function, jclass klass, const char* name, const char* signature, bool is_static) {
        if (failing(function)) return nullptr;
        jmethodID method = find_method(klass, name, signature, is_static);
        if (method == nullptr) raise(add_throwable("java/lang/NoSuchMethodError", name));
        return method;
    }

    static jboolean JNICALL ExceptionCheck(JNIEnv*) { return enter("ExceptionCheck").pending ? JNI_TRUE : JNI_FALSE; }
    static jthrowable JNICALL ExceptionOccurred(JNIEnv*) {
        FakeJni& self = enter("ExceptionOccurred");
        return self.local(self.pending);
    }
    static void JNICALL ExceptionClear(JNIEnv*) { enter("ExceptionClear").pending = nullptr; }
    static jclass JNICALL FindClass(JNIEnv*, const char* name) {
        FakeJni& self = enter("FindClass");
        if (self.failing("FindClass")) return nullptr;
        jclass klass = self.class_named(name);
        if (klass == nullptr) self.raise(self.add_throwable("java/lang/NoClassDefFoundError", name));
        return self.local(klass);
    }
    static jmethodID JNICALL GetMethodID(JNIEnv*, jclass klass, const char* name, const char* signature) {
        return enter("GetMethodID").lookup("GetMethodID", klass, name, signature, false);
    }
    static jmethodID JNICALL GetStaticMethodID(JNIEnv*, jclass klass, const char* name, const char* signature) {
        return enter("GetStaticMethodID").lookup("GetStaticMethodID", klass, name, signature, true);
    }
    static jclass JNICALL GetObjectClass(JNIEnv*, jobject object) {
        FakeJni& self = enter("GetObjectClass");
        if (self.failing("GetObjectClass")) return nullptr;
        auto found = self.objects_.find(object);
        if (found == self.objects_.end()) {
            self.violations.push_back("GetObjectClass of an unknown object");
            return nullptr;
        }
        return self.local(found->second.klass);
    }
    static jobject JNICALL CallObjectMethod(JNIEnv*, jobject object, jmethodID method, ...) {
        FakeJni& self = enter("CallObjectMethod");
        return self.local(self.invoke("CallObjectMethod", object, method, nullptr, false).l);
    }
    static jobject JNICALL CallObjectMethodA(JNIEnv*, jobject object, jmethodID method, const jvalue* args) {
        FakeJni& self = enter("CallObjectMethodA");
        return self.local(self.invoke("CallObjectMethodA", object, method, args, false).l);
    }
    static void JNICALL CallVoidMethodA(JNIEnv*, jobject object, jmethodID method, const jvalue* args) {
        enter("CallVoidMethodA").invoke("CallVoidMethodA", object, method, args, false);
    }
    static jobject JNICALL CallStaticObjectMethod(JNIEnv*, jclass klass, jmethodID method, ...) {
        FakeJni& self = enter("CallStaticObjectMethod");
        return self.local(self.invoke("CallStaticObjectMethod", klass, method, nullptr, true).l);
    }
    static jobject JNICALL CallStaticObjectMethodA(JNIEnv*, jclass klass, jmethodID method, const jvalue* args) {
        FakeJni& self = enter("CallStaticObjectMethodA");
        return self.local(self.invoke("CallStaticObjectMethodA", klass, method, args, true).l);
    }
    static void JNICALL CallStaticVoidMethodA(JNIEnv*, jclass klass, jmethodID method, const jvalue* args) {
        enter("CallStaticVoidMethodA").invoke("CallStaticVoidMethodA", klass, method, args, true);
    }
    static jint JNICALL CallIntMethod(JNIEnv*, jobject object, jmethodID method, ...) {
        return enter("CallIntMethod").invoke("CallIntMethod", object, method, nullptr, false).i;
    }
    static jlong JNICALL CallLongMethod(JNIEnv*, jobject object, jmethodID method, ...) {
        return enter("CallLongMethod").invoke("CallLongMethod", object, method, nullptr, false).j;
    }
    static jstring JNICALL NewStringUTF(JNIEnv*, const char* chars) {
        FakeJni& self = enter("NewStringUTF");
        if (self.failing("NewStringUTF")) return nullptr;
        return self.local(self.add_string(chars));
    }
    static const char* JNICALL GetStringUTFChars(JNIEnv*, jstring string, jboolean* is_copy) {
        FakeJni& self = enter("GetStringUTFChars");
        if (self.failing("GetStringUTFChars")) return nullptr;
        auto text = self.string_text(string);
        if (!text) {
            self.violations.push_back("GetStringUTFChars of something that is not a string");
            return nullptr;
        }
        if (is_copy != nullptr) *is_copy = JNI_TRUE;
        self.chars_.push_back(std::make_unique<std::string>(*text));
        return self.chars_.back()->c_str();
    }
    static void JNICALL ReleaseStringUTFChars(JNIEnv*, jstring, const char* chars) {
        FakeJni& self = enter("ReleaseStringUTFChars");
        auto found = std::find_if(self.chars_.begin(), self.chars_.end(),
                                  [chars](const auto& held) { return held->c_str() == chars; });
        if (found == self.chars_.end()) {
            self.violations.push_back("ReleaseStringUTFChars of characters not handed out");
            return;
        }
        self.chars_.erase(found);
    }

    static jbyteArray JNICALL NewByteArray(JNIEnv*, jsize length) {
        FakeJni& self = enter("NewByteArray");
        if (self.failing("NewByteArray")) return nullptr;
        jclass klass = self.class_named("[B");
        if (klass == nullptr) klass = self.add_class("[B");
        auto array = static_cast<jbyteArray>(self.add_object(klass));
        self.arrays[array] = length;
        return self.local(array);
    }
    // A constructor body gets the new object as self.
    static jobject JNICALL NewObjectA(JNIEnv*, jclass klass, jmethodID constructor, const jvalue* args) {
        FakeJni& self = enter("NewObjectA");
        if (self.failing("NewObjectA")) return nullptr;
        jobject object = self.add_object(klass);
        self.invoke("NewObjectA", object, constructor, args, false);
        return self.pending != nullptr ? nullptr : self.local(object);
    }
    static jobject JNICALL NewGlobalRef(JNIEnv*, jobject object) {
        FakeJni& self = enter("NewGlobalRef");
        if (self.failing("NewGlobalRef")) return nullptr;
        if (!self.objects_.contains(object)) self.violations.push_back("NewGlobalRef of an unknown object");
        self.globals.insert(object);
        return object;
    }
    static void JNICALL DeleteGlobalRef(JNIEnv*, jobject global) {
        FakeJni& self = enter("DeleteGlobalRef");
        auto found = self.globals.find(global);
        if (found == self.globals.end()) {
            self.violations.push_back("DeleteGlobalRef of no global reference");
            return;
        }
        self.globals.erase(found);
    }
    static void JNICALL DeleteLocalRef(JNIEnv*, jobject local) {
        FakeJni& self = enter("DeleteLocalRef");
        if (local != nullptr && self.locals_.back() > 0) --self.locals_.back();
    }
    static jint JNICALL PushLocalFrame(JNIEnv*, jint) {
        FakeJni& self = enter("PushLocalFrame");
        if (self.failing("PushLocalFrame")) return JNI_ERR;
        ++self.frames;
        self.locals_.push_back(0);
        return JNI_OK;
    }
    static jobject JNICALL PopLocalFrame(JNIEnv*, jobject result) {
        FakeJni& self = enter("PopLocalFrame");
        if (self.frames-- == 0) {
            self.violations.push_back("PopLocalFrame without a frame");
            return result;
        }
        self.locals_.pop_back();
        return self.local(result);
    }

    JNIEnv env_{};
    std::uintptr_t next_handle_ = 0x1000;
    std::map<jobject, Object> objects_;
    std::map<std::string, jclass> classes_;
    std::map<jmethodID, Method> methods_;
    std::vector<std::unique_ptr<std::string>> chars_;
    std::vector<std::size_t> locals_{0};  // per frame, the outermost first
};
