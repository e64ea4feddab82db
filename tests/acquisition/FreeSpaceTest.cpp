#include "acquisition/FreeSpace.h"

#include "support/ScratchDisk.h"
#include "support/TempFolder.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

namespace quillet {
namespace {

using test::TempFolder;

// Blocks open to this user times block size from coreutils' stat(1), in MiB; with `field` "f"
// the free blocks of the whole file system, root's share included.
std::uint64_t megabytesByStat(const std::string& folder, const char* field = "a") {
    FILE* pipe =
        ::popen(("stat -f -c '%" + std::string(field) + " %S' '" + folder + "'").c_str(), "r");
    if (!pipe) {
        return 0;
    }
    std::array<char, 128> line{};
    const bool read = std::fgets(line.data(), line.size(), pipe) != nullptr;
    ::pclose(pipe);
    std::uint64_t blocks = 0, blockSize = 0;
    std::istringstream(read ? line.data() : "") >> blocks >> blockSize;
    return blocks * blockSize >> 20;
}

// The machine is shared, so the figures may move a little between two questions.
constexpr std::uint64_t kDrift = 512;

void expectNear(std::uint64_t a, std::uint64_t b) {
    EXPECT_LE(a > b ? a - b : b - a, kDrift) << a << " against " << b;
}

TEST(FreeSpace, MeasuresTheFileSystemOfTheFolder) {
    TempFolder folder;
    const std::uint64_t expected = megabytesByStat(folder.path());
    ASSERT_GT(expected, 0u);
    expectNear(freeMegabytes(folder.path()), expected);
    expectNear(FreeSpace().megabytesFree(folder.path()), expected);
}

TEST(FreeSpace, AFolderNotMadeYetIsMeasuredAtItsNearestAncestor) {
    TempFolder folder;
    const std::uint64_t expected = megabytesByStat(folder.path());
    expectNear(freeMegabytes(folder.path() + "/My Scan/2026/December"), expected);
    // Below a file the path cannot exist either; the file's own file system answers.
    const std::string file = folder.write("page.tif", "II");
    expectNear(freeMegabytes(file + "/below"), expected);
    // Linux has no network paths of their own: "//server/share" is a path like any other.
    expectNear(freeMegabytes("//server/share"), megabytesByStat("/"));
}

TEST(FreeSpace, NothingToMeasureGivesNothing) {
    TempFolder folder;
    EXPECT_EQ(freeMegabytes(""), 0u);
    EXPECT_EQ(freeMegabytes(folder.path() + "/" + std::string(300, 'x')), 0u); // name too long
    std::filesystem::create_symlink("loop", folder.file("loop"));
    EXPECT_EQ(freeMegabytes(folder.file("loop") + "/x"), 0u);
}

// The blocks ext4 keeps for root are not the user's: on a disk with half of them kept, only
// the other half counts.
TEST(FreeSpace, CountsOnlyWhatTheUserMayWrite) {
    test::ScratchDisk disk = test::ScratchDisk::ext4(64, 50);
    if (!disk.ready()) {
        GTEST_SKIP() << disk.why();
    }
    const std::uint64_t available = megabytesByStat(disk.path());
    const std::uint64_t free = megabytesByStat(disk.path(), "f");
    ASSERT_GT(free, available + 20) << "mkfs.ext4 kept no blocks for root";
    EXPECT_EQ(freeMegabytes(disk.path()), available);
    EXPECT_EQ(freeMegabytes(disk.path() + "/My Scan"), available);
}

// A relative folder is written below the current directory, and measured there.
TEST(FreeSpace, ARelativeFolderIsMeasuredFromTheCurrentDirectory) {
    TempFolder folder;
    folder.makeFolder("scans");
    const std::string before = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(folder.path().c_str()), 0);
    const std::uint64_t made = freeMegabytes("scans");
    const std::uint64_t notYet = freeMegabytes("scans/2026/Image");
    const std::uint64_t dotted = freeMegabytes("./scans");
    ASSERT_EQ(::chdir(before.c_str()), 0);
    const std::uint64_t expected = megabytesByStat(folder.path());
    ASSERT_GT(expected, 0u);
    expectNear(made, expected);
    expectNear(notYet, expected);
    expectNear(dotted, expected);
}

// A stand-in that answers a fixed figure, as the transfer tests use it.
class FixedFreeSpace : public FreeSpace {
public:
    explicit FixedFreeSpace(std::uint64_t megabytes) : megabytes_(megabytes) {}
    std::uint64_t megabytesFree(const std::string&) const override { return megabytes_; }

private:
    std::uint64_t megabytes_;
};

TEST(FreeSpace, APageNeedsThreeHundredMegabytes) {
    struct Case {
        std::uint64_t megabytes;
        bool room;
    };
    for (const Case& c : {Case{0, false}, Case{299, false}, Case{300, true}, Case{1 << 20, true}}) {
        EXPECT_EQ(FixedFreeSpace(c.megabytes).roomForPage("/anywhere"), c.room) << c.megabytes;
    }
}

} // namespace
} // namespace quillet
