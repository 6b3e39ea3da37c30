/*
 * Checks how launch_flag and launch_option_given read JVM options from the environment variables
 * JAVA_TOOL_OPTIONS and _JAVA_OPTIONS. The tests change the variables of the real process, so they
 * unset them at the end to keep later tests from seeing them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "jvm/launch_flags.hpp"

namespace oomsentry {
namespace {

// Null removes the variable, which differs from setting it to "". The 1 makes setenv overwrite
// what the previous case left behind.
void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

// Only the flag itself, with its sign, counts: a longer name, a property that
// holds the name, or a value after "=" is another word.
TEST(LaunchFlag, IsTheLastMentionOfTheWholeFlag) {
    struct Case {
        const char* tool;
        // Read as coming after the other variable: "+" there and "-" here give false.
        const char* late;
        // No value means the flag is not mentioned, which is different from false, switched off.
        std::optional<bool> setting;
    };
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt},
        {"-XX:+ExitOnOutOfMemoryError", nullptr, true},
        {"-Xmx1g -XX:+ExitOnOutOfMemoryError\t-Xss1m", nullptr, true},
        {"-XX:+ExitOnOutOfMemoryError", "-XX:-ExitOnOutOfMemoryError", false},
        {"-XX:+ExitOnOutOfMemoryErrorX -XX:+NoExitOnOutOfMemoryError", nullptr, std::nullopt},
        {"-Dflag=-XX:+ExitOnOutOfMemoryError=1 -XX:ExitOnOutOfMemoryError", nullptr, std::nullopt},
        {"-XX:-ExitOnOutOfMemoryError -XX:+CrashOnOutOfMemoryError", nullptr, false},
    };
    for (const Case& c : cases) {
        set("JAVA_TOOL_OPTIONS", c.tool);
        set("_JAVA_OPTIONS", c.late);
        EXPECT_EQ(env::launch_flag("ExitOnOutOfMemoryError"), c.setting)
            << (c.tool ? c.tool : "-") << " | " << (c.late ? c.late : "-");
    }
    for (const char* name : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS"}) ::unsetenv(name);
}

TEST(LaunchOptionGiven, IsAWholeWordOfTheJvmsOptions) {
    struct Case {
        // The name may be followed by "=", ":" or the end of the word. Another letter, as in
        // StartFlightRecordingX, makes it a different option.
        const char* tool_options;
        bool given;
    };
    const Case cases[] = {
        {"-XX:StartFlightRecording", true},
        {"-Xmx1g -XX:StartFlightRecording=duration=30s", true},
        {"-XX:StartFlightRecording:filename=x.jfr -Xmx1g", true},
        {"-XX:StartFlightRecordingX", false},
        {"x-XX:StartFlightRecording", false},
        {"-XX:+FlightRecorder", false},
        {"", false},
    };
    for (const auto& c : cases) {
        ::setenv("JAVA_TOOL_OPTIONS", c.tool_options, 1);
        EXPECT_EQ(env::launch_option_given("StartFlightRecording"), c.given) << c.tool_options;
    }
    ::unsetenv("JAVA_TOOL_OPTIONS");
}

}  // namespace
}  // namespace oomsentry
