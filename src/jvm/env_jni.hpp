#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/err.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry::env {

// Characters from GetStringUTFChars: the pointer to hand back on release, and
// the length in bytes including the terminating NUL. Modified UTF-8, owned by
// the JVM until released.
struct Utf8Chars {
    const char* chars;
    std::size_t length_with_nul;
    std::string_view view() const { return {chars, length_with_nul - 1}; }
};

// The event thread's JNIEnv; valid only on that thread during that event.
// Each fallible call checks for a pending exception afterwards; a null result
// or an exception becomes Error::Jni, and no exception is left pending.
// A missing function-table entry is fatal. Returned references are JNI local
// references and are never deleted here.
class JniEnv {
public:
    explicit JniEnv(JNIEnv* env) : env_(env) {}

    Result<jclass> find_class(std::string_view name) const;
    Result<jmethodID> get_method_id(jclass klass, std::string_view name, std::string_view signature) const;
    Result<jmethodID> get_static_method_id(jclass klass, std::string_view name, std::string_view signature) const;
    Result<jclass> get_object_class(jobject object) const;
    // The calls of Java methods take the method's name as a person writes it,
    // "MemoryMXBean.getHeapMemoryUsage"; their failure then reads as the call
    // with its arguments and the exception, class and message:
    // `List.get(3) failed: java.lang.OutOfMemoryError: Java heap space`. Without
    // a name it shows the pointers.
    Result<jobject> call_object_method(jobject object, jmethodID method, std::string_view java_name = {}) const;
    Result<jobject> call_object_method_with_int(jobject object, jmethodID method, jint value,
                                                std::string_view java_name = {}) const;
    // Calls a void method with (String, boolean); the text becomes the String.
    Result<> call_object_method_with_cstring_jboolean(jobject object, jmethodID method, std::string text,
                                                      jboolean flag, std::string_view java_name = {}) const;
    Result<jobject> call_static_object_method(jclass klass, jmethodID method, std::string_view java_name = {}) const;
    // argument_name: the class argument as the call is written, "Foo.class".
    Result<jobject> call_static_object_method_with_jclass(jclass klass, jmethodID method, jclass argument,
                                                          std::string_view java_name = {},
                                                          std::string_view argument_name = {}) const;
    // Calls an object method with one String, made from the text.
    Result<jobject> call_object_method_with_cstring(jobject object, jmethodID method, std::string text,
                                                    std::string_view java_name = {}) const;
    // Calls a static void method with one long, or one int; only an exception is a failure.
    Result<> call_static_void_method_with_jlong(jclass klass, jmethodID method, jlong value) const;
    Result<> call_static_void_method_with_jint(jclass klass, jmethodID method, jint value) const;
    // The result is a primitive, so only a pending exception is a failure; it
    // is cleared like any other, since no JNI call may follow it unchecked.
    Result<jint> call_int_method(jobject object, jmethodID method, std::string_view java_name = {}) const;
    Result<jlong> call_long_method(jobject object, jmethodID method, std::string_view java_name = {}) const;
    // A null from the JVM (it could not allocate the characters) is an error,
    // and leaves no exception pending.
    Result<Utf8Chars> get_string_utf_chars(jstring string) const;
    void release_string_utf_chars(jstring string, const char* chars) const;

    // A Java array of that many bytes, as a local reference.
    Result<jbyteArray> new_byte_array(jsize length) const;
    // new klass(text): the constructor takes one String, made from the text.
    Result<jobject> new_object_with_cstring(jclass klass, jmethodID constructor, std::string text) const;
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
    template <typename T>
    Result<T> primitive_result(T result, jobject object, jmethodID method, std::string_view java_name) const;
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
