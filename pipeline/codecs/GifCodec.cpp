// GIF: written as a 2-colour palette for 1-bit pages, a 256-grey palette for grey pages and
// for colour the page's own colours when it has at most 256, else a 256-colour median-cut
// palette of the colours' exact means. The file is laid out and LZW-coded code for code as
// giflib's encoder (EGifPutLine) writes it, by a coder of our own that keeps its table in the
// cache. Read through giflib: the first image of the file on its logical screen. giflib
// reports through error codes only; their texts go to the call's error text.

#include "pipeline/codecs/GifCodec.h"

#include "pipeline/codecs/CodecFile.h"
#include "pipeline/codecs/EncoderPool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <gif_lib.h>
#include <memory>
#include <utility>
#include <vector>

namespace quillet {

namespace {

std::string gifError(const char* what, int code) {
    const char* text = GifErrorString(code);
    return std::string(what) + ": " + (text != nullptr ? text : "unknown giflib error");
}

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

int readMemory(GifFileType* gif, GifByteType* buffer, int size) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    if (size <= 0) {
        return 0;
    }
    const std::size_t count =
        std::min(static_cast<std::size_t>(size), reader->size - reader->offset);
    std::memcpy(buffer, reader->data + reader->offset, count);
    reader->offset += count;
    return static_cast<int>(count);
}

class OpenedGif {
public:
    explicit OpenedGif(GifFileType* gif) : gif_(gif) {}
    ~OpenedGif() {
        if (gif_ != nullptr) {
            int ignored = 0;
            DGifCloseFile(gif_, &ignored);
        }
    }
    OpenedGif(const OpenedGif&) = delete;
    OpenedGif& operator=(const OpenedGif&) = delete;
    GifFileType* get() const { return gif_; }

private:
    GifFileType* gif_;
};

// ---- writing ---------------------------------------------------------------------------------

// `value` with its bytes in memory least significant first.
inline std::uint64_t leastSignificantFirst(std::uint64_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        return value;
    } else {
        std::uint64_t swapped = 0;
        for (int i = 0; i < 8; ++i) {
            swapped = swapped << 8 | (value >> (8 * i) & 0xFF);
        }
        return swapped;
    }
}

// The LZW coder of GIF image data as giflib's encoder runs it: a clear code first, codes one
// bit wider whenever the next free code no longer fits, a clear code when code 4095 would be
// taken, the end code, and the bytes in sub-blocks of 255. The table is indexed directly by
// (pixel, prefix code), one load a pixel; the prefixes of one pixel value lie side by side, so
// that a page of few colours works in a few cache lines. A clear empties only the entries that
// were taken. A phrase that starts a run of one pixel value takes the run at once: the codes of
// 1, 2, 3... copies of every value are kept in order, so a run costs a step per code it sends,
// not one per pixel, and the codes are those of the pixel by pixel walk.
class GifLzwCoder {
public:
    GifLzwCoder(std::vector<std::uint8_t>& out, int minCodeSize)
        : out_(out), minCodeSize_(minCodeSize), clearCode_(1 << minCodeSize),
          endCode_(clearCode_ + 1),
          next_(static_cast<std::size_t>(kCodes) << minCodeSize, std::uint16_t{0}),
          runCodes_(new std::uint16_t[static_cast<std::size_t>(kCodes) << minCodeSize]),
          runsKnown_(std::size_t{1} << minCodeSize) {
        out_.push_back(static_cast<std::uint8_t>(minCodeSize));
        reset();
        emit(static_cast<std::uint32_t>(clearCode_));
    }

    // `pixels` are below 2 to the power of the minimum code size.
    void put(const std::uint8_t* pixels, std::size_t count) {
        std::size_t i = 0;
        if (current_ < 0 && count > 0) {
            i = startPhrase(pixels, count, 0);
        }
        std::uint32_t code = static_cast<std::uint32_t>(current_);
        const std::uint16_t* next = next_.data();
        while (i < count) {
            const std::uint32_t pixel = pixels[i];
            const std::uint32_t slot = slotOf(code, pixel);
            const std::uint32_t child = next[slot];
            if (child != 0) {
                code = child;
                ++i;
                continue;
            }
            emit(code);
            add(slot);
            i = startPhrase(pixels, count, i);
            code = static_cast<std::uint32_t>(current_);
        }
        current_ = static_cast<int>(code);
    }

    void finish() {
        if (current_ >= 0) {
            emit(static_cast<std::uint32_t>(current_));
        }
        emit(static_cast<std::uint32_t>(endCode_));
        for (; bitCount_ > 0; bitCount_ -= std::min(bitCount_, 8)) {
            packed_[used_++] = static_cast<std::uint8_t>(bits_); // emit() left room
            bits_ >>= 8;
        }
        // The code bytes in sub-blocks of 255 (the last one shorter), then the empty block that
        // ends the image data.
        for (std::size_t at = 0; at < used_; at += 255) {
            const std::size_t size = std::min<std::size_t>(255, used_ - at);
            out_.push_back(static_cast<std::uint8_t>(size));
            out_.insert(out_.end(), packed_.begin() + static_cast<std::ptrdiff_t>(at),
                        packed_.begin() + static_cast<std::ptrdiff_t>(at + size));
        }
        out_.push_back(0);
    }

private:
    static constexpr int kLastCode = 4095;
    static constexpr std::uint32_t kCodes = 4096;
    // A phrase that starts with this many equal pixels is coded as a run.
    static constexpr std::size_t kRunStart = 4;
    static_assert(kRunStart == sizeof(std::uint32_t));

    static std::uint32_t slotOf(std::uint32_t code, std::uint32_t pixel) {
        return pixel << 12 | code;
    }

    // A phrase starts at `at`: its first pixel, or the whole run of it when one starts here.
    // Returns the position after the pixels taken; current_ is the phrase's code so far.
    std::size_t startPhrase(const std::uint8_t* pixels, std::size_t count, std::size_t at) {
        current_ = pixels[at];
        if (at + kRunStart <= count) {
            std::uint32_t head = 0;
            std::memcpy(&head, pixels + at, kRunStart);
            if (head == 0x01010101u * pixels[at]) {
                return run(pixels, count, at);
            }
        }
        return at + 1;
    }

    // The pixels from `at` on that equal the one at `at`, at least 1.
    static std::size_t runLength(const std::uint8_t* pixels, std::size_t count, std::size_t at) {
        const std::uint64_t pattern = 0x0101010101010101ull * pixels[at];
        std::size_t end = at + 1;
        for (; end + 8 <= count; end += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, pixels + end, 8);
            if (const std::uint64_t differ = word ^ pattern; differ != 0) {
                // The first pixel that differs: the lowest differing byte on a little-endian
                // machine, the highest on a big-endian one.
                if constexpr (std::endian::native == std::endian::little) {
                    return end + static_cast<std::size_t>(std::countr_zero(differ) / 8) - at;
                } else {
                    return end + static_cast<std::size_t>(std::countl_zero(differ) / 8) - at;
                }
            }
        }
        while (end < count && pixels[end] == pixels[at]) {
            ++end;
        }
        return end - at;
    }

    // A phrase starts at `at` with a run of its pixel value v: while the run is longer than
    // the longest run code of v, that code goes out and the next longer one is taken, and the
    // next phrase starts with v again; the rest of the run is the code of as many copies.
    std::size_t run(const std::uint8_t* pixels, std::size_t count, std::size_t at) {
        const std::uint32_t v = pixels[at];
        const std::size_t length = runLength(pixels, count, at);
        std::size_t left = length;
        std::uint16_t* codes = runCodes_.get() + v * kCodes;
        std::uint16_t& known = runsKnown_[v]; // a clear sets it back to 1
        // Longer run codes that the pixel by pixel walk took since.
        while (const std::uint16_t longer = next_[slotOf(codes[known - 1], v)]) {
            codes[known++] = longer;
        }
        while (left > known) {
            const std::uint32_t longest = codes[known - 1];
            left -= known;
            emit(longest);
            const auto code = static_cast<std::uint16_t>(nextCode_);
            if (add(slotOf(longest, v))) {
                codes[known++] = code;
            }
        }
        current_ = codes[left - 1];
        return at + length;
    }

    // The table entry of the phrase just sent and the pixel after it; a clear when the table is
    // full (false).
    bool add(std::uint32_t slot) {
        if (nextCode_ >= kLastCode) {
            emit(static_cast<std::uint32_t>(clearCode_));
            reset();
            return false;
        }
        next_[slot] = static_cast<std::uint16_t>(nextCode_++);
        taken_[takenCount_++] = slot;
        return true;
    }

    void reset() {
        for (std::size_t i = 0; i < takenCount_; ++i) {
            next_[taken_[i]] = 0; // codes in the table are never 0: they start above the end code
        }
        takenCount_ = 0;
        for (std::size_t v = 0; v < runsKnown_.size(); ++v) {
            runCodes_[v * kCodes] = static_cast<std::uint16_t>(v);
            runsKnown_[v] = 1;
        }
        nextCode_ = endCode_ + 1;
        width_ = minCodeSize_ + 1;
        widthLimit_ = 1 << width_;
    }

    // Codes go out least significant bit first; the whole bit buffer is stored and the write
    // position moves on by the bytes it filled.
    void emit(std::uint32_t code) {
        if (used_ + 8 > packed_.size()) {
            packed_.resize(std::max<std::size_t>(2 * packed_.size(), 1 << 16));
        }
        bits_ |= static_cast<std::uint64_t>(code) << bitCount_;
        bitCount_ += width_;
        const std::uint64_t bytes = leastSignificantFirst(bits_);
        std::memcpy(packed_.data() + used_, &bytes, 8);
        used_ += static_cast<std::size_t>(bitCount_ / 8);
        bits_ >>= bitCount_ & ~7;
        bitCount_ &= 7;
        // As giflib: the width grows after the code that filled the current width went out.
        if (nextCode_ >= widthLimit_ && width_ < 12) {
            widthLimit_ = 1 << ++width_;
        }
    }

    std::vector<std::uint8_t>& out_;
    const int minCodeSize_;
    const int clearCode_;
    const int endCode_;
    std::vector<std::uint16_t> next_; // the code of (pixel, prefix), 0 where there is none
    std::array<std::uint32_t, kCodes> taken_{}; // the entries of next_ set since the last clear
    std::size_t takenCount_ = 0;
    // The codes of runs of 1, 2, 3... copies of each pixel value, kCodes places for each value,
    // and how many of them are known; the table may have more of them.
    std::unique_ptr<std::uint16_t[]> runCodes_;
    std::vector<std::uint16_t> runsKnown_;
    int nextCode_ = 0;
    int width_ = 0;
    int widthLimit_ = 0;
    int current_ = -1; // the code of the pixels taken so far, -1 before the first pixel
    std::uint64_t bits_ = 0;
    int bitCount_ = 0;
    std::vector<std::uint8_t> packed_; // the code bytes before they are cut into sub-blocks
    std::size_t used_ = 0;
};

void put16(std::vector<std::uint8_t>& out, std::int32_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8 & 0xFF));
}

// The colour of pixel x of a colour row as 0xRRGGBB.
inline std::uint32_t rgbOf(const std::uint8_t* row, std::int32_t x, bool argb) {
    const std::uint8_t* p = row + (argb ? 4 : 3) * static_cast<std::size_t>(x);
    return argb ? std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]
                : std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

// The rows of the bands that the encoder pool's threads take one after the other as they come
// free, and the number of such bands of a page.
constexpr std::int32_t kBandRows = 16;

std::size_t takenBandsOf(const ImageFrame& frame) {
    return static_cast<std::size_t>(frame.height() + kBandRows - 1) / kBandRows;
}

// The threads worth taking such bands of a page: at most one for every 64K pixels.
std::size_t threadsFor(const ImageFrame& frame) {
    const std::size_t pixels =
        static_cast<std::size_t>(frame.width()) * static_cast<std::size_t>(frame.height());
    return std::min({EncoderPool::shared().threadCount(), takenBandsOf(frame), pixels / 65536 + 1});
}

// Bands of rows of a page for the encoder pool: a few per thread, at least 64 rows each.
std::size_t bandsOf(const ImageFrame& frame) {
    const std::size_t byRows = static_cast<std::size_t>(frame.height()) / 64 + 1;
    return std::min(byRows, EncoderPool::shared().threadCount() * 2);
}

std::pair<std::int32_t, std::int32_t> bandRows(const ImageFrame& frame, std::size_t band,
                                               std::size_t bands) {
    const auto rows = static_cast<std::uint64_t>(frame.height());
    return {static_cast<std::int32_t>(rows * band / bands),
            static_cast<std::int32_t>(rows * (band + 1) / bands)};
}

// At most 256 colours (0xRRGGBB), each with its index in the order it was added.
class ExactColours {
public:
    ExactColours() { keys_.fill(kNone); }

    std::size_t size() const { return count_; }

    // Adds `colour` unless it is there already; false when it is new and 256 are there.
    bool add(std::uint32_t colour) {
        const std::size_t slot = slotOf(colour);
        if (keys_[slot] == colour) {
            return true;
        }
        if (count_ == 256) {
            return false;
        }
        keys_[slot] = colour;
        values_[slot] = static_cast<std::uint8_t>(count_++);
        return true;
    }

    // The index of a colour of the set.
    std::uint8_t indexOf(std::uint32_t colour) const { return values_[slotOf(colour)]; }

private:
    static constexpr std::size_t kSlots = 1024;
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // The slot of `colour`, or the free one where it goes.
    std::size_t slotOf(std::uint32_t colour) const {
        std::size_t slot = (colour * 2654435761u) >> (32 - 10);
        while (keys_[slot] != kNone && keys_[slot] != colour) {
            slot = (slot + 1) & (kSlots - 1);
        }
        return slot;
    }

    std::array<std::uint32_t, kSlots> keys_;
    std::array<std::uint8_t, kSlots> values_{};
    std::size_t count_ = 0;
};

// A colour page's palette and the index of every colour in it.
class ColourPalette {
public:
    // The page's own colours when it has at most 256 (in the order they first appear), else
    // the median cut.
    explicit ColourPalette(const ImageFrame& frame) : argb_(frame.format() == PixelFormat::Argb32) {
        if (!takeExactColours(frame)) {
            exact_ = false;
            medianCut(frame);
        }
    }

    const std::vector<GifColorType>& colours() const { return colours_; }

    void indicesOfRow(const std::uint8_t* row, std::int32_t width, std::uint8_t* indices) const {
        std::uint32_t last = 0xFFFFFFFFu;
        std::uint8_t lastIndex = 0;
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint32_t colour = rgbOf(row, x, argb_);
            if (colour != last) {
                last = colour;
                lastIndex = exact_ ? exactColours_.indexOf(colour) : binIndex_[binOf(colour)];
            }
            indices[x] = lastIndex;
        }
    }

private:
    // Bands of rows list their own colours side by side on the encoder pool, each in the order
    // they first appear in it, and stop once any band has more than 256; the lists taken band
    // after band give the page's colours in the order they first appear in the page.
    bool takeExactColours(const ImageFrame& frame) {
        struct Listed {
            std::array<std::uint32_t, 256> colours;
            std::size_t count;
        };
        const std::size_t bands = bandsOf(frame);
        std::vector<Listed> listed(bands);
        std::atomic<bool> tooMany{false};
        EncoderPool::shared().run(bands, [&](std::size_t band) {
            ExactColours seen;
            Listed& list = listed[band];
            list.count = 0;
            std::uint32_t last = 0xFFFFFFFFu;
            const auto [y0, y1] = bandRows(frame, band, bands);
            for (std::int32_t y = y0; y < y1 && !tooMany.load(std::memory_order_relaxed); ++y) {
                const std::uint8_t* row = frame.row(y);
                for (std::int32_t x = 0; x < frame.width(); ++x) {
                    const std::uint32_t colour = rgbOf(row, x, argb_);
                    if (colour == last) {
                        continue;
                    }
                    last = colour;
                    if (!seen.add(colour)) {
                        tooMany.store(true, std::memory_order_relaxed);
                        return;
                    }
                    if (seen.size() > list.count) {
                        list.colours[list.count++] = colour;
                    }
                }
            }
        });
        if (tooMany.load(std::memory_order_relaxed)) {
            return false;
        }
        for (const Listed& list : listed) {
            for (std::size_t i = 0; i < list.count; ++i) {
                const std::uint32_t colour = list.colours[i];
                const std::size_t before = exactColours_.size();
                if (!exactColours_.add(colour)) {
                    colours_.clear();
                    return false; // a 257th colour
                }
                if (exactColours_.size() > before) {
                    colours_.push_back({static_cast<GifByteType>(colour >> 16),
                                        static_cast<GifByteType>(colour >> 8 & 0xFF),
                                        static_cast<GifByteType>(colour & 0xFF)});
                }
            }
        }
        colours_.resize(256, GifColorType{0, 0, 0});
        return true;
    }

    // Colours are counted in bins of 5 bits per channel; the palette colour of a box is the
    // mean of the exact colours in it, so no low bits are lost.
    static std::size_t binOf(std::uint32_t colour) {
        return (colour >> 19 & 0x1F) << 10 | (colour >> 11 & 0x1F) << 5 | (colour >> 3 & 0x1F);
    }

    static int axisOf(std::uint16_t bin, int axis) { return (bin >> (10 - 5 * axis)) & 0x1F; }

    // Bins [begin, end) of the sorted bin list, and how far their values spread along each
    // channel.
    struct Box {
        std::size_t begin;
        std::size_t end;
        std::array<int, 3> span;
    };

    static Box boxOf(const std::vector<std::uint16_t>& bins, std::size_t begin, std::size_t end) {
        Box box{begin, end, {0, 0, 0}};
        for (int axis = 0; axis < 3; ++axis) {
            int low = 31;
            int high = 0;
            for (std::size_t b = begin; b < end; ++b) {
                const int v = axisOf(bins[b], axis);
                low = std::min(low, v);
                high = std::max(high, v);
            }
            box.span[static_cast<std::size_t>(axis)] = high - low;
        }
        return box;
    }

    void medianCut(const ImageFrame& frame) {
        constexpr std::size_t kBins = 32768;
        // The pool's threads count bands of rows into histograms of their own, a band at a
        // time as each thread comes free (runs of one colour at once), then the histograms are
        // added up range of bins by range of bins.
        struct Bin {
            std::uint64_t count;
            std::array<std::uint64_t, 3> sum;
        };
        const auto addRun = [](Bin* bin, std::uint32_t colour, std::uint64_t pixels) {
            Bin& b = bin[binOf(colour)];
            b.count += pixels;
            b.sum[0] += pixels * (colour >> 16);
            b.sum[1] += pixels * (colour >> 8 & 0xFF);
            b.sum[2] += pixels * (colour & 0xFF);
        };
        EncoderPool& pool = EncoderPool::shared();
        const std::size_t bands = takenBandsOf(frame);
        const std::size_t counters = threadsFor(frame);
        const std::unique_ptr<Bin[]> counted(new Bin[counters * kBins]);
        std::vector<char> counting(counters, 0); // whether a histogram took any band
        std::atomic<std::size_t> nextBand{0};
        pool.run(counters, [&](std::size_t counter) {
            Bin* bin = counted.get() + counter * kBins;
            for (std::size_t band = nextBand.fetch_add(1, std::memory_order_relaxed); band < bands;
                 band = nextBand.fetch_add(1, std::memory_order_relaxed)) {
                if (counting[counter] == 0) {
                    std::fill(bin, bin + kBins, Bin{0, {0, 0, 0}});
                    counting[counter] = 1;
                }
                const auto y0 = static_cast<std::int32_t>(band) * kBandRows;
                const std::int32_t y1 = std::min(y0 + kBandRows, frame.height());
                for (std::int32_t y = y0; y < y1; ++y) {
                    const std::uint8_t* row = frame.row(y);
                    std::uint32_t colour = rgbOf(row, 0, argb_);
                    std::uint64_t run = 0;
                    for (std::int32_t x = 0; x < frame.width(); ++x) {
                        const std::uint32_t next = rgbOf(row, x, argb_);
                        if (next != colour) {
                            addRun(bin, colour, run);
                            colour = next;
                            run = 0;
                        }
                        ++run;
                    }
                    addRun(bin, colour, run);
                }
            }
        });
        std::vector<std::uint64_t> count(kBins);
        std::vector<std::array<std::uint64_t, 3>> sum(kBins);
        const std::size_t ranges = counters; // as many ranges of bins as histograms
        pool.run(ranges, [&](std::size_t range) {
            for (std::size_t b = range * kBins / ranges; b < (range + 1) * kBins / ranges; ++b) {
                Bin total{0, {0, 0, 0}};
                for (std::size_t counter = 0; counter < counters; ++counter) {
                    if (counting[counter] == 0) {
                        continue;
                    }
                    const Bin& bin = counted[counter * kBins + b];
                    total.count += bin.count;
                    for (std::size_t c = 0; c < 3; ++c) {
                        total.sum[c] += bin.sum[c];
                    }
                }
                count[b] = total.count;
                sum[b] = total.sum;
            }
        });
        std::vector<std::uint16_t> bins;
        for (std::size_t b = 0; b < kBins; ++b) {
            if (count[b] != 0) {
                bins.push_back(static_cast<std::uint16_t>(b));
            }
        }
        std::vector<Box> boxes{boxOf(bins, 0, bins.size())};
        while (boxes.size() < 256) {
            // The box whose colours spread widest along one channel is cut at the median pixel.
            std::size_t widest = boxes.size();
            int widestAxis = 0;
            int widestSpan = 0;
            for (std::size_t i = 0; i < boxes.size(); ++i) {
                const Box& box = boxes[i];
                if (box.end - box.begin < 2) {
                    continue;
                }
                for (int axis = 0; axis < 3; ++axis) {
                    if (box.span[static_cast<std::size_t>(axis)] > widestSpan) {
                        widestSpan = box.span[static_cast<std::size_t>(axis)];
                        widest = i;
                        widestAxis = axis;
                    }
                }
            }
            if (widest == boxes.size()) {
                break; // every box is one bin
            }
            const Box box = boxes[widest];
            std::sort(bins.begin() + static_cast<std::ptrdiff_t>(box.begin),
                      bins.begin() + static_cast<std::ptrdiff_t>(box.end),
                      [&](std::uint16_t a, std::uint16_t b) {
                          return axisOf(a, widestAxis) < axisOf(b, widestAxis);
                      });
            std::uint64_t total = 0;
            for (std::size_t b = box.begin; b < box.end; ++b) {
                total += count[bins[b]];
            }
            std::uint64_t below = 0;
            std::size_t cut = box.begin + 1;
            for (std::size_t b = box.begin; b + 1 < box.end; ++b) {
                below += count[bins[b]];
                cut = b + 1;
                if (2 * below >= total) {
                    break;
                }
            }
            boxes[widest] = boxOf(bins, box.begin, cut);
            boxes.push_back(boxOf(bins, cut, box.end));
        }
        binIndex_.assign(kBins, 0);
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            std::uint64_t n = 0;
            std::array<std::uint64_t, 3> total{0, 0, 0};
            for (std::size_t b = boxes[i].begin; b < boxes[i].end; ++b) {
                n += count[bins[b]];
                for (std::size_t c = 0; c < 3; ++c) {
                    total[c] += sum[bins[b]][c];
                }
                binIndex_[bins[b]] = static_cast<std::uint8_t>(i);
            }
            const auto mean = [&](std::size_t c) {
                return static_cast<GifByteType>((total[c] + n / 2) / n);
            };
            colours_.push_back({mean(0), mean(1), mean(2)});
        }
        colours_.resize(256, GifColorType{0, 0, 0});
    }

    bool argb_;
    bool exact_ = true;
    std::vector<GifColorType> colours_;
    ExactColours exactColours_;
    std::vector<std::uint8_t> binIndex_;
};

// A colour page's palette indices, coded as they come: bands of rows are looked up side by
// side on the encoder pool, and the one thread that codes takes the bands in order, each as
// soon as it is looked up (or looks it up itself when no other thread has taken it yet), so
// that the coding starts with the first band, whatever the number of threads. Throws what
// the coder throws once every band is looked up.
void codeColourPage(const ImageFrame& frame, const ColourPalette& palette, GifLzwCoder& coder) {
    const auto width = static_cast<std::size_t>(frame.width());
    const std::size_t bands = takenBandsOf(frame);
    const std::size_t count = width * static_cast<std::size_t>(frame.height());
    // Left as it is allocated: every band is looked up before it is coded.
    const std::unique_ptr<GifByteType[]> indices(new GifByteType[count]);
    const std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[bands]());
    std::atomic<std::size_t> nextBand{0};
    // Looks up the next band nobody has taken; false when there is none.
    const auto lookUpNext = [&] {
        const std::size_t band = nextBand.fetch_add(1, std::memory_order_relaxed);
        if (band >= bands) {
            return false;
        }
        const auto y0 = static_cast<std::int32_t>(band) * kBandRows;
        const std::int32_t y1 = std::min(y0 + kBandRows, frame.height());
        for (std::int32_t y = y0; y < y1; ++y) {
            palette.indicesOfRow(frame.row(y), frame.width(),
                                 indices.get() + static_cast<std::size_t>(y) * width);
        }
        done[band].store(true, std::memory_order_release);
        done[band].notify_all();
        return true;
    };
    std::exception_ptr failure;
    EncoderPool& pool = EncoderPool::shared();
    pool.run(threadsFor(frame), [&](std::size_t part) {
        if (part != 0) {
            while (lookUpNext()) {
            }
            return;
        }
        try {
            for (std::size_t band = 0; band < bands; ++band) {
                while (!done[band].load(std::memory_order_acquire)) {
                    if (nextBand.load(std::memory_order_relaxed) <= band) {
                        lookUpNext();
                    } else {
                        done[band].wait(false, std::memory_order_acquire);
                    }
                }
                const std::size_t begin = band * kBandRows * width;
                coder.put(indices.get() + begin, std::min(kBandRows * width, count - begin));
            }
        } catch (...) {
            failure = std::current_exception();
            while (lookUpNext()) {
            }
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

class GifCodec final : public ImageCodec {
public:
    bool recognises(std::span<const std::uint8_t> head) const override {
        return head.size() >= 6 && std::memcmp(head.data(), "GIF", 3) == 0 &&
               (std::memcmp(head.data() + 3, "87a", 3) == 0 ||
                std::memcmp(head.data() + 3, "89a", 3) == 0);
    }

    ImageStatus decode(std::span<const std::uint8_t> bytes, std::int32_t index,
                       const DecodeLimits& limits, ImageFrame& frame,
                       std::string& error) const override {
        frame = ImageFrame();
        if (index != 0) {
            error = "only the first image of a GIF file is read";
            return ImageStatus::InvalidParameter;
        }
        if (!recognises(bytes)) {
            error = "not a GIF file";
            return ImageStatus::UnknownImageFormat;
        }
        MemoryReader reader{bytes.data(), bytes.size(), 0};
        int code = 0;
        OpenedGif gif(DGifOpen(&reader, readMemory, &code));
        if (gif.get() == nullptr) {
            error = gifError("cannot open GIF", code);
            return ImageStatus::CorruptData;
        }
        GifFileType* g = gif.get();
        if (g->SWidth <= 0 || g->SHeight <= 0) {
            error = "GIF screen without a size";
            return ImageStatus::CorruptData;
        }
        if (g->SWidth > limits.maxWidth || g->SHeight > limits.maxHeight) {
            error = "GIF screen exceeds the limits";
            return ImageStatus::TooLarge;
        }
        for (;;) {
            GifRecordType record = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(g, &record) == GIF_ERROR) {
                error = gifError("cannot read GIF record", g->Error);
                return ImageStatus::CorruptData;
            }
            if (record == TERMINATE_RECORD_TYPE) {
                error = "GIF file without an image";
                return ImageStatus::CorruptData;
            }
            if (record == EXTENSION_RECORD_TYPE) {
                int extension = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(g, &extension, &block) == GIF_ERROR) {
                    error = gifError("cannot read GIF extension", g->Error);
                    return ImageStatus::CorruptData;
                }
                while (block != nullptr) {
                    if (DGifGetExtensionNext(g, &block) == GIF_ERROR) {
                        error = gifError("cannot read GIF extension", g->Error);
                        return ImageStatus::CorruptData;
                    }
                }
                continue;
            }
            if (record == IMAGE_DESC_RECORD_TYPE) {
                return readImage(g, limits, frame, error);
            }
        }
    }

    ImageStatus encode(const ImageFrame& frame, std::optional<EncoderParameter> parameter,
                       const std::string& path, std::string& error) const override {
        if (frame.empty()) {
            error = "no pixels to save";
            return ImageStatus::InvalidParameter;
        }
        if (parameter) {
            error = "the GIF encoder takes no parameters";
            return ImageStatus::InvalidParameter;
        }
        if (frame.width() > 65535 || frame.height() > 65535) {
            error = "image too large for GIF";
            return ImageStatus::TooLarge;
        }
        const std::int32_t width = frame.width();
        const std::int32_t height = frame.height();
        std::vector<std::uint8_t> file;
        try {
            std::vector<GifColorType> colours;
            std::unique_ptr<ColourPalette> palette;
            if (frame.format() == PixelFormat::Bilevel) {
                const GifByteType zero = frame.zeroIsWhite ? 255 : 0;
                const auto one = static_cast<GifByteType>(255 - zero);
                colours = {{zero, zero, zero}, {one, one, one}};
            } else if (frame.format() == PixelFormat::Grey8) {
                colours.resize(256);
                for (std::size_t i = 0; i < 256; ++i) {
                    const auto v = static_cast<GifByteType>(i);
                    colours[i] = {v, v, v};
                }
            } else {
                palette = std::make_unique<ColourPalette>(frame);
                colours = palette->colours();
            }
            // Header, logical screen and global colour table as giflib writes them: version
            // 87a, colour resolution and table size from the bits per pixel, no background.
            const int bits = colours.size() == 2 ? 1 : 8;
            file.reserve(frame.byteCount() / 2 + 1024);
            const char* version = "GIF87a";
            file.insert(file.end(), version, version + 6);
            put16(file, width);
            put16(file, height);
            file.push_back(static_cast<std::uint8_t>(0x80 | (bits - 1) << 4 | (bits - 1)));
            file.push_back(0);
            file.push_back(0);
            for (const GifColorType& c : colours) {
                file.insert(file.end(), {c.Red, c.Green, c.Blue});
            }
            // One image over the whole screen, no local colour table, not interlaced.
            file.push_back(',');
            put16(file, 0);
            put16(file, 0);
            put16(file, width);
            put16(file, height);
            file.push_back(0);

            auto coder = std::make_unique<GifLzwCoder>(file, std::max(bits, 2));
            if (palette) {
                codeColourPage(frame, *palette, *coder);
            } else {
                std::vector<GifByteType> line(static_cast<std::size_t>(width));
                for (std::int32_t y = 0; y < height; ++y) {
                    const std::uint8_t* in = frame.row(y);
                    if (frame.format() == PixelFormat::Bilevel) {
                        for (std::int32_t x = 0; x < width; ++x) {
                            line[static_cast<std::size_t>(x)] = in[x / 8] >> (7 - x % 8) & 1;
                        }
                        coder->put(line.data(), line.size());
                    } else {
                        coder->put(in, static_cast<std::size_t>(width));
                    }
                }
            }
            coder->finish();
            file.push_back(';');
        } catch (...) {
            error = "out of memory for the GIF encoder";
            return ImageStatus::OutOfMemory;
        }
        OutputFile out;
        if (const auto status = out.open(path, error); status != ImageStatus::Ok) {
            return status;
        }
        out.write(file.data(), file.size());
        return out.commit(error);
    }

private:
    static ImageStatus readImage(GifFileType* g, const DecodeLimits& limits, ImageFrame& frame,
                                 std::string& error) {
        if (DGifGetImageDesc(g) == GIF_ERROR) {
            error = gifError("cannot read GIF image descriptor", g->Error);
            return ImageStatus::CorruptData;
        }
        const GifImageDesc& desc = g->Image;
        if (desc.Width <= 0 || desc.Height <= 0 || desc.Width > limits.maxWidth ||
            desc.Height > limits.maxHeight) {
            error = "GIF image size out of range";
            return desc.Width > 0 && desc.Height > 0 ? ImageStatus::TooLarge
                                                     : ImageStatus::CorruptData;
        }
        const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : g->SColorMap;
        if (map == nullptr || map->ColorCount <= 0 || map->Colors == nullptr) {
            error = "GIF image without a colour map";
            return ImageStatus::CorruptData;
        }
        const auto count = static_cast<std::size_t>(std::min(map->ColorCount, 256));
        bool grey = true;
        for (std::size_t i = 0; i < count; ++i) {
            const GifColorType& c = map->Colors[i];
            grey = grey && c.Red == c.Green && c.Green == c.Blue;
        }
        const GifColorType& first = map->Colors[0];
        const bool bilevel = grey && count == 2 &&
                             ((first.Red == 0 && map->Colors[1].Red == 255) ||
                              (first.Red == 255 && map->Colors[1].Red == 0));
        const PixelFormat format = bilevel ? PixelFormat::Bilevel
                                   : grey  ? PixelFormat::Grey8
                                           : PixelFormat::Rgb24;
        if (const auto status = frame.allocate(g->SWidth, g->SHeight, format, limits, true);
            status != ImageStatus::Ok) {
            error = "GIF image too large or out of memory";
            return status;
        }
        frame.zeroIsWhite = bilevel && first.Red == 255;
        std::vector<GifPixelType> line;
        try {
            line.resize(static_cast<std::size_t>(desc.Width));
        } catch (...) {
            frame = ImageFrame();
            return ImageStatus::OutOfMemory;
        }
        if (g->SBackGroundColor >= 0 && static_cast<std::size_t>(g->SBackGroundColor) < count &&
            (desc.Left != 0 || desc.Top != 0 || desc.Width < g->SWidth ||
             desc.Height < g->SHeight)) {
            for (std::int32_t y = 0; y < frame.height(); ++y) {
                putRun(frame, y, 0, frame.width(), nullptr,
                       static_cast<GifPixelType>(g->SBackGroundColor), map, count);
            }
        }
        static constexpr int kStart[] = {0, 4, 2, 1};
        static constexpr int kStep[] = {8, 8, 4, 2};
        const int passes = desc.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const int start = desc.Interlace ? kStart[pass] : 0;
            const int step = desc.Interlace ? kStep[pass] : 1;
            for (int r = start; r < desc.Height; r += step) {
                if (DGifGetLine(g, line.data(), desc.Width) == GIF_ERROR) {
                    error = gifError("cannot read GIF pixels", g->Error);
                    frame = ImageFrame();
                    return ImageStatus::CorruptData;
                }
                const int y = desc.Top + r;
                if (y < 0 || y >= frame.height() || desc.Left >= frame.width()) {
                    continue;
                }
                const int run = std::min(desc.Width, frame.width() - desc.Left);
                putRun(frame, y, desc.Left, run, line.data(), 0, map, count);
            }
        }
        return ImageStatus::Ok;
    }

    // Stores `length` pixels at (x, y): the indices in `line`, or `fill` when `line` is
    // null.
    static void putRun(ImageFrame& frame, int y, int x0, int length, const GifPixelType* line,
                       GifPixelType fill, const ColorMapObject* map, std::size_t count) {
        std::uint8_t* out = frame.row(y);
        for (int i = 0; i < length; ++i) {
            const int x = x0 + i;
            std::size_t entry = line != nullptr ? line[i] : fill;
            if (entry >= count) {
                entry = 0;
            }
            const GifColorType& c = map->Colors[entry];
            switch (frame.format()) {
            case PixelFormat::Bilevel: {
                const auto mask = static_cast<std::uint8_t>(0x80 >> (x % 8));
                if (entry != 0) {
                    out[x / 8] = static_cast<std::uint8_t>(out[x / 8] | mask);
                } else {
                    out[x / 8] = static_cast<std::uint8_t>(out[x / 8] & ~mask);
                }
                break;
            }
            case PixelFormat::Grey8:
                out[x] = c.Red;
                break;
            default:
                out[3 * x] = c.Red;
                out[3 * x + 1] = c.Green;
                out[3 * x + 2] = c.Blue;
                break;
            }
        }
    }
};

} // namespace

const ImageCodec& gifCodec() {
    static const GifCodec codec;
    return codec;
}

} // namespace quillet
