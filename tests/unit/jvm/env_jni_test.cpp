/*
 * Exercises JniEnv against a fake JNI: lookups of classes and methods, calls with typed arguments,
 * object construction, string conversion and the translation of Java exceptions into errors. A
 * Method pairs a jmethodID with a "Class.method" name; the id decides what runs and the name goes
 * into failure messages. After a call the wrapper checks for an exception, clears it and returns
 * its description in a Result. Tests inject failures through jni.fail, keyed by JNI function, or
 * let a fake method raise an exception. The common fixture then checks that no exception is
 * pending and no string characters are still held.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "jvm/env_jni.hpp"
#include "fakes/fake_jni.hpp"
#include "io/utf8.hpp"

namespace oomsentry::env {
namespace {

using namespace std::literals;

constexpr const char* STRING_GETTER = "()Ljava/lang/String;";

// The message of a JNI error, or a text that cannot match any expectation.
template <typename T>
std::string failure_of(const Result<T>& result) {
    if (result) return "<success>";
    const auto* jni = std::get_if<Error::Jni>(&result.error().variant());
    return jni != nullptr ? jni->message : "<not a JNI error: " + to_string(result.error()) + ">";
}

// Expected messages build addresses with the same function the wrapper's messages are compared
// against, so the format itself is pinned by the PointerText test alone.
std::string hex(const void* pointer) { return pointer_text(pointer); }

class JniEnvTest : public ::testing::Test {
protected:
    // Every test ends with nothing pending, no JNI misuse and nothing unreleased.
    void TearDown() override {
        // An exception left pending would break the next JNI call, since few JNI functions may be
        // called in that state. The death tests pass this check too, because what they raise stays
        // in the child process.
        EXPECT_EQ(jni.pending, nullptr);
        EXPECT_EQ(jni.violations, std::vector<std::string>{});
        EXPECT_EQ(jni.unreleased_chars(), 0u);
    }

    // Makes the throwable without raising it; a test passes it to jni.raise when it should become
    // pending.
    jthrowable boom() { return jni.add_throwable("java/lang/IllegalStateException", "boom"); }

    // Must be declared before env, whose initialiser calls jni.env(). Fixtures derived from this
    // one also use jni in their member initialisers.
    FakeJni jni;
    JniEnv env{jni.env()};
};

TEST(PointerText, LowercaseHexWithoutLeadingZeros) {
    struct Case {
        std::uintptr_t value;
        std::string text;
    };
    // Zero must still give one digit. The last value expects sixteen digits, which fits 64-bit
    // pointers.
    const Case cases[] = {
        {0, "0x0"},
        {0x1, "0x1"},
        {0xabc0, "0xabc0"},
        {0x7f00deadbeef, "0x7f00deadbeef"},
        {UINTPTR_MAX, "0xffffffffffffffff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pointer_text(reinterpret_cast<const void*>(c.value)), c.text);
    }
}

TEST_F(JniEnvTest, LookupsReturnWhatTheJvmFound) {
    // One instance and one static method, since JNI looks them up through different functions.
    jclass list = jni.add_class("java/util/List");
    jmethodID size = jni.add_method(list, "size", "()I", [](jobject, const jvalue*) { return FakeJni::int_value(0); });
    jmethodID of = jni.add_static_method(list, "of", "()Ljava/util/List;",
                                         [](jobject, const jvalue*) { return FakeJni::object_value(nullptr); });
    jobject object = jni.add_object(list);

    EXPECT_EQ(env.find_class("java/util/List"), list);
    EXPECT_EQ(env.get_method_id(list, "size", "()I"), size);
    EXPECT_EQ(env.get_static_method_id(list, "of", "()Ljava/util/List;"), of);
    EXPECT_EQ(env.get_object_class(object), list);
}

// A null result alone gives the failure message; a thrown exception adds ": "
// and the exception's message (the fake JVM's message is the name looked up).
TEST_F(JniEnvTest, FailedLookupsGiveTheFailureMessage) {
    jclass list = jni.add_class("java/util/List");
    jobject object = jni.add_object(list);
    // The text in thrown is what the injected exception carries; message is what the wrapper says
    // with no exception at all.
    struct Case {
        const char* function;
        std::function<std::string()> run;
        std::string message;
        std::string thrown;  // the JVM's message when it throws
    };
    const Case cases[] = {
        {"FindClass", [&] { return failure_of(env.find_class("java/lang/management/ManagementFactory")); },
         "java/lang/management/ManagementFactory class not found", "java/lang/management/ManagementFactory"},
        {"GetMethodID", [&] { return failure_of(env.get_method_id(list, "size", "()I")); },
         "size method with signature ()I not found", "size"},
        {"GetStaticMethodID",
         [&] { return failure_of(env.get_static_method_id(list, "getMemoryMXBean", "()Ljava/lang/Object;")); },
         "getMemoryMXBean static method with signature ()Ljava/lang/Object; not found", "getMemoryMXBean"},
        {"GetObjectClass", [&] { return failure_of(env.get_object_class(object)); },
         "class for object " + hex(object) + " not found", "no class"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // An entry without a throwable makes the function return null with nothing pending.
        jni.fail[c.function] = {};
        EXPECT_EQ(c.run(), c.message);
        EXPECT_EQ(jni.pending, nullptr);

        // The knob covers a single call. That matters here: describing the exception needs
        // GetObjectClass and GetMethodID itself, and those calls must work even when the same
        // function has just failed.
        jni.fail[c.function] = {jni.add_throwable("java/lang/Error", c.thrown)};
        EXPECT_EQ(c.run(), c.message + ": " + c.thrown);
        EXPECT_EQ(jni.pending, nullptr);
    }
    // Without the knob, the unknown class fails the way a JVM does: by throwing.
    EXPECT_EQ(failure_of(env.find_class("java/util/Lost")), "java/util/Lost class not found: java/util/Lost");
}

// Adds one bean with an instance and a static method that share a body, so a test picks how both
// behave by setting outcome.
class MethodCallTest : public JniEnvTest {
protected:
    // ValueAndThrow returns a good-looking object while an exception is pending. It catches a
    // wrapper that looks at the result and not at the exception.
    enum class Outcome { Value, Null, Throw, ValueAndThrow };

    jvalue answer(const jvalue* args) {
        // A call without arguments may come with no argument array, so received changes just when
        // there is one.
        if (args != nullptr) received = args[0];
        if (outcome == Outcome::Throw || outcome == Outcome::ValueAndThrow) jni.raise(boom());
        return FakeJni::object_value(outcome == Outcome::Value || outcome == Outcome::ValueAndThrow ? result : nullptr);
    }

    // The initialisers run in this order: the class first, then the objects and methods that need
    // it. The lambdas use outcome and received, declared further down, but run no earlier than the
    // first call.
    jclass bean_class = jni.add_class("java/lang/management/MemoryPoolMXBean");
    jclass argument_class = jni.add_class("com/sun/management/HotSpotDiagnosticMXBean");
    jobject bean = jni.add_object(bean_class);
    jobject result = jni.add_object(bean_class);
    jmethodID method = jni.add_method(bean_class, "get", "(I)Ljava/lang/Object;",
                                      [this](jobject, const jvalue* args) { return answer(args); });
    jmethodID static_method = jni.add_static_method(bean_class, "get", "(Ljava/lang/Class;)Ljava/lang/Object;",
                                                    [this](jobject, const jvalue* args) { return answer(args); });
    Outcome outcome = Outcome::Value;
    std::optional<jvalue> received;  // the first argument of an ...A call
};

TEST_F(MethodCallTest, CallsPassTheirArgumentsAndReturnTheResult) {
    EXPECT_EQ(env.call(bean, Method<jobject()>{method, "MemoryPoolMXBean.get"}), result);
    EXPECT_EQ(env.call_static(bean_class, Method<jobject()>{static_method, "MemoryPoolMXBean.get"}), result);

    // The id belongs to the bean's method although the name says List: the name does not influence
    // what is called.
    EXPECT_EQ(env.call(bean, Method<jobject(jint)>{method, "List.get"}, 7), result);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->i, 7);

    // Reset so that the 7 from the previous call cannot stand in for a missing argument.
    received.reset();
    // A ClassArgument carries the class and the text to show for it. The JVM receives the jclass,
    // and "HotSpotDiagnosticMXBean.class" appears just in a failure message.
    Method<jobject(ClassArgument)> with_class{static_method, "ManagementFactory.getPlatformMXBean"};
    EXPECT_EQ(env.call_static(bean_class, with_class, {argument_class, "HotSpotDiagnosticMXBean.class"}), result);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->l, argument_class);
}

// A failure reads as the call a person would write, then the exception as
// Throwable.toString gives it: its class, and its message when it has one.
TEST_F(MethodCallTest, AFailedCallReadsAsTheJavaCallWithTheException) {
    // Returns 1 even while it throws. A long has no null, so the pending exception is the sole
    // sign of failure.
    jmethodID used = jni.add_method(bean_class, "getUsed", "()J", [this](jobject, const jvalue*) {
        if (outcome != Outcome::Value) jni.raise(boom());
        return FakeJni::long_value(1);
    });
    struct Case {
        const char* operation;
        std::function<Result<>()> run;
        std::string call;
        bool can_be_null;
    };
    // Drops the value and keeps the error, so that calls with different result types fit the one
    // signature of run.
    auto none = [](auto result) { return result ? Result<>() : fail(result.error()); };
    const Case cases[] = {
        {"object", [&] { return none(env.call(bean, Method<jobject()>{method, "MemoryPoolMXBean.getUsage"})); },
         "MemoryPoolMXBean.getUsage()", true},
        {"object with an int", [&] { return none(env.call(bean, Method<jobject(jint)>{method, "List.get"}, -3)); },
         "List.get(-3)", true},
        {"static object",
         [&] {
             return none(env.call_static(bean_class, Method<jobject()>{static_method, "ManagementFactory.getMemoryMXBean"}));
         },
         "ManagementFactory.getMemoryMXBean()", true},
        {"static object with a class",
         [&] {
             Method<jobject(ClassArgument)> get{static_method, "ManagementFactory.getPlatformMXBean"};
             return none(env.call_static(bean_class, get, {argument_class, "HotSpotDiagnosticMXBean.class"}));
         },
         "ManagementFactory.getPlatformMXBean(HotSpotDiagnosticMXBean.class)", true},
        {"long", [&] { return none(env.call(bean, Method<jlong()>{used, "MemoryUsage.getUsed"})); },
         "MemoryUsage.getUsed()", false},
    };
    for (const auto& c : cases) {
        // The expected text is built from the case's call. For an int argument of -3 it reads
        // "List.get(-3) failed: java.lang.IllegalStateException: boom", with the class name in
        // dots and not in JNI's slashes.
        SCOPED_TRACE(c.operation);
        // What a method returns while throwing is no result.
        for (Outcome thrown : {Outcome::Throw, Outcome::ValueAndThrow}) {
            outcome = thrown;
            auto failed = c.run();
            ASSERT_FALSE(failed);
            EXPECT_EQ(to_string(failed.error()), c.call + " failed: java.lang.IllegalStateException: boom");
            EXPECT_EQ(jni.pending, nullptr);
        }
        // A null object without an exception is a failure too, but has no cause to add, so the
        // message ends after "failed". The long case has no such outcome.
        if (c.can_be_null) {
            outcome = Outcome::Null;
            auto null = c.run();
            ASSERT_FALSE(null);
            EXPECT_EQ(to_string(null.error()), c.call + " failed");
        }
    }
    // An exception without a message gives its class alone, with no colon after it.
    jmethodID silent = jni.add_method(bean_class, "size", "()I", [this](jobject, const jvalue*) {
        jni.raise(jni.add_throwable("java/lang/OutOfMemoryError", std::nullopt));
        return FakeJni::int_value(0);
    });
    auto thrown = env.call(bean, Method<jint()>{silent, "List.size"});
    ASSERT_FALSE(thrown);
    EXPECT_EQ(to_string(thrown.error()), "List.size() failed: java.lang.OutOfMemoryError");
}

// A constructor's call fails as a method's does, whether the constructor
// threw or the JVM had no room for the object, and leaves no local reference
// behind but the new object's.
TEST_F(JniEnvTest, NewObjectRunsTheConstructorWithItsArgumentAndFailsLikeACall) {
    jclass soft = jni.add_class("java/lang/ref/SoftReference");
    jobject referent = jni.add_object(soft);
    // Read by the constructor at each call, so a case switches the behaviour by changing it.
    bool throws = false;
    std::optional<jobject> received;
    jmethodID init = jni.add_method(soft, "<init>", "(Ljava/lang/Object;)V", [&](jobject, const jvalue* args) {
        received = args[0].l;
        if (throws) jni.raise(boom());
        return jvalue{};
    });
    Method<void(jobject)> constructor{init, "SoftReference.<init>"};

    auto made = env.new_object(soft, constructor, referent);
    ASSERT_TRUE(made) << to_string(made.error());
    EXPECT_EQ(*env.get_object_class(*made), soft);
    EXPECT_EQ(received, referent);
    // The class is the reference that get_object_class made two lines up. That leaves one for
    // new_object, so it kept nothing beyond the object it returns.
    EXPECT_EQ(jni.live_locals(), 2u) << "the object and its class";

    struct Case {
        const char* how;
        std::function<void()> arrange;
        std::string exception;
    };
    // The cases run in order and share throws, so the second has to turn it off again. There
    // NewObjectA itself fails, as when the heap is full, and the failure no longer comes from the
    // constructor's body.
    const Case cases[] = {
        {"the constructor threw", [&] { throws = true; }, "java.lang.IllegalStateException: boom"},
        {"no room for the object",
         [&] {
             throws = false;
             jni.fail["NewObjectA"] = {jni.add_throwable("java/lang/OutOfMemoryError", "Java heap space")};
         },
         "java.lang.OutOfMemoryError: Java heap space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        c.arrange();
        // Taken after arrange, so what follows measures the failed call alone: describing the
        // exception needs references of its own, and those must be gone again.
        std::size_t locals = jni.live_locals();
        auto failed = env.new_object(soft, constructor, referent);
        ASSERT_FALSE(failed);
        // An object argument is shown by its address, as there is no Java text for it.
        EXPECT_EQ(to_string(failed.error()), "SoftReference.<init>(" + hex(referent) + ") failed: " + c.exception);
        EXPECT_EQ(jni.pending, nullptr);
        EXPECT_EQ(jni.live_locals(), locals);
    }
}

// 1 << 40 does not fit 32 bits, so a long fetched through the int call or stored in an int would
// come back wrong. The -5 checks that the sign is kept.
TEST_F(MethodCallTest, IntAndLongCallsReturnTheValue) {
    jmethodID size = jni.add_method(bean_class, "size", "()I", [](jobject, const jvalue*) {
        return FakeJni::int_value(-5);
    });
    jmethodID used = jni.add_method(bean_class, "getUsed", "()J", [](jobject, const jvalue*) {
        return FakeJni::long_value(1LL << 40);
    });
    EXPECT_EQ(env.call(bean, Method<jint()>{size, "List.size"}), -5);
    EXPECT_EQ(env.call(bean, Method<jlong()>{used, "MemoryUsage.getUsed"}), 1LL << 40);
}

// A method is looked up by the name after the class, and a lookup that fails
// says so in the JNI's terms.
TEST_F(MethodCallTest, LooksAMethodUpByTheNameAfterItsClass) {
    // The part after the last dot, "get", is looked up in the class passed in; "List" is not
    // compared with that class. The full text is kept for messages.
    auto get = env.method<jobject(jint)>(bean_class, "List.get", "(I)Ljava/lang/Object;");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->id, method);
    EXPECT_EQ(get->name.text(), "List.get");
    // With several dots the last one counts: "Outer.Inner.get" also looks up "get".
    auto static_get = env.static_method<jobject(ClassArgument)>(bean_class, "Outer.Inner.get",
                                                                "(Ljava/lang/Class;)Ljava/lang/Object;");
    ASSERT_TRUE(static_get);
    EXPECT_EQ(static_get->id, static_method);

    EXPECT_EQ(failure_of(env.method<jlong()>(bean_class, "MemoryUsage.getUsed", "()J")),
              "getUsed method with signature ()J not found: getUsed");
    // A static get exists, but with another signature, so name and signature must both match.
    EXPECT_EQ(failure_of(env.static_method<jobject()>(bean_class, "List.get", "()V")),
              "get static method with signature ()V not found: get");
}

// Records what dumpHeap receives, for the one kind of call here that takes text: the wrapper has
// to turn a string_view into a Java string first.
class DumpHeapTest : public JniEnvTest {
protected:
    jclass bean_class = jni.add_class("com/sun/management/HotSpotDiagnosticMXBean");
    jobject bean = jni.add_object(bean_class);
    Method<void(std::string_view, jboolean)> dump_heap{
        jni.add_method(bean_class, "dumpHeap", "(Ljava/lang/String;Z)V",
                       [this](jobject, const jvalue* args) {
                           // A value that is no Java string gives a text no test expects, instead
                           // of an empty path.
                           path = jni.string_text(args[0].l).value_or("<not a string>");
                           live = args[1].z;
                           if (throws) jni.raise(boom());
                           return jvalue{};
                       }),
        "HotSpotDiagnosticMXBean.dumpHeap"};
    std::string path;
    // Neither JNI_FALSE nor JNI_TRUE, so a flag that was not passed on is noticed.
    jboolean live = 2;
    bool throws = false;
};

TEST_F(DumpHeapTest, PassesTheTextAsStringAndTheFlag) {
    EXPECT_TRUE(env.call(bean, dump_heap, "/tmp/heap.hprof", JNI_TRUE));
    EXPECT_EQ(path, "/tmp/heap.hprof");
    EXPECT_EQ(live, JNI_TRUE);
}

TEST_F(DumpHeapTest, FailureQuotesTheTextAndShowsTheFlag) {
    throws = true;
    // Quotes, backslash and tab get a backslash escape, and a byte outside ASCII is written as its
    // hex value: the two bytes of the accented letter become the eight characters \xc3\xa9. The
    // raw string literal below holds the backslashes as they should appear, so the message stays
    // on one line of plain ASCII.
    const std::string text = "a \"b\"\t'c'\\ \xc3\xa9";
    const std::string quoted = R"("a \"b\"\t\'c\'\\ \xc3\xa9")";
    EXPECT_EQ(to_string(env.call(bean, dump_heap, text, JNI_TRUE).error()),
              "HotSpotDiagnosticMXBean.dumpHeap(" + quoted + ", true) failed: java.lang.IllegalStateException: boom");
    EXPECT_EQ(to_string(env.call(bean, dump_heap, "x", JNI_FALSE).error()),
              "HotSpotDiagnosticMXBean.dumpHeap(\"x\", false) failed: java.lang.IllegalStateException: boom");
}

// The failure happens while the argument is prepared, yet it reads like a failed call. dumpHeap
// must not be called, since JNI forbids an ordinary call while an exception is pending and there
// is no path to pass.
TEST_F(DumpHeapTest, NoStringForTheTextFailsBeforeTheCall) {
    jni.fail["NewStringUTF"] = {jni.add_throwable("java/lang/OutOfMemoryError", "Java heap space")};
    EXPECT_EQ(to_string(env.call(bean, dump_heap, "/d.hprof", JNI_FALSE).error()),
              "HotSpotDiagnosticMXBean.dumpHeap(\"/d.hprof\", false) failed: java.lang.OutOfMemoryError: Java heap space");
    EXPECT_EQ(jni.count("CallVoidMethodA"), 0u);
}

// Nothing pending counts as success. The log shows one JNI call, so the check that follows an
// ordinary call stays cheap.
TEST_F(JniEnvTest, DiagnoseWithNothingPendingOnlyChecks) {
    EXPECT_TRUE(env.diagnose_exception("context"));
    EXPECT_EQ(jni.calls, std::vector<std::string>{"ExceptionCheck"});
}

// The fallbacks go from the exception's message to its class name to a fixed text, and the pending
// exception must be cleared whichever is used.
TEST_F(JniEnvTest, DiagnoseTellsTheExceptionsMessageOrElseItsClass) {
    struct Case {
        const char* what;
        std::function<jthrowable()> make;
        std::string text;
    };
    // getMessage raises a second exception while the first is being described. That one must be
    // cleared as well, and its "boom" must not appear: the text names the class of the first.
    auto throwing_get_message = [&] {
        jclass klass = jni.add_class("java/lang/InternalError");
        jni.add_method(klass, "getMessage", STRING_GETTER, [&](jobject, const jvalue*) {
            jni.raise(boom());
            return FakeJni::object_value(nullptr);
        });
        return static_cast<jthrowable>(jni.add_object(klass));
    };
    auto unreadable_message = [&] {
        // The 2 makes both reads fail. With a single failure the class name would still be
        // readable and would be used.
        jni.fail["GetStringUTFChars"] = {nullptr, 2};  // the message, then the class name
        return jni.add_throwable("java/lang/OutOfMemoryError", "Java heap space");
    };
    // The two numbers ask for one failure after one call that succeeds. The throwable has no
    // message, so the class name is needed and its lookup is what fails.
    auto no_get_name = [&] {
        // getMessage is looked up first, then Class.getName.
        jni.fail["GetMethodID"] = {jni.add_throwable("java/lang/NoSuchMethodError", "getName"), 1, 1};
        return jni.add_throwable("java/lang/OutOfMemoryError", std::nullopt);
    };
    const Case cases[] = {
        {"message", [&] { return jni.add_throwable("java/lang/OutOfMemoryError", "Metaspace"); },
         "ctx: Metaspace"},
        {"null message", [&] { return jni.add_throwable("java/lang/OutOfMemoryError", std::nullopt); },
         "ctx: java.lang.OutOfMemoryError"},
        {"getMessage throws", throwing_get_message, "ctx: java.lang.InternalError"},
        {"no characters", unreadable_message, "ctx: exception without a message"},
        {"no class name", no_get_name, "ctx: exception without a message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // make runs before raise, so its classes and knobs are in place by the time the exception
        // is pending.
        jni.raise(c.make());
        EXPECT_EQ(failure_of(env.diagnose_exception("ctx")), c.text);
        EXPECT_EQ(jni.pending, nullptr);
    }
}

TEST_F(JniEnvTest, DiagnoseTurnsModifiedUtf8IntoValidUtf8) {
    // The two-byte NUL and a surrogate pair, as the JVM encodes them.
    jni.raise(jni.add_throwable("java/lang/Error", "a\xc0\x80" "b\xed\xa0\xbd\xed\xb8\x80" "c"));
    std::string text = failure_of(env.diagnose_exception("ctx"));
    // Checks validity as a whole, because the text may end up where invalid UTF-8 is not accepted.
    EXPECT_EQ(utf8_error(text), std::nullopt) << text;
    // The two-byte NUL, C0 80, becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_TRUE(text.starts_with("ctx: a\xef\xbf\xbd")) << text;
    // The surrogates are replaced too and not joined into one character. The test leaves open how
    // many replacement characters they give. The literal is split before "c" because c is a hex
    // digit and would otherwise be read as part of the escape.
    EXPECT_TRUE(text.ends_with("\xef\xbf\xbd" "c")) << text;
}

TEST_F(JniEnvTest, AStringsTextIsValidUtf8AndItsCharactersAreReleased) {
    // The two-byte NUL, as the JVM encodes it.
    jstring string = jni.add_string("G1 Old\xc0\x80Gen");
    // The result is a copy in a std::string, so it stays usable after the JVM's characters are
    // released.
    auto text = env.string_text(string);
    ASSERT_TRUE(text) << failure_of(text);
    EXPECT_EQ(*text, "G1 Old\xef\xbf\xbdGen");
    EXPECT_EQ(jni.unreleased_chars(), 0u);
}

TEST_F(JniEnvTest, NoStringCharactersIsAnError) {
    jstring string = jni.add_string("Metaspace");
    // The text cannot be read, so the message identifies the string by its address.
    const std::string message = "characters of string " + hex(string) + " not available";

    // Null without an exception is an error as well, not an empty string. The second knob adds an
    // exception, whose message is appended.
    jni.fail["GetStringUTFChars"] = {};
    EXPECT_EQ(failure_of(env.string_text(string)), message);

    jni.fail["GetStringUTFChars"] = {jni.add_throwable("java/lang/OutOfMemoryError", "Java heap space")};
    EXPECT_EQ(failure_of(env.string_text(string)), message + ": Java heap space");
    EXPECT_EQ(jni.pending, nullptr);
}

using JniEnvDeathTest = JniEnvTest;

// Each case needs a run that really reaches the removed entry, since an entry is checked when it
// is used. For ExceptionOccurred an exception has to be raised first; with nothing pending,
// diagnose_exception stops after ExceptionCheck.
TEST_F(JniEnvDeathTest, MissingTableEntryIsFatal) {
    jclass list = jni.add_class("java/util/List");
    jobject object = jni.add_object(list);
    jmethodID method = jni.add_method(list, "m", "()V", [](jobject, const jvalue*) { return jvalue{}; });
    struct Case {
        const char* function;
        std::function<void(JNINativeInterface_&)> remove;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"FindClass", [](auto& t) { t.FindClass = nullptr; }, [&] { (void)env.find_class("java/util/List"); }},
        {"ExceptionCheck", [](auto& t) { t.ExceptionCheck = nullptr; }, [&] { (void)env.diagnose_exception("x"); }},
        {"CallVoidMethodA", [](auto& t) { t.CallVoidMethodA = nullptr; },
         [&] { (void)env.call(object, Method<void(std::string_view, jboolean)>{method, "List.m"}, "p", JNI_TRUE); }},
        {"ExceptionOccurred", [](auto& t) { t.ExceptionOccurred = nullptr; },
         [&] {
             jni.raise(boom());
             (void)env.diagnose_exception("x");
         }},
    };
    // remove runs inside the death statement, in the child process, so the table is whole again
    // for the next case.
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                c.remove(jni.table);
                c.run();
            },
            std::string(c.function) + " function not found");
    }
}

// JNI takes names as C strings, which end at the first NUL: "java/util\0List" would quietly look
// up "java/util". The sv suffix keeps the full length, so the NUL reaches the check.
TEST_F(JniEnvDeathTest, NulInsideANameIsFatal) {
    jclass list = jni.add_class("java/util/List");
    EXPECT_DEATH((void)env.find_class("java/util\0List"sv), "invalid class name");
    EXPECT_DEATH((void)env.get_method_id(list, "si\0ze"sv, "()I"), "invalid method name");
    EXPECT_DEATH((void)env.get_static_method_id(list, "of", "()\0I"sv), "invalid method signature");
}

// Java's Throwable has getMessage, so an exception without a class or that method means a broken
// JVM state, and the process ends. This is stricter than for a missing class name, which just
// leads to the fixed text.
TEST_F(JniEnvDeathTest, ThrowableWithoutClassOrGetMessageIsFatal) {
    jclass odd = jni.add_class("Odd");
    EXPECT_DEATH(
        {
            jni.raise(static_cast<jthrowable>(jni.add_object(odd)));
            (void)env.diagnose_exception("x");
        },
        "exception getMessage method not found");
    // Here the throwable is an ordinary one, and the knob makes GetObjectClass return null for it.
    EXPECT_DEATH(
        {
            jni.raise(boom());
            jni.fail["GetObjectClass"] = {};
            (void)env.diagnose_exception("x");
        },
        "exception class not found");
}

}  // namespace
}  // namespace oomsentry::env
