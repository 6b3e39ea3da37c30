/*
 * Plants a listener on the attach socket and checks what jvm_class_histogram sends to it and makes
 * of the replies. A histogram takes two requests: the first fetches the command's help, and that
 * text decides the form of the second, which asks for the table. The other test leaves no socket
 * to talk to.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "actions/jvm_histogram.hpp"
#include "base/processors.hpp"
#include "fakes/planted_listener.hpp"

namespace oomsentry {
namespace {

TEST(JvmClassHistogram, IsNothingWithoutTheJvmsListener) {
    // With no socket there the call still succeeds but holds no table: the outer value is present,
    // the inner one empty.
    std::filesystem::remove(AttachCommand::socket_path());
    auto table = jvm_class_histogram();
    ASSERT_TRUE(table.has_value()) << to_string(table.error());
    EXPECT_FALSE(table->has_value());
}

// The command takes a thread count where its help lists one (JDK 16 and
// later), and is asked without one elsewhere; the JVM's text comes back as
// it is, a failure as the error.
TEST(JvmClassHistogram, AsksForEveryUsableProcessorWhereTheCommandTakesIt) {
    const std::string table = "0\n num     #instances         #bytes  class name (module)\n---\nTotal 0 0\n";
    struct Case {
        const char* what;
        std::string help;
        std::string reply;
        std::string command;
        std::string error;  // none: the table
    };
    const std::string parallel = "GC.class_histogram -parallel=" + std::to_string(usable_processors());
    const Case cases[] = {
        {"parallel", "0\nGC.class_histogram\n\t-all : [optional] (BOOLEAN, false)\n\t-parallel : [optional] (INT, 0)\n",
         table, parallel, ""},
        {"no thread count", "0\nGC.class_histogram\n\t-all : [optional] (BOOLEAN, false)\n", table,
         "GC.class_histogram", ""},
        {"refused", "0\n\t-parallel : [optional] (INT, 0)\n", "1\nPermission denied\n", parallel,
         "jcmd " + parallel + " failed: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlantedSocket socket;
        std::vector<std::string> requests;
        // The listener needs a thread of its own because the call below waits for its replies.
        // Joining it before the checks makes its writes to requests visible here.
        std::thread listener = answer_in_turn(socket, {c.help, c.reply}, &requests, true);
        auto answer = jvm_class_histogram();
        listener.join();
        ASSERT_EQ(requests.size(), 2u);
        // Five fields, each ended by a NUL, the last two empty.
        EXPECT_EQ(requests[1], std::string("1") + '\0' + "jcmd" + '\0' + c.command + '\0' + '\0' + '\0');
        if (c.error.empty()) {
            ASSERT_TRUE(answer.has_value()) << to_string(answer.error());
            // The reply's status "0\n" and its final newline are dropped, hence size minus 3.
            EXPECT_EQ(answer->value_or(""), table.substr(2, table.size() - 3));
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(to_string(answer.error()), c.error);
        }
    }
}

}  // namespace
}  // namespace oomsentry
