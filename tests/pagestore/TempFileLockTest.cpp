// "~tmp.tif" between runs: the hold a run keeps on it while its page is there, and the removal
// of the page's file, which never takes a file another run made under the name meanwhile.

#include "pagestore/TempTiffFile.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quillet {
namespace {

using test::readFile;
using test::TempFolder;

ino_t inodeOf(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

ino_t inodeAt(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether some process waits in flock(2) for the file `inode` (a "->" line of /proc/locks).
bool someoneWaitsFor(ino_t inode) {
    const std::string locks = readFile("/proc/locks");
    const std::string file = ":" + std::to_string(inode) + " ";
    for (std::size_t from = 0, end; (end = locks.find('\n', from)) != std::string::npos;
         from = end + 1) {
        const std::string line = locks.substr(from, end - from);
        if (line.find("-> FLOCK") != std::string::npos && line.find(file) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A run that finds "~tmp.tif" held waits however many pages the other runs put through it
// before its turn comes. Here the others hand the name on page after page, each time only once
// the waiter is seen waiting for the page before, so that it sees every one of them.
TEST(TempFileLock, WaitsThroughEveryPageOfTheOtherRuns) {
    TempFolder folder;
    const std::string path = tempFilePath(folder.path());
    int held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    std::atomic<int> answer = -1;
    ino_t got = 0;
    std::thread waiter([&] {
        TempFileLock lock;
        answer = lock.acquire(path) ? 1 : 0;
        got = lock.held() ? inodeOf(lock.fd()) : 0;
    });
    constexpr int kPages = 1500;
    const std::string next = folder.path() + "/next";
    int turns = 0;
    for (bool handedOn = true; handedOn && turns < kPages; ++turns) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!someoneWaitsFor(inodeOf(held)) && answer == -1 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (answer != -1 || !someoneWaitsFor(inodeOf(held))) {
            break; // the waiter gave up, or does not wait
        }
        // The next page of the others, held before it takes the name.
        const int page = ::open(next.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        handedOn =
            page >= 0 && ::flock(page, LOCK_EX) == 0 && ::rename(next.c_str(), path.c_str()) == 0;
        ::close(held);
        held = page;
    }
    const ino_t last = held >= 0 ? inodeOf(held) : 0;
    ::close(held); // the others are done: the last page's file is the waiter's now
    waiter.join();
    EXPECT_EQ(turns, kPages) << "the waiter answered " << answer << " after " << turns
                             << " pages of the others";
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(got, last);
    EXPECT_EQ(inodeAt(path), last);
}

// The page's file goes only while the name still holds it: once it has gone (or another run
// has its page under the name), the name is left to whatever is there.
TEST(TempFilePin, RemovesOnlyThePagesOwnFile) {
    TempFolder folder;
    const std::string path = tempFilePath(folder.path());
    {
        folder.write("~tmp.tif", "this page");
        TempFilePin pin(path);
        EXPECT_TRUE(pin.remove());
        EXPECT_EQ(inodeAt(path), 0u);
        folder.write("~tmp.tif", "the page of another run");
        EXPECT_FALSE(pin.remove()); // a second removal, as after the maker's encoder
        EXPECT_EQ(readFile(path), "the page of another run");
    }
    {
        TempFilePin pin(path); // the other run's page, then moved on by that run
        ASSERT_EQ(std::rename(path.c_str(), (path + ".tif").c_str()), 0);
        folder.write("~tmp.tif", "a third run's page");
        EXPECT_FALSE(pin.remove());
        EXPECT_EQ(readFile(path), "a third run's page");
    }
    {
        ASSERT_EQ(::unlink(path.c_str()), 0);
        TempFilePin nothing(path); // nothing there: nothing to remove later either
        folder.write("~tmp.tif", "made afterwards");
        EXPECT_FALSE(nothing.remove());
        EXPECT_EQ(readFile(path), "made afterwards");
    }
}

TEST(TempFileLock, RemovesTheHeldFileOnlyWhileItIsAtTheName) {
    TempFolder folder;
    const std::string path = tempFilePath(folder.path());
    TempFileLock lock;
    ASSERT_TRUE(lock.acquire(path));
    EXPECT_TRUE(lock.removeFile(path));
    EXPECT_EQ(inodeAt(path), 0u);
    folder.write("~tmp.tif", "the page of another run");
    EXPECT_FALSE(lock.removeFile(path));
    EXPECT_EQ(readFile(path), "the page of another run");
    lock.release();
    EXPECT_FALSE(lock.removeFile(path)); // nothing held
    EXPECT_EQ(readFile(path), "the page of another run");
}

} // namespace
} // namespace quillet
