#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/err.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry::env {

// A Java method's name as a person writes it, "MemoryUsage.getUsed": looked
// up by the part after the last dot, and shown in the failure of a call. Made
// from a literal only, so that it outlives every call that shows it.
class JavaName {
public:
    constexpr JavaName() = default;
    template <std::size_t N>
    consteval JavaName(const char (&text)[N]) : text_(text, N - 1) {}
    std::string_view text() const { return text_; }
    std::string_view method() const {
        std::size_t dot = text_.rfind('.');
        return dot == std::string_view::npos ? text_ : text_.substr(dot + 1);
    }

private:
    std::string_view text_;
};

// A method looked up: its ID, its name, and the types a call passes and gets.
template <typename Signature>
struct Method;
template <typename R, typename... Args>
struct Method<R(Args...)> {
    jmethodID id = nullptr;
    JavaName name;
};

// A Class argument, with the name a failed call shows for it: "Foo.class".
struct ClassArgument {
    jclass klass;
    std::string_view written;
};

// An argument as the failure of a call shows it.
std::string argument_text(jint value);
std::string argument_text(jlong value);
std::string argument_text(jboolean value);
std::string argument_text(ClassArgument value);
std::string argument_text(std::string_view text);
std::string argument_text(jobject object);

// The event thread's JNIEnv; valid only on that thread during that event.
// Each fallible call checks for a pending exception afterwards; a null result
// or an exception becomes Error::Jni (Error::Call for a Java method's call),
// and no exception is left pending.
// A missing function-table entry is fatal. Returned references are JNI local
// references and are never deleted here.
class JniEnv {
public:
    explicit JniEnv(JNIEnv* env) : env_(env) {}

    Result<jclass> find_class(std::string_view name) const;
    Result<jmethodID> get_method_id(jclass klass, std::string_view name, std::string_view signature) const;
    Result<jmethodID> get_static_method_id(jclass klass, std::string_view name, std::string_view signature) const;
    Result<jclass> get_object_class(jobject object) const;
    // A method to call, looked up by the part of its name after the dot.
    template <typename Signature>
    Result<Method<Signature>> method(jclass klass, JavaName name, std::string_view signature) const {
        auto id = OOMSENTRY_TRY(get_method_id(klass, name.method(), signature));
        return Method<Signature>{id, name};
    }
    template <typename Signature>
    Result<Method<Signature>> static_method(jclass klass, JavaName name, std::string_view signature) const {
        auto id = OOMSENTRY_TRY(get_static_method_id(klass, name.method(), signature));
        return Method<Signature>{id, name};
    }

    // Calls the method with the arguments (a string_view becomes a String).
    // A pending exception is a failure, and so is a null object result; the
    // failure reads as the call with its arguments and the exception, class
    // and message: `List.get(3) failed: java.lang.OutOfMemoryError: Java heap
    // space`. No Java call is made with an argument JNI could not make.
    template <typename R, typename... Args>
    Result<R> call(jobject object, const Method<R(Args...)>& method, std::type_identity_t<Args>... args) const {
        return invoke<Target::object>(object, method, args...);
    }
    template <typename R, typename... Args>
    Result<R> call_static(jclass klass, const Method<R(Args...)>& method, std::type_identity_t<Args>... args) const {
        return invoke<Target::klass>(klass, method, args...);
    }
    // new klass(args...) through its constructor, looked up as the method
    // "Foo.<init>"; the new object is a local reference. Fails as call does,
    // the failure reading as the constructor's call.
    template <typename... Args>
    Result<jobject> new_object(jclass klass, const Method<void(Args...)>& constructor,
                               std::type_identity_t<Args>... args) const {
        return invoke<Target::construct>(klass, constructor, args...);
    }

    // A java.lang.String's text, its modified UTF-8 made valid UTF-8. A null
    // from the JVM (it could not allocate the characters) is an error, and
    // leaves no exception pending.
    Result<std::string> string_text(jobject string) const;

    // A Java array of that many bytes, as a local reference.
    Result<jbyteArray> new_byte_array(jsize length) const;
    // A reference that outlives the event or the thread; only DeleteGlobalRef ends it.
    Result<jobject> new_global_ref(jobject object) const;
    void delete_global_ref(jobject global) const;
    void delete_local_ref(jobject local) const;
    // A frame of local references for a thread that makes many of them outside
    // any native method: pop_local_frame frees every one made since.
    Result<> push_local_frame(jint capacity) const;
    void pop_local_frame() const;

    // Success when nothing is pending; otherwise clears the exception and
    // returns Error::Jni "{context}: {the exception's message}".
    Result<> diagnose_exception(std::string_view context) const;
    bool exception_check() const;

private:
    // What a call runs on: an object's method, a class's static one, or a
    // class's constructor.
    enum class Target { object, klass, construct };
    template <Target target_kind, typename R, typename... Args>
    Result<std::conditional_t<target_kind == Target::construct, jobject, R>> invoke(
        jobject target, const Method<R(Args...)>& method, Args... args) const;
    // The JNI entry for the result type ('L', 'V', 'I', 'J', 'N' for NewObjectA);
    // args null: the entry without an argument array.
    jvalue call_entry(char result, bool is_static, jobject target, jmethodID method, const jvalue* args) const;
    // An argument as JNI takes it; false when the JVM could not make it.
    bool argument_value(jint value, jvalue& out) const { return out.i = value, true; }
    bool argument_value(jlong value, jvalue& out) const { return out.j = value, true; }
    bool argument_value(jboolean value, jvalue& out) const { return out.z = value, true; }
    bool argument_value(ClassArgument value, jvalue& out) const { return out.l = value.klass, true; }
    bool argument_value(jobject value, jvalue& out) const { return out.l = value, true; }
    bool argument_value(std::string_view text, jvalue& out) const;

    // GetMethodID on NUL-terminated copies; nothing when it returned null. It
    // does not look for a pending exception.
    std::optional<jmethodID> get_method_id_internal(jclass klass, std::string_view name,
                                                    std::string_view signature) const;

    // CallStaticVoidMethodA with one argument; argument_text shows it in the error.
    Result<> call_static_void_method_a(jclass klass, jmethodID method, const jvalue& argument,
                                       std::string_view argument_text) const;

    // After a call: the result when nothing is pending and it is not null;
    // otherwise the error for the message built by make_message.
    template <typename T, typename MakeMessage>
    Result<T> call_rule(T result, MakeMessage make_message) const;
    // The failure of a named Java call: Error::Call with the exception's
    // class and message.
    Error call_failure(std::string call) const;
    std::optional<std::string> class_name(jclass klass) const;
    // The failed call's error: the message, and the pending exception's
    // message when there is one (which is then cleared).
    Error failure(std::string message) const;

    // The exception's message, or its class name when it has none; with_class:
    // both, "java.io.IOException: No space left on device" as Throwable.toString
    // gives it, built here so that no Java code runs for it.
    std::string exception_text(jthrowable throwable, bool with_class = false) const;
    // The String returned by a no-argument method, or nothing when the call
    // threw or gave no string; nothing is left pending either way.
    std::optional<std::string> string_result(jobject object, jmethodID method) const;
    void clear_pending_exception() const;

    JNIEnv* env_;
};

template <JniEnv::Target target_kind, typename R, typename... Args>
Result<std::conditional_t<target_kind == JniEnv::Target::construct, jobject, R>> JniEnv::invoke(
    jobject target, const Method<R(Args...)>& method, Args... args) const {
    static_assert(std::is_same_v<R, jobject> || std::is_void_v<R> || std::is_same_v<R, jint> ||
                  std::is_same_v<R, jlong>);
    // Built only when the call failed.
    auto call_text = [&] {
        std::string text(method.name.text());
        text += '(';
        [[maybe_unused]] const char* separator = "";
        ((text += separator, text += argument_text(args), separator = ", "), ...);
        return text + ')';
    };
    jvalue values[sizeof...(Args) + 1] = {};
    [[maybe_unused]] std::size_t next = 0;
    // NewStringUTF gives null with an OutOfMemoryError pending when the JVM has
    // no room for a string; the method must not be called with that.
    bool made = (true && ... && argument_value(args, values[next++]));
    if (!made) return fail(call_failure(call_text()));
    constexpr char result = target_kind == Target::construct ? 'N'
                            : std::is_same_v<R, jobject>     ? 'L'
                            : std::is_void_v<R>              ? 'V'
                            : std::is_same_v<R, jint>        ? 'I'
                                                             : 'J';
    // NewObjectA always takes an argument array.
    const jvalue* passed = sizeof...(Args) == 0 && result != 'N' ? nullptr : values;
    jvalue value = call_entry(result, target_kind == Target::klass, target, method.id, passed);
    constexpr bool object_result = result == 'L' || result == 'N';
    // A primitive or void result has nothing to test: only an exception is a failure.
    if (exception_check() || (object_result && value.l == nullptr)) return fail(call_failure(call_text()));
    if constexpr (object_result) {
        return value.l;
    } else if constexpr (std::is_same_v<R, jint>) {
        return value.i;
    } else if constexpr (std::is_same_v<R, jlong>) {
        return value.j;
    } else {
        return {};
    }
}

// "0x" and the pointer in lowercase hexadecimal without leading zeros.
std::string pointer_text(const void* pointer);

// Frees, when it ends, every local reference made on the thread since it
// began. A frame the JVM cannot push (no native memory) leaves the references
// where they are, which costs only the check's warning.
class ScopedLocalFrame {
public:
    ScopedLocalFrame(const JniEnv& jni, jint capacity) : jni_(jni), pushed_(jni.push_local_frame(capacity).has_value()) {}
    ~ScopedLocalFrame() {
        if (pushed_) jni_.pop_local_frame();
    }
    ScopedLocalFrame(const ScopedLocalFrame&) = delete;
    ScopedLocalFrame& operator=(const ScopedLocalFrame&) = delete;

private:
    JniEnv jni_;
    bool pushed_;
};

}  // namespace oomsentry::env
