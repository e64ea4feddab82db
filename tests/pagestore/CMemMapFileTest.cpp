/*
 * Maps files into memory, changes them through the view and checks what reaches the disk and who
 * may hold the view at a time. A test builds a Place, opens a CMemMapFile on a page in it, and
 * calls lock() to get the view; close() then writes the changes back. The mutex tests let a forked
 * LockHolder take the lock first and steer it by single letters over two pipes, so the order of
 * events never rests on sleeps. The last group covers lockFolder(), which picks where the lock
 * files go, and what a mapping does when no such folder can be had.
 */
#include "pagestore/CMemMapFile.h"
#include "pagestore/TempTiffFile.h"
#include "records/PageHeader.h"
#include "records/PageJob.h"

#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillet {
namespace {

using test::TempFolder;

// A folder with a runtime folder of its own, so lock files never meet another test's.
struct Place {
    // Declared before env, because members are initialised in this order and env is built from
    // root.path().
    TempFolder root;
    Environment env;
    // The lock files of this environment land in "run", as the check for run/MUTEX below shows, so
    // the folder is made before a mapping opens.
    Place() : env(Environment::isolatedIn(root.path())) { root.makeFolder("run"); }
    // Writes `size` copies of `fill` and answers the path; a size of 0 leaves an empty file.
    std::string page(std::string_view name, std::size_t size, char fill = 'a') const {
        return root.write(name, std::string(size, fill));
    }
};

// The state before the first open, after close() and after a failed open alike. isReadOnly()
// answers 1 here: a closed file counts as read-only until a writable open succeeds.
void expectClosed(const CMemMapFile& file) {
    EXPECT_FALSE(file.fileIsOpen());
    EXPECT_EQ(file.currentView(), nullptr);
    EXPECT_EQ(file.viewLength(), 0u);
    EXPECT_EQ(file.isReadOnly(), 1);
    EXPECT_EQ(file.hasTerminator(), 0);
    EXPECT_EQ(file.isLocked(), 0);
    EXPECT_FALSE(file.hasMutex());
    EXPECT_EQ(file.nameOfMapping(), "");
    EXPECT_EQ(file.sizeOfFile(), 0u);
}

TEST(CMemMapFile, StartsClosed) {
    Place place;
    CMemMapFile file(place.env);
    expectClosed(file);
}

TEST(CMemMapFile, TheViewIsWrittenIntoTheFileOnClose) {
    Place place;
    const std::string path = place.page("~tmp.tif", 200);
    CMemMapFile file(place.env);
    // The second argument asks for a read-only view, the fourth for the terminator and the last
    // for a named mapping. All are 0 here, so the view is writable, ends with the file and uses
    // the common mutex "MUTEX".
    ASSERT_EQ(file.open(path, 0, 0, 0, 0), 1);
    EXPECT_EQ(file.sizeOfFile(), 200u);
    EXPECT_EQ(file.isReadOnly(), 0);
    EXPECT_EQ(file.nameOfMapping(), "");
    EXPECT_EQ(file.nameOfMutex(), "MUTEX");
    EXPECT_TRUE(std::filesystem::is_regular_file(place.root.file("run/MUTEX")));

    std::uint8_t* view = file.lock(CMemMapFile::kInfinite);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view, file.currentView());
    EXPECT_EQ(file.isLocked(), 1);
    EXPECT_EQ(view[199], 'a');
    // Three bytes only, so the string's closing zero is not copied and view[3] keeps its 'a'.
    std::memcpy(view, "II*", 3);
    // The last byte of the 200, to show that the write-back covers the view to its end.
    view[199] = 'z';

    file.close();
    expectClosed(file);
    const std::string content = test::readFile(path);
    EXPECT_EQ(content.size(), 200u);
    EXPECT_EQ(content.substr(0, 3), "II*");
    EXPECT_EQ(content.back(), 'z');
    file.close(); // nothing left to do
    expectClosed(file);
    // Closing has already given up the lock, so there is nothing to unlock and the answer is 0.
    EXPECT_EQ(file.unlock(), 0);
}

TEST(CMemMapFile, AReadOnlyViewShowsTheFile) {
    Place place;
    const std::string path = place.page("page.tif", 5000, 'r');
    CMemMapFile file(place.env);
    ASSERT_EQ(file.open(path, 1, 0, 0, 0), 1);
    // A wait of 0 is enough, since a read-only view takes no mutex and so has nobody to wait for.
    const std::uint8_t* view = file.lock(0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], 'r');
    EXPECT_EQ(view[4999], 'r');
    EXPECT_EQ(file.unlock(), 1);
    // The lock is not counted: one unlock() ends it, and a second finds nothing held.
    EXPECT_EQ(file.unlock(), 0);
}

// One open() that has to fail. The path comes from a function because the file can be made only
// once the test has its own Place.
struct FailingOpen {
    const char* name;
    std::function<std::string(const Place&)> make; // answers the path to open
    int readOnly;
    int addTerminator;

    friend void PrintTo(const FailingOpen& c, std::ostream* os) {
        test::printRow(os, c.name, "readOnly", c.readOnly, "addTerminator", c.addTerminator);
    }
};

class CMemMapFileRefuses : public ::testing::TestWithParam<FailingOpen> {};

TEST_P(CMemMapFileRefuses, AndIsLeftClosed) {
    Place place;
    const std::string path = GetParam().make(place);
    CMemMapFile file(place.env);
    // A named mapping is asked for, so expectClosed() also proves that a failed open leaves no
    // mapping name behind.
    EXPECT_EQ(file.open(path, GetParam().readOnly, 0, GetParam().addTerminator, 1), 0);
    expectClosed(file);
    EXPECT_EQ(file.lock(CMemMapFile::kInfinite), nullptr);
    EXPECT_EQ(file.unlock(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CMemMapFileRefuses,
    ::testing::Values(
        FailingOpen{"MissingFile", [](const Place& p) { return p.root.file("none.tif"); }, 0, 0},
        FailingOpen{"MissingFileReadOnly", [](const Place& p) { return p.root.file("none.tif"); },
                    1, 0},
        FailingOpen{"EmptyFile", [](const Place& p) { return p.page("empty.tif", 0); }, 0, 0},
        FailingOpen{"Folder", [](const Place& p) { return p.root.makeFolder("folder"); }, 1, 0},
        FailingOpen{"FourGiB",
                    [](const Place& p) {
                        // The file starts empty and is then stretched to 4294967296 bytes, one
                        // more than 32 bits can count. Being sparse, it needs hardly any disk
                        // space.
                        const std::string path = p.page("huge.tif", 0);
                        std::filesystem::resize_file(path, std::uintmax_t{1} << 32); // sparse
                        return path;
                    },
                    1, 0}),
    test::RowName());

// A file size and an access mode; the size matters for where the two added bytes fall relative to
// a 4096-byte page.
struct TerminatorCase {
    const char* name;
    std::size_t size;
    int readOnly;

    friend void PrintTo(const TerminatorCase& c, std::ostream* os) {
        test::printRow(os, c.name, "size", c.size, "readOnly", c.readOnly);
    }
};

class CMemMapFileTerminator : public ::testing::TestWithParam<TerminatorCase> {};

// The two zero bytes follow the file even where it ends on a page boundary, and never reach it.
TEST_P(CMemMapFileTerminator, EndsTheViewWithTwoZeroBytes) {
    const TerminatorCase& c = GetParam();
    Place place;
    const std::string path = place.page("text.txt", c.size, 't');
    CMemMapFile file(place.env);
    ASSERT_EQ(file.open(path, c.readOnly, 0, 1, 0), 1);
    EXPECT_EQ(file.hasTerminator(), 1);
    // The length counts the terminator but sizeOfFile does not enter into it: a file of 4096 bytes
    // gives a view of 4098, whose last two bytes lie on a page the file does not have.
    EXPECT_EQ(file.viewLength(), c.size + 2);
    std::uint8_t* view = file.lock(CMemMapFile::kInfinite);
    ASSERT_NE(view, nullptr);
    // With an empty file c.size - 1 would wrap round to the largest size_t, so there is no last
    // byte to look at.
    if (c.size > 0) {
        EXPECT_EQ(view[c.size - 1], 't');
    }
    EXPECT_EQ(view[c.size], 0);
    EXPECT_EQ(view[c.size + 1], 0);
    // Only a writable view may be written to. The 'x' goes over the first terminator byte, just
    // behind the file's content, and must be dropped on close; the 'w' goes into the content and
    // must be kept.
    if (!c.readOnly) {
        view[c.size] = 'x';
        if (c.size > 0) {
            view[0] = 'w';
        }
    }
    file.close();
    const std::string content = test::readFile(path);
    // Unchanged size shows that neither the terminator nor the 'x' written over it was added to
    // the file.
    EXPECT_EQ(content.size(), c.size);
    if (!c.readOnly && c.size > 0) {
        EXPECT_EQ(content.front(), 'w');
    }
}

// The sizes sit around the page boundary. With 4095 bytes the first zero is the last byte of page
// one and the second the first byte of page two; with 4096 both fall on the next page. An empty
// file opens here, though without a terminator it is refused, because the view still has two
// bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, CMemMapFileTerminator,
                         ::testing::Values(TerminatorCase{"TenBytes", 10, 0},
                                           TerminatorCase{"TenBytesReadOnly", 10, 1},
                                           TerminatorCase{"EmptyFile", 0, 0},
                                           TerminatorCase{"OnePageExactly", 4096, 0},
                                           TerminatorCase{"OnePageExactlyReadOnly", 4096, 1},
                                           TerminatorCase{"OneByteShortOfAPage", 4095, 1},
                                           TerminatorCase{"TwoPagesAndABit", 8193, 0}),
                         test::RowName());

TEST(CMemMapFile, ANamedMappingIsNamedAfterItsPath) {
    Place place;
    const std::string path = place.page("My Scan/~tmp.tif", 16);
    CMemMapFile file(place.env);
    ASSERT_EQ(file.open(path, 0, 0, 0, 1), 1);
    const std::string& name = file.nameOfMapping();
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.front(), '_');
    // "_MY SCAN_~TMP.TIF" is 17 characters long. The front of the name comes from the test's
    // random folder, so only this tail is compared, and the length is checked first because size()
    // - 17 would wrap for a shorter name.
    ASSERT_GE(name.size(), 17u);
    EXPECT_EQ(name.substr(name.size() - 17), "_MY SCAN_~TMP.TIF");
    EXPECT_EQ(file.nameOfMutex(), name + "MUTEX");
    // The mutex name is used as a file name in the runtime folder, which is why the slashes of the
    // path have to become underscores.
    EXPECT_TRUE(std::filesystem::is_regular_file(place.root.file("run/" + file.nameOfMutex())));
    for (char ch : name) {
        EXPECT_FALSE(ch >= 'a' && ch <= 'z') << name;
    }
}

TEST(CMemMapFile, OpeningAgainClosesFirst) {
    Place place;
    const std::string first = place.page("one.tif", 10, '1');
    const std::string second = place.page("two.tif", 20, '2');
    CMemMapFile file(place.env);
    ASSERT_EQ(file.open(first, 0, 0, 0, 0), 1);
    std::uint8_t* view = file.lock(CMemMapFile::kInfinite);
    ASSERT_NE(view, nullptr);
    view[0] = 'x';
    // No close() in between: the second open has to write back the first file and drop its lock by
    // itself before it maps the new one.
    ASSERT_EQ(file.open(second, 1, 0, 0, 0), 1);
    EXPECT_EQ(file.isLocked(), 0);
    EXPECT_EQ(file.sizeOfFile(), 20u);
    EXPECT_EQ(test::readFile(first), "x111111111");
}

// The mapped path of a high-resolution page: the file is sized, mapped, held by the page job
// as a view, gets its header and strips in place, and holds the whole page once closed.
TEST(CMemMapFile, AMappedPageEndsUpInTheTemporaryFile) {
    Place place;
    const std::string path = tempFilePath(place.root.path());
    PageJob job;
    job.bitsPerPixel = 24;
    job.width = 5;
    job.height = 4;
    job.xResolution = 600;
    job.yResolution = 600;
    // 24 bits are 3 bytes a pixel, so a row is 15 bytes and the four rows are 60.
    job.imageByteCount = 5 * 4 * 3;
    std::filesystem::remove(path);
    place.root.write("~tmp.tif", "");
    // resize_file() needs an existing file, hence the empty one written just before. The full size
    // is set before mapping, as the view is only as long as the file.
    std::filesystem::resize_file(path, kColourPageHeaderSize + job.imageByteCount);

    CMemMapFile sharedPageFile(place.env);
    ASSERT_EQ(sharedPageFile.open(path, 0, 0, 0, 0), 1);
    std::uint8_t* view = sharedPageFile.lock(CMemMapFile::kInfinite);
    ASSERT_NE(view, nullptr);
    // The job works directly on the mapped memory, so the header and the strips written through
    // job.imageData land in the file without another copy.
    job.imageData.viewOf(view, sharedPageFile.viewLength());
    ASSERT_EQ(buildUncompressedHeader(job, {job.imageData.data(), job.imageData.size()}),
              kColourPageHeaderSize);
    // Each byte gets a value from its position, so a row read from the wrong place would show. The
    // last one, i = 59, becomes 236.
    for (std::uint32_t i = 0; i < job.imageByteCount; ++i) {
        job.imageData.data()[kColourPageHeaderSize + i] = static_cast<std::uint8_t>(i * 4);
    }
    // close() writes the page back and ends the view. The job's pointer is stale from then on, so
    // imageData may not be read again and is released next.
    sharedPageFile.close();
    job.imageData.release();

    // Reading the file with libtiff checks the header and the strip position with a reader that
    // shares no code with the writer.
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    std::uint32_t width = 0;
    std::uint16_t samples = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    EXPECT_EQ(width, 5u);
    EXPECT_EQ(samples, 3);
    std::vector<std::uint8_t> row(15);
    ASSERT_EQ(TIFFReadScanline(tiff, row.data(), 3, 0), 1);
    // Row 3, byte 14 is byte 3 * 15 + 14 = 59 of the pixels, the very last one, with the value 59
    // * 4 = 236.
    EXPECT_EQ(row[14], static_cast<std::uint8_t>((3 * 15 + 14) * 4));
    TIFFClose(tiff);
}

// --- The mutex between processes ----------------------------------------------------------------

// A child process that maps `path`, takes the mutex and then does what the test tells it.
class LockHolder {
public:
    // Forks at once, so the child opens a mapping of its own and shares no lock with the parent.
    // The caller must wait for reply() before it relies on the lock being held.
    LockHolder(const Environment& env, const std::string& path, int named) {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
            return;
        }
        // Each side then closes the pipe ends it does not use. Otherwise a read would not end when
        // the other side is gone, because a write end would still be open in the reader's own
        // process.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            serve(env, path, named, toChild[0], fromChild[1]);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        commands_ = toChild[1];
        replies_ = fromChild[0];
    }
    ~LockHolder() {
        // The test for a positive number matters: kill() with -1 would signal every process the
        // user may signal, and pid_ is -1 when no child was started or it has already been ended.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(commands_);
        ::close(replies_);
    }
    // A copy would end the same child and close the same descriptors a second time.
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // 'L' once the child holds the lock, 'F' when it could not take it.
    char reply() {
        // The read blocks until the child answers. If the child has gone instead, the read ends
        // with nothing and '?' is returned, which matches none of the expected letters.
        char answer = '?';
        return ::read(replies_, &answer, 1) == 1 ? answer : '?';
    }
    // Sends 'u' to unlock or 'l' to lock and waits for the one-letter answer, so when it returns
    // the child has finished the step.
    char tell(char command) {
        if (::write(commands_, &command, 1) != 1) {
            return '?';
        }
        return reply();
    }
    // Ends the child without letting it unlock or close anything.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Marks the child as collected, so the destructor does not signal a process number that
        // may belong to another process by now.
        pid_ = -1;
    }

private:
    // Runs in the child and never returns to the test. It leaves through _exit(), so the copied
    // GoogleTest state, exit handlers and output buffers of the parent are not run or flushed a
    // second time.
    [[noreturn]] static void serve(const Environment& env, const std::string& path, int named,
                                   int commands, int replies) {
        CMemMapFile file(env);
        char answer =
            file.open(path, 0, 0, 0, named) == 1 && file.lock(CMemMapFile::kInfinite) != nullptr
                ? 'L'
                : 'F';
        if (::write(replies, &answer, 1) != 1) {
            ::_exit(1);
        }
        char command = 0;
        // Ends when the parent closes its end of the pipe, and on any letter other than 'u' and
        // 'l'.
        while (::read(commands, &command, 1) == 1) {
            if (command == 'u') {
                answer = file.unlock() == 1 ? 'U' : 'F';
            } else if (command == 'l') {
                answer = file.lock(CMemMapFile::kInfinite) != nullptr ? 'L' : 'F';
            } else {
                break;
            }
            if (::write(replies, &answer, 1) != 1) {
                break;
            }
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int replies_ = -1;
};

TEST(CMemMapFileMutex, ExcludesASecondProcessUntilItUnlocks) {
    Place place;
    const std::string path = place.page("~tmp.tif", 64);
    LockHolder child(place.env, path, 0);
    // Waits until the child really holds the mutex; without this the parent might win the race for
    // it.
    ASSERT_EQ(child.reply(), 'L');

    CMemMapFile file(place.env);
    ASSERT_EQ(file.open(path, 0, 0, 0, 0), 1);
    EXPECT_EQ(file.lock(0), nullptr);
    // A limited wait has to give up as well. kInfinite would hang here, since the child unlocks
    // only when told to.
    EXPECT_EQ(file.lock(30), nullptr);
    EXPECT_EQ(file.isLocked(), 0);

    ASSERT_EQ(child.tell('u'), 'U');
    // The child answers after it has unlocked, so even a try without waiting must succeed now.
    EXPECT_NE(file.lock(0), nullptr);
    EXPECT_EQ(file.unlock(), 1);
    // The child locks with no time limit, so the parent has to unlock first or tell() would never
    // return.
    ASSERT_EQ(child.tell('l'), 'L'); // and back to the child
    EXPECT_EQ(file.lock(0), nullptr);
}

TEST(CMemMapFileMutex, IsReleasedWhenTheHolderDies) {
    Place place;
    const std::string path = place.page("~tmp.tif", 64);
    LockHolder child(place.env, path, 0);
    ASSERT_EQ(child.reply(), 'L');
    CMemMapFile file(place.env);
    ASSERT_EQ(file.open(path, 0, 0, 0, 0), 1);
    EXPECT_EQ(file.lock(0), nullptr);
    // SIGKILL leaves the child no chance to unlock, so the lock must go with the process. kill()
    // also waits for its end before the parent tries again.
    child.kill();
    EXPECT_NE(file.lock(CMemMapFile::kInfinite), nullptr);
}

TEST(CMemMapFileMutex, IsSharedByEveryUnnamedMappingAndByName) {
    Place place;
    const std::string held = place.page("one.tif", 64);
    const std::string other = place.page("two.tif", 64);
    LockHolder child(place.env, held, 0);
    ASSERT_EQ(child.reply(), 'L');

    CMemMapFile unnamedOther(place.env);
    ASSERT_EQ(unnamedOther.open(other, 0, 0, 0, 0), 1);
    EXPECT_EQ(unnamedOther.lock(0), nullptr) << "\"MUTEX\" is one mutex for every unnamed file";

    CMemMapFile namedSame(place.env);
    // The same file the child holds, yet the lock succeeds: the mutex goes by its name, not by the
    // file. Programs that share a file must therefore agree on whether the mapping is named.
    ASSERT_EQ(namedSame.open(held, 0, 0, 0, 1), 1);
    EXPECT_NE(namedSame.lock(0), nullptr) << "a named mapping has a mutex of its own";

    CMemMapFile readOnly(place.env);
    ASSERT_EQ(readOnly.open(other, 1, 0, 0, 0), 1);
    EXPECT_NE(readOnly.lock(0), nullptr) << "read-only views take no mutex";
}

TEST(CMemMapFileMutex, NamedMappingsOfOnePathExcludeEachOther) {
    Place place;
    const std::string path = place.page("My Scan/~tmp.tif", 64);
    LockHolder child(place.env, path, 1);
    ASSERT_EQ(child.reply(), 'L');
    CMemMapFile file(place.env);
    ASSERT_EQ(file.open(path, 0, 0, 0, 1), 1);
    EXPECT_EQ(file.lock(10), nullptr);
    CMemMapFile unnamed(place.env);
    // The unnamed mapping uses "MUTEX", which the named child does not hold, so the two do not
    // exclude each other even on one path.
    ASSERT_EQ(unnamed.open(path, 0, 0, 0, 0), 1);
    EXPECT_NE(unnamed.lock(0), nullptr);
}

// --- Where the lock files live ------------------------------------------------------------------

TEST(LockFolder, IsTheRuntimeFolderWhenSet) {
    Place place;
    // The second argument is the folder to fall back on. A runtime folder that is set wins, and
    // the answer is that folder itself with nothing appended.
    EXPECT_EQ(lockFolder(place.env, place.root.file("tmp")), place.env.runtimeDir);
}

// Repeats the naming rule of lockFolder() and must change with it. The user id keeps users of one
// temporary folder apart: "/tmp" and id 1000 give "/tmp/quillet-1000".
std::string privateFolderIn(const std::string& root) {
    return root + "/quillet-" + std::to_string(::getuid());
}

TEST(LockFolder, IsAPrivateFolderOtherwise) {
    TempFolder tmp;
    // A relative path counts as not set, just like an empty one.
    for (const char* runtimeDir : {"", "relative/run"}) {
        Environment env = Environment::isolatedIn(tmp.path());
        env.runtimeDir = runtimeDir;
        const std::string folder = lockFolder(env, tmp.path());
        EXPECT_EQ(folder, privateFolderIn(tmp.path()));
        struct stat status {};
        // lstat() does not follow links, so a symbolic link to a folder would fail the S_ISDIR
        // check below.
        ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
}

TEST(LockFolder, ClosesAPrivateFolderOpenToOthers) {
    TempFolder tmp;
    const std::string folder = privateFolderIn(tmp.path());
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    // mkdir() has the umask taken off its mode, so 0777 could become 0755; chmod() sets the open
    // mode for certain.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    Environment env = Environment::isolatedIn(tmp.path());
    env.runtimeDir.clear();
    EXPECT_EQ(lockFolder(env, tmp.path()), folder);
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

struct ForeignFolder {
    const char* name;
    std::function<void(const std::string& folder, const TempFolder& tmp)> make;

    friend void PrintTo(const ForeignFolder& c, std::ostream* os) { *os << c.name; }
};

class LockFolderRefuses : public ::testing::TestWithParam<ForeignFolder> {};

// What stands at the private folder's name and is not the user's own folder is never used; the
// mapping still opens, but the mutex cannot be had, so a writable view is never handed out
// unguarded.
TEST_P(LockFolderRefuses, SomethingElseInItsPlace) {
    TempFolder tmp;
    const std::string folder = privateFolderIn(tmp.path());
    GetParam().make(folder, tmp);
    // GTEST_SKIP() inside make() only leaves that function, so the test has to ask for itself
    // whether to stop.
    if (IsSkipped()) {
        return;
    }
    Environment env = Environment::isolatedIn(tmp.path());
    env.runtimeDir.clear();
    EXPECT_EQ(lockFolder(env, tmp.path()), "");

    const std::string path = tmp.write("~tmp.tif", std::string(8, 'p'));
    // The second argument makes the mapping look for its lock folder in the test's temporary
    // folder, where the obstacle was put.
    CMemMapFile file(env, tmp.path());
    ASSERT_EQ(file.open(path, 0, 0, 0, 0), 1);
    EXPECT_FALSE(file.hasMutex());
    // Even an endless wait returns at once with nothing, as there is no mutex that could ever
    // become free.
    EXPECT_EQ(file.lock(CMemMapFile::kInfinite), nullptr);
    // The same file opens and locks read-only, because that needs no mutex.
    ASSERT_EQ(file.open(path, 1, 0, 0, 0), 1);
    EXPECT_NE(file.lock(CMemMapFile::kInfinite), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Places, LockFolderRefuses,
    ::testing::Values(ForeignFolder{"SymbolicLink",
                                    [](const std::string& folder, const TempFolder& tmp) {
                                        // The link leads to a proper folder of the same user, so
                                        // it is the link itself that must be refused.
                                        std::filesystem::create_symlink(tmp.makeFolder("elsewhere"),
                                                                        folder);
                                    }},
                      ForeignFolder{"RegularFile",
                                    [](const std::string& folder, const TempFolder& tmp) {
                                        // write() takes a name inside the temporary folder, so the
                                        // full path is cut down to its last part.
                                        tmp.write(std::filesystem::path(folder).filename().string(),
                                                  "not a folder");
                                    }},
                      ForeignFolder{"AnotherUsersFolder",
                                    [](const std::string& folder, const TempFolder&) {
                                        ::mkdir(folder.c_str(), 0700);
                                        // Only root may give a folder to another user, so the row
                                        // is skipped for everyone else or if chown() fails.
                                        if (::getuid() != 0 ||
                                            ::chown(folder.c_str(), 65534, 65534) != 0) {
                                            GTEST_SKIP() << "needs root to give a folder away";
                                        }
                                    }}),
    test::RowName());

} // namespace
} // namespace quillet
