// Fill and copy on worlds large enough to be shared out over the worker threads:
// every band must land exactly where a single thread would put it, clipping
// included, and nothing outside the rectangles may change.
#include "TestSupport.h"

#include <cstring>

using namespace simhost;

namespace {

// 1200 x 400 float pixels: about 7.5 MiB, many bands at any thread count.
constexpr int32_t W = 1200, H = 400;

// Stores the tag and the pixel's own coordinates in it, so a pixel taken from the wrong place or
// the wrong image differs from the expected one. Floats hold these small integers exactly.
void mark(Image& img, int tag) {
    for (int32_t y = 0; y < img.height(); ++y)
        for (int32_t x = 0; x < img.width(); ++x) {
            PixelFloat p{float(tag), float(x), float(y), 0.5f};
            std::memcpy(&img.at<PixelFloat>(x, y), &p, sizeof p);
        }
}

// Compares bits, not values, so even a rounding difference in the last place counts as wrong.
bool same(const PixelFloat& a, const PixelFloat& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct WideCase {
    const char* what;
    unsigned threads;
    Rect src, dst;
};

class WideCopy : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideCopy, LandsWhereOneThreadWouldPutIt) {
    const WideCase& k = GetParam();
    Image src(W, H, Depth::Float, 0, 0, 48);
    // Narrower and taller than the source: in the unshifted whole-image cases columns 1100 to 1199
    // are cut off, and rows 400 to 449 must keep their mark.
    Image dst(W - 100, H + 50, Depth::Float, 0, 0, 16);
    mark(src, 1);
    mark(dst, 2);
    const Image before = dst;
    simtest::Sandbox box;
    box.cmd->threads = k.threads;
    ASSERT_EQ(box.cmd->input.utils->copyWorldRect(box.cmd->input.effectRef, src.world(), dst.world(),
                                                  &k.src, &k.dst),
              0);
    // What to subtract from a destination position to get its source position. In the shifted case
    // dx is -37 and dy is 61, so destination pixel (0, 61) must hold source pixel (37, 0).
    const int64_t dx = int64_t(k.dst.left) - k.src.left, dy = int64_t(k.dst.top) - k.src.top;
    int64_t wrong = 0;
    for (int32_t y = 0; y < dst.height(); ++y)
        for (int32_t x = 0; x < dst.width(); ++x) {
            const int64_t sx = x - dx, sy = y - dy;
            const bool inDst = x >= k.dst.left && x < k.dst.right && y >= k.dst.top && y < k.dst.bottom;
            // The source rectangle may reach outside its image. In the clipped case dx is 50 and
            // dy is 20, so destination columns 0 to 49 and rows 0 to 19 map to negative positions
            // and must stay as they were.
            const bool inSrc = sx >= k.src.left && sx < k.src.right && sy >= k.src.top && sy < k.src.bottom &&
                               sx >= 0 && sy >= 0 && sx < src.width() && sy < src.height();
            const PixelFloat& want =
                inDst && inSrc ? src.at<PixelFloat>(int32_t(sx), int32_t(sy)) : before.at<PixelFloat>(x, y);
            // Counts each wrong pixel but reports only the first four, so a badly placed band does
            // not flood the log.
            if (!same(dst.at<PixelFloat>(x, y), want) && ++wrong < 5)
                ADD_FAILURE() << k.what << ": wrong pixel at " << x << ", " << y;
        }
    EXPECT_EQ(wrong, 0) << k.what;
    EXPECT_TRUE(dst.guardsIntact()) << k.what;
    EXPECT_TRUE(box.cmd->balance().clean()) << box.cmd->balance().describe();
}

// The tests are named by index because gtest allows no spaces or commas in a name; the readable
// label appears in the failure messages.
INSTANTIATE_TEST_SUITE_P(
    Bands, WideCopy,
    ::testing::Values(WideCase{"whole, all threads", 0, {0, 0, W, H}, {0, 0, W, H}},
                      WideCase{"whole, one thread", 1, {0, 0, W, H}, {0, 0, W, H}},
                      WideCase{"shifted down and left, 3 threads", 3, {0, 0, W, H}, {-37, 61, W - 37, H + 61}},
                      WideCase{"clipped by the source, 7 threads", 7, {-50, -20, W, H + 30}, {0, 0, W + 50, H + 50}},
                      WideCase{"more threads than bands of rows", 64, {0, 0, W, H}, {3, 40, W + 3, H + 40}}),
    [](const auto& param) { return "Case" + std::to_string(param.index); });

TEST(WideFill, ClearsOrPaintsExactlyTheRectangleOnEveryThreadCount) {
    const Pixel8 colour{255, 51, 0, 102};
    // The 8-bit colour divided by 255: 51 gives 0.2 and 102 gives 0.4.
    const PixelFloat painted{1.0f, 0.2f, 0.0f, 0.4f};
    const PixelFloat clear{};
    for (unsigned threads : {0u, 1u, 5u}) {
        for (bool paint : {false, true}) {
            Image img(W, H, Depth::Float);
            mark(img, 3);
            const Image before = img;
            // Reaches past the left and bottom edges, so after clipping it covers columns 0 to
            // 1192 and rows 33 to 399. Only the right and top edges need testing below.
            const Rect r{-10, 33, W - 7, H + 100};
            simtest::Sandbox box;
            box.cmd->threads = threads;
            ASSERT_EQ(box.cmd->input.utils->fillWorld(box.cmd->input.effectRef, paint ? &colour : nullptr, &r,
                                                      img.world()),
                      0);
            int64_t wrong = 0;
            for (int32_t y = 0; y < H; ++y)
                for (int32_t x = 0; x < W; ++x) {
                    const bool in = x < W - 7 && y >= 33;
                    const PixelFloat& want = in ? (paint ? painted : clear) : before.at<PixelFloat>(x, y);
                    if (!same(img.at<PixelFloat>(x, y), want)) ++wrong;
                }
            EXPECT_EQ(wrong, 0) << threads << " threads, " << (paint ? "paint" : "clear");
            EXPECT_TRUE(img.guardsIntact());
        }
    }
}

} // namespace
