// The attach listener's socket and trigger as a hostile local user may have
// left them, and the answers a listener may give.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "actions/attach_command.hpp"
#include "fakes/planted_listener.hpp"

namespace oomsentry {
namespace {

using namespace std::chrono_literals;

// The pid is the test process's own: AttachCommand runs inside this process, so the test plays the
// JVM's part and both look at the same file.
std::string trigger_path() { return "/tmp/.attach_pid" + std::to_string(::getpid()); }

// A file that cannot be opened reads as an empty string, so a target that was deleted fails the
// comparison below instead of throwing.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The options the JVM reads, in its order; the last mention wins.
TEST(AttachCommand, TellsAnAttachMechanismTurnedOffInTheOptions) {
    // A null pointer means the variable is unset for that row, which is not the same as set to an
    // empty string.
    struct Case {
        const char* tool;
        const char* launcher;
        const char* late;
        bool disabled;
    };
    // In the third row the tool options turn the mechanism off and _JAVA_OPTIONS, read last, turns
    // it on again, so the result is false. The fourth row shows the same rule inside one variable:
    // minus, then plus, gives true. The last row has the option's name as a property's value,
    // which must not count.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false},
        {"-Xmx1g -XX:+DisableAttachMechanism", nullptr, nullptr, true},
        {nullptr, "-XX:+DisableAttachMechanism", nullptr, true},
        {"-XX:+DisableAttachMechanism", nullptr, "-XX:-DisableAttachMechanism", false},
        {"-XX:-DisableAttachMechanism -XX:+DisableAttachMechanism", nullptr, nullptr, true},
        {"-Dnote=DisableAttachMechanism", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        // The environment belongs to the whole process, so a null has to remove the variable:
        // otherwise the value of an earlier row would still be read in this one.
        auto set = [](const char* name, const char* value) {
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        };
        set("JAVA_TOOL_OPTIONS", c.tool);
        set("JDK_JAVA_OPTIONS", c.launcher);
        set("_JAVA_OPTIONS", c.late);
        EXPECT_EQ(AttachCommand::disabled_by_options(), c.disabled)
            << (c.tool ? c.tool : "-") << " | " << (c.launcher ? c.launcher : "-") << " | " << (c.late ? c.late : "-");
    }
    // The tests that follow in this process must not find any of these options set.
    for (const char* name : {"JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"}) ::unsetenv(name);
}

struct ReplyCase {
    const char* name;
    // What the listener sends back: a status line, then the command's output, or nothing at all.
    std::string reply;
    std::string result;  // the text, or the error's
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class AttachReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(AttachReply, IsTheCommandsTextOrSaysWhyNot) {
    PlantedSocket socket;
    // The answer comes from a second thread because run() holds this one until the exchange is
    // over. The thread is joined before anything is checked, as destroying a joinable std::thread
    // terminates the process.
    std::thread listener = answer_once(socket, GetParam().reply);
    auto reply = AttachCommand::run("GC.heap_dump -gz=1 \"/x.hprof.gz\"");
    listener.join();
    // Success and failure both come down to one string, so a single expected text also tells which
    // of the two it was.
    EXPECT_EQ(reply ? *reply : to_string(reply.error()), GetParam().result);
}

// Status 0 gives the text without its last newline. With any other status here the text becomes
// the reason, and when there is no text, as in "101\n", the status itself does.
INSTANTIATE_TEST_SUITE_P(
    Replies, AttachReply,
    ::testing::Values(ReplyCase{"Done", "0\nHeap dump file created\n", "Heap dump file created"},
                      ReplyCase{"Failed", "1\nFile exists\n", "jcmd GC.heap_dump -gz=1 \"/x.hprof.gz\" failed: File exists"},
                      ReplyCase{"StatusOnly", "101\n", "jcmd GC.heap_dump -gz=1 \"/x.hprof.gz\" failed: status 101"},
                      // What the listener does with a request it cannot parse.
                      ReplyCase{"Nothing", "", "jcmd GC.heap_dump -gz=1 \"/x.hprof.gz\" failed: no answer"}));

TEST(AttachCommand, ACommandBeyondWhatTheListenerReadsIsNotSent) {
    PlantedSocket socket;
    // The fixed parts take 21 and 10 bytes, which with the 1000 letters makes 1031, seven over the
    // limit of 1024. The size is asserted because the expected message quotes it.
    std::string command = "GC.heap_dump -gz=1 \"/" + std::string(1000, 'a') + ".hprof.gz\"";
    ASSERT_EQ(command.size(), 1031u);
    auto reply = AttachCommand::run(command);
    ASSERT_FALSE(reply);
    EXPECT_EQ(to_string(reply.error()),
              "jcmd " + command + " failed: the command takes 1031 bytes, the attach listener reads at most 1024");
    // A socket was there to connect to, so this shows that the length is checked before any
    // connection is made.
    EXPECT_FALSE(socket.was_connected());
}

TEST(AttachCommand, ASocketOfAnotherUserIsNeitherToldTheCommandNorTakenForTheListener) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket to another user";
    PlantedSocket socket;
    // Only the owner of the path changes; the socket is still served by this very process. The
    // refusal therefore has to come from the file's ownership.
    ASSERT_EQ(::chown(AttachCommand::socket_path().c_str(), 65534, 65534), 0);
    const std::string refusal = "the JVM's attach listener \"" + AttachCommand::socket_path() +
                                "\" is not a socket of the JVM's own user: not used";
    auto reply = AttachCommand::run("GC.heap_dump -gz=1 \"/x.hprof.gz\"");
    ASSERT_FALSE(reply);
    EXPECT_EQ(to_string(reply.error()), refusal);
    auto started = AttachCommand::start_listener(100ms);
    ASSERT_FALSE(started);
    EXPECT_EQ(to_string(started.error()), refusal);
    EXPECT_FALSE(socket.was_connected());
    // The refusal must come before the trigger is made and SIGQUIT sent: no handler is installed
    // in this test, so the signal would end the process.
    EXPECT_FALSE(std::filesystem::exists(trigger_path()));
}

TEST(AttachCommand, ASocketServedByAnotherProcessIsNotTheListener) {
    // A socket file left at the path would make the child's bind fail with EADDRINUSE.
    std::filesystem::remove(AttachCommand::socket_path());
    // The child writes its byte only once it is listening, so the parent does not call run()
    // before there is something to connect to.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::string path = AttachCommand::socket_path();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        // The child leaves through _exit so that it neither runs the exit handlers nor flushes the
        // stdio buffers it inherited from the test process.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        int connection = ::accept(fd, nullptr, nullptr);
        // The answer is a perfectly good one and the socket belongs to the same user, so the
        // process serving it is the only thing left to refuse.
        const char reply[] = "0\nHeap dump file created\n";
        char buffer[2048];
        (void)!::read(connection, buffer, sizeof buffer);
        (void)!::write(connection, reply, sizeof reply - 1);
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // The child may still be blocked in accept or read when the call is refused, so it is killed
    // before it is waited for.
    auto reply = AttachCommand::run("GC.heap_dump -gz=1 \"/x.hprof.gz\"");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove(path);
    ::close(ready[0]);
    ::close(ready[1]);
    // This comes after the cleanup because a failed ASSERT returns from the test at once and would
    // leave the child and its socket behind.
    ASSERT_FALSE(reply) << *reply;
    EXPECT_EQ(to_string(reply.error()),
              "the JVM's attach listener \"" + path + "\" is served by another process: not used");
}

// Counts the SIGQUITs received. It is global because sa_handler takes a plain function pointer, so
// the handler lambdas below can capture nothing.
std::atomic<int> quits{0};

// What may already be at the trigger's path: nothing of it is followed,
// opened for writing or waited for, no signal goes out, one error says why.
struct TriggerCase {
    const char* name;
    // Puts something at the trigger's path; target is an existing file outside it that a link can
    // point to.
    std::function<void(const std::string& trigger, const std::string& target)> plant;
    bool needs_root;
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

class PlantedTrigger : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(PlantedTrigger, IsRefusedAtOnceAndLeftAsItIs) {
    if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    // Were the trigger made after all, the signal would end the test.
    struct sigaction counting {};
    counting.sa_handler = [](int) { ++quits; };
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGQUIT, &counting, &previous), 0);
    std::string dir = std::filesystem::temp_directory_path() / ("planted-trigger-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string target = dir + "/target";
    std::ofstream(target) << "precious\n";
    std::string trigger = trigger_path();
    std::filesystem::remove(trigger);
    GetParam().plant(trigger, target);

    auto started_at = std::chrono::steady_clock::now();
    auto started = AttachCommand::start_listener(5s);
    // The wait allowed is five seconds, so returning within one shows a refusal and not a timeout.
    // A plain open of the FIFO for writing would block here, as nobody reads it.
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 1s);
    ASSERT_FALSE(started);
    EXPECT_EQ(to_string(started.error()),
              "the attach trigger \"" + trigger +
                  "\" is already there and is not a file of the JVM's own user: the attach listener is not started");
    EXPECT_EQ(contents(target), "precious\n");
    // Opening the dangling link with O_CREAT would have created this file.
    EXPECT_FALSE(std::filesystem::exists(target + "-new"));
    // symlink_status looks at the link itself; following the dangling one would report that
    // nothing is there.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(trigger))) << "someone else's to remove";
    EXPECT_EQ(quits.load(), 0);

    std::filesystem::remove(trigger);
    std::filesystem::remove_all(dir);
    ::sigaction(SIGQUIT, &previous, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedTrigger,
    ::testing::Values(
        TriggerCase{"Symlink",
                    [](const std::string& trigger, const std::string& target) {
                        std::filesystem::create_symlink(target, trigger);
                    },
                    false},
        TriggerCase{"DanglingSymlink",
                    [](const std::string& trigger, const std::string& target) {
                        std::filesystem::create_symlink(target + "-new", trigger);
                    },
                    false},
        TriggerCase{"Fifo", [](const std::string& trigger, const std::string&) { ::mkfifo(trigger.c_str(), 0666); },
                    false},
        TriggerCase{"AnotherUsersFile",
                    [](const std::string& trigger, const std::string&) {
                        std::ofstream(trigger).flush();
                        (void)!::chown(trigger.c_str(), 65534, 65534);
                    },
                    true}));

// A listener asked for at VMInit: one signal in all, whichever of the two
// calls sees the socket come, and the trigger removed by the one that waits.
// A trigger of the JVM's own user already there at VMInit is an earlier
// process's at the same pid, and is made afresh.
struct RequestCase {
    const char* name;
    // Whether the socket appears between the two calls or only during the second one's first
    // pause.
    bool up_before_the_wait;
    bool earlier_trigger;
};

class RequestedListener : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestedListener, IsSignalledOnceAndItsTriggerRemoved) {
    const RequestCase& c = GetParam();
    struct sigaction counting {};
    counting.sa_handler = [](int) { ++quits; };
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGQUIT, &counting, &previous), 0);
    quits = 0;
    std::filesystem::remove(trigger_path());
    if (c.earlier_trigger) {
        std::ofstream(trigger_path()) << "";
        // An hour back, so that the check for a time within the last minute can tell a trigger
        // made afresh from this one left in place.
        std::filesystem::last_write_time(trigger_path(), std::filesystem::file_time_type::clock::now() - 1h);
    }

    AttachCommand::request_listener();
    EXPECT_EQ(quits.load(), 1);
    ASSERT_TRUE(std::filesystem::exists(trigger_path()));
    EXPECT_GT(std::filesystem::last_write_time(trigger_path()), std::filesystem::file_time_type::clock::now() - 1min);
    std::optional<PlantedSocket> socket;
    if (c.up_before_the_wait) socket.emplace();
    int pauses = 0;
    // The callback takes the place of sleeping and plants the socket itself, so the listener comes
    // up in mid-wait without real time passing.
    auto started = AttachCommand::start_listener(5s, [&](std::chrono::milliseconds) {
        ++pauses;
        if (!socket) socket.emplace();
        return true;
    });
    ASSERT_TRUE(started) << to_string(started.error());
    EXPECT_EQ(quits.load(), 1);
    // With the socket already up the first look finds it and there is no pause. Otherwise the
    // first look fails, the one pause plants the socket and the second look succeeds.
    EXPECT_EQ(pauses, c.up_before_the_wait ? 0 : 1);
    EXPECT_FALSE(std::filesystem::exists(trigger_path()));
    ::sigaction(SIGQUIT, &previous, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Start, RequestedListener,
                         ::testing::Values(RequestCase{"UpDuringTheWait", false, false},
                                           RequestCase{"UpBeforeTheWait", true, false},
                                           RequestCase{"AfterAnEarlierProcesssTrigger", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Just before SIGKILL only the JVM's own listener socket goes: whatever else
// is at its path stays.
TEST(AttachCommand, WithdrawsOnlyASocketOfTheJvmsOwnUser) {
    const std::string path = AttachCommand::socket_path();
    {
        // The scope ends the planted socket's life before a regular file is written at the same
        // path.
        PlantedSocket socket;
        AttachCommand::withdraw_socket();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    }
    std::ofstream(path) << "not a socket";
    AttachCommand::withdraw_socket();
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    std::filesystem::remove(path);
    // A condition and not GTEST_SKIP, which would report the whole test as skipped although the
    // two parts above need no root.
    if (::geteuid() == 0) {
        PlantedSocket socket;
        ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
        AttachCommand::withdraw_socket();
        EXPECT_TRUE(std::filesystem::is_socket(path)) << "another user's";
    }
}

}  // namespace
}  // namespace oomsentry
