#include "jvm/env_jni.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "io/fatal.hpp"
#include "io/quote.hpp"
#include "io/utf8.hpp"

namespace oomsentry::env {

namespace {

template <typename Function>
Function checked_entry(Function function, const char* name) {
    if (function == nullptr) {
        fatal(std::string(name) + " function not found");
    }
    return function;
}

// The named entry of the environment's function table; a missing one is fatal.
#define JNI_FUNCTION(name) checked_entry(env_->functions->name, #name)

// A NUL-terminated copy for JNI; a NUL inside would silently cut the name short.
std::string c_string(std::string_view text, const char* invalid) {
    if (text.find('\0') != std::string_view::npos) {
        fatal(invalid);
    }
    return std::string(text);
}

constexpr const char* STRING_GETTER_SIGNATURE = "()Ljava/lang/String;";

}  // namespace

std::string pointer_text(const void* pointer) {
    char digits[2 * sizeof(std::uintptr_t)];
    auto end = std::to_chars(digits, digits + sizeof digits, reinterpret_cast<std::uintptr_t>(pointer), 16).ptr;
    return "0x" + std::string(digits, end);
}

bool JniEnv::exception_check() const {
    return JNI_FUNCTION(ExceptionCheck)(env_) == JNI_TRUE;
}

void JniEnv::clear_pending_exception() const {
    if (exception_check()) {
        JNI_FUNCTION(ExceptionClear)(env_);
    }
}

template <typename T, typename MakeMessage>
Result<T> JniEnv::call_rule(T result, MakeMessage make_message) const {
    if (!exception_check() && result != nullptr) {
        return result;
    }
    return fail(failure(make_message()));
}

Error JniEnv::failure(std::string message) const {
    auto diagnosed = diagnose_exception(message);
    if (!diagnosed) {
        return std::move(diagnosed.error());
    }
    return Error::jni(std::move(message));
}

Result<> JniEnv::diagnose_exception(std::string_view context) const {
    if (!exception_check()) {
        return {};
    }
    jthrowable throwable = JNI_FUNCTION(ExceptionOccurred)(env_);
    JNI_FUNCTION(ExceptionClear)(env_);
    return fail(Error::jni(std::string(context) + ": " + exception_text(throwable)));
}

Error JniEnv::call_failure(std::string call) const {
    call += " failed";
    if (!exception_check()) return Error::call(std::move(call));
    jthrowable throwable = JNI_FUNCTION(ExceptionOccurred)(env_);
    JNI_FUNCTION(ExceptionClear)(env_);
    return Error::call(call + ": " + exception_text(throwable, true));
}

std::optional<std::string> JniEnv::class_name(jclass klass) const {
    jclass class_class = JNI_FUNCTION(GetObjectClass)(env_, klass);
    auto get_name = class_class == nullptr ? std::nullopt
                                           : get_method_id_internal(class_class, "getName", STRING_GETTER_SIGNATURE);
    if (!get_name) {
        // A failed getName lookup leaves its NoSuchMethodError pending.
        clear_pending_exception();
        return std::nullopt;
    }
    return string_result(klass, *get_name);
}

std::string JniEnv::exception_text(jthrowable throwable, bool with_class) const {
    jclass klass = JNI_FUNCTION(GetObjectClass)(env_, throwable);
    if (klass == nullptr) {
        fatal("exception class not found");
    }
    auto get_message = get_method_id_internal(klass, "getMessage", STRING_GETTER_SIGNATURE);
    if (!get_message) {
        fatal("exception getMessage method not found");
    }
    std::optional<std::string> message = string_result(throwable, *get_message);
    // Many exceptions carry no message; their class name still says what happened.
    std::optional<std::string> name = with_class || !message ? class_name(klass) : std::nullopt;
    if (name && message) return *name + ": " + *message;
    if (message) return *message;
    if (name) return *name;
    return "exception without a message";
}

std::optional<std::string> JniEnv::string_result(jobject object, jmethodID method) const {
    auto string = static_cast<jstring>(JNI_FUNCTION(CallObjectMethod)(env_, object, method));
    if (exception_check()) {
        JNI_FUNCTION(ExceptionClear)(env_);
        return std::nullopt;
    }
    if (string == nullptr) {
        return std::nullopt;
    }
    // Not get_string_utf_chars: its failure would diagnose an exception again.
    const char* chars = JNI_FUNCTION(GetStringUTFChars)(env_, string, nullptr);
    if (chars == nullptr) {
        clear_pending_exception();
        return std::nullopt;
    }
    std::string text = utf8_lossy(chars);
    release_string_utf_chars(string, chars);
    return text;
}

std::optional<jmethodID> JniEnv::get_method_id_internal(jclass klass, std::string_view name,
                                                        std::string_view signature) const {
    std::string name_copy = c_string(name, "invalid method name");
    std::string signature_copy = c_string(signature, "invalid method signature");
    jmethodID method = JNI_FUNCTION(GetMethodID)(env_, klass, name_copy.c_str(), signature_copy.c_str());
    if (method == nullptr) {
        return std::nullopt;
    }
    return method;
}

Result<jclass> JniEnv::find_class(std::string_view name) const {
    std::string name_copy = c_string(name, "invalid class name");
    jclass klass = JNI_FUNCTION(FindClass)(env_, name_copy.c_str());
    return call_rule(klass, [&] { return std::string(name) + " class not found"; });
}

Result<jmethodID> JniEnv::get_method_id(jclass klass, std::string_view name, std::string_view signature) const {
    auto method = get_method_id_internal(klass, name, signature);
    return call_rule(method.value_or(nullptr),
                     [&] {
                         return std::string(name) + " method with signature " + std::string(signature) +
                                " not found";
                     });
}

Result<jmethodID> JniEnv::get_static_method_id(jclass klass, std::string_view name,
                                               std::string_view signature) const {
    std::string name_copy = c_string(name, "invalid method name");
    std::string signature_copy = c_string(signature, "invalid method signature");
    jmethodID method = JNI_FUNCTION(GetStaticMethodID)(env_, klass, name_copy.c_str(), signature_copy.c_str());
    return call_rule(method,
                     [&] {
                         return std::string(name) + " static method with signature " + std::string(signature) +
                                " not found";
                     });
}

Result<jclass> JniEnv::get_object_class(jobject object) const {
    jclass klass = JNI_FUNCTION(GetObjectClass)(env_, object);
    return call_rule(klass, [&] { return "class for object " + pointer_text(object) + " not found"; });
}

Result<jobject> JniEnv::call_object_method(jobject object, jmethodID method, std::string_view java_name) const {
    jobject result = JNI_FUNCTION(CallObjectMethod)(env_, object, method);
    if (!java_name.empty()) {
        if (!exception_check() && result != nullptr) return result;
        return fail(call_failure(std::string(java_name) + "()"));
    }
    return call_rule(result,
                     [&] {
                         return "call to method_id " + pointer_text(method) + " on object " + pointer_text(object) +
                                " failed";
                     });
}

Result<jobject> JniEnv::call_object_method_with_int(jobject object, jmethodID method, jint value,
                                                    std::string_view java_name) const {
    jvalue argument;
    argument.i = value;
    jobject result = JNI_FUNCTION(CallObjectMethodA)(env_, object, method, &argument);
    if (!java_name.empty()) {
        if (!exception_check() && result != nullptr) return result;
        return fail(call_failure(std::string(java_name) + "(" + std::to_string(value) + ")"));
    }
    return call_rule(result,
                     [&] {
                         return "call to method_id " + pointer_text(method) + " on object " + pointer_text(object) +
                                " with variable argument " + std::to_string(value) + " failed";
                     });
}

Result<> JniEnv::call_object_method_with_cstring_jboolean(jobject object, jmethodID method, std::string text,
                                                          jboolean flag, std::string_view java_name) const {
    auto call = [&] {
        return std::string(java_name) + "(" + quoted(text) + ", " + (flag ? "true" : "false") + ")";
    };
    auto message = [&] {
        return "call to method_id " + pointer_text(method) + " on object " + pointer_text(object) +
               " with variable arguments " + quoted(text) + ", " + std::to_string(static_cast<int>(flag)) +
               " failed";
    };
    // NewStringUTF gives null with an OutOfMemoryError pending when the JVM has
    // no room for the string; the method must not be called with that.
    jstring made = JNI_FUNCTION(NewStringUTF)(env_, text.c_str());
    if (!java_name.empty() && (made == nullptr || exception_check())) return fail(call_failure(call()));
    auto string = call_rule(made, message);
    if (!string) {
        return fail(std::move(string.error()));
    }
    jvalue arguments[2];
    arguments[0].l = *string;
    arguments[1].z = flag;
    JNI_FUNCTION(CallVoidMethodA)(env_, object, method, arguments);
    // A void method has no result to test: only an exception is a failure.
    if (!exception_check()) {
        return {};
    }
    if (!java_name.empty()) return fail(call_failure(call()));
    return fail(failure(message()));
}

Result<jobject> JniEnv::call_static_object_method(jclass klass, jmethodID method, std::string_view java_name) const {
    jobject result = JNI_FUNCTION(CallStaticObjectMethod)(env_, klass, method);
    if (!java_name.empty()) {
        if (!exception_check() && result != nullptr) return result;
        return fail(call_failure(std::string(java_name) + "()"));
    }
    return call_rule(result,
                     [&] {
                         return "call to method_id " + pointer_text(method) + " on class " + pointer_text(klass) +
                                " failed";
                     });
}

Result<jobject> JniEnv::call_static_object_method_with_jclass(jclass klass, jmethodID method, jclass argument,
                                                              std::string_view java_name,
                                                              std::string_view argument_name) const {
    jvalue value;
    value.l = argument;
    jobject result = JNI_FUNCTION(CallStaticObjectMethodA)(env_, klass, method, &value);
    if (!java_name.empty()) {
        if (!exception_check() && result != nullptr) return result;
        return fail(call_failure(std::string(java_name) + "(" + std::string(argument_name) + ")"));
    }
    return call_rule(result,
                     [&] {
                         return "call to method_id " + pointer_text(method) + " on class " + pointer_text(klass) +
                                " with variable argument " + pointer_text(argument) + " failed";
                     });
}

Result<> JniEnv::call_static_void_method_with_jlong(jclass klass, jmethodID method, jlong value) const {
    jvalue argument;
    argument.j = value;
    return call_static_void_method_a(klass, method, argument, std::to_string(value));
}

Result<> JniEnv::call_static_void_method_with_jint(jclass klass, jmethodID method, jint value) const {
    jvalue argument;
    argument.i = value;
    return call_static_void_method_a(klass, method, argument, std::to_string(value));
}

Result<> JniEnv::call_static_void_method_a(jclass klass, jmethodID method, const jvalue& argument,
                                           std::string_view argument_text) const {
    JNI_FUNCTION(CallStaticVoidMethodA)(env_, klass, method, &argument);
    if (!exception_check()) return {};
    return fail(failure("call to method_id " + pointer_text(method) + " on class " + pointer_text(klass) +
                        " with variable argument " + std::string(argument_text) + " failed"));
}

template <typename T>
Result<T> JniEnv::primitive_result(T result, jobject object, jmethodID method, std::string_view java_name) const {
    if (!exception_check()) return result;
    if (!java_name.empty()) return fail(call_failure(std::string(java_name) + "()"));
    return fail(failure("call to method_id " + pointer_text(method) + " on object " + pointer_text(object) + " failed"));
}

Result<jint> JniEnv::call_int_method(jobject object, jmethodID method, std::string_view java_name) const {
    return primitive_result(JNI_FUNCTION(CallIntMethod)(env_, object, method), object, method, java_name);
}

Result<jlong> JniEnv::call_long_method(jobject object, jmethodID method, std::string_view java_name) const {
    return primitive_result(JNI_FUNCTION(CallLongMethod)(env_, object, method), object, method, java_name);
}

Result<Utf8Chars> JniEnv::get_string_utf_chars(jstring string) const {
    const char* chars = JNI_FUNCTION(GetStringUTFChars)(env_, string, nullptr);
    if (chars == nullptr) {
        return fail(failure("characters of string " + pointer_text(string) + " not available"));
    }
    return Utf8Chars{chars, std::strlen(chars) + 1};
}

void JniEnv::release_string_utf_chars(jstring string, const char* chars) const {
    JNI_FUNCTION(ReleaseStringUTFChars)(env_, string, chars);
}

Result<jbyteArray> JniEnv::new_byte_array(jsize length) const {
    jbyteArray array = JNI_FUNCTION(NewByteArray)(env_, length);
    return call_rule(array, [&] { return "byte array of length " + std::to_string(length) + " not allocated"; });
}

Result<jobject> JniEnv::call_object_method_with_cstring(jobject object, jmethodID method, std::string text,
                                                       std::string_view java_name) const {
    auto message = [&] {
        return "call to method_id " + pointer_text(method) + " on object " + pointer_text(object) +
               " with argument " + quoted(text) + " failed";
    };
    jstring made = JNI_FUNCTION(NewStringUTF)(env_, text.c_str());
    if (!java_name.empty() && (made == nullptr || exception_check())) {
        return fail(call_failure(std::string(java_name) + "(" + quoted(text) + ")"));
    }
    auto string = call_rule(made, message);
    if (!string) return fail(std::move(string.error()));
    jvalue argument;
    argument.l = *string;
    jobject result = JNI_FUNCTION(CallObjectMethodA)(env_, object, method, &argument);
    if (!java_name.empty()) {
        if (!exception_check() && result != nullptr) return result;
        return fail(call_failure(std::string(java_name) + "(" + quoted(text) + ")"));
    }
    return call_rule(result, message);
}

Result<jobject> JniEnv::new_object_with_cstring(jclass klass, jmethodID constructor, std::string text) const {
    auto message = [&] {
        return "construction with method_id " + pointer_text(constructor) + " of class " + pointer_text(klass) +
               " with argument " + quoted(text) + " failed";
    };
    auto string = call_rule(JNI_FUNCTION(NewStringUTF)(env_, text.c_str()), message);
    if (!string) return fail(std::move(string.error()));
    jvalue argument;
    argument.l = *string;
    jobject object = JNI_FUNCTION(NewObjectA)(env_, klass, constructor, &argument);
    return call_rule(object, message);
}

Result<jobject> JniEnv::new_global_ref(jobject object) const {
    jobject global = JNI_FUNCTION(NewGlobalRef)(env_, object);
    return call_rule(global, [&] { return "global reference to object " + pointer_text(object) + " not created"; });
}

void JniEnv::delete_global_ref(jobject global) const {
    JNI_FUNCTION(DeleteGlobalRef)(env_, global);
}

void JniEnv::delete_local_ref(jobject local) const {
    JNI_FUNCTION(DeleteLocalRef)(env_, local);
}

Result<> JniEnv::push_local_frame(jint capacity) const {
    if (JNI_FUNCTION(PushLocalFrame)(env_, capacity) == JNI_OK) return {};
    return fail(failure("local frame of capacity " + std::to_string(capacity) + " not pushed"));
}

void JniEnv::pop_local_frame() const {
    JNI_FUNCTION(PopLocalFrame)(env_, nullptr);
}

}  // namespace oomsentry::env
