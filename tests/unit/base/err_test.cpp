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
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

}  // namespace
}  // namespace oomsentry
