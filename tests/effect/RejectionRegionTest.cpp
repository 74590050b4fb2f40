// The kernels' rejection region against the kernels without it: over random and
// extreme contexts, every pixel of a frame and a margin around it must make the
// same sampler call, with the same arguments, or none, either way.
#include "WarpFixture.h"

#include "warp/RejectionRegion.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace vresk::test {
namespace {

struct Tally {
    int64_t pixels = 0;
    int64_t rejected = 0; // by the region
    int64_t sampled = 0;
};

// Runs both kernels with the context's region and with none over the frame
// [x0, x0 + w) x [y0, y0 + h) (output-world pixels, wrapping as int32 does).
void compareFrame(WarpFixture& f, int64_t x0, int64_t y0, int32_t w, int32_t h, Tally& tally) {
    const WarpContext withRegion = f.ctx;
    WarpContext without = f.ctx;
    acceptEverything(without);
    for (int32_t j = 0; j < h; ++j) {
        for (int32_t i = 0; i < w; ++i) {
            const auto x = static_cast<int32_t>(static_cast<uint32_t>(x0 + i));
            const auto y = static_cast<int32_t>(static_cast<uint32_t>(y0 + j));
            for (const bool hq : {false, true}) {
                f.ctx = without;
                const auto plain = hq ? f.quality<Depth8>(x, y) : f.fast<Depth8>(x, y);
                std::vector<SampleCall> expected = f.recorder.calls;
                f.recorder.calls.clear();
                f.ctx = withRegion;
                const auto fast = hq ? f.quality<Depth8>(x, y) : f.fast<Depth8>(x, y);
                std::vector<SampleCall> got = f.recorder.calls;
                f.recorder.calls.clear();
                for (auto* calls : {&expected, &got})
                    for (SampleCall& c : *calls) c.outPixel = nullptr;
                ASSERT_EQ(plain, fast);
                ASSERT_EQ(got, expected) << "pixel " << x << "," << y << " hq " << hq;
                ++tally.pixels;
                tally.sampled += expected.empty() ? 0 : 1;
            }
            tally.rejected += outsideRegion(withRegion, x, y) ? 1 : 0;
        }
    }
}

// Frames around the end point, on an edge of the region (its middle or a
// corner) and at the output's own origin, each with a margin.
void compareAround(WarpFixture& f, std::mt19937_64& rng, Tally& tally) {
    constexpr int32_t W = 72, H = 56, Margin = 12;
    const double endBufX = f.ctx.endX * f.ctx.scaleX - f.ctx.outOriginX;
    const double endBufY = f.ctx.endY * f.ctx.scaleY - f.ctx.outOriginY;
    const auto clampToInt = [](double v) {
        return std::isfinite(v) ? static_cast<int64_t>(std::fmax(std::fmin(v, 4e9), -4e9)) : int64_t(0);
    };
    // 0, 1/2 or 1 of the way across each axis, never the middle of both.
    const auto part = [&](int64_t first, uint32_t width, int k) { return first + int64_t(width) * k / 2; };
    int kx = int(rng() % 3), ky = int(rng() % 3);
    if (kx == 1 && ky == 1) kx = rng() & 1 ? 0 : 2;
    const int64_t cornerX = part(f.ctx.rejectX, f.ctx.rejectWidth, kx);
    const int64_t cornerY = part(f.ctx.rejectY, f.ctx.rejectHeight, ky);
    const int64_t starts[3][2] = {{clampToInt(endBufX) - W / 2, clampToInt(endBufY) - H / 2},
                                  {cornerX - W / 2, cornerY - H / 2},
                                  {0, 0}};
    for (const auto& s : starts) {
        compareFrame(f, s[0] - Margin, s[1] - Margin, W + 2 * Margin, H + 2 * Margin, tally);
        if (testing::Test::HasFatalFailure()) return;
    }
}

TEST(RejectionRegion, SameCallsAsWithoutItOverRandomContexts) {
    std::mt19937_64 rng(20261224);
    const auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    const auto fixed = [](int64_t raw) { return double(raw) * (1.0 / 65536.0); };
    const Ratio downsamples[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 8}, {2, 3}, {1, 64}};
    const Ratio aspects[] = {{1, 1}, {10, 11}, {2, 1}, {4, 3}, {40, 33}, {1, 3}};
    Tally tally;
    for (int set = 0; set < 120; ++set) {
        WarpSetting s;
        s.downsampleX = downsamples[pick(0, 6)];
        s.downsampleY = downsamples[pick(0, 6)];
        s.pixelAspect = aspects[pick(0, 5)];
        s.reach = fixed(pick(-65536000, 65536000));
        s.radius = set % 4 == 0 ? fixed(pick(1, 0x80000)) : fixed(pick(1, 0x0FA00000));
        // Drags of a few pixels up to far outside the frame.
        const int64_t reach = set % 3 == 0 ? 0x200000 : 65536000;
        s.from = {fixed(pick(-reach, reach)), fixed(pick(-reach, reach))};
        s.to = {s.from.x + fixed(pick(-reach, reach)), s.from.y + fixed(pick(-reach, reach))};
        // Drags along an axis put the falloff's edge along the region's.
        if (set % 5 == 1) s.to.y = s.from.y;
        if (set % 5 == 2) s.to.x = s.from.x;
        s.smartRender = pick(0, 1) == 1;
        s.outOriginX = int32_t(pick(-3000, 3000));
        s.outOriginY = int32_t(pick(-3000, 3000));
        s.inOriginX = int32_t(pick(-3000, 3000));
        s.inOriginY = int32_t(pick(-3000, 3000));
        SCOPED_TRACE(testing::Message() << "set " << set);
        WarpFixture f(s);
        if (!f.warps) continue;
        compareAround(f, rng, tally);
        if (HasFatalFailure()) return;
    }
    // The comparison means something only if both kinds of pixel were many.
    EXPECT_GT(tally.sampled, tally.pixels / 20);
    EXPECT_GT(tally.rejected, tally.pixels / 8);
}

// Values at the edges of what the region can bound: huge and tiny extents,
// origins that wrap the layer position, scales it refuses, values that are
// not finite. The region may cover everything; it must never reject a pixel
// the kernel would sample.
TEST(RejectionRegion, SameCallsAsWithoutItAtExtremeValues) {
    struct Extreme {
        const char* what;
        WarpSetting setting;
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const auto with = [](auto change) {
        WarpSetting s;
        s.from = {40.0, 30.0};
        s.to = {52.0, 20.0};
        s.reach = 100.0;
        s.radius = 12.0;
        change(s);
        return s;
    };
    const Extreme cases[] = {
        {"tiny radius", with([](WarpSetting& s) { s.radius = 1e-6; })},
        {"radius beyond every bound", with([](WarpSetting& s) { s.radius = 1e17; })},
        {"radius near the bound", with([](WarpSetting& s) { s.radius = 9e14; })},
        {"negative radius", with([](WarpSetting& s) { s.radius = -12.0; })},
        {"not-a-number radius", with([](WarpSetting& s) { s.radius = nan; })},
        {"infinite point", with([](WarpSetting& s) { s.to.x = inf; })},
        {"far points", with([](WarpSetting& s) { s.from = {3e12, -2e12}; s.to = {3e12 + 5, -2e12 - 40}; })},
        {"points beyond int32", with([](WarpSetting& s) { s.from = {4e9, 30}; s.to = {4e9 + 50, 10}; s.radius = 4e9; })},
        {"long drag, tiny radius", with([](WarpSetting& s) { s.from = {-1e6, 20}; s.to = {1e6, 36}; s.radius = 0.3; })},
        {"output origin wrapping", with([](WarpSetting& s) {
             s.smartRender = true;
             s.outOriginX = INT32_MAX - 30;
             s.outOriginY = INT32_MIN + 20;
             s.from = {-2147483600.0, 2147483630.0};
             s.to = {-2147483590.0, 2147483610.0};
         })},
        {"negative downsample", with([](WarpSetting& s) { s.downsampleX = Ratio{-1, 2}; })},
        {"huge downsample", with([](WarpSetting& s) { s.downsampleY = Ratio{1, 1u << 30}; })},
        {"huge aspect", with([](WarpSetting& s) { s.pixelAspect = Ratio{1 << 30, 1}; })},
        {"reach far beyond", with([](WarpSetting& s) { s.reach = 1e6; })},
        {"reach negative", with([](WarpSetting& s) { s.reach = -900; })},
    };
    std::mt19937_64 rng(7);
    for (const Extreme& c : cases) {
        SCOPED_TRACE(c.what);
        WarpFixture f(c.setting);
        if (!f.warps) continue;
        Tally tally;
        compareAround(f, rng, tally);
        if (HasFatalFailure()) return;
    }
}

// The region that covers everything never rejects, at any pixel.
TEST(RejectionRegion, AcceptEverythingRejectsNothing) {
    WarpContext ctx{};
    acceptEverything(ctx);
    for (const int32_t v : {INT32_MIN, -1, 0, 1, INT32_MAX})
        for (const int32_t w : {INT32_MIN, 0, INT32_MAX}) EXPECT_FALSE(outsideRegion(ctx, v, w));
}

} // namespace
} // namespace vresk::test
