// Which earlier dumps rotation removes, on a real directory.

#include <gtest/gtest.h>

#include <fcntl.h>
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
};

TEST_F(Rotation, KeepsTheNewestByModificationTimeAndRemovesTheRest) {
    // Names in the other order than their times: the times decide.
    file("heap-a.hprof", 400, 7);
    file("heap-b.hprof", 300, 5);
    file("heap-c.hprof", 200, 3);
    file("heap-d.hprof", 100, 2);
    auto rotated = rotate_dumps(dir, produced, 2, "");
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
    auto rotated = rotate_dumps(dir, produced, 2, dir + "/heap-current.hprof");
    ASSERT_TRUE(rotated);
    EXPECT_EQ(rotated->removed, 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"heap-current.hprof", "heap-dir.hprof", "heap-link.hprof",
                                                 "heap-new.hprof", "heap-notes.txt", "other.hprof"}));
}

TEST_F(Rotation, KeepingZeroOthersMakesRoomForTheNextDump) {
    file("heap-a.hprof", 100);
    file("heap-b.hprof", 200);
    auto rotated = rotate_dumps(dir, produced, 0, dir + "/heap-next.hprof");
    ASSERT_TRUE(rotated);
    EXPECT_EQ(rotated->removed, 2u);
    EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(Rotation, ADirectoryThatCannotBeReadIsTheError) {
    auto rotated = rotate_dumps(dir + "/missing", produced, 1, "");
    ASSERT_FALSE(rotated);
    EXPECT_EQ(to_string(rotated.error()),
              "failed to read the heap dump directory \"" + dir +
                  "/missing\" for old dumps: I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(rotated.error().os_error(), ENOENT);
}

TEST(FreeBytes, ReportsRoomOrTheError) {
    auto free = free_bytes("/");
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    EXPECT_EQ(free_bytes("/no/such/directory").error().os_error(), ENOENT);
}

}  // namespace
}  // namespace oomsentry
