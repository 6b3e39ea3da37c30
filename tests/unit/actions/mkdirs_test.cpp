/*
 * Checks make_directories against a real temporary tree of directories, files and symbolic links,
 * comparing either the resulting directory or the reported errno.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "actions/mkdirs.hpp"

namespace oomsentry {
namespace {

class MakeDirectories : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/oomsentry-mkdirs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(::mkdir((root_ + "/dir").c_str(), 0700), 0);
        int fd = ::open((root_ + "/file").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        // Link targets are relative and resolve from the link's own directory, root_.
        ASSERT_EQ(::symlink("dir", (root_ + "/link-to-dir").c_str()), 0);
        ASSERT_EQ(::symlink("file", (root_ + "/link-to-file").c_str()), 0);
        ASSERT_EQ(::symlink("missing", (root_ + "/dangling").c_str()), 0);
    }
    void TearDown() override { (void)std::system(("rm -rf '" + root_ + "'").c_str()); }

    std::string root_;
};

bool is_directory(const std::string& path) {
    struct stat info{};
    // stat follows links, so a link to a directory counts as one and a dangling link does not.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// What exists already decides: a directory, or a link to one, is kept; any
// other thing in the way is ENOTDIR.
TEST_F(MakeDirectories, KeepsDirectoriesAndLinksToThemAndRefusesAnythingElse) {
    struct Case {
        std::string path;
        int error;  // 0: success, the path a directory afterwards
    };
    const Case cases[] = {
        {"dir", 0},
        {"link-to-dir", 0},
        {"link-to-dir/new/deeper", 0},
        {"new//twice/", 0},
        {"file", ENOTDIR},
        {"file/below", ENOTDIR},
        {"link-to-file", ENOTDIR},
        {"dangling", ENOTDIR},
    };
    // The cases share one tree, but none relies on what another created, so their order is free.
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        auto made = make_directories(root_ + "/" + path);
        if (error == 0) {
            EXPECT_TRUE(made.has_value());
            EXPECT_TRUE(is_directory(root_ + "/" + path));
        } else {
            ASSERT_FALSE(made.has_value());
            // A dangling link is expected to give ENOTDIR too, though stat on it would report
            // ENOENT.
            EXPECT_EQ(made.error().os_error(), error);
        }
    }
}

}  // namespace
}  // namespace oomsentry
