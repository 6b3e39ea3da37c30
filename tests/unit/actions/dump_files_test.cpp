// Which earlier dumps rotation removes, on a real directory.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "actions/dump_files.hpp"

namespace oomsentry {
namespace {

namespace fs = std::filesystem;

class Rotation : public ::testing::Test {
protected:
    Rotation() {
        std::string pattern = (fs::temp_directory_path() / "rotation-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
    }
    ~Rotation() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // A file of that many bytes, modified that many seconds after the epoch.
    void file(const std::string& name, long modified, std::size_t bytes = 10) {
        std::ofstream(dir + "/" + name) << std::string(bytes, 'x');
        timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), times, 0), 0);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(dir)) all.push_back(entry.path().filename().string());
        std::sort(all.begin(), all.end());
        return all;
    }

    // Stands in for the template: names that start with "heap-" and end in ".hprof".
    std::function<bool(std::string_view)> produced = [this](std::string_view path) {
        std::string_view name = path.substr(dir.size() + 1);
        return path.starts_with(dir + "/") && name.starts_with("heap-") && name.ends_with(".hprof");
    };

    std::string dir;
    // Later than every file's time below but those meant to be ahead of it.
    WallTime now{1000, 0};
};

TEST_F(Rotation, KeepsTheNewestByModificationTimeAndRemovesTheRest) {
    // Names in the other order than their times: the times decide.
    file("heap-a.hprof", 400, 7);
    file("heap-b.hprof", 300, 5);
    file("heap-c.hprof", 200, 3);
    file("heap-d.hprof", 100, 2);
    auto rotated = rotate_dumps(dir, produced, 2, "", now);
    ASSERT_TRUE(rotated);
    EXPECT_EQ(rotated->removed, 2u);
    EXPECT_EQ(rotated->freed_bytes, 5u);
    EXPECT_EQ(names(), (std::vector<std::string>{"heap-a.hprof", "heap-b.hprof"}));
}

TEST_F(Rotation, NeverRemovesTheFileItIsToldToKeepNorAnythingTheTemplateCouldNotName) {
    file("heap-old.hprof", 100);
    file("heap-new.hprof", 900);
    file("heap-current.hprof", 50);  // an odd clock: the dump just written looks oldest
    file("other.hprof", 10);
    file("heap-notes.txt", 10);
    fs::create_directory(dir + "/heap-dir.hprof");
    fs::create_symlink(dir + "/heap-old.hprof", dir + "/heap-link.hprof");
    auto rotated = rotate_dumps(dir, produced, 2, dir + "/heap-current.hprof", now);
    ASSERT_TRUE(rotated);
    EXPECT_EQ(rotated->removed, 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"heap-current.hprof", "heap-dir.hprof", "heap-link.hprof",
                                                 "heap-new.hprof", "heap-notes.txt", "other.hprof"}));
}

TEST_F(Rotation, KeepingZeroOthersMakesRoomForTheNextDump) {
    file("heap-a.hprof", 100);
    file("heap-b.hprof", 200);
    auto rotated = rotate_dumps(dir, produced, 0, dir + "/heap-next.hprof", now);
    ASSERT_TRUE(rotated);
    EXPECT_EQ(rotated->removed, 2u);
    EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(Rotation, ADirectoryThatCannotBeReadIsTheError) {
    auto rotated = rotate_dumps(dir + "/missing", produced, 1, "", now);
    ASSERT_FALSE(rotated);
    EXPECT_EQ(to_string(rotated.error()),
              "failed to read the heap dump directory \"" + dir +
                  "/missing\" for old dumps: I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(rotated.error().os_error(), ENOENT);
}

// Another user's file in a shared directory, dated ahead to outlast every
// other, is not this process's to remove nor to count; nor does one of its
// own dated ahead (a clock set back since) keep its newest dumps from staying.
TEST_F(Rotation, CountsAndRemovesOnlyItsUsersOwnDumpsAndTakesAFutureDateAsTheOldest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    file("heap-own-1.hprof", 100);
    file("heap-own-2.hprof", 200);
    file("heap-own-3.hprof", 300);
    file("heap-own-ahead.hprof", 4'000'000'000L);
    file("heap-theirs-old.hprof", 50);
    file("heap-theirs-ahead.hprof", 4'000'000'000L);
    for (const char* name : {"heap-theirs-old.hprof", "heap-theirs-ahead.hprof"}) {
        ASSERT_EQ(::chown((dir + "/" + name).c_str(), 65534, 65534), 0);
    }
    auto rotated = rotate_dumps(dir, produced, 2, dir + "/heap-own-3.hprof", now);
    ASSERT_TRUE(rotated);
    EXPECT_EQ(rotated->removed, 2u);
    EXPECT_EQ(rotated->left, 0u);
    EXPECT_EQ(names(), (std::vector<std::string>{"heap-own-2.hprof", "heap-own-3.hprof", "heap-theirs-ahead.hprof",
                                                 "heap-theirs-old.hprof"}));
}

// A dump of its own that cannot be removed (here a mount point: EBUSY) is
// left with its reason, and the older ones still go.
TEST_F(Rotation, LeavesWhatItCannotRemoveAndGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount over a file";
    file("heap-a.hprof", 400);
    file("heap-b.hprof", 300);
    file("heap-c.hprof", 200);
    file("heap-d.hprof", 100);
    // The mount shows the source's time in heap-b's place: heap-b stays the
    // first to go, so the two older ones are tried after it fails.
    file("source", 300);
    const std::string busy = dir + "/heap-b.hprof";
    if (::mount((dir + "/source").c_str(), busy.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount here";
    }
    auto rotated = rotate_dumps(dir, produced, 1, "", now);
    ::umount2(busy.c_str(), MNT_DETACH);
    ASSERT_TRUE(rotated);
    EXPECT_EQ(rotated->removed, 2u);
    EXPECT_EQ(rotated->left, 1u);
    EXPECT_EQ(rotated->first_left, busy);
    EXPECT_EQ(rotated->left_error, EBUSY);
    EXPECT_EQ(names(), (std::vector<std::string>{"heap-a.hprof", "heap-b.hprof", "source"}));
}

TEST(FileIdentity, TellsAFileFromTheOneThatLaterTakesItsName) {
    std::string pattern = (fs::temp_directory_path() / "identity-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string path = pattern + "/f";
    auto nothing = identity_at(path);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
    std::ofstream(path) << "first";
    auto first = identity_at(path);
    ASSERT_TRUE(first && *first);
    // Kept open so that the next file cannot reuse the inode number.
    int held = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::ofstream(path) << "second";
    auto second = identity_at(path);
    ::close(held);
    ASSERT_TRUE(second && *second);
    EXPECT_NE(**first, **second);
    EXPECT_EQ(*identity_at(path), *second);
    fs::remove_all(pattern);
}

TEST(FreeBytes, ReportsRoomOrTheError) {
    auto free = free_bytes("/");
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    EXPECT_EQ(free_bytes("/no/such/directory").error().os_error(), ENOENT);
}

}  // namespace
}  // namespace oomsentry
