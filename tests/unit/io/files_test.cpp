// Reading a descriptor to its end or into a fixed buffer, and lstat.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "io/files.hpp"

namespace oomsentry {
namespace {

// The letters repeat every 26 bytes, and 4096 % 26 is 14, so byte 4096 is 'o' and not 'a'. A
// 4096-byte block that is dropped, doubled or swapped therefore changes the text. Size 0 gives an
// empty string.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

class TempFile {
public:
    // The name is built from the process id alone, so two objects alive at once in one process
    // would share a path, and the first destroyed would remove the other's file. The stream is a
    // temporary: it is closed at the end of its statement, so the contents are in the file before
    // a test opens it.
    explicit TempFile(const std::string& contents)
        : path_(std::filesystem::temp_directory_path() / ("files-test-" + std::to_string(::getpid()))) {
        std::ofstream(path_, std::ios::binary) << contents;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Around the reading chunk's size, where a loop that stops early or reads
// one chunk too many goes wrong.
TEST(ReadToEnd, ReadsTheWholeFileWhateverItsSize) {
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 100000u}) {
        SCOPED_TRACE(size);
        TempFile file(pattern(size));
        int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // read_to_end has to append: the prefix must survive, and an empty file leaves just
        // "kept:".
        std::string text = "kept:";
        EXPECT_TRUE(read_to_end(fd, text));
        ::close(fd);
        EXPECT_EQ(text, "kept:" + pattern(size));
    }
}

TEST(ReadToEnd, AFailedReadSaysWhy) {
    // Opening a directory for reading succeeds but read(2) on it fails, which gives a read error
    // that does not depend on permissions.
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string text;
    // Cleared so that the EISDIR below can come from this call alone.
    errno = 0;
    EXPECT_FALSE(read_to_end(fd, text));
    EXPECT_EQ(errno, EISDIR);
    ::close(fd);
}

TEST(ReadFully, FillsTheBufferOrStopsAtTheEnd) {
    TempFile file(pattern(100));
    int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::array<char, 40> small;
    // The first call takes bytes 0 to 39 and leaves the offset at 40.
    EXPECT_EQ(read_fully(fd, small), 40);
    EXPECT_EQ(std::string(small.data(), 40), pattern(100).substr(0, 40));
    // From the start again, leaving the offset where it was.
    EXPECT_EQ(read_fully(fd, small, true), 40);
    EXPECT_EQ(std::string(small.data(), 40), pattern(40));
    std::array<char, 200> large;
    // 100 - 40 = 60 bytes are left, which also shows that the call from the start did not move the
    // offset. The last call passes true and gets all 100 although the offset is at the end.
    EXPECT_EQ(read_fully(fd, large), 60);
    EXPECT_EQ(std::string(large.data(), 60), pattern(100).substr(40));
    EXPECT_EQ(read_fully(fd, large, true), 100);
    ::close(fd);
    EXPECT_EQ(read_fully(fd, large), -1);
    EXPECT_EQ(errno, EBADF);
}

// Does nothing, but has to exist: SIGUSR1's default action would end the process, and an ignored
// signal would not interrupt the read.
void on_signal(int) {}

// A signal that interrupts a read (no SA_RESTART) must not end it: the rest of
// the data still comes.
TEST(ReadToEnd, AnInterruptedReadGoesOn) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    // Taken before the writer starts; inside the lambda pthread_self would name the writer.
    pthread_t reader = ::pthread_self();
    std::thread writer([&] {
        // Interrupts the reader while it waits for the data, more than once.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::pthread_kill(reader, SIGUSR1);
        }
        std::string data = pattern(5000);
        // The close that follows is what ends the reader's loop, since a stream socket reports its
        // end once the peer is closed.
        EXPECT_EQ(::write(sockets[1], data.data(), data.size()), 5000);
        ::close(sockets[1]);
    });
    std::string text;
    EXPECT_TRUE(read_to_end(sockets[0], text));
    // Joined before the old action returns, so that no late SIGUSR1 meets the default action and
    // ends the process.
    writer.join();
    ::close(sockets[0]);
    ::sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_EQ(text.size(), 5000u);
    EXPECT_TRUE(text == pattern(5000));
}

TEST(LinkStatus, DescribesTheLinkNotItsTarget) {
    TempFile file("x");
    std::string link = file.path() + ".link";
    ASSERT_EQ(::symlink(file.path().c_str(), link.c_str()), 0);
    struct stat status {};
    ASSERT_TRUE(link_status(AT_FDCWD, link.c_str(), status));
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_TRUE(link_status(AT_FDCWD, file.path().c_str(), status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 1);
    ::unlink(link.c_str());
    // The target still exists here; the failure is about the link's own name.
    EXPECT_FALSE(link_status(AT_FDCWD, link.c_str(), status));
}

// The cgroup watch and the process's section name the file and the reason.
TEST(ReadFile, ReadsTheWholeFileOrSaysWhichFileAndWhy) {
    TempFile file(pattern(10000));
    auto text = read_file(file.path());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, pattern(10000));

    auto missing = read_file("/no/such/file");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_error(), ENOENT);
    EXPECT_EQ(to_string(missing.error()), "cannot read /no/such/file: " + errno_text(ENOENT));
    auto directory = read_file("/");
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().os_error(), EISDIR);
}

// The start only, and a link not followed where the caller says so: the
// signal thread's look at /proc must not be led elsewhere.
TEST(ReadFileStart, ReadsAtMostTheBufferAndFollowsNoLinkWhenAsked) {
    TempFile file(pattern(100));
    const std::string link = file.path() + "-link";
    ASSERT_EQ(::symlink(file.path().c_str(), link.c_str()), 0);
    EXPECT_EQ(read_file_start<16>(file.path()), pattern(16));
    EXPECT_EQ(read_file_start<4096>(file.path()), pattern(100));
    EXPECT_EQ(read_file_start<16>(link), pattern(16));
    EXPECT_EQ(read_file_start<16>(link, O_NOFOLLOW), std::nullopt);
    EXPECT_EQ(read_file_start<16>("/no/such/file"), std::nullopt);
    ::unlink(link.c_str());
}

}  // namespace
}  // namespace oomsentry
