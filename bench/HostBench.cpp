// The host's per-call costs: one sampler call at each depth, areaSample over
// growing boxes (constant time is the point), building the area tables' tiles,
// and iterateWorld's own overhead per pixel.
#include "simhost/Host.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

using namespace simhost;

namespace {

constexpr int32_t Width = 1920, Height = 1080;

Host& host() {
    static std::unique_ptr<Host> h = Host::open(VRESK_MODULE_PATH);
    return *h;
}

Image noise(Depth depth) {
    Image img(Width, Height, depth);
    std::mt19937 rng(7);
    for (int32_t y = 0; y < Height; ++y)
        for (int32_t x = 0; x < Width; ++x)
            for (int c = 0; c < 4; ++c)
                img.setChannel(x, y, c, double(rng() % 256) * (depth == Depth::Bits16 ? 257.0 : depth == Depth::Float ? 1.0 / 255 : 1.0));
    return img;
}

const Image& world(Depth depth) {
    static Image images[3] = {noise(Depth::Bits8), noise(Depth::Bits16), noise(Depth::Float)};
    return images[int(depth)];
}

const char* samplingName(Depth d) {
    return d == Depth::Bits8 ? KX_SAMPLING8_SUITE : d == Depth::Bits16 ? KX_SAMPLING16_SUITE : KX_SAMPLINGFLOAT_SUITE;
}

// Positions along the rows, fractional in both axes, the order in which kernels
// sample; 16 rows of them.
std::vector<std::pair<KxFixed, KxFixed>> positions() {
    std::vector<std::pair<KxFixed, KxFixed>> p;
    for (int32_t y = 500; y < 516; ++y)
        for (int32_t x = 0; x < Width; ++x) p.emplace_back(x * 65536 + 24248, y * 65536 + 39977);
    return p;
}

template <class Suite, class P>
void sampleLoop(benchmark::State& state, Depth depth, bool area, KxFixed radius) {
    auto cmd = host().prepare(CmdRender);
    Command::Scope scope(*cmd);
    const void* table = nullptr;
    cmd->input.suiteBroker->acquireSuite(samplingName(depth), 1, &table);
    const auto* suite = static_cast<const Suite*>(table);
    const SampleBlock block{radius, radius, KxFixed((int64_t(radius) * radius >> 16) * 4),
                            world(depth).world(), {}};
    const auto pos = positions();
    P out{};
    // Tiles are built as samples first reach them; keep that out of the timing.
    if (area)
        for (const auto& [px, py] : pos) suite->areaSample(cmd->input.effectRef, px, py, &block, &out);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [x, y] = pos[i];
        if (++i == pos.size()) i = 0;
        if (area) suite->areaSample(cmd->input.effectRef, x, y, &block, &out);
        else suite->subpixelSample(cmd->input.effectRef, x, y, &block, &out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    cmd->input.suiteBroker->releaseSuite(samplingName(depth), 1);
}

void BM_Subpixel8(benchmark::State& s) { sampleLoop<SamplingSuite8, Pixel8>(s, Depth::Bits8, false, 0x8000); }
void BM_Subpixel16(benchmark::State& s) { sampleLoop<SamplingSuite16, Pixel16>(s, Depth::Bits16, false, 0x8000); }
void BM_SubpixelFloat(benchmark::State& s) {
    sampleLoop<SamplingSuiteFloat, PixelFloat>(s, Depth::Float, false, 0x8000);
}
// Argument: the box's width in pixels (1 = the 1 x 1 box, 129 = the 129 x 129 box).
// Boxes of up to 4 pixels are summed from the pixels, larger ones from the tables.
void BM_Area8(benchmark::State& s) {
    sampleLoop<SamplingSuite8, Pixel8>(s, Depth::Bits8, true, KxFixed(s.range(0) * 0x8000));
}
void BM_Area16(benchmark::State& s) {
    sampleLoop<SamplingSuite16, Pixel16>(s, Depth::Bits16, true, KxFixed(s.range(0) * 0x8000));
}
void BM_AreaFloat(benchmark::State& s) {
    sampleLoop<SamplingSuiteFloat, PixelFloat>(s, Depth::Float, true, KxFixed(s.range(0) * 0x8000));
}

BENCHMARK(BM_Subpixel8);
BENCHMARK(BM_Subpixel16);
BENCHMARK(BM_SubpixelFloat);
BENCHMARK(BM_Area8)->Arg(1)->Arg(3)->Arg(17)->Arg(129);
BENCHMARK(BM_Area16)->Arg(1)->Arg(3)->Arg(17)->Arg(129);
BENCHMARK(BM_AreaFloat)->Arg(1)->Arg(3)->Arg(17)->Arg(129);

// A fresh command's area samples with a 20-pixel box at one point of every 64 x 64
// tile: the first reaches each tile and builds it, as a frame's samples do.
// Argument: the depth.
void BM_TableBuild(benchmark::State& state) {
    const Depth depth = Depth(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto cmd = host().prepare(CmdRender);
        Command::Scope scope(*cmd);
        const void* table = nullptr;
        cmd->input.suiteBroker->acquireSuite(samplingName(depth), 1, &table);
        const SampleBlock block{10 << 16, 10 << 16, 400 << 16, world(depth).world(), {}};
        PixelFloat outF{};
        Pixel16 out16{};
        Pixel8 out8{};
        state.ResumeTiming();
        for (int32_t y = 32; y < Height; y += 64)
            for (int32_t x = 32; x < Width; x += 64) {
                const KxFixed fx = x << 16, fy = y << 16;
                if (depth == Depth::Bits8)
                    static_cast<const SamplingSuite8*>(table)->areaSample(cmd->input.effectRef, fx, fy, &block, &out8);
                else if (depth == Depth::Bits16)
                    static_cast<const SamplingSuite16*>(table)->areaSample(cmd->input.effectRef, fx, fy, &block, &out16);
                else
                    static_cast<const SamplingSuiteFloat*>(table)->areaSample(cmd->input.effectRef, fx, fy, &block, &outF);
            }
        state.PauseTiming();
        cmd->input.suiteBroker->releaseSuite(samplingName(depth), 1);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Width * Height);
}
BENCHMARK(BM_TableBuild)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

KxErr emptyKernel(void*, int32_t, int32_t, Pixel8*, Pixel8* out) {
    benchmark::DoNotOptimize(out);
    return 0;
}

// iterateWorld over a 1920 x 1080 world with a kernel that does nothing: the
// host's cost per pixel. Argument: threads.
void BM_IterateOverhead(benchmark::State& state) {
    Image dst(Width, Height, Depth::Bits8);
    auto cmd = host().prepare(CmdRender);
    cmd->threads = unsigned(state.range(0));
    Command::Scope scope(*cmd);
    const void* table = nullptr;
    cmd->input.suiteBroker->acquireSuite(KX_ITERATE8_SUITE, 1, &table);
    const auto* it = static_cast<const IterateSuite8*>(table);
    for (auto _ : state)
        it->iterateWorld(&cmd->input, 0, Height, nullptr, nullptr, nullptr, &emptyKernel, dst.world());
    state.SetItemsProcessed(state.iterations() * Width * Height);
    cmd->input.suiteBroker->releaseSuite(KX_ITERATE8_SUITE, 1);
}
BENCHMARK(BM_IterateOverhead)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
