#include "pipeline/codecs/BandedJpeg.h"

#include "pipeline/codecs/JpegErrors.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// after jpeglib.h, which it needs
#include <jerror.h>

// libjpeg's entropy coder and coefficient controller modules, as its internal header declares
// them (the pointers to them are part of the public compression record): the bands replace the
// entropy coder by one that keeps the symbols of their blocks, and the page's compression both
// by ones that hand over the scan already coded.
struct jpeg_entropy_encoder {
    void (*start_pass)(j_compress_ptr info, boolean gatherStatistics);
    boolean (*encode_mcu)(j_compress_ptr info, JBLOCKROW* blocks);
    void (*finish_pass)(j_compress_ptr info);
};

typedef enum { JBUF_PASS_THRU, JBUF_SAVE_SOURCE, JBUF_CRANK_DEST, JBUF_SAVE_AND_PASS } J_BUF_MODE;

struct jpeg_c_coef_controller {
    void (*start_pass)(j_compress_ptr info, J_BUF_MODE passMode);
    boolean (*compress_data)(j_compress_ptr info, JSAMPIMAGE input);
};

// The optimal Huffman table of a table's symbol counts (freq[256] is the reserved code point),
// as libjpeg makes the tables of a page whose settings ask for them; exported by libjpeg,
// declared by its internal header.
extern "C" void jpeg_gen_optimal_table(j_compress_ptr info, JHUFF_TBL* table, long freq[]);

namespace quillet {

namespace {

// ---- a page coded in bands side by side -------------------------------------------------------
//
// The page is cut into bands of whole MCU rows, each compressed on its own, on the runner's
// threads, up to its quantised blocks, whose Huffman symbols (and their extra bits) the band
// keeps in a short list of its own instead of the blocks; each band's symbols are then coded
// with the page's tables on their own, and the page is written with the markers and tables a
// compression of the whole page writes and the bands' codes joined in order. The file is the
// same, byte for byte: colour conversion, the simple (box) downsampling and the DCT of an MCU
// row look at no pixel outside it, the bottom edge is padded only in the last band, as in the
// whole page, and what the entropy coding carries across MCU rows (the DC prediction, the bit
// position) is handed from band to band. The page's blocks are never all in memory at once:
// a band's symbols take a few bytes for a block of 128.

// Pages below this many pixels are coded whole: the bands would not pay for their joining.
constexpr std::size_t kBandedMinimumPixels = std::size_t{1} << 20;
// MCU rows per band at least, so that a band's setup stays small beside its work.
constexpr std::int32_t kBandMinimumMcuRows = 4;

// The largest sampling factors of the page's components.
struct Sampling {
    int horizontal = 1;
    int vertical = 1;
};

Sampling largestSampling(const jpeg_compress_struct& info) {
    Sampling largest;
    for (int ci = 0; ci < info.num_components; ++ci) {
        largest.horizontal = std::max(largest.horizontal, info.comp_info[ci].h_samp_factor);
        largest.vertical = std::max(largest.vertical, info.comp_info[ci].v_samp_factor);
    }
    return largest;
}

// ---- the page's entropy coding, band by band --------------------------------------------------
//
// Baseline Huffman coding of the page's blocks as libjpeg codes them: MCUs in raster order, the
// blocks of an MCU past the right or bottom edge of a component as the band's compression made
// them (the DC of the block before, no AC), the DC of each block as its difference from the
// component's last block. Each band codes its own symbols, the DC of its components' first
// blocks taken from the DC values the band before it ends with, into plain bits; the bands' bits
// are then joined in order with the byte stuffing of the JPEG stream and padded with one bits
// at the end, as libjpeg flushes a scan.

// JPEG's zig-zag order: the natural (row-major) index of the k-th coefficient coded.
constexpr std::uint8_t kZigZag[DCTSIZE2] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// For each row of a block and each pattern of its non-zero coefficients, the places of those
// coefficients in zig-zag order as the bits of a mask.
struct ZigZagMasks {
    std::uint64_t row[DCTSIZE][256] = {};
};

constexpr ZigZagMasks makeZigZagMasks() {
    ZigZagMasks masks;
    int place[DCTSIZE2] = {};
    for (int k = 0; k < DCTSIZE2; ++k) {
        place[kZigZag[k]] = k;
    }
    for (int r = 0; r < DCTSIZE; ++r) {
        for (int pattern = 0; pattern < 256; ++pattern) {
            std::uint64_t mask = 0;
            for (int c = 0; c < DCTSIZE; ++c) {
                if ((pattern >> c & 1) != 0) {
                    mask |= std::uint64_t{1} << place[r * DCTSIZE + c];
                }
            }
            masks.row[r][pattern] = mask;
        }
    }
    return masks;
}

constexpr ZigZagMasks kZigZagMasks = makeZigZagMasks();

// The coefficients of a block that are not zero, bit k for the k-th in zig-zag order.
inline std::uint64_t nonZeroInZigZag(const JBLOCK& block) {
    static_assert(sizeof(JCOEF) == 2);
    std::uint64_t natural = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        const __m128i second =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
        const __m128i zeros =
            _mm_packs_epi16(_mm_cmpeq_epi16(first, zero), _mm_cmpeq_epi16(second, zero));
        const auto set = static_cast<std::uint64_t>(~_mm_movemask_epi8(zeros) & 0xFFFF);
        natural |= set << (16 * i);
    }
#else
    for (int i = 0; i < DCTSIZE2; ++i) {
        natural |= static_cast<std::uint64_t>(block[i] != 0) << i;
    }
#endif
    std::uint64_t mask = 0;
    for (int r = 0; r < DCTSIZE; ++r) {
        mask |= kZigZagMasks.row[r][(natural >> (DCTSIZE * r)) & 0xFF];
    }
    return mask;
}

// The code and its length of every symbol of a Huffman table (length 0: not in the table).
struct HuffmanCodes {
    std::uint32_t code[256] = {};
    std::uint8_t size[256] = {};
};

// The canonical codes of a table as JPEG assigns them (codes of each length in turn, counting
// up); false for a table that does not describe a valid code.
bool deriveCodes(const JHUFF_TBL* table, HuffmanCodes& codes) {
    if (table == nullptr) {
        return false;
    }
    std::uint32_t code = 0;
    int symbol = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < table->bits[length]; ++i, ++symbol) {
            if (symbol >= 256) {
                return false;
            }
            const UINT8 value = table->huffval[symbol];
            codes.code[value] = code++;
            codes.size[value] = static_cast<std::uint8_t>(length);
        }
        if (code >= (std::uint32_t{1} << length) && table->bits[length] > 0) {
            return false;
        }
        code <<= 1;
    }
    return true;
}

// The tables a component of the scan is coded with.
struct ScanComponent {
    int dcTable = 0;
    int acTable = 0;
};

struct PageScan {
    int components = 0;
    ScanComponent component[MAX_COMPS_IN_SCAN];
    HuffmanCodes dcCodes[NUM_HUFF_TBLS];
    HuffmanCodes acCodes[NUM_HUFF_TBLS];
};

// The one scan of the page's compression; false for settings this coder does not take (the page
// is then compressed whole by libjpeg).
bool describeScan(const jpeg_compress_struct& info, PageScan& scan) {
    if (info.num_components < 1 || info.num_components > MAX_COMPS_IN_SCAN ||
        info.scan_info != nullptr || info.progressive_mode || info.arith_code ||
        info.restart_interval != 0 || info.restart_in_rows != 0 ||
        info.data_precision != BITS_IN_JSAMPLE) {
        return false;
    }
    const Sampling largest = largestSampling(info);
    if (info.num_components == 1 && (largest.horizontal != 1 || largest.vertical != 1)) {
        return false;
    }
    scan.components = info.num_components;
    for (int ci = 0; ci < info.num_components; ++ci) {
        const jpeg_component_info& c = info.comp_info[ci];
        if (c.dc_tbl_no < 0 || c.dc_tbl_no >= NUM_HUFF_TBLS || c.ac_tbl_no < 0 ||
            c.ac_tbl_no >= NUM_HUFF_TBLS) {
            return false;
        }
        scan.component[ci].dcTable = c.dc_tbl_no;
        scan.component[ci].acTable = c.ac_tbl_no;
    }
    return true;
}

// The codes of the scan's tables as the page's compression holds them; false for a table that
// is missing or invalid, or, with `everySymbol`, lacks a symbol an 8-bit block can need (a
// table not made for this page must have them all).
bool deriveScanCodes(const jpeg_compress_struct& info, PageScan& scan, bool everySymbol) {
    for (int ci = 0; ci < scan.components; ++ci) {
        const ScanComponent& s = scan.component[ci];
        HuffmanCodes& dc = scan.dcCodes[s.dcTable];
        HuffmanCodes& ac = scan.acCodes[s.acTable];
        if (!deriveCodes(info.dc_huff_tbl_ptrs[s.dcTable], dc) ||
            !deriveCodes(info.ac_huff_tbl_ptrs[s.acTable], ac)) {
            return false;
        }
        if (!everySymbol) {
            continue;
        }
        for (int symbol = 0; symbol <= 11; ++symbol) {
            if (dc.size[symbol] == 0) {
                return false;
            }
        }
        for (int run = 0; run < 16; ++run) {
            for (int width = 1; width <= 10; ++width) {
                if (ac.size[run << 4 | width] == 0) {
                    return false;
                }
            }
        }
        if (ac.size[0x00] == 0 || ac.size[0xF0] == 0) {
            return false;
        }
    }
    return true;
}

// Plain bits, the first in the most significant place of each word.
struct BitString {
    std::vector<std::uint64_t> words;
    std::uint64_t pending = 0; // the last bits, not yet a whole word
    int pendingBits = 0;

    // `count` (1 to 32) bits of `value`, which has no bits above them.
    void put(std::uint64_t value, int count) {
        if (pendingBits + count < 64) {
            pending = pending << count | value;
            pendingBits += count;
            return;
        }
        const int spill = pendingBits + count - 64;
        words.push_back(pending << (count - spill) | value >> spill);
        pending = value & ((std::uint64_t{1} << spill) - 1);
        pendingBits = spill;
    }
};

// The number of bits of a magnitude, as the Huffman categories of JPEG count them.
inline int magnitudeBits(int magnitude) {
    return magnitude == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(magnitude));
}

// How often each symbol of each table occurs; entry 256 is the code point JPEG reserves.
struct SymbolCounts {
    long dc[NUM_HUFF_TBLS][257] = {};
    long ac[NUM_HUFF_TBLS][257] = {};

    void add(const SymbolCounts& other) {
        for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
            for (int i = 0; i < 257; ++i) {
                dc[t][i] += other.dc[t][i];
                ac[t][i] += other.ac[t][i];
            }
        }
    }
};

// A value's category and its bits: the value itself when positive, else one less (in the
// category's width), as JPEG codes DC differences and AC coefficients.
struct ValueBits {
    int width;
    std::uint64_t extra;
};

inline ValueBits valueBits(int value) {
    const int magnitude = value < 0 ? -value : value;
    const int width = magnitudeBits(magnitude);
    return {width, static_cast<std::uint64_t>(static_cast<unsigned>(value < 0 ? value - 1 : value) &
                                              ((1u << width) - 1))};
}

// The symbols of a band's blocks in coding order, as 16-bit words: the symbol's table (bits 8
// to 10: the DC tables, then the AC tables from kAcTables) and the symbol (bits 0 to 7),
// followed by a word of its extra bits when it has any (the symbol's low four bits say how
// many). A word with kFirstDc set stands for the DC difference of a component's first block in
// the band (bits 0 to 7: the component), known only once the band before it is done.
constexpr int kAcTables = NUM_HUFF_TBLS;
constexpr std::uint16_t kFirstDc = 0x800;
static_assert(kAcTables + NUM_HUFF_TBLS <= 8);
// The most words one block takes: a DC, 63 coefficients (each after a run of zeros that needs
// no ZRL of its own here) with their extra bits, or fewer with ZRLs and an end of block.
constexpr std::size_t kMostWordsOfABlock = 2 + 2 * (DCTSIZE2 - 1) + 1;

// The width of the extra bits after a symbol of table `table` of a word.
inline int extraWidth(int table, int symbol) {
    return table < kAcTables ? symbol : symbol & 0x0F;
}

// A band's words, written through a plain pointer: room for the words of an MCU is made before
// it is coded (more(), which may throw), so storing a word checks nothing.
class SymbolWords {
public:
    SymbolWords() = default;
    SymbolWords(const SymbolWords&) = delete;
    SymbolWords& operator=(const SymbolWords&) = delete;
    ~SymbolWords() { std::free(words_); }

    // Room for at least `count` more words.
    void more(std::size_t count) {
        if (capacity_ - size_ >= count) {
            return;
        }
        const std::size_t capacity = std::max(capacity_ * 2, size_ + count);
        auto* words = static_cast<std::uint16_t*>(std::realloc(words_, capacity * 2));
        if (words == nullptr) {
            throw std::bad_alloc();
        }
        words_ = words;
        capacity_ = capacity;
    }
    void put(std::uint16_t word) { words_[size_++] = word; }

    const std::uint16_t* begin() const { return words_; }
    const std::uint16_t* end() const { return words_ + size_; }

private:
    std::uint16_t* words_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Keeps a band's symbols and, with `Counting`, counts them for the page's tables.
template <bool Counting>
struct SymbolSink {
    SymbolWords& words;
    SymbolCounts& counts;

    void dc(const ScanComponent& c, int symbol, std::uint64_t extra, int width) {
        put(c.dcTable, symbol, extra, width);
        if constexpr (Counting) {
            ++counts.dc[c.dcTable][symbol];
        }
    }
    void ac(const ScanComponent& c, int symbol, std::uint64_t extra, int width) {
        put(kAcTables + c.acTable, symbol, extra, width);
        if constexpr (Counting) {
            ++counts.ac[c.acTable][symbol];
        }
    }

private:
    void put(int table, int symbol, std::uint64_t extra, int width) {
        words.put(static_cast<std::uint16_t>(table << 8 | symbol));
        if (width > 0) {
            words.put(static_cast<std::uint16_t>(extra));
        }
    }
};

// Codes the AC coefficients of one block; false when it holds a value JPEG cannot code at 8
// bits.
template <typename Sink>
bool codeAcs(Sink& sink, const ScanComponent& c, const JBLOCK& block) {
    std::uint64_t nonZero = nonZeroInZigZag(block) & ~std::uint64_t{1};
    int previous = 0;
    while (nonZero != 0) {
        const int k = __builtin_ctzll(nonZero);
        nonZero &= nonZero - 1;
        int run = k - previous - 1;
        previous = k;
        while (run > 15) {
            sink.ac(c, 0xF0, 0, 0); // sixteen zeros
            run -= 16;
        }
        const int value = block[kZigZag[k]];
        if (value > 1023 || value < -1023) {
            return false;
        }
        const ValueBits acBits = valueBits(value);
        sink.ac(c, run << 4 | acBits.width, acBits.extra, acBits.width);
    }
    if (previous != DCTSIZE2 - 1) {
        sink.ac(c, 0x00, 0, 0); // end of block
    }
    return true;
}

inline bool codableDifference(int difference) {
    return difference <= 2047 && difference >= -2047;
}

// Codes one block; false when it holds a value JPEG cannot code at 8 bits.
template <typename Sink>
bool codeBlock(Sink& sink, const ScanComponent& c, const JBLOCK& block, int& lastDc) {
    const int dc = block[0];
    const int difference = dc - lastDc;
    lastDc = dc;
    if (!codableDifference(difference)) {
        return false;
    }
    const ValueBits dcBits = valueBits(difference);
    sink.dc(c, dcBits.width, dcBits.extra, dcBits.width);
    return codeAcs(sink, c, block);
}

// The code of every word of a table and symbol, shifted left by the width of the extra bits
// that follow it, and the length of both together (0: the symbol is not in the table).
struct WordCodes {
    struct Code {
        std::uint32_t shifted = 0;
        std::uint8_t length = 0;
        std::uint8_t extraWidth = 0;
    };
    Code word[8 * 256];
};

void makeWordCodes(const PageScan& scan, WordCodes& codes) {
    for (int table = 0; table < 8; ++table) {
        const bool dc = table < kAcTables;
        const int t = dc ? table : table - kAcTables;
        const HuffmanCodes& huffman = dc ? scan.dcCodes[t] : scan.acCodes[t];
        for (int symbol = 0; symbol < 256; ++symbol) {
            WordCodes::Code& code = codes.word[table << 8 | symbol];
            const int width = extraWidth(table, symbol);
            if (huffman.size[symbol] == 0 || width > 11) {
                continue;
            }
            code.shifted = huffman.code[symbol] << width;
            code.length = static_cast<std::uint8_t>(huffman.size[symbol] + width);
            code.extraWidth = static_cast<std::uint8_t>(width);
        }
    }
}

// The bits of a band's symbols with the scan's codes; `firstDifference` holds the DC
// differences of its components' first blocks. False for a symbol the scan's tables lack.
bool codeSymbols(const PageScan& scan, const WordCodes& codes, const SymbolWords& words,
                 const int* firstDifference, BitString& bits) {
    for (const std::uint16_t* next = words.begin(); next != words.end();) {
        const std::uint16_t word = *next++;
        if ((word & kFirstDc) != 0) {
            const int ci = word & 0xFF;
            const ValueBits dc = valueBits(firstDifference[ci]);
            const WordCodes::Code& code = codes.word[scan.component[ci].dcTable << 8 | dc.width];
            if (code.length == 0) {
                return false;
            }
            bits.put(code.shifted | dc.extra, code.length);
            continue;
        }
        const WordCodes::Code& code = codes.word[word];
        if (code.length == 0) {
            return false;
        }
        std::uint64_t extra = 0;
        if (code.extraWidth > 0) {
            extra = *next++;
        }
        bits.put(code.shifted | extra, code.length);
    }
    return true;
}

// The optimal tables of the scan's counts, in place of the page's tables, made by libjpeg's
// own jpeg_gen_optimal_table, so that the page's file is the one its compression as a whole
// writes; the counts are used up. False when the page has no table to fill, or libjpeg finds
// no table for the counts (the page's compression as a whole then fails the same way).
bool setOptimalTables(jpeg_compress_struct& info, JpegErrors& errors, const PageScan& scan,
                      SymbolCounts& counts) {
    if (setjmp(errors.escape) != 0) {
        return false;
    }
    bool dcDone[NUM_HUFF_TBLS] = {};
    bool acDone[NUM_HUFF_TBLS] = {};
    for (int ci = 0; ci < scan.components; ++ci) {
        const ScanComponent& c = scan.component[ci];
        JHUFF_TBL* dc = info.dc_huff_tbl_ptrs[c.dcTable];
        JHUFF_TBL* ac = info.ac_huff_tbl_ptrs[c.acTable];
        if (dc == nullptr || ac == nullptr) {
            return false;
        }
        if (!dcDone[c.dcTable]) {
            jpeg_gen_optimal_table(&info, dc, counts.dc[c.dcTable]);
            dcDone[c.dcTable] = true;
        }
        if (!acDone[c.acTable]) {
            jpeg_gen_optimal_table(&info, ac, counts.ac[c.acTable]);
            acDone[c.acTable] = true;
        }
    }
    return true;
}

// One band: its rows compressed with the entropy coder replaced by one that keeps the symbols of
// the band's blocks and, when the page's tables are to be made for it, counts them. Only C
// objects and plain pointers live here, so a long jump on a libjpeg error skips no destructor.
struct Band;

struct SymbolKeeper {
    jpeg_entropy_encoder module; // first: libjpeg's pointer to the module is one to the keeper
    Band* band;
};

struct Band {
    std::int32_t firstRow = 0; // a multiple of the MCU height
    std::int32_t rows = 0;
    bool started = false;  // the first MCU has come
    bool kept = true;      // every symbol went into `symbols`
    bool codable = true;   // no value JPEG cannot code at 8 bits
    bool counting = false; // the page's tables are made from the bands' counts
    SymbolCounts counts;   // without the DC differences of the components' first blocks
    SymbolWords symbols;
    ScanComponent tables[MAX_COMPS_IN_SCAN];
    int firstDc[MAX_COMPS_IN_SCAN] = {};
    int lastDc[MAX_COMPS_IN_SCAN] = {};
    int firstDifference[MAX_COMPS_IN_SCAN] = {}; // from the band before, once it is done
    jpeg_compress_struct compress{};
    JpegErrors errors{};
    std::string error;
    SymbolKeeper keeper{};
    unsigned char* coded = nullptr; // the band's markers (libjpeg's memory destination)
    unsigned long codedSize = 0;
    bool compressCreated = false;
    std::vector<JSAMPROW> pointers;
    std::vector<std::uint8_t> scratch; // rows the page makes for the band

    Band() = default;
    Band(const Band&) = delete;
    Band& operator=(const Band&) = delete;
    ~Band() {
        if (compressCreated) {
            jpeg_destroy_compress(&compress);
        }
        std::free(coded);
    }
};

void keeperStartPass(j_compress_ptr, boolean) {}
void keeperFinishPass(j_compress_ptr) {}

template <bool Counting>
void keepMcu(Band& band, const j_compress_ptr info, JBLOCKROW* blocks) {
    SymbolSink<Counting> sink{band.symbols, band.counts};
    int next = 0;
    for (int ci = 0; ci < info->comps_in_scan; ++ci) {
        const jpeg_component_info& c = *info->cur_comp_info[ci];
        const ScanComponent& tables = band.tables[ci];
        const int count = c.MCU_width * c.MCU_height;
        int first = 0;
        if (!band.started) {
            // Its DC difference is coded once the band before is done.
            band.firstDc[ci] = blocks[next][0][0];
            band.lastDc[ci] = band.firstDc[ci];
            band.symbols.put(static_cast<std::uint16_t>(kFirstDc | ci));
            band.codable = codeAcs(sink, tables, blocks[next][0]) && band.codable;
            first = 1;
        }
        for (int b = first; b < count; ++b) {
            band.codable =
                codeBlock(sink, tables, blocks[next + b][0], band.lastDc[ci]) && band.codable;
        }
        next += count;
    }
    band.started = true;
}

// MCUs come in raster order; each holds, per component of the scan, MCU_height rows of
// MCU_width blocks, those past the edges of the image made as the whole page's compression
// makes them.
boolean keepSymbols(j_compress_ptr info, JBLOCKROW* blocks) {
    Band& band = *reinterpret_cast<SymbolKeeper*>(info->entropy)->band;
    if (!band.kept || !band.codable) {
        return TRUE;
    }
    try {
        band.symbols.more(static_cast<std::size_t>(info->blocks_in_MCU) * kMostWordsOfABlock);
    } catch (...) {
        band.kept = false; // out of memory: the page is compressed whole
        return TRUE;
    }
    if (band.counting) {
        keepMcu<true>(band, info, blocks);
    } else {
        keepMcu<false>(band, info, blocks);
    }
    return TRUE;
}

bool codeBand(Band& band, const JpegBandedPage& page) {
    if (setjmp(band.errors.escape) != 0) {
        return false;
    }
    band.compress.err = &band.errors.base;
    jpeg_create_compress(&band.compress);
    band.compressCreated = true;
    jpeg_mem_dest(&band.compress, &band.coded, &band.codedSize);
    page.setUp(band.compress, static_cast<JDIMENSION>(band.rows));
    // A band only quantises: the page's tables are made from all the bands' counts.
    band.counting = band.compress.optimize_coding != FALSE;
    band.compress.optimize_coding = FALSE;
    jpeg_start_compress(&band.compress, TRUE);
    std::size_t blocks = 0;
    for (int ci = 0; ci < band.compress.comps_in_scan; ++ci) {
        const jpeg_component_info& c = *band.compress.cur_comp_info[ci];
        if (c.dc_tbl_no < 0 || c.dc_tbl_no >= NUM_HUFF_TBLS || c.ac_tbl_no < 0 ||
            c.ac_tbl_no >= NUM_HUFF_TBLS) {
            return false;
        }
        band.tables[ci].dcTable = c.dc_tbl_no;
        band.tables[ci].acTable = c.ac_tbl_no;
        blocks += static_cast<std::size_t>(c.width_in_blocks) * c.height_in_blocks;
    }
    try {
        // A DC and an end of block for every block, and some room for the coefficients.
        band.symbols.more(blocks * 3);
    } catch (...) {
        return false;
    }
    // The entropy coder has started its pass; the blocks go to the keeper instead.
    band.keeper.module.start_pass = keeperStartPass;
    band.keeper.module.encode_mcu = keepSymbols;
    band.keeper.module.finish_pass = keeperFinishPass;
    band.keeper.band = &band;
    band.compress.entropy = &band.keeper.module;
    jpeg_write_scanlines(&band.compress, band.pointers.data(), static_cast<JDIMENSION>(band.rows));
    jpeg_finish_compress(&band.compress);
    return band.kept && band.codable && band.started;
}

// The bands' bits joined into the bytes of the scan: a zero byte after every 0xFF, the last
// byte filled up with one bits.
class ScanBytes {
public:
    explicit ScanBytes(std::size_t expected) { bytes_.reserve(expected); }

    void append(const BitString& bits) {
        for (const std::uint64_t word : bits.words) {
            if (carryBits_ == 0) {
                putWord(word);
            } else {
                putWord(carry_ << (64 - carryBits_) | word >> carryBits_);
                carry_ = word & ((std::uint64_t{1} << carryBits_) - 1);
            }
        }
        putBits(bits.pending, bits.pendingBits);
    }

    std::vector<std::uint8_t> finish() {
        if (carryBits_ > 0) {
            const int fill = 8 - carryBits_;
            putByte(static_cast<std::uint8_t>(carry_ << fill | ((1u << fill) - 1)));
            carryBits_ = 0;
        }
        return std::move(bytes_);
    }

private:
    void putByte(std::uint8_t byte) {
        bytes_.push_back(byte);
        if (byte == 0xFF) {
            bytes_.push_back(0);
        }
    }

    void putWord(std::uint64_t word) {
        // A byte of all ones is a zero byte of the inverted word.
        const std::uint64_t inverted = ~word;
        const bool hasFF =
            ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
        if (!hasFF) {
            const std::uint64_t bigEndian = __builtin_bswap64(word);
            const std::size_t at = bytes_.size();
            bytes_.resize(at + 8);
            std::memcpy(bytes_.data() + at, &bigEndian, 8);
            return;
        }
        for (int shift = 56; shift >= 0; shift -= 8) {
            putByte(static_cast<std::uint8_t>(word >> shift));
        }
    }

    // `count` (0 to 63) bits behind the carry.
    void putBits(std::uint64_t value, int count) {
        while (count > 0) {
            const int take = std::min(count, 8 - carryBits_);
            const int rest = count - take;
            carry_ = carry_ << take | ((value >> rest) & ((1u << take) - 1));
            carryBits_ += take;
            count = rest;
            value &= rest == 0 ? 0 : (std::uint64_t{1} << rest) - 1;
            if (carryBits_ == 8) {
                putByte(static_cast<std::uint8_t>(carry_));
                carry_ = 0;
                carryBits_ = 0;
            }
        }
    }

    std::vector<std::uint8_t> bytes_;
    std::uint64_t carry_ = 0; // fewer than 8 bits
    int carryBits_ = 0;
};

// The writer's entropy coder during its one pass: the scan is already coded, so it takes no
// MCU and hands the scan's bytes to the destination at the end of the pass.
struct CodedScan {
    jpeg_entropy_encoder module; // first: libjpeg's pointer to the module is one to this
    const std::vector<std::uint8_t>* bytes;
};

void codedScanStartPass(j_compress_ptr, boolean) {}
boolean codedScanTakeMcu(j_compress_ptr, JBLOCKROW*) {
    return TRUE;
}
void codedScanFinishPass(j_compress_ptr info) {
    const auto& scan = *reinterpret_cast<CodedScan*>(info->entropy);
    jpeg_destination_mgr& dest = *info->dest;
    const std::uint8_t* next = scan.bytes->data();
    std::size_t left = scan.bytes->size();
    while (left > 0) {
        if (dest.free_in_buffer == 0 && !(*dest.empty_output_buffer)(info)) {
            ERREXIT(info, JERR_CANT_SUSPEND);
        }
        const std::size_t take = std::min(left, dest.free_in_buffer);
        std::memcpy(dest.next_output_byte, next, take);
        dest.next_output_byte += take;
        dest.free_in_buffer -= take;
        next += take;
        left -= take;
    }
}

// The writer's coefficient controller during its one pass: the scan is already coded, so it
// reads no block.
void noBlocksStartPass(j_compress_ptr, J_BUF_MODE) {}
boolean noBlocksCompress(j_compress_ptr, JSAMPIMAGE) {
    return TRUE;
}

struct PageWriter {
    jpeg_compress_struct info{};
    JpegErrors errors{};
    CodedScan coded{};
    jpeg_c_coef_controller noBlocks{};
};

bool startPage(PageWriter& w, JpegBandedPage& page) {
    if (setjmp(w.errors.escape) != 0) {
        return false;
    }
    jpeg_create_compress(&w.info);
    page.setDestination(w.info);
    page.setUp(w.info, static_cast<JDIMENSION>(page.height()));
    return true;
}

// Writes the page with its scan, already coded: the markers of a transcoding compression, whose
// coefficient arrays (one block each) are never read, and the scan's bytes.
bool finishPage(PageWriter& w, const std::vector<std::uint8_t>& scan) {
    if (setjmp(w.errors.escape) != 0) {
        return false;
    }
    // The scan carries the tables it was coded with.
    w.info.optimize_coding = FALSE;
    jvirt_barray_ptr arrays[MAX_COMPONENTS] = {};
    for (int ci = 0; ci < w.info.num_components; ++ci) {
        arrays[ci] = (*w.info.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&w.info),
                                                        JPOOL_IMAGE, FALSE, 1, 1, 1);
    }
    jpeg_write_coefficients(&w.info, arrays);
    w.coded.module.start_pass = codedScanStartPass;
    w.coded.module.encode_mcu = codedScanTakeMcu;
    w.coded.module.finish_pass = codedScanFinishPass;
    w.coded.bytes = &scan;
    w.info.entropy = &w.coded.module;
    w.noBlocks.start_pass = noBlocksStartPass;
    w.noBlocks.compress_data = noBlocksCompress;
    w.info.coef = &w.noBlocks;
    jpeg_finish_compress(&w.info);
    return true;
}

// Runs `each(i)` for every i below `parts` on the runner's threads.
template <typename Each>
void runParts(JpegBandRunner& runner, std::size_t parts, Each& each) {
    runner.run(
        parts, [](void* context, std::size_t i) { (*static_cast<Each*>(context))(i); }, &each);
}

// The DC differences of the bands' first blocks, each from the last DC of the band before it
// (0 before the first), and, when the page's tables are made for it, the symbols of the whole
// scan counted into the first band's counts. False when a difference cannot be coded.
bool joinBands(std::vector<std::unique_ptr<Band>>& bands, const PageScan& scan) {
    Band& sum = *bands[0];
    for (std::size_t b = 0; b < bands.size(); ++b) {
        Band& band = *bands[b];
        if (band.counting != sum.counting) {
            return false;
        }
        for (int ci = 0; ci < scan.components; ++ci) {
            const int before = b == 0 ? 0 : bands[b - 1]->lastDc[ci];
            const int difference = band.firstDc[ci] - before;
            if (!codableDifference(difference)) {
                return false;
            }
            band.firstDifference[ci] = difference;
            if (band.counting) {
                ++sum.counts.dc[scan.component[ci].dcTable][valueBits(difference).width];
            }
        }
        if (b > 0 && band.counting) {
            sum.counts.add(band.counts);
        }
    }
    return true;
}

} // namespace

JpegBandsResult compressInBands(JpegBandedPage& page, JpegBandRunner& runner, std::string& error) {
    const std::size_t threads = runner.threads();
    if (threads < 2 || page.width() < 1 || page.height() < 1 ||
        static_cast<std::size_t>(page.width()) * static_cast<std::size_t>(page.height()) <
            kBandedMinimumPixels) {
        return JpegBandsResult::NotBanded;
    }
    PageWriter writer;
    installJpegErrors(writer.errors, error);
    writer.info.err = &writer.errors.base;
    const auto codeWhole = [&] {
        // Nothing is written before the page's scan is coded: it can still be coded whole.
        jpeg_destroy_compress(&writer.info);
        error.clear();
        return JpegBandsResult::NotBanded;
    };
    PageScan scan;
    if (!startPage(writer, page) || !describeScan(writer.info, scan)) {
        return codeWhole();
    }
    const std::int32_t mcuHeight = largestSampling(writer.info).vertical * DCTSIZE;
    const std::int32_t mcuRows = (page.height() + mcuHeight - 1) / mcuHeight;
    const auto bandCount = static_cast<std::int32_t>(std::min<std::size_t>(
        threads * 2, static_cast<std::size_t>(mcuRows / kBandMinimumMcuRows)));
    if (bandCount < 2) {
        return codeWhole();
    }
    std::vector<std::unique_ptr<Band>> bands;
    try {
        for (std::int32_t b = 0; b < bandCount; ++b) {
            auto band = std::make_unique<Band>();
            const std::int32_t first = mcuRows * b / bandCount;
            const std::int32_t end = mcuRows * (b + 1) / bandCount;
            band->firstRow = first * mcuHeight;
            band->rows = std::min(end * mcuHeight, page.height()) - band->firstRow;
            band->pointers.resize(static_cast<std::size_t>(band->rows));
            installJpegErrors(band->errors, band->error);
            bands.push_back(std::move(band));
        }
    } catch (...) {
        return codeWhole();
    }

    std::vector<char> kept(bands.size(), 0);
    auto compressBand = [&](std::size_t b) {
        Band& band = *bands[b];
        try {
            page.bandRows(band.firstRow, band.rows, band.scratch, band.pointers.data());
        } catch (...) {
            return; // not coded
        }
        kept[b] = codeBand(band, page) ? 1 : 0;
    };
    runParts(runner, bands.size(), compressBand);
    if (std::find(kept.begin(), kept.end(), 0) != kept.end() || !joinBands(bands, scan)) {
        return codeWhole();
    }
    // The scan's bits, band by band side by side, joined in order; with the page's optimal
    // tables when its settings ask for them, made from the symbols the bands counted.
    if (writer.info.optimize_coding &&
        (!bands[0]->counting ||
         !setOptimalTables(writer.info, writer.errors, scan, bands[0]->counts))) {
        return codeWhole();
    }
    if (!deriveScanCodes(writer.info, scan, /*everySymbol=*/!writer.info.optimize_coding)) {
        return codeWhole();
    }
    std::unique_ptr<WordCodes> codes;
    try {
        codes = std::make_unique<WordCodes>();
    } catch (...) {
        return codeWhole();
    }
    makeWordCodes(scan, *codes);
    std::vector<BitString> bits(bands.size());
    std::vector<char> bitsDone(bands.size(), 0);
    auto codeBits = [&](std::size_t b) {
        try {
            // Coded into the thread's own string: the bands' strings share cache lines.
            BitString band;
            const bool done =
                codeSymbols(scan, *codes, bands[b]->symbols, bands[b]->firstDifference, band);
            bits[b] = std::move(band);
            bitsDone[b] = done ? 1 : 0;
        } catch (...) {
            bitsDone[b] = 0;
        }
    };
    runParts(runner, bands.size(), codeBits);
    bands.clear(); // the bands' memory goes before the page is written
    if (std::find(bitsDone.begin(), bitsDone.end(), 0) != bitsDone.end()) {
        return codeWhole();
    }
    std::vector<std::uint8_t> scanBytes;
    try {
        std::size_t words = 0;
        for (const BitString& band : bits) {
            words += band.words.size() + 1;
        }
        ScanBytes joined(words * 8 + words * 8 / 64);
        for (const BitString& band : bits) {
            joined.append(band);
        }
        scanBytes = joined.finish();
    } catch (...) {
        return codeWhole();
    }
    bits.clear();
    const bool written = finishPage(writer, scanBytes);
    jpeg_destroy_compress(&writer.info);
    return written ? JpegBandsResult::Written : JpegBandsResult::WriteFailed;
}

} // namespace quillet
