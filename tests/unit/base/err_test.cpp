/*
 * Pins down what callers see of an Error, its text and its errno, and how OOMSENTRY_TRY hands on a
 * Result. The small helpers made and checked succeed or fail on demand, and length_of chains them
 * so that one function meets both a Result with a value and one without. The last test covers a
 * Result that has a name and is read again afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/err.hpp"

namespace oomsentry {
namespace {

TEST(ErrorText, EachVariantHasItsFixedForm) {
    struct Case {
        Error error;
        std::string text;
    };
    // An I/O error gives both the system's message and the errno number, a system error the
    // message alone. A JVMTI error gives just its code, negative ones included. The expected
    // messages and the 13 for EACCES are those of Linux.
    const Case cases[] = {
        {Error::jni("FindClass failed"), "JNI call failed: FindClass failed"},
        {Error::jvmti("JVMTI SetTag failed", 99), "JVMTI SetTag failed: 99"},
        {Error::jvmti("JVMTI X failed", -3), "JVMTI X failed: -3"},
        {Error::io("write failed", EACCES), "write failed: I/O error: Permission denied (os error 13)"},
        {Error::thread_exhaustion("generate a heap dump"),
         "cannot generate a heap dump since the JVM is unable to create a thread"},
        {Error::config("count=5 is too large"), "count=5 is too large"},
        {Error::system("cannot start the watchdog thread", EAGAIN),
         "cannot start the watchdog thread: Resource temporarily unavailable"},
        {Error::unavailable("no cgroup memory controller is mounted"), "no cgroup memory controller is mounted"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(ErrorOsError, IsTheErrnoOfIoAndSystemErrorsAndTheOneACallsAnswerNames) {
    EXPECT_EQ(Error::io("write failed", ENOSPC).os_error(), ENOSPC);
    EXPECT_EQ(Error::system("cannot read /x", ENOENT).os_error(), ENOENT);
    EXPECT_EQ(Error::call("GC.heap_dump failed: File exists", EEXIST).os_error(), EEXIST);
    // Zero stands for no errno: a call's answer need not name one, and the 21 of a JVMTI error is
    // not an errno.
    EXPECT_EQ(Error::call("GC.heap_dump failed: no answer").os_error(), 0);
    EXPECT_EQ(Error::config("unknown option: x").os_error(), 0);
    EXPECT_EQ(Error::jvmti("JVMTI X failed", 21).os_error(), 0);
}

Result<std::unique_ptr<std::string>> made(bool ok) {
    if (!ok) return fail(Error::io("cannot read /x", ENOENT));
    return std::make_unique<std::string>("text");
}

Result<> checked(bool ok) {
    if (!ok) return fail(Error::config("count=0 is too small"));
    return {};
}

// The value of a temporary moves out (a move-only one too); a failure leaves
// at once, with its error as it was, whatever the caller's own value type.
Result<std::size_t> length_of(bool make, bool check) {
    // This runs first, so a failed check returns before made is called.
    OOMSENTRY_TRY(checked(check));
    std::unique_ptr<std::string> text = OOMSENTRY_TRY(made(make));
    return text->size();
}

TEST(Try, GivesTheValueOrPassesTheErrorUpUnchanged) {
    EXPECT_EQ(length_of(true, true), 4u);
    auto unmade = length_of(false, true);
    ASSERT_FALSE(unmade.has_value());
    // The error crosses from a Result holding a pointer to one holding a size, and must keep its
    // errno as well as its text.
    EXPECT_EQ(unmade.error().os_error(), ENOENT);
    EXPECT_EQ(to_string(unmade.error()), to_string(Error::io("cannot read /x", ENOENT)));
    auto unchecked = length_of(true, false);
    ASSERT_FALSE(unchecked.has_value());
    EXPECT_EQ(to_string(unchecked.error()), "count=0 is too small");
}

// A named Result is copied from, not emptied: its owner may still read it.
TEST(Try, LeavesANamedResultAsItWas) {
    Result<std::string> named = std::string("kept");
    // The return type is spelled out because the macro may return an error from the lambda, while
    // the normal path yields a plain string.
    auto copy = [&]() -> Result<std::string> { return OOMSENTRY_TRY(named) + "!"; };
    EXPECT_EQ(copy(), "kept!");
    EXPECT_EQ(named, "kept");
}

}  // namespace
}  // namespace oomsentry
