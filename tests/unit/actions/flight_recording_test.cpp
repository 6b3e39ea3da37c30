/*
 * Plays the JVM's attach listener to FlightRecording and checks the command sent, the files left
 * and the text reported. In a dump the action expands its template with the fixture's clock, asks
 * the listener on a planted socket for a recording under a hidden name and moves that to the final
 * path; on success it also stores the path in the shared record and prunes older recordings. The
 * listener answers on its own thread because on_oom waits for the reply. One test drives
 * AttachCommand::run directly with a listener that stays silent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "actions/flight_recording.hpp"
#include "fakes/planted_listener.hpp"
#include "fakes/recording_output.hpp"
#include "fakes/events.hpp"

namespace oomsentry {
namespace {

namespace fs = std::filesystem;
using testing::RecordingOutput;

// The nanoseconds are zero, so %.f expands to nothing here: "/tmp/r.jfr%.f" would end in .jfr at
// this time and must be refused all the same.
WallTime fixed_time() { return WallTime{1700000000, 0}; }

TEST(FlightRecording, ATemplateThatCannotServeIsRefusedAtLoad) {
    struct Case {
        std::string value;
        std::string line;
    };
    // "/tmp/" is 5 bytes, four directories with their slashes 804, the name 200 and ".jfr" 4: a
    // path of 1013. The command adds 42 around it ("JFR.dump path-to-gc-roots=true filename=" and
    // two quotes) and 8 for the hidden name's two dots and six characters, which makes 1063. No
    // single name passes 255 bytes, so only the command's length is left to refuse.
    const std::string long_name = "/tmp/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                                  std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'r') +
                                  ".jfr";
    const Case cases[] = {
        {"/tmp/r.txt", "flightRecordingPath \"/tmp/r.txt\" must end in .jfr: the JVM's recordings open in its tools "
                       "under no other name"},
        {"/tmp/r.jfr%.f", "flightRecordingPath \"/tmp/r.jfr%.f\" must end in .jfr: the JVM's recordings open in its "
                          "tools under no other name"},
        {"/tmp/r-%Q.jfr", "flightRecordingPath: unknown conversion \"%Q\""},
        {"/tmp/\"it's\".jfr", "flightRecordingPath \"/tmp/\\\"it\\'s\\\".jfr\" cannot be given to the JVM: it holds a "
                              "line feed, both kinds of quote, or a backslash at the end"},
        {long_name, "flightRecordingPath \"" + long_name + "\" is too long: its command takes 1063 bytes, the JVM's "
                    "attach listener reads at most 1024"},
    };
    RecordingOutput out;
    for (const auto& c : cases) {
        auto created = FlightRecording::create(c.value, 3, testing::all_to(out), fixed_time);
        ASSERT_FALSE(created) << c.value;
        EXPECT_EQ(to_string(created.error()), c.line);
    }
}

class FlightRecordingDump : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("flight-recording-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<FlightRecording> recording(std::uint64_t keep = 3) {
        // The second output alone goes to out_, so the line saying where a recording went can be
        // checked without the rest. The clock reads now_ through this, so the fixture has to
        // outlive the action.
        auto created = FlightRecording::create(dir_ + "/rec/r-%s.jfr", keep, Outputs{lines_, out_, lines_}, [this] { return now_; });
        EXPECT_TRUE(created) << to_string(created.error());
        (*created)->record_into(record_);
        return std::move(*created);
    }

    Result<> dump(FlightRecording& action, const std::string& reply, std::string& request,
                  const Event& event = testing::jvm_event(OOM_ERROR | JAVA_HEAP)) {
        PlantedSocket socket;
        // On a thread of its own, since on_oom blocks until the reply is there. The join below
        // comes before the caller reads request, which that thread fills.
        std::thread listener = answer_once(socket, reply, &request, true);
        auto result = action.on_oom(nullptr, event);
        listener.join();
        return result;
    }

    // The files the recording's directory holds, hidden ones included.
    std::vector<std::string> left_in_directory() const {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir_ + "/rec")) left.push_back(entry.path().filename());
        std::sort(left.begin(), left.end());
        return left;
    }

    std::string dir_;
    WallTime now_{1700000000, 0};
    RecordingOutput out_;
    RecordingOutput lines_;
    std::shared_ptr<EvidenceRecord> record_ = std::make_shared<EvidenceRecord>();
};

std::string command_of(const std::string& request) {
    // Protocol 1: "1", "jcmd", the command line, each ended by a NUL.
    std::size_t start = request.find("jcmd") + 5;
    // With a NUL after each part, "1", "jcmd" and "JFR.dump" put jcmd at 2, so the command starts
    // at 7 and runs to the NUL at 15: eight characters, "JFR.dump".
    return request.substr(start, request.find('\0', start) - start);
}

// The JVM is asked to write a hidden file of the agent's own beside the path,
// which then takes the path's name.
void expect_staged_beside(const std::string& command, const std::string& prefix, const std::string& path) {
    std::size_t slash = path.rfind('/');
    // For "/d/r-17.jfr" the file name starts "/d/.r-17.", the 4 taken off being ".jfr". The six
    // characters after it cannot be predicted, so they are checked by length alone: 6, plus 5 for
    // ".jfr" and the closing quote.
    std::string staged_start = prefix + "filename=\"" + path.substr(0, slash + 1) + "." +
                               path.substr(slash + 1, path.size() - slash - 1 - 4) + ".";
    EXPECT_TRUE(command.starts_with(staged_start)) << command;
    EXPECT_TRUE(command.ends_with(".jfr\"")) << command;
    EXPECT_EQ(command.size(), staged_start.size() + 6 + 5) << command;
}

TEST_F(FlightRecordingDump, HasTheJvmWriteItsRecordingsWithThePathsToTheRootsAndSaysWhere) {
    auto action = recording();
    const std::string path = dir_ + "/rec/r-1700000000.jfr";
    std::string request;
    auto dumped = dump(*action, "0\nDumped recording, 1.2 MB written to:\n\n" + path + "\n", request);
    ASSERT_TRUE(dumped) << to_string(dumped.error());
    expect_staged_beside(command_of(request), "JFR.dump path-to-gc-roots=true ", path);
    // The hidden name is gone: one file is left, under the final name, and only its owner may read
    // or write it.
    EXPECT_EQ(left_in_directory(), std::vector<std::string>{"r-1700000000.jfr"});
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(out_.lines, std::vector<std::string>{"\nFlight recording written to \"" + path + "\"\n"});
    EXPECT_EQ(record_->flight_recording, path);
}

TEST_F(FlightRecordingDump, NearTheContainersLimitLeavesOutThePathsWhoseSearchTakesNativeMemory) {
    auto action = recording();
    const std::string path = dir_ + "/rec/r-1700000000.jfr";
    std::string request;
    auto dumped = dump(*action, "0\nDumped recording, 1.2 MB written to:\n\n" + path + "\n", request,
                       testing::container_event());
    ASSERT_TRUE(dumped) << to_string(dumped.error());
    expect_staged_beside(command_of(request), "JFR.dump ", path);
}

TEST_F(FlightRecordingDump, AnAnswerOtherThanTheDumpIsTheActionsErrorAndNothingIsLeft) {
    // Holds the start of the error text, not a bare path.
    const std::string path = "flight recording \"" + dir_ + "/rec/r-1700000000.jfr\" not written: ";
    struct Case {
        std::string reply;
        std::string error_start;
        std::string error_end;
    };
    const Case cases[] = {
        {"0\nNo recordings to dump from. Use JFR.start to start a recording.\n",
         path + "\"No recordings to dump from. Use JFR.start to start a recording.\"", ""},
        {"0\nDump failed. Could not copy recording data. /x.jfr\n",
         path + "\"Dump failed. Could not copy recording data. /x.jfr\"", ""},
        // The listener's own error names the command as sent.
        {"", "jcmd JFR.dump path-to-gc-roots=true filename=\"", ".jfr\" failed: no answer"},
    };
    for (const auto& c : cases) {
        auto action = recording();
        std::string request;
        auto dumped = dump(*action, c.reply, request);
        ASSERT_FALSE(dumped) << c.reply;
        std::string error = to_string(dumped.error());
        EXPECT_TRUE(error.starts_with(c.error_start) && error.ends_with(c.error_end)) << error;
        EXPECT_EQ(record_->flight_recording, std::nullopt);
        // The directory must exist even after a refusal, or listing it would throw, and it must be
        // empty: the hidden file is removed.
        EXPECT_EQ(left_in_directory(), std::vector<std::string>{});
    }
    EXPECT_TRUE(out_.lines.empty());
}

// What another user may have put at the path: the JVM never writes through
// it. A link is replaced by the recording, its target left as it was; what
// cannot be replaced stays, with one error, and no file of the agent's.
TEST_F(FlightRecordingDump, WritesNothingThroughWhatIsAlreadyAtThePath) {
    const std::string path = dir_ + "/rec/r-1700000000.jfr";
    const std::string reply = "0\nDumped recording, 1.2 MB written to:\n\n" + path + "\n";
    {
        fs::create_directories(dir_ + "/rec");
        std::ofstream(dir_ + "/precious") << "precious\n";
        fs::create_symlink(dir_ + "/precious", path);
        auto action = recording();
        std::string request;
        auto dumped = dump(*action, reply, request);
        ASSERT_TRUE(dumped) << to_string(dumped.error());
        // symlink_status does not follow a link, so a link still in place would show as one and
        // not as the regular file behind it.
        EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
        std::ifstream precious(dir_ + "/precious");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(precious), {}), "precious\n");
        fs::remove(path);
    }
    {
        // A file cannot be renamed over a directory, so the last step fails after the JVM has
        // already answered that it dumped.
        fs::create_directories(path + "/inside");
        // The dump above left its path here, which would hide whether the failed one set it.
        record_->flight_recording.reset();
        auto action = recording();
        std::string request;
        auto dumped = dump(*action, reply, request);
        ASSERT_FALSE(dumped);
        EXPECT_EQ(to_string(dumped.error()), "flight recording \"" + path +
                                                 "\" not written: what is there cannot be replaced: I/O error: Is a "
                                                 "directory (os error 21)");
        EXPECT_EQ(left_in_directory(), std::vector<std::string>{"r-1700000000.jfr"});
        EXPECT_EQ(record_->flight_recording, std::nullopt);
    }
}

TEST_F(FlightRecordingDump, KeepsTheNewestRecordingsOfItsTemplate) {
    fs::create_directories(dir_ + "/rec");
    for (int i = 1; i <= 3; ++i) {
        std::string older = dir_ + "/rec/r-" + std::to_string(1600000000 + i) + ".jfr";
        std::ofstream(older) << "old";
        // Ages the files by 9, 8 and 7 hours. With the new recording four match the template, and
        // a keep of 2 leaves that one and r-1600000003.jfr.
        fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    }
    // Ends in .jfr but does not fit r-%s.jfr, so it neither counts towards the limit nor is
    // removed.
    std::ofstream(dir_ + "/rec/other.jfr") << "not the template's";
    auto action = recording(2);
    const std::string path = dir_ + "/rec/r-1700000000.jfr";
    std::string request;
    auto dumped = dump(*action, "0\nDumped recording, 1.2 MB written to:\n\n" + path + "\n", request);
    ASSERT_TRUE(dumped) << to_string(dumped.error());
    EXPECT_EQ(left_in_directory(), (std::vector<std::string>{"other.jfr", "r-1600000003.jfr", "r-1700000000.jfr"}));
}

TEST(AttachCommandWait, AnAnswerThatDoesNotComeIsNotWaitedForPastTheBound) {
    PlantedSocket socket;
    std::atomic<bool> done{false};
    std::thread silent([&] {
        // Takes the connection and holds it open: closed at once, it would read as an empty
        // answer, which is a different error from one that does not come.
        int connection = ::accept(socket.fd(), nullptr, nullptr);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (connection >= 0) ::close(connection);
    });
    auto reply = AttachCommand::run("JFR.dump", std::chrono::milliseconds(300));
    // Must come before the join: the thread loops until it sees this.
    done = true;
    silent.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(to_string(reply.error()), "jcmd JFR.dump gave no answer within 300 ms: not waited for");
}

}  // namespace
}  // namespace oomsentry
