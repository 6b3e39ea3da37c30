#include <gtest/gtest.h>

#include <cerrno>

#include "base/err.hpp"

namespace oomsentry {
namespace {

TEST(ErrorText, EachVariantHasItsFixedForm) {
    struct Case {
        Error error;
        std::string text;
    };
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
    EXPECT_EQ(Error::call("GC.heap_dump failed: no answer").os_error(), 0);
    EXPECT_EQ(Error::config("unknown option: x").os_error(), 0);
    EXPECT_EQ(Error::jvmti("JVMTI X failed", 21).os_error(), 0);
}

}  // namespace
}  // namespace oomsentry
