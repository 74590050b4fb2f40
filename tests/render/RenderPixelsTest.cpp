// What the warp does to pixels, through the host's own samplers, at every depth
// and quality, plain and smart.
#include "RenderFixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace vresk::render {
namespace {

struct Mode {
    Depth depth;
    int32_t quality;
    bool smart;
};

std::vector<Mode> allModes() {
    std::vector<Mode> modes;
    for (const Depth d : AllDepths) {
        for (const int32_t q : {0, 1}) {
            for (const bool smart : {false, true}) {
                modes.push_back({d, q, smart});
            }
        }
    }
    return modes;
}

std::string modeName(const Mode& m) {
    return std::string(simhost::depthName(m.depth)) + (m.quality ? " high quality" : " fast") +
           (m.smart ? " smart" : " plain");
}

// 20..40 along y = 20, Reach 50: the end point is (30, 20), the shift 10 pixels.
const Drag centreDrag{20, 20, 40, 20, 50, 10};

class RenderPixels : public RenderTest {
protected:
    simhost::RenderResult renderMode(const Mode& m, const simhost::Image& image,
                                     Ratio downsample = {1, 1}) {
        simhost::RenderSettings settings;
        settings.depth = m.depth;
        settings.quality = m.quality;
        settings.smart = m.smart;
        settings.downsampleX = settings.downsampleY = downsample;
        simhost::RenderResult result = host->render(image, settings);
        EXPECT_TRUE(result.ok()) << result.describeProblems();
        return result;
    }

    simhost::Image layer = codedLayer();
};

TEST_F(RenderPixels, NothingToWarpGivesTheInputExactly) {
    const Drag cases[] = {{20, 20, 40, 20, 0, 10}, {20, 20, 40, 20, 50, 0}, {20, 20, 20, 20, 50, 10}};
    for (const Drag& d : cases) {
        setDrag(d);
        for (const Mode& m : allModes()) {
            SCOPED_TRACE(testing::Message() << modeName(m) << " reach " << d.reach << " radius "
                                            << d.radius << " to x " << d.toX);
            const simhost::RenderResult r = renderMode(m, layer);
            EXPECT_TRUE(r.output.samePixels(convertDepth(layer, m.depth)));
        }
    }
}

TEST_F(RenderPixels, EndPointShowsFromAndOutsideTheFalloffIsUntouched) {
    setDrag(centreDrag);
    for (const Mode& m : allModes()) {
        SCOPED_TRACE(modeName(m));
        const simhost::RenderResult r = renderMode(m, layer);
        const simhost::Image input = convertDepth(layer, m.depth);
        ASSERT_EQ(r.output.width(), 64);
        ASSERT_EQ(r.output.originX(), 0);
        // The fast kernel samples exactly at From; the area sample averages a
        // linear ramp over a box centred there, within rounding.
        const double tolerance = m.quality ? 0.51 : 0.0;
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(level8(r.output, 30, 20, c), level8(input, 20, 20, c), tolerance) << c;
        }
        // Beside the drag by Radius, Radius ahead of the end point, or drag
        // length plus Radius behind it: untouched, to the bit.
        int changed = 0;
        for (int32_t y = 0; y < 48; ++y) {
            for (int32_t x = 0; x < 64; ++x) {
                const bool outside = std::abs(y - 20) >= 10 || x >= 40 || x <= 10;
                bool same = true;
                for (int c = 0; c < 4; ++c) {
                    same = same && r.output.channel(x, y, c) == input.channel(x, y, c);
                }
                if (outside) {
                    EXPECT_TRUE(same) << x << "," << y;
                }
                changed += same ? 0 : 1;
            }
        }
        EXPECT_GT(changed, 100);
    }
}

TEST_F(RenderPixels, SmartOutputReachesBeyondTheLayer) {
    // The end point (70, 20) lies beyond the layer's right edge (64).
    setDrag({50, 20, 90, 20, 50, 10});
    for (const Depth depth : AllDepths) {
        SCOPED_TRACE(simhost::depthName(depth));
        simhost::RenderSettings settings;
        settings.depth = depth;
        settings.smart = true;
        settings.request = Rect{-20, -20, 100, 80};
        const simhost::RenderResult r = host->render(layer, settings);
        ASSERT_TRUE(r.ok()) << r.describeProblems();
        ASSERT_TRUE(r.preRender.has_value());
        const Rect grown{0, 0, 80, 48};
        EXPECT_EQ(std::memcmp(&r.preRender->maxResultRect, &grown, sizeof grown), 0);
        EXPECT_EQ(std::memcmp(&r.preRender->resultRect, &grown, sizeof grown), 0);
        ASSERT_EQ(r.output.width(), 80);
        ASSERT_EQ(r.output.originX(), 0);

        const simhost::Image input = convertDepth(layer, depth);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(r.output.channel(70, 20, c), input.channel(50, 20, c)) << c;
        }
        // Beyond the layer the warp fetches content from inside it: red = 4 x of
        // the sample position x - 20 w, where w is the falloff along the drag.
        for (int32_t x = 64; x < 80; ++x) {
            const double along = x - 70.0;
            const double u = along >= 0 ? along / 10.0 : -along / 30.0;
            const double s = u >= 1 ? 1 : (3 - 2 * u) * u * u;
            const double at = x - 20.0 * (1.0 - s);
            if (at <= 62.5) {
                EXPECT_NEAR(level8(r.output, x, 20, 1), 4.0 * at, 0.51) << x;
                EXPECT_EQ(level8(r.output, x, 20, 0), 255.0) << x;
            } else if (at >= 64.0) {
                EXPECT_EQ(level8(r.output, x, 20, 0), 0.0) << x; // outside: cleared
            }
        }
        // Outside the layer and outside the falloff: cleared.
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(r.output.channel(75, 40, c), 0.0);
            EXPECT_EQ(r.output.channel(66, 5, c), 0.0);
        }
    }
}

TEST_F(RenderPixels, DepthsAgreeWithinTheirQuantisation) {
    setDrag({16, 30, 44, 12, 80, 14});
    for (const int32_t quality : {0, 1}) {
        SCOPED_TRACE(quality);
        const simhost::RenderResult r8 = renderMode({Depth::Bits8, quality, false}, layer);
        const simhost::RenderResult r16 = renderMode({Depth::Bits16, quality, false}, layer);
        const simhost::RenderResult rf = renderMode({Depth::Float, quality, false}, layer);
        // The positions are the same at every depth, and the 8-bit source is exact
        // at the deeper ones; only the samplers' rounding differs: half a level at
        // 8 bits, half a 16-bit level, float none.
        double worst8 = 0, worst16 = 0;
        for (int32_t y = 0; y < 48; ++y) {
            for (int32_t x = 0; x < 64; ++x) {
                for (int c = 0; c < 4; ++c) {
                    const double f = level8(rf.output, x, y, c);
                    worst8 = std::max(worst8, std::fabs(level8(r8.output, x, y, c) - f));
                    worst16 = std::max(worst16, std::fabs(level8(r16.output, x, y, c) - f));
                }
            }
        }
        EXPECT_LE(worst8, 0.5 + 1e-4);
        EXPECT_LE(worst16, 0.5 / 257.0 + 1e-4);
    }
}

TEST_F(RenderPixels, HalfResolutionMatchesFullResolutionDownscaled) {
    // From (20, 24) to (28, 22) in full, Reach 100, Radius 8: the drag of 8.25
    // pixels ends at (28, 22), and all of it lies within 18.2 pixels of there.
    setDrag({20, 24, 28, 22, 100, 8});
    for (const int32_t quality : {0, 1}) {
        SCOPED_TRACE(quality);
        const simhost::RenderResult full = renderMode({Depth::Float, quality, false}, layer);
        const simhost::RenderResult half =
            renderMode({Depth::Float, quality, false}, layer, Ratio{1, 2});
        const simhost::Image reference = simhost::downsample(full.output, 2, 2);
        ASSERT_EQ(half.output.width(), reference.width());
        ASSERT_EQ(half.output.height(), reference.height());
        double worstInside = 0, worstOutside = 0;
        for (int32_t y = 0; y < reference.height(); ++y) {
            for (int32_t x = 0; x < reference.width(); ++x) {
                // The full-resolution block of this pixel, and its distance from E.
                const double cx = 2 * x + 0.5 - 28, cy = 2 * y + 0.5 - 22;
                const bool outside = std::sqrt(cx * cx + cy * cy) > 18.2 + 2.0;
                for (int c = 0; c < 4; ++c) {
                    const double d =
                        std::fabs(level8(half.output, x, y, c) - level8(reference, x, y, c));
                    (outside ? worstOutside : worstInside) =
                        std::max(outside ? worstOutside : worstInside, d);
                }
            }
        }
        // Away from the drag both are the same box filter of the same pixels.
        EXPECT_LE(worstOutside, 1e-4);
        // Inside, a half-resolution pixel X stands for full-resolution pixels 2X
        // and 2X+1 but evaluates the drag at 2X: half a pixel off. The
        // displacement changes by at most 1.5 x 8.25 / 8 = 1.55 pixels per pixel
        // (the falloff's steepest slope), so that costs up to 0.78 pixel of sample
        // position, 3.9 levels on the 5-levels-per-pixel ramp; the box filter of a
        // bent ramp adds at most about a pixel's worth of curvature. Hence 6.
        EXPECT_LE(worstInside, 6.0);
        EXPECT_GT(worstInside, 0.0); // the drag did act
    }
}

TEST_F(RenderPixels, ThreadCountDoesNotChangeABit) {
    setDrag({16, 30, 44, 12, 80, 14});
    for (const Mode& m : allModes()) {
        SCOPED_TRACE(modeName(m));
        std::optional<simhost::Image> first;
        for (const unsigned threads : {1u, 3u, 64u}) {
            simhost::RenderSettings settings;
            settings.depth = m.depth;
            settings.quality = m.quality;
            settings.smart = m.smart;
            settings.threads = threads;
            const simhost::RenderResult r = host->render(layer, settings);
            ASSERT_TRUE(r.ok()) << r.describeProblems();
            if (!first) {
                first = r.output;
            } else {
                EXPECT_TRUE(r.output.samePixels(*first)) << threads << " threads";
            }
        }
    }
}

} // namespace
} // namespace vresk::render
