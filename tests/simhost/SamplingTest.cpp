// The samplers against their definitions, with references computed independently
// from the pixels: bilinear with pixel centres at integers, and the exact box
// integral of unit-square pixels; transparent black beyond the world.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

using namespace simhost;

namespace {

// Coordinates stay 64-bit until the bounds test has passed, so the casts to int32_t below it
// cannot lose anything. Column -1 or width() reads as 0.0 and never reaches channel().
double pixelOrZero(const Image& img, int64_t x, int64_t y, int c) {
    if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) return 0.0;
    return img.channel(int32_t(x), int32_t(y), c);
}

// floor, not truncation, keeps both fractions in [0, 1) for negative positions too: x = -0.5 gives
// x0 = -1 and ax = 0.5, so half the weight falls on the missing column -1 and half on column 0.
// With integer channels the sum is exact in a double (32 fraction bits from the weights, 16 from
// the value), so ties at .5 are real ties.
double refBilinear(const Image& img, KxFixed fx, KxFixed fy, int c) {
    const double x = fx / 65536.0, y = fy / 65536.0;
    const double x0 = std::floor(x), y0 = std::floor(y);
    const double ax = x - x0, ay = y - y0;
    const auto ix = int64_t(x0), iy = int64_t(y0);
    return (1 - ax) * (1 - ay) * pixelOrZero(img, ix, iy, c) +
           ax * (1 - ay) * pixelOrZero(img, ix + 1, iy, c) +
           (1 - ax) * ay * pixelOrZero(img, ix, iy + 1, c) + ax * ay * pixelOrZero(img, ix + 1, iy + 1, c);
}

using simtest::refArea;

// The fixed seed makes the same picture on every run. Values for the integer depths are rounded
// before they are stored, so that the pixels read back by the references are whole channel steps.
Image randomImage(int32_t w, int32_t h, Depth depth, unsigned seed) {
    Image img(w, h, depth);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double max = depth == Depth::Bits8 ? 255.0 : depth == Depth::Bits16 ? 65535.0 : 1.0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const double v = unit(rng) * max;
                img.setChannel(x, y, c, depth == Depth::Float ? v : std::round(v));
            }
    return img;
}

// Reads the pixel as four channels in a row starting at alpha: 0 alpha, 1 red, 2 green, 3 blue,
// the numbering that Image::channel uses as well.
template <class P>
double channelOf(const P& p, int c) {
    return double((&p.alpha)[c]);
}

template <class P>
using Suite = simtest::SamplingOf<P>;

// Integer depths: rounded to nearest, so exactly the rounded reference; float
// within a relative 1e-5.
template <class P>
void expectNear(const P& got, const double ref[4], double tolerance, const std::string& where) {
    for (int c = 0; c < 4; ++c) {
        // Float ignores `tolerance`. The max() turns the bound into an absolute 1e-5 for
        // references up to 1, so that a reference of zero still leaves some room. The integer
        // branch rounds halves up: an exact 12.5 expects 13.
        if constexpr (std::is_same_v<P, PixelFloat>)
            EXPECT_NEAR(channelOf(got, c), ref[c], 1e-5 * std::max(1.0, std::fabs(ref[c])))
                << where << " channel " << c;
        else
            EXPECT_NEAR(channelOf(got, c), std::floor(ref[c] + 0.5), tolerance)
                << where << " channel " << c << " exact " << ref[c];
    }
}

template <class P>
class Sampling : public ::testing::Test {
protected:
    static constexpr Depth depth = PixelTraits<P>::depth;
    simtest::Sandbox box;
    // Initialised through `box`, so it has to stay declared after it. TearDown gives the suite
    // back.
    const typename Suite<P>::Table* suite =
        box.template suite<typename Suite<P>::Table>(Suite<P>::name, 1);

    // Half-widths of 0.5 and an area of 1.0, all in 16.16, describe the one-pixel box that matches
    // a bilinear sample.
    P subpixel(const Image& img, KxFixed x, KxFixed y) {
        SampleBlock b{0x8000, 0x8000, 0x10000, img.world(), {}};
        P out{};
        EXPECT_EQ(suite->subpixelSample(box.cmd->input.effectRef, x, y, &b, &out), 0);
        return out;
    }
    P area(const Image& img, KxFixed x, KxFixed y, KxFixed rx, KxFixed ry) {
        // The area field is 4 * rx * ry in 16.16: for 0x8000 by 0x8000 the shifted product is
        // 0x4000, times 4 is 0x10000, or 1.0. The product needs 64 bits, as 64.5 is already
        // 4227072 and its square about 1.8e13.
        SampleBlock b{rx, ry, KxFixed((int64_t(rx) * ry >> 16) * 4), img.world(), {}};
        P out{};
        EXPECT_EQ(suite->areaSample(box.cmd->input.effectRef, x, y, &b, &out), 0);
        return out;
    }
    void TearDown() override {
        // Pairs with the acquire in the initialiser of `suite`. It comes before the balance is
        // read, so that the report covers a finished pair.
        box.cmd->input.suiteBroker->releaseSuite(Suite<P>::name, 1);
        EXPECT_TRUE(box.cmd->balance().clean()) << box.cmd->balance().describe();
    }
};

using PixelTypes = ::testing::Types<Pixel8, Pixel16, PixelFloat>;
TYPED_TEST_SUITE(Sampling, PixelTypes);

constexpr KxFixed fx(double v) { return KxFixed(v * 65536.0); }

TYPED_TEST(Sampling, SubpixelFollowsTheBilinearDefinition) {
    Image img = randomImage(7, 5, TestFixture::depth, 1);
    // Integer positions give the pixel itself; fractions interpolate; at and past
    // the edges the missing neighbours count as transparent black.
    const std::pair<double, double> positions[] = {
        {0, 0},     {3, 2},      {6, 4},      {2.5, 1.5},  {0.25, 3.75}, {5.999, 0.001},
        {-0.5, 2},  {6.5, 2},    {3, -0.5},   {3, 4.5},    {-0.75, -0.25}, {-1, 2},
        {7, 0},     {-40.5, -3}, {100, 100},  {6.0000153, 4}, {-0.0000153, 0}};
    for (const auto& [x, y] : positions) {
        const TypeParam got = this->subpixel(img, fx(x), fx(y));
        double ref[4];
        // The reference gets the same truncated 16.16 position as the sampler, not the decimal
        // one: 5.999 has no exact 16.16 form, and the difference would show up as an error.
        for (int c = 0; c < 4; ++c) ref[c] = refBilinear(img, fx(x), fx(y), c);
        expectNear(got, ref, 0.0, "at (" + std::to_string(x) + ", " + std::to_string(y) + ")");
    }
}

TYPED_TEST(Sampling, SubpixelOfAnIntegerPositionIsThePixelExactly) {
    Image img(9, 4, TestFixture::depth, 0, 0, 16);
    // In an image nine wide, blue = x + 10 * y is different for every pixel, so a wrong column or
    // row cannot pass by chance.
    simtest::encodePositions(img);
    for (int32_t y = 0; y < img.height(); ++y)
        for (int32_t x = 0; x < img.width(); ++x) {
            const TypeParam got = this->subpixel(img, x * 65536, y * 65536);
            EXPECT_EQ(got.blue, img.template at<TypeParam>(x, y).blue) << x << ", " << y;
            EXPECT_EQ(got.red, img.template at<TypeParam>(x, y).red);
        }
}

// A box one pixel wide overlaps its neighbours by exactly the bilinear weights. At x = 2.25 it
// spans 1.75 to 2.75 and covers 0.75 of pixel 2 and 0.25 of pixel 3.
TYPED_TEST(Sampling, UnitBoxAreaEqualsSubpixel) {
    Image img = randomImage(6, 6, TestFixture::depth, 2);
    std::mt19937 rng(3);
    // The range runs about two pixels past the image on each side, so many boxes lie partly or
    // wholly outside.
    std::uniform_int_distribution<KxFixed> pos(-2 * 65536, 8 * 65536);
    for (int i = 0; i < 400; ++i) {
        const KxFixed x = pos(rng), y = pos(rng);
        const TypeParam a = this->area(img, x, y, 0x8000, 0x8000);
        const TypeParam s = this->subpixel(img, x, y);
        for (int c = 0; c < 4; ++c) {
            if constexpr (std::is_same_v<TypeParam, PixelFloat>)
                EXPECT_NEAR(channelOf(a, c), channelOf(s, c), 1e-5 * std::max(1.0, channelOf(s, c)));
            else
                EXPECT_EQ(channelOf(a, c), channelOf(s, c)) << "at " << x << ", " << y;
        }
    }
}

TYPED_TEST(Sampling, AreaIsTheExactBoxMean) {
    Image img = randomImage(150, 140, TestFixture::depth, 4);
    struct Case {
        double x, y, rx, ry;
    };
    const Case cases[] = {
        {75, 70, 64.5, 64.5},     // the largest box the effect asks for, inside
        {10.3, 20.7, 64.5, 64.5}, // reaching past the left and top edges
        {149, 139, 64.5, 3.25},   // past right and bottom, thin in y
        {75.5, 70.25, 0.5, 40},   // one column wide
        {-30, 70, 64.5, 64.5},    // centre outside, box partly inside
        {-100, -100, 10, 10},     // entirely outside: transparent black
        {33.123, 44.987, 7.77, 1.01},
        {0, 0, 200, 200},         // larger than the world
    };
    for (const Case& k : cases) {
        const KxFixed x = fx(k.x), y = fx(k.y), rx = fx(k.rx), ry = fx(k.ry);
        const TypeParam got = this->area(img, x, y, rx, ry);
        double ref[4];
        // refArea divides by the whole box, not by the part inside the image, so what lies outside
        // dilutes the mean. In the last case the box covers 160000 unit squares and the image only
        // 21000 of them, so the result is 0.13125 times the image's mean.
        for (int c = 0; c < 4; ++c) ref[c] = refArea(img, x, y, rx, ry, c);
        // Integer depths may be one step off here, unlike the bilinear test: the reference adds
        // thousands of products, a sum that can outgrow a double's 53 bits, so a mean close to .5
        // may round either way.
        expectNear(got, ref, 1.0,
                   "box at (" + std::to_string(k.x) + ", " + std::to_string(k.y) + ") radii " +
                       std::to_string(k.rx) + " x " + std::to_string(k.ry));
    }
}

TYPED_TEST(Sampling, SamplesPaddedWorldsWithOriginsInBufferCoordinates) {
    // The origin says where the world lies in the layer; samplers ignore it.
    Image img(5, 5, TestFixture::depth, -10, 7, 64);
    simtest::encodePositions(img);
    // Expects red 2 and green 3. Adding the origin would lead to (-8, 10) and subtracting it to
    // (12, -4), both outside the image and therefore zero.
    const TypeParam got = this->subpixel(img, 2 * 65536, 3 * 65536);
    EXPECT_EQ(got.red, img.template at<TypeParam>(2, 3).red);
    EXPECT_EQ(got.green, img.template at<TypeParam>(2, 3).green);
    const TypeParam a = this->area(img, 4 * 65536, 1 * 65536, 0x8000, 0x8000);
    EXPECT_EQ(a.blue, img.template at<TypeParam>(4, 1).blue);
}

TYPED_TEST(Sampling, RefusesMissingBlocksAndWorldsOfAnotherDepth) {
    Image img(4, 4, TestFixture::depth);
    const Depth other = TestFixture::depth == Depth::Float ? Depth::Bits8 : Depth::Float;
    Image wrong(4, 4, other);
    // TearDown requires the fixture's own command to be clean, so the refused calls go through
    // this command's effectRef instead.
    simtest::Sandbox bad; // its report fills with what is refused here
    KxEffectRef ref = bad.cmd->input.effectRef;
    TypeParam out{};
    EXPECT_EQ(this->suite->subpixelSample(ref, 0, 0, nullptr, &out), ErrHostBadArgument);
    SampleBlock noWorld{0x8000, 0x8000, 0x10000, nullptr, {}};
    EXPECT_EQ(this->suite->areaSample(ref, 0, 0, &noWorld, &out), ErrHostBadArgument);
    SampleBlock mismatched{0x8000, 0x8000, 0x10000, wrong.world(), {}};
    EXPECT_EQ(this->suite->subpixelSample(ref, 0, 0, &mismatched, &out), ErrHostBadArgument);
    EXPECT_EQ(this->suite->areaSample(ref, 0, 0, &mismatched, &out), ErrHostBadArgument);
    // One violation for each of the four calls above. The count is taken before the call with a
    // null effectRef, of which only the return code is checked.
    EXPECT_EQ(bad.cmd->balance().violations.size(), 4u);
    EXPECT_EQ(this->suite->subpixelSample(nullptr, 0, 0, &mismatched, &out), ErrHostBadArgument);
}

TYPED_TEST(Sampling, ConcurrentFirstAreaSamplesShareOneTable) {
    // Many threads race to the first areaSample of a world: every result must be
    // what a single thread gets.
    Image img = randomImage(300, 200, TestFixture::depth, 5);
    std::vector<TypeParam> expected;
    {
        // The reference run has a sandbox of its own, so the fixture's command has served no area
        // sample when the threads start.
        simtest::Sandbox other;
        auto* s = other.template suite<typename Suite<TypeParam>::Table>(Suite<TypeParam>::name, 1);
        for (int i = 0; i < 64; ++i) {
            SampleBlock b{fx(20.5), fx(9.25), 0, img.world(), {}};
            TypeParam out{};
            s->areaSample(other.cmd->input.effectRef, fx(i * 4.3), fx(i * 2.9), &b, &out);
            expected.push_back(out);
        }
        other.cmd->input.suiteBroker->releaseSuite(Suite<TypeParam>::name, 1);
    }
    std::vector<std::thread> threads;
    // Sized before any thread starts and not resized afterwards. Each thread appends only to its
    // own inner vector, so no lock is needed.
    std::vector<std::vector<TypeParam>> got(8);
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 64; ++i) {
                SampleBlock b{fx(20.5), fx(9.25), 0, img.world(), {}};
                TypeParam out{};
                this->suite->areaSample(this->box.cmd->input.effectRef, fx(i * 4.3), fx(i * 2.9), &b, &out);
                got[t].push_back(out);
            }
        });
    // Everything the threads capture by reference must outlive them, and `got` may be read only
    // once they have all finished.
    for (std::thread& t : threads) t.join();
    for (const auto& run : got)
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(std::memcmp(&run[std::size_t(i)], &expected[std::size_t(i)], sizeof(TypeParam)), 0) << i;
}

TEST(SamplingFloat, KeepsRelativeAccuracyForSmallValuesInABrightWorld) {
    // Box sums are differences of large running totals; a dim corner of a bright
    // world must still come out within 1e-5 of its exact mean.
    Image img(400, 400, Depth::Float);
    // The dim corner holds 49 x 49 pixels between 1e-4 and 7e-4, while the bright ones add up to
    // 157599. A running total in single precision would move in steps of 1/64 there, against a box
    // sum of roughly 0.18.
    for (int32_t y = 0; y < 400; ++y)
        for (int32_t x = 0; x < 400; ++x)
            for (int c = 0; c < 4; ++c)
                img.setChannel(x, y, c, x > 350 && y > 350 ? 1e-4 * (1 + (x + y) % 7) : 1.0);
    simtest::Sandbox box;
    auto* s = box.suite<SamplingSuiteFloat>(KX_SAMPLINGFLOAT_SUITE, 1);
    SampleBlock b{fx(10.5), fx(10.5), 0, img.world(), {}};
    PixelFloat out{};
    ASSERT_EQ(s->areaSample(box.cmd->input.effectRef, fx(380.25), fx(379.5), &b, &out), 0);
    const double ref = refArea(img, fx(380.25), fx(379.5), fx(10.5), fx(10.5), 1);
    // Purely relative, without expectNear's floor of 1.0: on a mean near 4e-4 an absolute 1e-5
    // would let an error of 2.5 percent through.
    EXPECT_NEAR(out.red, ref, 1e-5 * ref);
    box.cmd->input.suiteBroker->releaseSuite(KX_SAMPLINGFLOAT_SUITE, 1);
}

} // namespace
