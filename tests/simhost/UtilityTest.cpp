// The utility table: fill and copy against a pixel-by-pixel reference, text
// formatting, the maths entries, and the traps in every unnamed position.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <cstring>

using namespace simhost;
using ::testing::HasSubstr;

namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The ends of the 32-bit range, for rectangles whose widths or offsets do not fit in 32 bits.
constexpr int32_t Big = INT32_MAX, Small = INT32_MIN;

// Every pixel of `img` holds a value that identifies it and the image.
void mark(Image& img, int tag) {
    for (int32_t y = 0; y < img.height(); ++y)
        for (int32_t x = 0; x < img.width(); ++x) {
            // Alpha tells the images apart, red and green hold the column and row. The values are
            // stored as they are, not scaled to the depth, so a float image really holds 5.0 for
            // tag 5.
            img.setChannel(x, y, 0, tag);
            img.setChannel(x, y, 1, x);
            img.setChannel(x, y, 2, y);
            img.setChannel(x, y, 3, 7);
        }
}

// Rectangles are left, top, right, bottom, with right and bottom exclusive. `what` serves both as
// the failure message and as the source of the test's name.
struct CopyCase {
    const char* what;
    Rect src, dst;
};

class CopyWorldRect : public ::testing::TestWithParam<CopyCase> {};

// Works out for every destination pixel whether it should have been written, and from where. The
// expected pixel is the source's if both clips admit it, otherwise the one the destination had
// before the call.
TEST_P(CopyWorldRect, CopiesExactlyTheClippedOverlapAndNothingElse) {
    const CopyCase& k = GetParam();
    Image src(13, 9, Depth::Bits8, 0, 0, 20);
    Image dst(10, 12, Depth::Bits8, 0, 0, 36);
    mark(src, 1);
    mark(dst, 2);
    // Must be taken after mark() and before the copy: it is the expectation for each pixel the
    // call has to leave alone.
    const Image before = dst;
    simtest::Sandbox box;
    ASSERT_EQ(box.cmd->input.utils->copyWorldRect(box.cmd->input.effectRef, src.world(), dst.world(),
                                                  &k.src, &k.dst),
              0);
    // 64 bits are needed for the extreme placement: dx is -2147483648 there, and x - dx is
    // 2147483648 or more, past the largest int32_t.
    const int64_t dx = int64_t(k.dst.left) - k.src.left, dy = int64_t(k.dst.top) - k.src.top;
    for (int32_t y = 0; y < dst.height(); ++y)
        for (int32_t x = 0; x < dst.width(); ++x) {
            const int64_t sx = x - dx, sy = y - dy;
            const bool inDst = x >= k.dst.left && x < k.dst.right && y >= k.dst.top && y < k.dst.bottom;
            // The source position must lie in the source rectangle and in the source image. For
            // "source partly left of it", dx is 4 and dy is -1: destination (4, 1) takes source
            // (0, 2), while columns 1 to 3 map to source columns -3 to -1 and stay as they were.
            const bool inSrc = sx >= k.src.left && sx < k.src.right && sy >= k.src.top &&
                               sy < k.src.bottom && sx >= 0 && sy >= 0 && sx < src.width() &&
                               sy < src.height();
            const Pixel8 want = inDst && inSrc ? src.at<Pixel8>(int32_t(sx), int32_t(sy))
                                               : before.at<Pixel8>(x, y);
            const Pixel8 got = dst.at<Pixel8>(x, y);
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << k.what << " at " << x << ", " << y;
        }
    // The pixel loop sees only the images' own pixels; the guards show writes that landed beside
    // them. The source is checked too, as it must not be written at all.
    EXPECT_TRUE(dst.guardsIntact()) << k.what;
    EXPECT_TRUE(src.guardsIntact()) << k.what;
    EXPECT_TRUE(box.cmd->balance().clean()) << box.cmd->balance().describe();
}

// Each pair has equal sizes, since unequal ones are refused. Rectangles that are empty or wholly
// outside still return 0 and change nothing. For "extreme coordinates" width and height are
// 4294967295, so comparing sizes or clipping in 32 bits would overflow.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, CopyWorldRect,
    ::testing::Values(CopyCase{"same place", {0, 0, 10, 9}, {0, 0, 10, 9}},
                      CopyCase{"shifted inside", {2, 1, 7, 6}, {4, 5, 9, 10}},
                      CopyCase{"source past every edge", {-5, -4, 20, 15}, {-5, -4, 20, 15}},
                      CopyCase{"negative destination", {0, 0, 8, 8}, {-3, -6, 5, 2}},
                      CopyCase{"destination past the right", {0, 0, 6, 6}, {7, 9, 13, 15}},
                      CopyCase{"source off the world", {20, 20, 25, 25}, {0, 0, 5, 5}},
                      CopyCase{"destination off the world", {0, 0, 5, 5}, {-10, -10, -5, -5}},
                      CopyCase{"source partly left of it", {-3, 2, 4, 5}, {1, 1, 8, 4}},
                      CopyCase{"empty", {3, 3, 3, 8}, {0, 0, 0, 5}},
                      CopyCase{"extreme coordinates", {Small, Small, Big, Big}, {Small, Small, Big, Big}},
                      CopyCase{"extreme negative placement", {0, 0, 5, 5}, {Small, Small, Small + 5, Small + 5}}),
    [](const auto& param) {
        // GoogleTest accepts only letters, digits and underscores in a parameter's name and needs
        // each name to be unique, so two descriptions must not differ in punctuation alone.
        std::string n = param.param.what;
        // The cast to unsigned char matters because isalnum is undefined for negative values,
        // which a plain char can hold.
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(CopyWorldRectRules, RefusesRectanglesOfDifferentSizesAndDepths) {
    Image a(8, 8, Depth::Bits8), b(8, 8, Depth::Bits8), deep(8, 8, Depth::Bits16);
    simtest::Sandbox box;
    const UtilityTable* u = box.cmd->input.utils;
    // r2 is one pixel wider than r1. The two later calls pass r1 twice, so that only the depth or
    // the null world can be the reason for refusal.
    const Rect r1{0, 0, 4, 4}, r2{0, 0, 5, 4};
    EXPECT_EQ(u->copyWorldRect(box.cmd->input.effectRef, a.world(), b.world(), &r1, &r2), ErrHostBadArgument);
    EXPECT_EQ(u->copyWorldRect(box.cmd->input.effectRef, a.world(), deep.world(), &r1, &r1), ErrHostBadArgument);
    EXPECT_EQ(u->copyWorldRect(box.cmd->input.effectRef, nullptr, b.world(), &r1, &r1), ErrHostBadArgument);
    // Every refused call leaves one entry in the report, besides its return code.
    EXPECT_EQ(box.cmd->balance().violations.size(), 3u);
}

TEST(CopyWorldRectRules, CopiesWithinOneWorldAsIfFromASnapshot) {
    Image img(12, 12, Depth::Float);
    mark(img, 3);
    const Image before = img;
    simtest::Sandbox box;
    // Source and destination overlap with a shift of (2, 3). A plain copy from the top down would
    // read pixels it had already replaced: (4, 6) must receive the original (2, 3), but by then
    // that place holds the pixel from (0, 0).
    const Rect from{0, 0, 8, 8}, to{2, 3, 10, 11};
    ASSERT_EQ(box.cmd->input.utils->copyWorldRect(box.cmd->input.effectRef, img.world(), img.world(), &from, &to), 0);
    for (int32_t y = 3; y < 11; ++y)
        for (int32_t x = 2; x < 10; ++x) {
            EXPECT_EQ(img.channel(x, y, 1), before.channel(x - 2, y - 3, 1));
            EXPECT_EQ(img.channel(x, y, 2), before.channel(x - 2, y - 3, 2));
        }
}

TEST(FillWorld, ClearsOrPaintsTheClippedRectangleAtEveryDepth) {
    struct Case {
        Depth depth;
        // 257 is 65535 / 255, so 255 maps to the full 16-bit value, and 1 / 255 maps it to 1.0.
        double scale; // an 8-bit colour component in the depth's own units
    };
    for (const Case k : {Case{Depth::Bits8, 1.0}, Case{Depth::Bits16, 257.0}, Case{Depth::Float, 1.0 / 255.0}}) {
        Image img(9, 7, k.depth);
        mark(img, 5);
        simtest::Sandbox box;
        const UtilityTable* u = box.cmd->input.utils;
        const Pixel8 colour{255, 10, 128, 1};
        // Sticks out on the left and at the bottom. Clipped to the 9 x 7 image, columns 0 to 4 and
        // rows 3 to 6 remain.
        const Rect rect{-4, 3, 5, 100};
        ASSERT_EQ(u->fillWorld(box.cmd->input.effectRef, &colour, &rect, img.world()), 0);
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 9; ++x) {
                const bool in = x < 5 && y >= 3;
                // The tolerance is there for float, where n / 255 is mostly not exact. Outside the
                // rectangle the marks must survive: the tag 5 in alpha and the row number in
                // green.
                EXPECT_NEAR(img.channel(x, y, 0), in ? 255 * k.scale : 5, 1e-6);
                EXPECT_NEAR(img.channel(x, y, 2), in ? 128 * k.scale : y, 1e-6);
            }
        // No colour and no rectangle: every channel of every pixel zero.
        ASSERT_EQ(u->fillWorld(box.cmd->input.effectRef, nullptr, nullptr, img.world()), 0);
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 9; ++x)
                for (int c = 0; c < 4; ++c) EXPECT_EQ(img.channel(x, y, c), 0.0);
        // Ends at column -1, so nothing of it is in the image, and its height does not fit in 32
        // bits. The image has just been cleared, so an alpha still at zero shows that the colour
        // was not painted at the first pixel.
        const Rect outside{Small, Small, -1, Big};
        EXPECT_EQ(u->fillWorld(box.cmd->input.effectRef, &colour, &outside, img.world()), 0);
        EXPECT_EQ(img.channel(0, 0, 0), 0.0);
        EXPECT_TRUE(img.guardsIntact());
        EXPECT_EQ(u->fillWorld(box.cmd->input.effectRef, nullptr, nullptr, nullptr), ErrHostBadArgument);
    }
}

TEST(FormatText, InsertsTextsAndNumbersAndCopiesEverythingElse) {
    simtest::Sandbox box;
    auto f = box.cmd->input.utils->formatText;
    char out[MessageTextSize];
    ASSERT_EQ(f(out, "%s, v%d.%d  (%s)", "QN", 1, 10, "Win x64"), 0);
    EXPECT_STREQ(out, "QN, v1.10  (Win x64)");
    // INT32_MIN has no positive counterpart in 32 bits, so a formatter that negates first and then
    // prints digits would overflow here.
    f(out, "%d|%d|%d", INT32_MIN, -7, INT32_MAX);
    EXPECT_STREQ(out, "-2147483648|-7|2147483647");
    // There is no escape for the percent sign. In "%%d" the first one is copied because no s or d
    // follows it, and the second starts a %d that takes the 5. The lone percent sign at the end is
    // copied as well.
    f(out, "100% %x %%d %", 5);
    EXPECT_STREQ(out, "100% %x %5 %"); // only %s and %d are directives
    f(out, "a\rb%s", "");
    EXPECT_STREQ(out, "a\rb");
    // Cut at 255 characters, always terminated.
    std::string longText(400, 'x');
    // The first argument alone is longer than the limit, so the cut falls inside it and nothing of
    // "tail" appears.
    f(out, "%s%s", longText.c_str(), "tail");
    EXPECT_EQ(std::strlen(out), 255u);
    // The destination may also be an argument, as when text is appended to itself.
    std::strcpy(out, "old");
    // Writing "new " straight into the destination would destroy "old" before %s reads it, so the
    // text has to be complete before it reaches `out`.
    f(out, "new %s", out);
    EXPECT_STREQ(out, "new old");
    EXPECT_EQ(f(nullptr, "%s", "x"), ErrHostBadArgument);
}

// The maths entries give the same bits on every platform, whatever its C runtime:
// the nearest double to the exact value (worked out to thousands of bits), which
// the C runtimes themselves miss by up to a thousand units in the last place for
// some of these arguments.
TEST(MathEntries, SineIsTheNearestDoubleForEveryRangeOfArgument) {
    simtest::Sandbox box;
    const UtilityTable* u = box.cmd->input.utils;
    struct Case {
        double angle, sine;
    };
    // The second group tests argument reduction. The double nearest to pi falls short of it by
    // about 1.22e-16, and since sin(pi - d) is almost d, that shortfall is the expected sine. A
    // reduction with too few digits of pi would lose it entirely. Around 2^-27 the cubic term is
    // less than half a unit in the last place, so the sine is the argument itself.
    const Case cases[] = {
        {0x1.4p+0, 0x1.e5e14fe11418cp-1},
        {0x1p-1, 0x1.eaee8744b05f0p-2},
        {-0x1p+1, -0x1.d18f6ead1b446p-1},
        // Next to multiples of pi and pi/2, where little is left after reduction.
        {0x1.921fb54442d18p+1, 0x1.1a62633145c07p-53},
        {0x1.921fb54442d18p+2, -0x1.1a62633145c07p-52},
        {-0x1.921fb54442d18p+2, 0x1.1a62633145c07p-52},
        {0x1.921fb54442d18p+0, 0x1.0000000000000p+0},
        {0x1.2d97c7f3321d2p+2, -0x1.0000000000000p+0},
        {0x1.f6a7a2955385ep+4, -0x1.60fafbfd97309p-50},
        {0x1.63p+8, -0x1.f9bd0307d1de3p-16},
        {0x1.8p+1, 0x1.210386db6d55bp-3},
        {0x1.9p+6, -0x1.03425b78c4db8p-1},
        // Huge arguments: 1e22, the double closest to a multiple of pi/2, the largest.
        {0x1.0f0cf064dd592p+73, -0x1.b453ab76bf397p-1},
        {0x1.6ac5b262ca1ffp+849, 0x1.0000000000000p+0},
        {0x1p+1023, 0x1.205248cbdb760p-1},
        {0x1.fffffffffffffp+1023, 0x1.452fc98b34e97p-8},
        {0x1.c463abeccb2bbp+0, 0x1.f6297cff75cb0p-1},
        // Either side of the small-argument and the pi/4 boundaries.
        {0x1p-27, 0x1.0000000000000p-27},
        {0x1.0000000000001p-27, 0x1.0000000000001p-27},
        {0x1.fffffffffffffp-28, 0x1.fffffffffffffp-28},
        {0x1.921fb54442d18p-1, 0x1.6a09e667f3bccp-1},
        {0x1.921fb54442d19p-1, 0x1.6a09e667f3bcdp-1},
        {-0x0.0000000000001p-1022, -0x0.0000000000001p-1022},
    };
    // Compared without tolerance, and the argument is printed in hexadecimal so that a failing
    // case can be identified to the last bit.
    for (const Case& c : cases) EXPECT_EQ(u->sine(c.angle), c.sine) << std::hexfloat << c.angle;
    // -0.0 == 0.0 holds, so only signbit can tell that the sign of zero was kept.
    EXPECT_TRUE(std::signbit(u->sine(-0.0)));
    EXPECT_EQ(u->sine(0.0), 0.0);
    for (const double bad : {Inf, -Inf, NaN}) EXPECT_TRUE(std::isnan(u->sine(bad)));
}

TEST(MathEntries, ArcTangentIsTheNearestDoubleWithTheStandardSpecialValues) {
    simtest::Sandbox box;
    const UtilityTable* u = box.cmd->input.utils;
    struct Case {
        double y, x, angle;
    };
    const double pi = 0x1.921fb54442d18p+1, halfPi = 0x1.921fb54442d18p+0;
    const double quarterPi = 0x1.921fb54442d18p-1, threeQuartersPi = 0x1.2d97c7f3321d2p+1;
    // The ratio y / x alone is not enough. 2^-1000 over 2^1000 is 2^-2000, which underflows to
    // zero, yet with both operands negative the answer is -pi. The sign of a zero counts too:
    // (0.0, 0.0) gives 0 and (0.0, -0.0) gives pi.
    const Case cases[] = {
        // Each quadrant.
        {1.0, -1.0, threeQuartersPi},
        {3.0, 4.0, 0x1.4978fa3269ee1p-1},
        {-3.0, -4.0, -0x1.3fc176b7a8560p+1},
        {4.0, -3.0, 0x1.1b6e192ebbe44p+1},
        {-1.0, 0.625, -0x1.031f57e54adbep+0},
        {0x1.3333333333333p-3, -0x1.999999999999ap+2, 0x1.8f1fd94139860p+1},
        {0x1.47ae147ae147bp-7, 1.0, 0x1.47ab48b1efb5dp-7},
        {0x1.ffffffffffffep-1, 1.0, 0x1.921fb54442d17p-1},
        // Ratios far outside the normal range, and the largest operands.
        {0x1p-1000, 0x1p+1000, 0.0},
        {0x1p+1000, 0x1p-1000, halfPi},
        {-0x1p-1000, -0x1p+1000, -pi},
        {0x0.0000000000001p-1022, 1.0, 0x0.0000000000001p-1022},
        {1.0, 0x0.0000000000001p-1022, halfPi},
        {DBL_MAX, DBL_MAX, quarterPi},
        // The C library's special values.
        {0.0, 0.0, 0.0},
        {0.0, -0.0, pi},
        {-0.0, -0.0, -pi},
        {-0.0, -1.0, -pi},
        {2.0, 0.0, halfPi},
        {-2.0, -0.0, -halfPi},
        {Inf, 5.0, halfPi},
        {1.0, Inf, 0.0},
        {1.0, -Inf, pi},
        {-1.0, -Inf, -pi},
        {Inf, Inf, quarterPi},
        {-Inf, -Inf, -threeQuartersPi},
    };
    for (const Case& c : cases) {
        const double got = u->arcTangent2(c.y, c.x);
        EXPECT_EQ(got, c.angle) << std::hexfloat << c.y << ", " << c.x;
        // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign is compared separately.
        EXPECT_EQ(std::signbit(got), std::signbit(c.angle)) << std::hexfloat << c.y << ", " << c.x;
    }
    EXPECT_TRUE(std::signbit(u->arcTangent2(-0.0, 3.0)));
    EXPECT_TRUE(std::isnan(u->arcTangent2(NaN, 1.0)));
    EXPECT_TRUE(std::isnan(u->arcTangent2(1.0, NaN)));
}

TEST(MathEntries, SquareRootIsTheStandardOne) {
    simtest::Sandbox box;
    const UtilityTable* u = box.cmd->input.utils;
    // The C runtime can serve as the reference here, unlike for sine and arc tangent, because IEEE
    // 754 requires a correctly rounded square root.
    EXPECT_EQ(u->squareRoot(2.0), std::sqrt(2.0));
    EXPECT_EQ(u->squareRoot(0x1.0000000000001p+0), std::sqrt(0x1.0000000000001p+0));
}

TEST(Traps, EveryUnnamedPositionRecordsItsCall) {
    simtest::Sandbox box(CmdSmartRender);
    const HostInput& in = box.cmd->input;
    const UtilityTable* u = in.utils;
    auto* world = static_cast<const WorldSuite*>(nullptr);
    const void* t = nullptr;
    ASSERT_EQ(in.suiteBroker->acquireSuite(KX_WORLD_SUITE, 2, &t), 0);
    // `t` is used again for the next acquire, so the world suite's pointer has to be saved first.
    world = static_cast<const WorldSuite*>(t);
    ASSERT_EQ(in.suiteBroker->acquireSuite(KX_SAMPLING16_SUITE, 1, &t), 0);
    auto* sampling = static_cast<const SamplingSuite16*>(t);
    struct Case {
        KxReservedFn entry;
        const char* table;
        int32_t position;
    };
    // Positions count from 1 over the whole table, so an array's index is added to the number it
    // starts at: reserved11to27[16] is 11 + 16 = 27. The utility table's arrays are tried at both
    // ends, where a table filled one place off would show.
    const Case cases[] = {
        {u->reserved1to8[0], "UtilityTable", 1},   {u->reserved1to8[7], "UtilityTable", 8},
        {u->reserved11to27[0], "UtilityTable", 11}, {u->reserved11to27[16], "UtilityTable", 27},
        {u->reserved29to38[0], "UtilityTable", 29}, {u->reserved29to38[9], "UtilityTable", 38},
        {u->reserved41, "UtilityTable", 41},        {in.callbacks.reserved[0], "ParamCallbacks", 4},
        {in.callbacks.reserved[4], "ParamCallbacks", 8},
        {box.cmd->smartRenderCall.callbacks->reserved2, "SmartRenderCallbacks", 2},
        {world->reserved1, "PF World Suite", 1},   {world->reserved2, "PF World Suite", 2},
        {sampling->reserved1, "PF Sampling16 Suite", 1},
    };
    for (const Case& k : cases) {
        ASSERT_NE(k.entry, nullptr) << k.table << " " << k.position;
        k.entry();
        // A fresh report after every call. The newest trap is the last one, and the check for an
        // empty list protects back().
        const BalanceReport r = box.cmd->balance();
        ASSERT_FALSE(r.traps.empty());
        EXPECT_EQ(r.traps.back().table, k.table);
        EXPECT_EQ(r.traps.back().position, k.position);
    }
    // Traps add up over the command's life, one for each case, none merged or dropped.
    EXPECT_EQ(box.cmd->balance().traps.size(), std::size(cases));
    EXPECT_FALSE(box.cmd->balance().clean());
    EXPECT_THAT(box.cmd->balance().describe(), HasSubstr("trap: entry 41 of UtilityTable"));
    in.suiteBroker->releaseSuite(KX_WORLD_SUITE, 2);
    in.suiteBroker->releaseSuite(KX_SAMPLING16_SUITE, 1);
}

TEST(Traps, PreRenderCallbacksTrapToo) {
    simtest::Sandbox box(CmdSmartPreRender);
    box.cmd->preRenderCall.callbacks->reserved[2]();
    ASSERT_EQ(box.cmd->balance().traps.size(), 1u);
    EXPECT_EQ(box.cmd->balance().traps[0].table, "PreRenderCallbacks");
    // This table's reserved array starts at position 2, so index 2 is entry 4.
    EXPECT_EQ(box.cmd->balance().traps[0].position, 4);
}

} // namespace
