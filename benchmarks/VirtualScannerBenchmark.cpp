// What the virtual scanner costs per A4 page at 300 dpi: making the page (text pattern, per
// pixel type), and compressing it (Group 4 for bilevel, JPEG for grey and colour). A page
// delivered with PagesPerMinute 0 costs about one of each.

#include "twain/sources/virtual/PageEncoders.h"
#include "twain/sources/virtual/PageSynthesis.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace quillet::virtualscanner;

constexpr std::uint32_t kWidth = 2480;
constexpr std::uint32_t kHeight = 3508;

void SynthesizeTextPage(benchmark::State& state) {
    const auto kind = static_cast<PixelKind>(state.range(0));
    for (auto _ : state) {
        auto page = synthesizePage(PagePattern::Text, kind, kWidth, kHeight, 300, 1);
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(rowBytes(kind, kWidth) * kHeight));
}
BENCHMARK(SynthesizeTextPage)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void EncodeGroup4(benchmark::State& state) {
    const auto page = synthesizePage(PagePattern::Text, PixelKind::Bw, kWidth, kHeight, 300, 1);
    std::vector<std::uint8_t> out;
    std::string error;
    for (auto _ : state) {
        if (!encodeGroup4(*page, out, error)) {
            std::abort();
        }
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(EncodeGroup4)->Unit(benchmark::kMillisecond);

void EncodeJpeg(benchmark::State& state) {
    const auto kind = static_cast<PixelKind>(state.range(0));
    const auto page = synthesizePage(PagePattern::Text, kind, kWidth, kHeight, 300, 1);
    std::vector<std::uint8_t> out;
    std::string error;
    for (auto _ : state) {
        if (!encodeJpeg(*page, 90, out, error)) {
            std::abort();
        }
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(EncodeJpeg)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
