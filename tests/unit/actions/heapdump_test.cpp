/*
 * Drives HeapDump from creation to the event against a fake JNI table, a planted attach listener
 * and a real temporary directory. create settles what can be known at load: the template, the
 * ending and length of the name, the process's names and the directory to resolve against. on_oom
 * then expands the time, makes the directories, refuses a dump that cannot fit and asks the attach
 * listener or, when that is absent, the diagnostic bean. A failed dump's own partial file is
 * removed; a successful one is announced and older dumps are rotated out. Templates and paths are
 * tested first, then the events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "actions/heapdump.hpp"
#include "fakes/fake_jni.hpp"
#include "fakes/planted_listener.hpp"
#include "base/processors.hpp"
#include "fakes/recording_output.hpp"
#include "fakes/events.hpp"

namespace oomsentry {
namespace {

using oomsentry::testing::RecordingOutput;

// 2023-03-02 10:20:30.123456789 UTC
constexpr WallTime MARCH_2 = {1677752430, 123456789};

WallTime march_2() { return MARCH_2; }

// A path that is missing or cannot be looked up counts as no directory, which lets tests assert
// that nothing was made; a link is followed.
bool is_directory(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(AbsolutePath, JoinsThePathOntoTheDirectory) {
    struct Case {
        std::string cwd, value, joined;
    };
    // The join is textual. "." and ".." stay as written, a directory that already ends in a slash
    // gets no second one, an empty value leaves the directory and its slash, and a "%" in either
    // part means nothing here.
    const Case cases[] = {
        {"/srv/app", "dumps/heap-%Y.hprof", "/srv/app/dumps/heap-%Y.hprof"},
        {"/srv/app", "/var/tmp/x.hprof", "/var/tmp/x.hprof"},
        {"/", "x.hprof", "/x.hprof"},
        {"/srv/app/", "x.hprof", "/srv/app/x.hprof"},
        {"/srv/app", "", "/srv/app/"},
        {"/srv/app", "../x/./y", "/srv/app/../x/./y"},
        {"/srv/%d", "x", "/srv/%d/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(absolute_path(c.cwd, c.value), c.joined) << c.cwd << " + " << c.value;
}

TEST(ParentDirectory, DropsTheLastComponent) {
    struct Case {
        std::string path;
        std::optional<std::string> parent;
    };
    // The results read as if trailing slashes go first, then the last name, then the slashes
    // before it: "/srv//app//" becomes "/srv//app", then "/srv//", then "/srv". When only slashes
    // are left the parent is "/"; the root itself and a relative path of one name have none.
    const Case cases[] = {
        {"/srv/app/heap.hprof", "/srv/app"},
        {"/srv/app/", "/srv"},
        {"/srv//app//", "/srv"},
        {"/heap.hprof", "/"},
        {"//heap.hprof", "/"},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {"heap.hprof", std::nullopt},
        {"heap/", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parent = parent_directory(c.path);
        EXPECT_EQ(parent ? std::optional<std::string>(*parent) : std::nullopt, c.parent) << c.path;
    }
}

// A fresh directory under the system's temporary directory, removed afterwards,
// and the working directory and umask restored.
class TempDir : public ::testing::Test {
protected:
    TempDir() {
        // mkdtemp replaces the X's in the buffer it is given, so the pattern is a writable string
        // and holds the directory's real name only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "heapdump-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        // Kept as an open descriptor, not a path: tests change into directories that are then
        // removed, and fchdir needs no name to come back.
        saved_cwd = ::open(".", O_RDONLY | O_DIRECTORY);
        // The umask can only be read by setting it, so a passing value goes in and the old one
        // straight back.
        saved_umask = ::umask(022);
        ::umask(saved_umask);
    }
    ~TempDir() override {
        ::umask(saved_umask);
        // Later tests in the process would run from the wrong directory, so it stops here rather
        // than go on.
        if (::fchdir(saved_cwd) != 0) std::abort();
        ::close(saved_cwd);
        std::error_code ignored;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
        // A directory without write or search permission keeps its entries from being deleted, and
        // one test makes a 0555 directory. The body runs before the iterator steps into the entry,
        // so the permission is there in time. Errors are ignored because a destructor must not
        // throw.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored)) {
            if (entry.is_directory(ignored)) std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, ignored);
        }
        std::filesystem::remove_all(dir, ignored);
    }

    std::string dir;
    int saved_cwd;
    mode_t saved_umask;
};

using HeapDumpCreate = TempDir;

TEST_F(HeapDumpCreate, RejectsWhatCouldNeverBeDumped) {
    struct Case {
        std::string value, message;
    };
    // The length cases count the expanded name, not the template: 250 letters and ".hprof" make
    // 256, and the four digits of %Y bring the other to 260.
    const Case cases[] = {
        {"/tmp/heap-%Q.hprof", "heapDumpPath: unknown conversion \"%Q\""},
        {"heap-%", "heapDumpPath: trailing \"%\""},
        {"/tmp/\xff.hprof", "heapDumpPath is invalid UTF-8"},
        {"heap-\xc3", "heapDumpPath is invalid UTF-8"},
        // The JVM refuses any other name, but only once the heap is full.
        {"heap.bin", "heapDumpPath \"heap.bin\" must end in .hprof: the JVM writes heap dumps to no other name"},
        {"", "heapDumpPath \"\" must end in .hprof: the JVM writes heap dumps to no other name"},
        {"/", "heapDumpPath \"/\" must end in .hprof: the JVM writes heap dumps to no other name"},
        {"dumps/heap.HPROF", "heapDumpPath \"dumps/heap.HPROF\" must end in .hprof: the JVM writes heap dumps to no other name"},
        {"heap.hprof/", "heapDumpPath \"heap.hprof/\" must end in .hprof: the JVM writes heap dumps to no other name"},
        {"heap-%Y.hprof%n", "heapDumpPath \"heap-%Y.hprof%n\" must end in .hprof: the JVM writes heap dumps to no other name"},
        // Nothing on a whole second, ".123" on any other.
        {"heap.hprof%.f", "heapDumpPath \"heap.hprof%.f\" must end in .hprof: the JVM writes heap dumps to no other name"},
        // No file system takes such a name: the dump would fail at the event.
        {"/tmp/" + std::string(250, 'x') + ".hprof",
         "heapDumpPath \"/tmp/" + std::string(250, 'x') + ".hprof\" expands to a name of 256 bytes, more than the 255 "
         "a file name may have"},
        {"/tmp/%Y" + std::string(250, 'x') + ".hprof",
         "heapDumpPath \"/tmp/%Y" + std::string(250, 'x') + ".hprof\" expands to a name of 260 bytes, more than the 255 "
         "a file name may have"},
    };
    RecordingOutput out;
    for (const auto& c : cases) {
        // Tried at a time with a fraction and on a whole second: "heap.hprof%.f" ends in .hprof
        // only on the latter, so the refusal must rest on the template and not on how it happens
        // to expand at load.
        for (WallTime at : {MARCH_2, WallTime{MARCH_2.seconds, 0}}) {
            auto created = HeapDump::create(c.value, testing::all_to(out), [at] { return at; });
            ASSERT_FALSE(created.has_value()) << c.value;
            EXPECT_EQ(to_string(created.error()), c.message);
        }
    }
}

TEST_F(HeapDumpCreate, AcceptsTemplatesThatAlwaysNameAnHprofFile) {
    RecordingOutput out;
    // What counts is that the text ends in a literal ".hprof". A name that is only the extension
    // passes, and so does %.f when it stands before the ending.
    for (const std::string value : {"heap.hprof", "/tmp/.hprof", "dumps/%F/heap-%H%M%S%.f.hprof", "x.hprof.hprof"}) {
        auto created = HeapDump::create(value, testing::all_to(out), march_2);
        EXPECT_TRUE(created.has_value()) << value << ": " << to_string(created.error());
    }
}

// An environment variable's value counts with the rest of the name.
TEST_F(HeapDumpCreate, RefusesAnEnvironmentValueThatMakesTheNameTooLong) {
    RecordingOutput out;
    ProcessNames names{.pid = "7", .hostname = "host", .environment = [](const std::string&) -> std::optional<std::string> {
                           return std::string(600, 'v');
                       }};
    // 600 letters from the variable and 6 for ".hprof" give 606, though the template's own text is
    // short: the value has to be in place before the length is checked.
    auto created = HeapDump::create("/tmp/%{env:LONG}.hprof", testing::all_to(out), march_2, {}, names);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(to_string(created.error()), "heapDumpPath \"/tmp/%{env:LONG}.hprof\" expands to a name of 606 bytes, more "
                                          "than the 255 a file name may have");
}

TEST_F(HeapDumpCreate, FillsInTheProcessNamesOnceAndRefusesAnUnsetVariable) {
    RecordingOutput out;
    ProcessNames names{.pid = "31",
                       .hostname = "web-0",
                       .environment = [](const std::string& name) -> std::optional<std::string> {
                           // Slashes in a value become "_", so it stays one path component:
                           // "eu/../west" gives the single directory "eu_.._west" and its ".." no
                           // longer means the parent.
                           if (name == "ZONE") return "eu/../west";
                           return std::nullopt;
                       }};
    auto created = HeapDump::create(dir + "/%{env:ZONE}/%{hostname}-%{pid}-%Y.hprof", testing::all_to(out), march_2, {}, names);
    ASSERT_TRUE(created.has_value()) << to_string(created.error());
    EXPECT_EQ((*created)->resolve_path(), dir + "/eu_.._west/web-0-31-2023.hprof");
    // Time fields match other times, so a dump named 1999 is recognised in 2023, while the
    // process's names were filled in as fixed text: the same name for web-1 is not this
    // template's. Rotation, which goes by the template, depends on that difference.
    EXPECT_TRUE((*created)->produced_by_template(dir + "/eu_.._west/web-0-31-1999.hprof"));
    EXPECT_FALSE((*created)->produced_by_template(dir + "/eu_.._west/web-1-31-1999.hprof"));

    auto refused = HeapDump::create(dir + "/%{env:POD_NAME}.hprof", testing::all_to(out), march_2, {}, names);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_string(refused.error()), "heapDumpPath: \"%{env:POD_NAME}\": the environment variable POD_NAME is not set");
}

TEST_F(HeapDumpCreate, RejectsAValueWhenTheCurrentDirectoryIsGone) {
    std::string gone = dir + "/gone";
    ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
    // The process steps inside and the directory is then removed, so its working directory no
    // longer has a path. Even an absolute template is refused, so create looks the directory up
    // whether or not the value needs it.
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    RecordingOutput out;
    auto created = HeapDump::create("/tmp/heap.hprof", testing::all_to(out), march_2);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(to_string(created.error()), "current directory not found");
}

TEST_F(HeapDumpCreate, OnlyTheOptionsTextIsATemplateNotTheLoadDirectory) {
    // Once read as conversions, these would have named another directory, or
    // refused the option for a conversion the user never wrote.
    for (std::string name : {"run%Y", "app%d", "odd%Q", "trailing%"}) {
        SCOPED_TRACE(name);
        std::string run_dir = dir + "/" + name;
        ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
        ASSERT_EQ(::chdir(run_dir.c_str()), 0);
        RecordingOutput out;
        auto created = HeapDump::create("dumps/heap-%m%d.hprof", testing::all_to(out), march_2);
        ASSERT_TRUE(created.has_value()) << to_string(created.error());
        // Moves away between creation and use: the path must still lie under the directory that
        // was current at create.
        ASSERT_EQ(::chdir("/"), 0);
        // run_dir appears here with its "%" untouched, while the option's own %m%d became 0302.
        EXPECT_EQ((*created)->resolve_path(), run_dir + "/dumps/heap-0302.hprof");
    }
}

TEST_F(HeapDumpCreate, AnAbsoluteTemplateIgnoresTheLoadDirectory) {
    std::string run_dir = dir + "/run%d";
    ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(run_dir.c_str()), 0);
    RecordingOutput out;
    auto created = HeapDump::create(dir + "/%Y/heap.hprof", testing::all_to(out), march_2);
    ASSERT_TRUE(created.has_value()) << to_string(created.error());
    EXPECT_EQ((*created)->resolve_path(), dir + "/2023/heap.hprof");
}

// The diagnostic bean over the fake JNI table; dumpHeap records its arguments.
class HeapDumpRun : public TempDir {
protected:
    struct Dump {
        std::string path;
        jboolean live;
    };

    // Wires up the calls that a dump by bean makes: find both classes, ask the factory for the
    // bean, call dumpHeap on it. The classes and the bean live in members so that a test can take
    // one away after creation.
    HeapDumpRun() {
        factory = jni.add_class("java/lang/management/ManagementFactory");
        bean_class = jni.add_class("com/sun/management/HotSpotDiagnosticMXBean");
        bean = jni.add_object(bean_class);
        jni.add_static_method(factory, "getPlatformMXBean",
                              "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject;",
                              [this](jobject, const jvalue* args) {
                                  // The bean comes back only for its own class object. Setting
                                  // bean_class to nullptr therefore makes the lookup answer null
                                  // without an exception.
                                  return FakeJni::object_value(args[0].l == bean_class ? bean : nullptr);
                              });
        jni.add_method(bean_class, "dumpHeap", "(Ljava/lang/String;Z)V", [this](jobject, const jvalue* args) {
            dumps.push_back({jni.string_text(args[0].l).value_or("<not a string>"), args[1].z});
            // As the JVM does: the file is there once the dump has begun.
            if (dump_writes_file) std::ofstream(dumps.back().path) << "JAVA PROFILE 1.0.2";
            // Runs after the JVM's own file is in place and before the exception is raised, so
            // what it leaves is what the action finds when it cleans up.
            if (meanwhile) meanwhile(dumps.back().path);
            // Raised last and left pending on return, as a Java throw is through JNI; the action
            // has to clear it.
            if (dump_exception != nullptr) jni.raise(dump_exception);
            return jvalue{};
        });
    }

    std::unique_ptr<HeapDump> make(const std::string& value, DumpSettings settings = {}) {
        auto created = HeapDump::create(
            value, testing::all_to(out),
            [this] {
                // Copies the list of JNI calls made so far each time the clock is read, so after
                // an event the last copy shows what had been called when its path was expanded.
                calls_at_expansion = jni.calls;
                return MARCH_2;
            },
            std::move(settings));
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // nullptr returned; callers stop on their own ASSERT_NE.
        if (!created) ADD_FAILURE() << to_string(created.error());
        return created ? std::move(*created) : nullptr;
    }

    // The action must leave no exception pending for the Java code it returns to, and the fake
    // must have noted no violation on the way, after a failure as much as after a success.
    void expect_clean_jni() {
        EXPECT_EQ(jni.pending, nullptr);
        EXPECT_EQ(jni.violations, std::vector<std::string>{});
    }

    // A plain dump's error once the listener (there is none here) and then the
    // bean have failed.
    static std::string after_no_listener(const std::string& bean_error) {
        return "the JVM's attach listener " + AttachCommand::socket_path() + " is not there, and " + bean_error;
    }

    FakeJni jni;
    jclass factory;
    jclass bean_class;
    jobject bean;
    jthrowable dump_exception = nullptr;
    // False by default: a dump then succeeds with no file at the path, so a test about files has
    // to turn it on or make the file itself.
    bool dump_writes_file = false;
    // What happens at the path while the JVM dumps, after its own file, if any.
    std::function<void(const std::string&)> meanwhile;
    std::vector<Dump> dumps;
    std::vector<std::string> calls_at_expansion;
    RecordingOutput out;
};

TEST_F(HeapDumpRun, DumpsTheLiveHeapAtTheExpandedPathAfterMakingItsDirectories) {
    ::umask(002);
    auto action = make(dir + "/dumps/nested/heap-%Y%m%d.hprof");
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP)).has_value());

    std::string path = dir + "/dumps/nested/heap-20230302.hprof";
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].path, path);
    EXPECT_EQ(dumps[0].live, JNI_TRUE);
    EXPECT_EQ(out.lines, std::vector<std::string>{"\nHeapdump written to \"" + path + "\"\n"});
    EXPECT_EQ(out.facts, (std::vector<std::pair<Fact, std::string>>{{Fact::dump, out.lines[0]}}));
    // With the umask at 002, a requested mode of 0777 is narrowed to 0775, so the directories'
    // permissions follow the process's umask and not a fixed mode.
    for (const std::string& made : {dir + "/dumps", dir + "/dumps/nested"}) {
        struct stat info{};
        ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_mode & 07777, 0775u) << made;
    }
    // The time is read before any Java call: the bean is only the way where
    // the JVM's attach listener cannot be had.
    EXPECT_EQ(std::count(calls_at_expansion.begin(), calls_at_expansion.end(), "GetMethodID"), 0);
    EXPECT_EQ(std::count(calls_at_expansion.begin(), calls_at_expansion.end(), "CallVoidMethodA"), 0);
    expect_clean_jni();

    // The directories exist now; the next event dumps again.
    ASSERT_TRUE(action->on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP)).has_value());
    // Both events expand to the same name, yet nothing clashes, because the fake wrote no file the
    // first time.
    EXPECT_EQ(dumps.size(), 2u);
}

// With the JVM's listener up, a plain dump is the JVM's own dumper's, asked
// over it: no Java call, which a full heap could refuse; its answer, a
// failure too, is the dump's outcome. A dumper whose help lists a thread
// count writes on every processor the process may use; another is never
// given one, which it would take for the file's name.
TEST_F(HeapDumpRun, APlainDumpIsAskedOfTheJvmsListenerAndNotOfTheBean) {
    const std::string path = dir + "/heap.hprof";
    // Asks the machine for its count rather than fixing one, so the expected command is right
    // wherever the test runs.
    const std::string threads = "-parallel=" + std::to_string(usable_processors()) + " ";
    const std::string parallel_help =
        "0\nGC.heap_dump\nSyntax : GC.heap_dump [options] <filename>\n\nOptions: (options must be specified using "
        "the <key> or <key>=<value> syntax)\n\t-all : [optional] Dump all objects (BOOLEAN, false)\n\t-parallel : "
        "[optional] Number of parallel threads to use for heap dump. (INT, 1)\n";
    // Mentions "-parallel" in the text of another option. A bare search for the word would find it
    // and send the flag to a dumper that has no such option, so the entry in the option list has
    // to be matched.
    const std::string serial_help =
        "0\nGC.heap_dump\n\t-all : [optional] Dump all objects (BOOLEAN, false)\n\t-gz : [optional] If specified, "
        "the heap dump is written in gzipped format; -parallel is not an option here (INT, 1)\n";
    const std::string written = "0\nDumping heap to " + path + " ...\nHeap dump file created [1234 bytes in 0.001 secs]\n";
    struct Case {
        const char* what;
        std::string help;
        std::string reply;
        std::string command;
        std::string error;  // none: written
        bool collected = false;  // the histogram's collection came just before
        int errnum = 0;          // what the error says the JVM's answer was: EEXIST keeps the file there
    };
    // In the refused case the reply's status is still 0: the outcome is read from the text, and
    // "File exists" becomes EEXIST. After the histogram's collection -all is added, since without
    // it the JVM would collect again before dumping. A refused help costs only the thread flag;
    // the dump itself is still asked for.
    const Case cases[] = {
        {"written on every processor", parallel_help, written, "GC.heap_dump " + threads + "\"" + path + "\"", ""},
        {"written by a dumper of one thread", serial_help, written, "GC.heap_dump \"" + path + "\"", ""},
        {"help refused", "-1\nUnknown diagnostic command\n", written, "GC.heap_dump \"" + path + "\"", ""},
        {"refused", parallel_help, "0\nDumping heap to " + path + " ...\nUnable to create " + path + ": File exists\n",
         "GC.heap_dump " + threads + "\"" + path + "\"",
         "GC.heap_dump " + threads + "\"" + path + "\" failed: Unable to create " + path + ": File exists", false,
         EEXIST},
        {"after the histogram's collection", parallel_help, written,
         "GC.heap_dump -all " + threads + "\"" + path + "\"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        out.lines.clear();
        // Counts how often the dump asks whether the heap was just collected; the check below
        // wants exactly one question for the event.
        int asked = 0;
        auto action = make(path, DumpSettings{.keep = 0,
                                              .compression = 0,
                                              .heap_in_use = {},
                                              .heap_just_collected = [&asked, collected = c.collected] {
                                                  ++asked;
                                                  return collected;
                                              }});
        ASSERT_NE(action, nullptr);
        PlantedSocket socket;
        std::vector<std::string> requests;
        // One thread gives both answers in order, first the help and then the dump's. It is joined
        // before requests is read, since it fills that list.
        std::thread listener = answer_in_turn(socket, {c.help, c.reply}, &requests, true);
        auto outcome = action->on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP));
        listener.join();
        ASSERT_EQ(requests.size(), 2u);
        // Built from pieces because a NUL inside a string literal would end the text there. With a
        // NUL on each side the whole command is matched, not a longer one that starts alike.
        EXPECT_NE(requests[0].find(std::string("jcmd") + '\0' + "help GC.heap_dump" + '\0'), std::string::npos) << requests[0];
        EXPECT_NE(requests[1].find(std::string("jcmd") + '\0' + c.command + '\0'),
                  std::string::npos)
            << requests[1];
        EXPECT_EQ(dumps.size(), 0u) << "the bean was called";
        EXPECT_EQ(asked, 1);
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.has_value()) << to_string(outcome.error());
            EXPECT_EQ(out.lines, std::vector<std::string>{"\nHeapdump written to \"" + path + "\"\n"});
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(to_string(outcome.error()), c.error);
            EXPECT_EQ(outcome.error().os_error(), c.errnum);
            EXPECT_TRUE(out.lines.empty());
        }
        expect_clean_jni();
    }
}

TEST_F(HeapDumpRun, TheSuccessLineQuotesThePath) {
    auto action = make(dir + "/a\tb\xc3\xa9\"%%.hprof");
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->on_oom(jni.env(), testing::jvm_event(JAVA_HEAP)).has_value());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].path, dir + "/a\tb\xc3\xa9\"%.hprof");
    // The JVM gets the raw bytes, the printed line an escaped form: a tab, a quote or a byte
    // outside ASCII in a name cannot break the line up. "%%" has become a single "%" in both.
    EXPECT_EQ(out.lines, std::vector<std::string>{"\nHeapdump written to \"" + dir + "/a\\tb\\xc3\\xa9\\\"%.hprof\"\n"});
}

TEST_F(HeapDumpRun, AParentThatCannotBeMadeIsReportedWithTheDumpPath) {
    std::string file = dir + "/file";
    std::ofstream(file) << "x";
    std::string read_only = dir + "/read-only";
    ASSERT_EQ(::mkdir(read_only.c_str(), 0555), 0);
    struct Case {
        std::string dump_path;
        std::string os_error;
    };
    // Two depths: the parent itself is a file, or it would lie below one. Both are reported as
    // "Not a directory", and with the dump's path rather than the part that could not be made.
    std::vector<Case> cases = {
        {file + "/heap.hprof", "Not a directory (os error 20)"},
        {file + "/sub/heap.hprof", "Not a directory (os error 20)"},
    };
    // Permission bits do not stop root.
    if (::geteuid() != 0) cases.push_back({read_only + "/sub/heap.hprof", "Permission denied (os error 13)"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump_path);
        auto action = make(c.dump_path);
        ASSERT_NE(action, nullptr);
        auto result = action->on_oom(jni.env(), testing::jvm_event(OOM_ERROR));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()),
                  "failed to create heap dump directory \"" + c.dump_path + "\": I/O error: " + c.os_error);
    }
    EXPECT_TRUE(dumps.empty());
    EXPECT_TRUE(out.lines.empty());
}

TEST_F(HeapDumpRun, ThreadExhaustionRefusesWithoutTouchingTheJvm) {
    auto action = make(dir + "/new/heap.hprof");
    ASSERT_NE(action, nullptr);
    // The thread flag decides even when the heap flags come with it. It is checked before anything
    // is prepared, so no directory is left behind for a dump that is not tried.
    for (jint flags : {THREADS, THREADS | OOM_ERROR | JAVA_HEAP}) {
        auto result = action->on_oom(jni.env(), testing::jvm_event(flags));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), "cannot generate a heap dump since the JVM is unable to create a thread");
    }
    EXPECT_TRUE(jni.calls.empty());
    EXPECT_FALSE(is_directory(dir + "/new"));
    EXPECT_TRUE(out.lines.empty());
}

// Near the container's limit the dumper's own native memory can bring the
// kernel's kill: the dump steps aside with its line, before any JVM call.
TEST_F(HeapDumpRun, NearTheContainersLimitTheDumpIsSkippedWithItsReason) {
    auto action = make(dir + "/new/heap.hprof");
    ASSERT_NE(action, nullptr);
    // Skipping counts as success: the reason goes out as a line and no error is returned, unlike
    // thread exhaustion.
    ASSERT_TRUE(action->on_oom(jni.env(), testing::container_event()).has_value());
    EXPECT_TRUE(jni.calls.empty());
    EXPECT_FALSE(is_directory(dir + "/new"));
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_TRUE(out.lines[0].starts_with("\nHeapdump skipped: near the container's memory limit, ")) << out.lines[0];
}

TEST_F(HeapDumpRun, WhatTheJvmRefusesIsTheActionsErrorAndNothingIsPrinted) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string error_start;
        std::string error_end;
        bool directory_made;
    };
    // The cases follow the order of the bean's calls, each breaking one step further on. Where a
    // throwable is planted its message is part of the error; where the fake just returns nothing,
    // the error names only what was not found. The "/5/" in the last case is its own index, which
    // the loop uses as the directory's name.
    const Case cases[] = {
        {"no factory", [this] { jni.fail["FindClass"] = {jni.add_throwable("java/lang/NoClassDefFoundError", "gone")}; },
         after_no_listener("JNI call failed: java/lang/management/ManagementFactory class not found: gone"), "", true},
        // A JVM without the diagnostic bean cannot dump: that is said, not skipped.
        {"no diagnostic bean",
         [this] {
             // Lets the first lookup, ManagementFactory, through and fails the second, as the
             // expected error shows.
             jni.fail["FindClass"] = {jni.add_throwable("java/lang/NoClassDefFoundError",
                                                        "com/sun/management/HotSpotDiagnosticMXBean"),
                                      1, 1};
         },
         after_no_listener("JNI call failed: com/sun/management/HotSpotDiagnosticMXBean class not found: "
                           "com/sun/management/HotSpotDiagnosticMXBean"),
         "", true},
        {"no getPlatformMXBean", [this] { jni.fail["GetStaticMethodID"] = {}; },
         after_no_listener("JNI call failed: getPlatformMXBean static method with signature "
                           "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject; not found"),
         "", true},
        {"no bean", [this] { bean_class = nullptr; },
         after_no_listener("ManagementFactory.getPlatformMXBean(HotSpotDiagnosticMXBean.class) failed"), "", true},
        {"no dumpHeap", [this] { jni.fail["GetMethodID"] = {}; },
         after_no_listener("JNI call failed: dumpHeap method with signature (Ljava/lang/String;Z)V not found"), "",
         true},
        {"dumpHeap throws", [this] { dump_exception = jni.add_throwable("java/io/IOException", "File exists"); },
         after_no_listener("HotSpotDiagnosticMXBean.dumpHeap(\"" + dir +
                           "/5/heap.hprof\", true) failed: java.io.IOException: File exists"),
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string sub = dir + "/" + std::to_string(&c - cases);
        auto action = make(sub + "/heap.hprof");
        ASSERT_NE(action, nullptr);
        // Broken only after make, so it is the event that meets the fault and not the creation.
        c.arrange();
        auto result = action->on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP));
        ASSERT_FALSE(result.has_value());
        std::string text = to_string(result.error());
        EXPECT_TRUE(text.starts_with(c.error_start) && text.ends_with(c.error_end)) << text;
        // The directory is there even though the dump failed: it is made before the JVM is asked.
        EXPECT_EQ(is_directory(sub), c.directory_made);
        EXPECT_TRUE(out.lines.empty());
        expect_clean_jni();
        jni.fail.clear();
        dump_exception = nullptr;
        // The case without a bean set this to nullptr; it is looked up again so that the next case
        // starts from a whole table.
        bean_class = jni.class_named("com/sun/management/HotSpotDiagnosticMXBean");
    }
}

TEST_F(HeapDumpRun, AFailedWriteOfTheSuccessLineIsTheActionsError) {
    auto action = make(dir + "/heap.hprof");
    ASSERT_NE(action, nullptr);
    // The dump goes through and its line then cannot be written: the event ends in an error
    // although dumpHeap was called once and did not fail.
    out.fail_from(0);
    auto result = action->on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()), "write failed: I/O error: No space left on device (os error 28)");
    EXPECT_EQ(dumps.size(), 1u);
}

// A file with its modification time that many seconds after the epoch.
void old_file(const std::string& path, long modified) {
    std::ofstream(path) << "old";
    // Access and modification time, in that order. They are set after the stream has closed, since
    // writing would move the modification time to now.
    timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(HeapDumpRun, ADumpCutShortIsRemovedButAFileThatWasThereIsNot) {
    dump_writes_file = true;
    dump_exception = jni.add_throwable("java/io/IOException", "No space left on device");
    auto action = make(dir + "/heap.hprof");
    ASSERT_NE(action, nullptr);
    auto result = action->on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()),
              after_no_listener("HotSpotDiagnosticMXBean.dumpHeap(\"" + dir +
                                "/heap.hprof\", true) failed: java.io.IOException: No space left on device"));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});

    dump_writes_file = false;
    // "File exists" means the JVM did not create the file, so what is at the path belongs to
    // someone else and stays.
    dump_exception = jni.add_throwable("java/io/IOException", "File exists");
    std::ofstream(dir + "/heap.hprof") << "someone else's";
    ASSERT_FALSE(action->on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP)).has_value());
    std::ifstream kept(dir + "/heap.hprof");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
    EXPECT_TRUE(out.lines.empty());
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file at the path after a failed dump is this dump's only when it is
// not the one that was there before, and the JVM did not find the name taken.
TEST_F(HeapDumpRun, AFailedDumpRemovesOnlyTheFileItCreated) {
    struct Case {
        const char* name;
        const char* there_before;  // nullptr: nothing
        bool jvm_creates;          // the JVM's own file, cut short
        const char* meanwhile;     // what another process puts there during the dump; nullptr: nothing
        const char* exception;
        const char* left;          // nullptr: nothing
    };
    // Two signs are weighed. A file that is new at the path is not proof: in the first case it is
    // the other JVM's, which "File exists" gives away. One that was there before is not proof
    // either: in the last case a different file has taken the name, and with "No space left on
    // device" it is this dump's own, so it goes.
    const Case cases[] = {
        // Two JVMs in the same second: the other's dump took the name first.
        {"TheOtherJvmsDumpThatTookTheName", nullptr, false, "the other JVM's dump", "File exists", "the other JVM's dump"},
        {"AFileThatWasThere", "was there", false, nullptr, "File exists", "was there"},
        {"ItsOwnDumpCutShort", nullptr, true, nullptr, "No space left on device", nullptr},
        // The file that was there went away, and the JVM's own took its name.
        {"ItsOwnDumpWhereAnotherWas", "was there", true, nullptr, "No space left on device", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/heap.hprof";
        std::filesystem::remove(path);
        if (c.there_before) std::ofstream(path) << c.there_before;
        // Kept open: a new file cannot reuse the inode number of the old one.
        std::ifstream held(path);
        meanwhile = [&](const std::string& at) {
            if (c.jvm_creates) {
                // Removed and made anew rather than overwritten: the new file must be another
                // inode, or it would pass for the one that was there.
                std::filesystem::remove(at);
                std::ofstream(at) << "JAVA PROFILE 1.0.2";
            }
            if (c.meanwhile) std::ofstream(at) << c.meanwhile;
        };
        dump_exception = jni.add_throwable("java/io/IOException", c.exception);
        auto action = make(path);
        ASSERT_NE(action, nullptr);
        ASSERT_FALSE(action->on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP)).has_value());
        if (c.left) {
            EXPECT_EQ(contents(path), c.left);
        } else {
            EXPECT_EQ(names_in(dir), std::vector<std::string>{});
        }
        EXPECT_TRUE(out.lines.empty());
        expect_clean_jni();
    }
}

TEST_F(HeapDumpRun, KeepsTheNewestDumpsOfItsTemplateAfterADump) {
    dump_writes_file = true;
    // The numbers are seconds after the epoch, so the new dump is the youngest by far. It and
    // three old ones match the template; a keep of 2 leaves it and the one at 300. heap-latest and
    // other are older than all of them and still stay, because they do not match.
    for (auto [name, modified] : {std::pair{"heap-20230228-101010.hprof", 100L}, std::pair{"heap-20230301-101010.hprof", 200L},
                                  std::pair{"heap-20230301-111111.hprof", 300L}, std::pair{"heap-latest.hprof", 50L},
                                  std::pair{"other.hprof", 10L}}) {
        old_file(dir + "/" + name, modified);
    }
    auto action = make(dir + "/heap-%Y%m%d-%H%M%S.hprof", DumpSettings{.keep = 2, .compression = 0, .heap_in_use = {}, .heap_just_collected = {}});
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP)).has_value());
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"heap-20230301-111111.hprof", "heap-20230302-102030.hprof",
                                                       "heap-latest.hprof", "other.hprof"}));
    EXPECT_EQ(out.lines, std::vector<std::string>{"\nHeapdump written to \"" + dir + "/heap-20230302-102030.hprof\"\n"});
}

// A heap in use larger than the free space: rotation first removes what it
// would remove after the dump, and when that is not enough the dump is not
// started.
TEST_F(HeapDumpRun, ADumpThatCannotFitIsNotStartedOnceRotationHasMadeWhatRoomItCan) {
    old_file(dir + "/heap-20230228-101010.hprof", 100);
    old_file(dir + "/heap-20230301-101010.hprof", 200);
    old_file(dir + "/notes.txt", 10);
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(dir.c_str(), &fs), 0);
    // Twice the free space and 1 GiB more: above what is free even on a full disk, where doubling
    // zero would give zero, and with a margin should the free space shift during the test.
    const auto in_use = static_cast<std::int64_t>(fs.f_bavail * fs.f_frsize * 2 + (1 << 30));
    auto action = make(dir + "/heap-%Y%m%d-%H%M%S.hprof",
                       DumpSettings{.keep = 2, .compression = 0, .heap_in_use = [in_use](const env::JniEnv&) {
                                        return std::optional<std::int64_t>(in_use);
                                    },
                                    .heap_just_collected = {}});
    ASSERT_NE(action, nullptr);
    auto result = action->on_oom(jni.env(), testing::jvm_event(OOM_ERROR | JAVA_HEAP));
    ASSERT_FALSE(result.has_value());
    std::string text = to_string(result.error());
    EXPECT_TRUE(text.starts_with("heap dump \"" + dir + "/heap-20230302-102030.hprof\" not started: ")) << text;
    EXPECT_TRUE(text.ends_with(" of heap in use: I/O error: No space left on device (os error 28)")) << text;
    EXPECT_TRUE(dumps.empty());
    // A keep of 2 counts the dump to come, so one of the old pair goes, the one at 100, and the
    // other stays even though more room was needed. notes.txt is not the template's.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"heap-20230301-101010.hprof", "notes.txt"}));
    EXPECT_TRUE(out.lines.empty());
}

TEST(LikelyDumpBytes, IsTheHeapInUseOrAQuarterOfItCompressed) {
    // Uncompressed, the estimate is the heap in use; compressed it is a quarter, here 2^30 down to
    // 2^28. A negative size counts as 0 and does not turn into a huge unsigned number.
    EXPECT_EQ(likely_dump_bytes(1 << 30, 0), 1u << 30);
    EXPECT_EQ(likely_dump_bytes(1 << 30, 1), 1u << 28);
    EXPECT_EQ(likely_dump_bytes(-1, 0), 0u);
}

// That many bytes of path in directories of 200 bytes at most, each a name
// that file systems take.
std::string nested(std::size_t bytes) {
    // The slash comes when 200 letters stand since the last one: at size 200, 200 % 201 is 200,
    // and again at 401. For 989 bytes that gives four directories, 804 bytes with their slashes,
    // and 185 letters of the next name.
    std::string path;
    while (path.size() < bytes) path += path.size() % 201 == 200 ? '/' : 'a';
    return path;
}

TEST_F(HeapDumpCreate, ACompressedDumpNeedsAGzipNameThatTheCommandCanQuoteAndCarry) {
    RecordingOutput out;
    struct Case {
        std::string value;
        int compression;
        std::string message;  // empty: accepted
    };
    // The longest accepted command is 19 bytes of "GC.heap_dump -gz=1 ", two quotes and a path of
    // 5 + 989 + 9 bytes: 1024. One letter more makes 1025. About the same length passes
    // uncompressed, where this limit is not applied at load. One kind of quote in a path is
    // accepted, as the other can enclose it; with both, none is left, and %n expands to a line
    // feed.
    const Case cases[] = {
        {"/tmp/h-%H.hprof.gz", 1, ""},
        {"/tmp/it's \"here\".hprof.gz", 0,
         "heapDumpPath \"/tmp/it\\'s \\\"here\\\".hprof.gz\" names a compressed dump: set heapDumpCompression to a gzip "
         "level, 1 to 9, or end the name in .hprof"},
        {"/tmp/h.hprof", 9, "heapDumpPath \"/tmp/h.hprof\" must end in .hprof.gz with heapDumpCompression=9: the dump is a gzip file"},
        {"/tmp/h.gz", 1, "heapDumpPath \"/tmp/h.gz\" must end in .hprof.gz with heapDumpCompression=1: the dump is a gzip file"},
        {"/tmp/it's.hprof.gz", 1, ""},
        {"/tmp/\"it's\".hprof.gz", 1,
         "heapDumpPath \"/tmp/\\\"it\\'s\\\".hprof.gz\" cannot be given to the JVM's compressed dump: it holds a line feed, "
         "both kinds of quote, or a backslash at the end"},
        {"/tmp/a%nb.hprof.gz", 1,
         "heapDumpPath \"/tmp/a%nb.hprof.gz\" cannot be given to the JVM's compressed dump: it holds a line feed, both "
         "kinds of quote, or a backslash at the end"},
        // "GC.heap_dump -gz=1 " and the quoted path: at most what the attach
        // listener reads of a command, which drops a longer one unanswered.
        {"/tmp/" + nested(989) + ".hprof.gz", 1, ""},
        {"/tmp/" + nested(990) + ".hprof.gz", 1,
         "heapDumpPath \"/tmp/" + nested(990) +
             ".hprof.gz\" is too long for the JVM's compressed dump: its command takes 1025 bytes, the JVM's attach "
             "listener reads at most 1024"},
        {"/tmp/" + nested(990) + ".hprof", 0, ""},
    };
    for (const auto& c : cases) {
        auto created = HeapDump::create(c.value, testing::all_to(out), march_2, DumpSettings{.keep = 0, .compression = c.compression, .heap_in_use = {}, .heap_just_collected = {}});
        if (c.message.empty()) {
            EXPECT_TRUE(created.has_value()) << c.value << ": " << to_string(created.error());
        } else {
            ASSERT_FALSE(created.has_value()) << c.value;
            EXPECT_EQ(to_string(created.error()), c.message);
        }
    }
}

}  // namespace
}  // namespace oomsentry
