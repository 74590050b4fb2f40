// The area sampler sums small boxes from the pixels and larger ones from tables
// built in tiles as samples reach them: boxes that start, end or lie exactly on
// tile edges, boxes over many tiles, boxes either side of the size where the
// table takes over, saturated worlds whose sums are largest, and float tiles
// holding values that are not finite must all give the exact box mean.
#include "TestSupport.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace simhost;

namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

constexpr KxFixed fx(double v) { return KxFixed(v * 65536.0); }

using simtest::refArea;

Pixel16 area16(simtest::Sandbox& box, const SamplingSuite16* s, const Image& img, KxFixed x, KxFixed y, KxFixed rx,
               KxFixed ry) {
    SampleBlock b{rx, ry, 0, img.world(), {}};
    Pixel16 out{};
    EXPECT_EQ(s->areaSample(box.cmd->input.effectRef, x, y, &b, &out), 0);
    return out;
}

TEST(AreaTables, BoxesOnAndAcrossTileEdgesGiveTheExactMean) {
    Image img(200, 131, Depth::Bits16); // partial tiles at the right and bottom
    std::mt19937 rng(11);
    for (int32_t y = 0; y < img.height(); ++y)
        for (int32_t x = 0; x < img.width(); ++x)
            for (int c = 0; c < 4; ++c) img.setChannel(x, y, c, double(rng() % 65536));
    simtest::Sandbox box;
    auto* s = box.suite<SamplingSuite16>(KX_SAMPLING16_SUITE, 1);
    struct Case {
        double x, y, rx, ry;
    };
    std::vector<Case> cases = {
        {63.5, 63.5, 0.5, 0.5},    // exactly one pixel, the last of the first tile
        {64.0, 64.0, 0.5, 0.5},    // the first pixel of the next tile, bilinear across the edge
        {95.5, 64.5, 32.0, 1.0},   // edges exactly on tile edges 64 and 128
        {127.5, 127.5, 64.5, 64.5}, // the largest box the effect asks for, over nine tiles
        {199.5, 130.5, 3.25, 0.75}, // the last pixel, in partial tiles
        {100, 65, 150, 100},       // larger than the world
        {10.3, 20.7, 1.2, 1.7},    // small boxes, summed from the pixels
        {0.2, 0.1, 1.9, 0.6},      // at the world's corner
        {199.7, 130.2, 1.5, 1.5},  // past the last pixel
        {50.0, 60.0, 2.0, 2.0},    // edges exactly on pixel edges, four pixels each way
        {50.0, 60.0, 2.0001, 0.5}, // a fifth column by a hair: the table
    };
    std::uniform_real_distribution<double> pos(-20.0, 220.0), radius(0.01, 90.0);
    for (int i = 0; i < 60; ++i) cases.push_back(Case{pos(rng), pos(rng), radius(rng), radius(rng)});
    for (const Case& k : cases) {
        const Pixel16 got = area16(box, s, img, fx(k.x), fx(k.y), fx(k.rx), fx(k.ry));
        const uint16_t channels[4] = {got.alpha, got.red, got.green, got.blue};
        for (int c = 0; c < 4; ++c) {
            const double ref = refArea(img, fx(k.x), fx(k.y), fx(k.rx), fx(k.ry), c);
            EXPECT_NEAR(channels[c], std::floor(ref + 0.5), 1.0)
                << "box at " << k.x << ", " << k.y << " radii " << k.rx << " x " << k.ry << " channel " << c;
        }
    }
    box.cmd->input.suiteBroker->releaseSuite(KX_SAMPLING16_SUITE, 1);
    EXPECT_TRUE(box.cmd->balance().clean()) << box.cmd->balance().describe();
}

TEST(AreaTables, MeansExactlyHalfwayRoundUpOnBothPaths) {
    // Halfway means are where a quotient in doubles may fall either way.
    struct Case {
        const char* what;
        std::vector<double> row;
        double x, rx;
        double want;
    };
    const Case cases[] = {
        {"two pixels, a unit box between them", {100, 101}, 0.5, 0.5, 101},
        {"six pixels, halves at both ends (table)", {10, 10, 10, 10, 10, 15, 0, 0}, 2.5, 2.5, 11},
        {"halfway to zero past the edge", {3, 0}, -0.5, 0.5, 2},
        // Areas whose inverse is not exact in doubles: the quotient lands just
        // below the half, and only the exact test rounds it up.
        {"a box of 1.4 pixels across two", {92, 93}, 0.5, 45983 / 65536.0, 93},
        {"a box of 5.5 pixels across ten (table)", {92, 92, 92, 92, 92, 93, 93, 93, 93, 93}, 4.5, 181763 / 65536.0, 93},
    };
    for (Depth depth : {Depth::Bits8, Depth::Bits16}) {
        const double scale = depth == Depth::Bits16 ? 257.0 : 1.0;
        simtest::Sandbox box;
        for (const Case& k : cases) {
            Image img(int32_t(k.row.size()), 1, depth);
            for (std::size_t i = 0; i < k.row.size(); ++i)
                for (int c = 0; c < 4; ++c) img.setChannel(int32_t(i), 0, c, k.row[i] * scale);
            SampleBlock b{fx(k.rx), 0x8000, 0, img.world(), {}};
            double got = 0;
            if (depth == Depth::Bits8) {
                Pixel8 out{};
                auto* s = box.suite<SamplingSuite8>(KX_SAMPLING8_SUITE, 1);
                EXPECT_EQ(s->areaSample(box.cmd->input.effectRef, fx(k.x), 0, &b, &out), 0);
                got = out.green;
                box.cmd->input.suiteBroker->releaseSuite(KX_SAMPLING8_SUITE, 1);
            } else {
                Pixel16 out{};
                auto* s = box.suite<SamplingSuite16>(KX_SAMPLING16_SUITE, 1);
                EXPECT_EQ(s->areaSample(box.cmd->input.effectRef, fx(k.x), 0, &b, &out), 0);
                got = out.green;
                box.cmd->input.suiteBroker->releaseSuite(KX_SAMPLING16_SUITE, 1);
            }
            // 16-bit: the halfway 8-bit value times 257 is itself halfway.
            EXPECT_EQ(got, depth == Depth::Bits16 ? std::floor((k.want - 0.5) * 257.0 + 0.5) : k.want)
                << k.what << " at " << depthName(depth);
        }
    }
}

TEST(AreaTables, SaturatedWorldsDoNotOverflowTheSums) {
    // The largest sums a table holds: every channel at its maximum, over a box
    // far larger than the world.
    Image img(520, 330, Depth::Bits16);
    for (int32_t y = 0; y < img.height(); ++y)
        for (int32_t x = 0; x < img.width(); ++x)
            for (int c = 0; c < 4; ++c) img.setChannel(x, y, c, 65535);
    simtest::Sandbox box;
    auto* s = box.suite<SamplingSuite16>(KX_SAMPLING16_SUITE, 1);
    // Centred box twice the world's size each way: a quarter of it is covered.
    const Pixel16 quarter = area16(box, s, img, fx(259.5), fx(164.5), fx(520), fx(330));
    EXPECT_EQ(quarter.red, 16384); // 65535 / 4 = 16383.75
    // Inside, any box is the maximum exactly.
    const Pixel16 inside = area16(box, s, img, fx(200.3), fx(100.7), fx(64.5), fx(64.5));
    EXPECT_EQ(inside.blue, 65535);
    box.cmd->input.suiteBroker->releaseSuite(KX_SAMPLING16_SUITE, 1);
}

TEST(AreaTables, FloatTilesWithValuesThatAreNotFiniteAffectOnlyBoxesThatReachThem) {
    Image img(200, 100, Depth::Float);
    for (int32_t y = 0; y < img.height(); ++y)
        for (int32_t x = 0; x < img.width(); ++x)
            for (int c = 0; c < 4; ++c) img.setChannel(x, y, c, 0.25 + 0.001 * ((x + 3 * y + c) % 17));
    img.setChannel(150, 20, 1, Inf); // in tile (2, 0), red only
    img.setChannel(151, 21, 2, NaN); // and green
    simtest::Sandbox box;
    auto* s = box.suite<SamplingSuiteFloat>(KX_SAMPLINGFLOAT_SUITE, 1);
    auto sample = [&](double x, double y, double r) {
        SampleBlock b{fx(r), fx(r), 0, img.world(), {}};
        PixelFloat out{};
        EXPECT_EQ(s->areaSample(box.cmd->input.effectRef, fx(x), fx(y), &b, &out), 0);
        return out;
    };
    // In the same tile, below and right of both pixels (whose running sums hold
    // them) but clear of them: finite and exact.
    const PixelFloat near = sample(170.25, 40.5, 5.5);
    EXPECT_NEAR(near.red, refArea(img, fx(170.25), fx(40.5), fx(5.5), fx(5.5), 1), 1e-5);
    EXPECT_NEAR(near.green, refArea(img, fx(170.25), fx(40.5), fx(5.5), fx(5.5), 2), 1e-5);
    // In another tile: untouched by them.
    const PixelFloat far = sample(30.5, 70.5, 20);
    EXPECT_NEAR(far.red, refArea(img, fx(30.5), fx(70.5), fx(20), fx(20), 1), 1e-5);
    // Reaching them: the channels that hold them are not finite, the others exact.
    const PixelFloat over = sample(150.0, 20.0, 3.0);
    EXPECT_TRUE(std::isinf(over.red));
    EXPECT_TRUE(std::isnan(over.green));
    EXPECT_NEAR(over.blue, refArea(img, fx(150.0), fx(20.0), fx(3.0), fx(3.0), 3), 1e-5);
    box.cmd->input.suiteBroker->releaseSuite(KX_SAMPLINGFLOAT_SUITE, 1);
}

} // namespace
