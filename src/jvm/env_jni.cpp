/*
 * Makes JNI calls through the environment's function table and turns their failures into errors
 * with a readable text. A null result or a pending exception fails a call; the exception is then
 * taken, cleared and asked for its message, which itself needs calls into Java. The helpers that
 * read this text clear exceptions of their own and return nothing instead of reporting them, so a
 * diagnosis never starts another. A missing table entry or a name with a NUL inside is fatal
 * rather than an error.
 */
#include "jvm/env_jni.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "io/fatal.hpp"
#include "io/quote.hpp"
#include "io/utf8.hpp"

namespace oomsentry::env {

namespace {

// Returns the pointer with its type unchanged, so the call can follow directly on the checked
// entry.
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

// A method without arguments that returns a String: the shape of both getName and getMessage.
constexpr const char* STRING_GETTER_SIGNATURE = "()Ljava/lang/String;";

}  // namespace

// Two digits for each byte hold the largest address, so to_chars cannot run out of room. It writes
// no leading zeros: null becomes 0x0.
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

// Both tests count: a pending exception makes even a non-null result a failure, and a null fails
// even with no exception pending. make_message runs only on failure, so a successful call builds
// no text, and it may capture the caller's locals by reference because it is not kept.
template <typename T, typename MakeMessage>
Result<T> JniEnv::call_rule(T result, MakeMessage make_message) const {
    if (!exception_check() && result != nullptr) {
        return result;
    }
    return fail(failure(make_message()));
}

// With an exception pending, diagnose_exception returns its failure, whose error already holds
// message and exception text; otherwise the message stands alone. Either way no exception is
// pending afterwards.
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
    // The throwable is fetched first, since clearing drops the JVM's own hold on it; the clearing
    // must precede exception_text, because JNI forbids most calls while an exception is pending.
    JNI_FUNCTION(ExceptionClear)(env_);
    std::string text = exception_text(throwable);
    delete_local_ref(throwable);
    return fail(Error::jni(std::string(context) + ": " + text));
}

// Differs from failure in the kind of error and in asking for the class as well: for a call "x"
// the text is "x failed", followed when an exception was pending by its class name and message.
Error JniEnv::call_failure(std::string call) const {
    call += " failed";
    if (!exception_check()) return Error::call(std::move(call));
    jthrowable throwable = JNI_FUNCTION(ExceptionOccurred)(env_);
    JNI_FUNCTION(ExceptionClear)(env_);
    std::string text = exception_text(throwable, true);
    delete_local_ref(throwable);
    return Error::call(call + ": " + text);
}

// Here klass is the object being asked: getName is looked up on its class, java.lang.Class, and
// called on klass itself. Nothing comes back if any step fails, and no exception stays pending.
std::optional<std::string> JniEnv::class_name(jclass klass) const {
    jclass class_class = JNI_FUNCTION(GetObjectClass)(env_, klass);
    auto get_name = class_class == nullptr ? std::nullopt
                                           : get_method_id_internal(class_class, "getName", STRING_GETTER_SIGNATURE);
    if (!get_name) {
        // A failed getName lookup leaves its NoSuchMethodError pending.
        clear_pending_exception();
        if (class_class != nullptr) delete_local_ref(class_class);
        return std::nullopt;
    }
    auto name = string_result(klass, *get_name);
    delete_local_ref(class_class);
    return name;
}

// The exception must have been cleared already, as this calls into Java. For an OutOfMemoryError
// with the message "Java heap space" the text is just that message, or
// "java.lang.OutOfMemoryError: Java heap space" with with_class; without a message it is the class
// name in both cases.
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
    // The failure paths leave none of their local references behind: an
    // event's thread makes its calls outside any local frame.
    delete_local_ref(klass);
    if (name && message) return *name + ": " + *message;
    if (message) return *message;
    if (name) return *name;
    return "exception without a message";
}

// For methods that take no arguments and return a String. A thrown exception, a null String and
// unavailable characters all give nothing, with no exception left pending and the local reference
// deleted.
std::optional<std::string> JniEnv::string_result(jobject object, jmethodID method) const {
    auto string = static_cast<jstring>(JNI_FUNCTION(CallObjectMethod)(env_, object, method));
    if (exception_check()) {
        JNI_FUNCTION(ExceptionClear)(env_);
        return std::nullopt;
    }
    if (string == nullptr) {
        return std::nullopt;
    }
    // Not string_text: its failure would diagnose an exception again.
    const char* chars = JNI_FUNCTION(GetStringUTFChars)(env_, string, nullptr);
    if (chars == nullptr) {
        clear_pending_exception();
        delete_local_ref(string);
        return std::nullopt;
    }
    // The copy must come before the release, after which chars may no longer be read.
    std::string text = utf8_lossy(chars);
    JNI_FUNCTION(ReleaseStringUTFChars)(env_, string, chars);
    delete_local_ref(string);
    return text;
}

// A failed lookup leaves its exception pending on purpose: get_method_id reports it through
// call_rule, while class_name clears it. The copies supply the terminating NUL that a string_view
// does not promise.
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
    // An empty optional becomes null, which sends call_rule down its failure path, where the
    // lookup's exception is still pending and joins the message.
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

// The call through Call<Kind>Method, Call<Kind>MethodA or their static forms.
#define CALL_ENTRY(Kind)                                                                                 \
    (is_static ? (args == nullptr ? JNI_FUNCTION(CallStatic##Kind##Method)(env_, klass, method)           \
                                  : JNI_FUNCTION(CallStatic##Kind##MethodA)(env_, klass, method, args))   \
               : (args == nullptr ? JNI_FUNCTION(Call##Kind##Method)(env_, target, method)                \
                                  : JNI_FUNCTION(Call##Kind##MethodA)(env_, target, method, args)))

// The letter must match the method's return type, as it picks both the JNI entry and the member of
// value that is set; letters without a case are called as long, and a void call leaves value
// zeroed. An exception thrown by the method stays pending for the caller to handle.
jvalue JniEnv::call_entry(char result, bool is_static, jobject target, jmethodID method, const jvalue* args) const {
    jvalue value{};
    // Static calls and 'N' expect the class itself in target. The cast checks nothing and its
    // result goes unused in instance calls.
    auto klass = static_cast<jclass>(target);
    switch (result) {
    case 'L': value.l = CALL_ENTRY(Object); break;
    case 'V': CALL_ENTRY(Void); break;
    case 'I': value.i = CALL_ENTRY(Int); break;
    case 'N': value.l = JNI_FUNCTION(NewObjectA)(env_, klass, method, args); break;
    default: value.j = CALL_ENTRY(Long); break;
    }
    return value;
}

#undef CALL_ENTRY

// On success out holds a new local reference, which is left to the caller to delete. On false an
// exception may still be pending. The copy is needed because NewStringUTF reads up to a NUL.
bool JniEnv::argument_value(std::string_view text, jvalue& out) const {
    std::string chars(text);
    out.l = JNI_FUNCTION(NewStringUTF)(env_, chars.c_str());
    return out.l != nullptr && !exception_check();
}

// The argument's type picks the form. Text is quoted and escaped, so a"b shows as "a\"b"; an
// object shows only its address, which takes no call into Java.
std::string argument_text(jint value) { return std::to_string(value); }
std::string argument_text(jlong value) { return std::to_string(value); }
std::string argument_text(jboolean value) { return value ? "true" : "false"; }
std::string argument_text(ClassArgument value) { return std::string(value.written); }
std::string argument_text(std::string_view text) { return quoted(text); }
std::string argument_text(jobject object) { return pointer_text(object); }

// The object must be a java.lang.String, since the cast does not check it. Unlike string_result,
// this reports a failure, together with any exception pending.
Result<std::string> JniEnv::string_text(jobject string) const {
    auto java_string = static_cast<jstring>(string);
    const char* chars = JNI_FUNCTION(GetStringUTFChars)(env_, java_string, nullptr);
    if (chars == nullptr) {
        return fail(failure("characters of string " + pointer_text(string) + " not available"));
    }
    std::string text = utf8_lossy(chars);
    JNI_FUNCTION(ReleaseStringUTFChars)(env_, java_string, chars);
    return text;
}

Result<jbyteArray> JniEnv::new_byte_array(jsize length) const {
    jbyteArray array = JNI_FUNCTION(NewByteArray)(env_, length);
    return call_rule(array, [&] { return "byte array of length " + std::to_string(length) + " not allocated"; });
}

// The new reference outlives local frames and can be used from other threads; it keeps the object
// alive until delete_global_ref. A null object yields a null reference and so fails.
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

// On failure no frame exists, so pop_local_frame must not follow; the exception JNI raised for it
// goes into the error and is cleared.
Result<> JniEnv::push_local_frame(jint capacity) const {
    if (JNI_FUNCTION(PushLocalFrame)(env_, capacity) == JNI_OK) return {};
    return fail(failure("local frame of capacity " + std::to_string(capacity) + " not pushed"));
}

void JniEnv::pop_local_frame() const {
    // Null means that no reference is carried to the outer frame: every local reference made since
    // the matching push is invalid after this.
    JNI_FUNCTION(PopLocalFrame)(env_, nullptr);
}

}  // namespace oomsentry::env
