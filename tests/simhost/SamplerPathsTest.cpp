// The samplers' fast path (a command without a call log) against their checked
// path (the same call recorded in a log), bit for bit: bilinear inside and at
// the edges, and area means over boxes small and large, with values that put
// many means exactly on a rounding boundary. Run again with
// VRESK_HOST_SIMD=sse2 (a CTest entry of its own), it compares the SSE2 path
// with the same expectations.
#include "TestSupport.h"

#include <cstring>
#include <random>

using namespace simhost;

namespace {

template <class P>
using SuiteOf = simtest::SamplingOf<P>;

// Small channel values: means of two or four pixels often end in exactly .5.
Image tieImage(int32_t w, int32_t h, Depth depth, unsigned seed) {
    Image img(w, h, depth);
    std::mt19937 rng(seed);
    const double unit = depth == Depth::Float ? 1.0 / 8.0 : 1.0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) img.setChannel(x, y, c, double(rng() % 4) * unit);
    return img;
}

template <class P>
class SamplerPaths : public ::testing::Test {
protected:
    CallLog log;
    simtest::Sandbox plain;
    simtest::Sandbox logged{CmdRender, nullptr, withLog(log)};
    const typename SuiteOf<P>::Table* fast = plain.template suite<typename SuiteOf<P>::Table>(SuiteOf<P>::name, 1);
    const typename SuiteOf<P>::Table* checked =
        logged.template suite<typename SuiteOf<P>::Table>(SuiteOf<P>::name, 1);

    static RenderSettings withLog(CallLog& l) {
        RenderSettings s;
        s.log = &l;
        return s;
    }
    void TearDown() override {
        plain.cmd->input.suiteBroker->releaseSuite(SuiteOf<P>::name, 1);
        logged.cmd->input.suiteBroker->releaseSuite(SuiteOf<P>::name, 1);
    }
    void expectSame(const SampleBlock& b, KxFixed x, KxFixed y, bool area) {
        P a{}, c{};
        const KxErr ea = area ? fast->areaSample(plain.cmd->input.effectRef, x, y, &b, &a)
                              : fast->subpixelSample(plain.cmd->input.effectRef, x, y, &b, &a);
        const KxErr ec = area ? checked->areaSample(logged.cmd->input.effectRef, x, y, &b, &c)
                              : checked->subpixelSample(logged.cmd->input.effectRef, x, y, &b, &c);
        ASSERT_EQ(ea, 0);
        ASSERT_EQ(ec, 0);
        ASSERT_EQ(std::memcmp(&a, &c, sizeof a), 0)
            << (area ? "area" : "bilinear") << " at " << x << "," << y << " radii " << b.xRadius << "," << b.yRadius;
    }
};

using PixelTypes = ::testing::Types<Pixel8, Pixel16, PixelFloat>;
TYPED_TEST_SUITE(SamplerPaths, PixelTypes);

TYPED_TEST(SamplerPaths, FastAndCheckedGiveTheSameBits) {
    const Depth depth = PixelTraits<TypeParam>::depth;
    const Image img = tieImage(37, 29, depth, 5);
    std::mt19937 rng(11);
    const auto pick = [&](int64_t lo, int64_t hi) { return KxFixed(std::uniform_int_distribution<int64_t>(lo, hi)(rng)); };
    for (int i = 0; i < 20000; ++i) {
        // Half-pixel steps give exact ties; any 16.16 value the rest.
        const bool aligned = i % 2 == 0;
        const KxFixed x = aligned ? pick(-6, 80) * 0x8000 : pick(-3 << 16, 40 << 16);
        const KxFixed y = aligned ? pick(-6, 64) * 0x8000 : pick(-3 << 16, 32 << 16);
        // Mostly boxes of one or two pixels, some up to a table's reach.
        const int64_t top = i % 7 == 0 ? (12 << 16) : i % 3 == 0 ? (3 << 15) : (1 << 16);
        const KxFixed rx = aligned ? KxFixed(pick(0, top / 0x800) * 0x800) : pick(0, top);
        const KxFixed ry = aligned ? KxFixed(pick(0, top / 0x800) * 0x800) : pick(0, top);
        const SampleBlock b{rx, ry, KxFixed((int64_t(rx) * ry >> 16) * 4), img.world(), {}};
        this->expectSame(b, x, y, true);
        this->expectSame(b, x, y, false);
        if (this->HasFatalFailure()) return;
    }
}

// Worlds the fast path must not read past: empty, one pixel, one row.
TYPED_TEST(SamplerPaths, TinyWorldsGiveTheSameBits) {
    const Depth depth = PixelTraits<TypeParam>::depth;
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{1, 5}, std::pair{6, 1}, std::pair{2, 2}}) {
        const Image img = tieImage(w, h, depth, unsigned(w * 10 + h));
        for (KxFixed x = -0x18000; x <= (w + 1) << 16; x += 0x4000)
            for (KxFixed y = -0x18000; y <= (h + 1) << 16; y += 0x6000)
                for (const KxFixed r : {0, 0x4000, 0x8000, 0xC000, 0x18000}) {
                    const SampleBlock b{r, 0x8000, KxFixed((int64_t(r) * 0x8000 >> 16) * 4), img.world(), {}};
                    this->expectSame(b, x, y, true);
                    this->expectSame(b, x, y, false);
                    if (this->HasFatalFailure()) return;
                }
    }
}

} // namespace
