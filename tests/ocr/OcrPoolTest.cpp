// The pool of recognition engines: pages recognised side by side from files and from memory,
// tasks submitted from several threads, and a cancelled task that never runs.

#include "ocr/OcrPool.h"
#include "ocr/OcrStep.h"

#include "support/Command.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quillet {
namespace {

// A small page of two words at 300 dpi, drawn by ImageMagick.
std::string drawPage(test::TempFolder& folder, const std::string& name, const std::string& words) {
    const std::string file = folder.path() + "/" + name;
    EXPECT_EQ(
        test::runCommand("convert -size 700x160 xc:white -depth 8 -font DejaVu-Sans -pointsize 40 "
                         "-fill black -draw \"text 40,100 '" +
                         words + "'\" " + file)
            .status,
        0);
    return file;
}

std::string textOf(const OcrResult& result) {
    std::string text;
    for (const PdfWord& word : result.words) {
        text += word.text + (word.lineEnd ? "\n" : " ");
    }
    return text;
}

TEST(OcrPoolTest, RecognisesPagesFromFilesAndMemoryOnSeveralEngines) {
    test::TempFolder folder;
    const std::string tiff = drawPage(folder, "a.tif", "copper kettle");
    const std::string jpeg = drawPage(folder, "b.jpg", "marble harbour");
    const std::string jpegBytes = test::readFile(jpeg);
    OcrPool pool({"eng", OcrOptions::defaultDataPath(), 3});

    std::vector<std::shared_ptr<OcrTask>> tasks(8);
    // Two submitting threads, as the transfer and the conversion may submit at once.
    std::thread other([&] {
        for (std::size_t i = 0; i < tasks.size(); i += 2) {
            tasks[i] = std::make_shared<OcrTask>(tiff, 300);
            pool.submit(tasks[i]);
        }
    });
    for (std::size_t i = 1; i < tasks.size(); i += 2) {
        tasks[i] = std::make_shared<OcrTask>(
            reinterpret_cast<const std::uint8_t*>(jpegBytes.data()), jpegBytes.size(), 300);
        pool.submit(tasks[i]);
    }
    other.join();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const OcrResult& result = tasks[i]->wait();
        EXPECT_TRUE(result.recognised);
        EXPECT_EQ(textOf(result), i % 2 == 0 ? "copper kettle\n" : "marble harbour\n");
        ASSERT_EQ(result.words.size(), 2u);
        // 40 pixels in, the first word; its box inside the page.
        EXPECT_NEAR(result.words[0].left, 40, 6);
        EXPECT_LE(result.words[1].right, 700u);
    }
}

TEST(OcrPoolTest, ACancelledTaskIsNotRecognisedAndAnUnreadablePageHasNoWords) {
    test::TempFolder folder;
    const std::string page = drawPage(folder, "a.pgm", "lemon tree");
    OcrPool pool({"eng", OcrOptions::defaultDataPath(), 1});
    auto first = std::make_shared<OcrTask>(page, 300);
    auto cancelled = std::make_shared<OcrTask>(page, 300);
    const std::string garbage = "not an image at all";
    auto unreadable = std::make_shared<OcrTask>(
        reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size(), 300);
    pool.submit(first);
    pool.submit(cancelled);
    cancelled->cancel(); // the one engine is busy with the first page meanwhile
    pool.submit(unreadable);
    EXPECT_EQ(textOf(first->wait()), "lemon tree\n");
    EXPECT_FALSE(cancelled->wait().recognised);
    EXPECT_TRUE(cancelled->wait().words.empty());
    EXPECT_FALSE(unreadable->wait().recognised);
}

// A page over the pool's time limit is given up with no words; the engine takes the next
// task all the same.
TEST(OcrPoolTest, APageOverTheTimeLimitHasNoWordsAndTheEngineGoesOn) {
    test::TempFolder folder;
    const std::string page = drawPage(folder, "a.pgm", "lemon tree");
    OcrPool pool({"eng", OcrOptions::defaultDataPath(), 1, std::chrono::milliseconds(1)});
    auto first = std::make_shared<OcrTask>(page, 300);
    auto second = std::make_shared<OcrTask>(page, 300);
    pool.submit(first);
    pool.submit(second);
    for (const auto& task : {first, second}) {
        EXPECT_FALSE(task->wait().recognised);
        EXPECT_TRUE(task->wait().words.empty());
    }
}

} // namespace
} // namespace quillet
