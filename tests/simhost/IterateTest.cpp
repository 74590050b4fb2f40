// iterateWorld: every pixel of the clipped area exactly once, in the destination's
// own coordinates, on several threads at once; first failure wins and stops the
// hand-out; exceptions stop at the pool; progress runs from start to end.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace simhost;

namespace {

// Counts visits in the output pixel itself and checks the coordinates it was given.
KxErr countKernel(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
    // The tests pass the destination world as refcon too, so the kernel can work out for itself
    // where pixel (x, y) lies and compare that with the pointer it was handed.
    auto* base = static_cast<const World*>(refcon);
    // rowBytes is a stride in bytes, so the row offset is added to a char pointer; x is added
    // after the cast and so steps in whole pixels.
    auto* expected = reinterpret_cast<Pixel8*>(static_cast<unsigned char*>(base->data) +
                                               y * base->rowBytes) + x;
    if (out != expected) return 99; // x, y are not the pixel's own coordinates
    // Checks that the input pixel is the one at the same place: the source carries its own x in
    // red and y in green. Both stay below 256 for the 23 by 17 source, so the cast to a byte loses
    // nothing. A null input, as with no source, skips the check.
    if (in && (in->red != uint8_t(x) || in->green != uint8_t(y))) return 98;
    // Adding instead of storing 1 lets a second visit show up as 2.
    ++out->alpha;
    return 0;
}

// One area to iterate, with a label that serves both failure messages and the test's name. Areas
// are half-open: right and bottom are the first column and row left out, so {0, 16, 23, 17} is the
// single row 16.
struct AreaCase {
    const char* what;
    Rect area;
};

class IterateArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(IterateArea, VisitsEveryPixelOfTheClippedAreaOnce) {
    const AreaCase& k = GetParam();
    Image dst(23, 17, Depth::Bits8, 5, -3, 12);
    Image src(23, 17, Depth::Bits8);
    simtest::encodePositions(src);
    // One thread, a few, and more threads than the 17 rows there are to share out.
    for (unsigned threads : {1u, 3u, 64u}) {
        simtest::Sandbox box;
        box.cmd->threads = threads;
        auto* it = box.suite<IterateSuite8>(KX_ITERATE8_SUITE, 1);
        // A new image for each thread count, because the kernel adds to alpha: counts left from
        // the round before would make a pixel visited once per round read 2.
        dst = Image(23, 17, Depth::Bits8, 5, -3, 12);
        // The destination goes in twice, first as the kernel's refcon and last as the world to
        // iterate over. A kernel code of 98 or 99 comes back here as the result, so wrong
        // coordinates fail this line.
        ASSERT_EQ(it->iterateWorld(&box.cmd->input, 0, 10, src.world(), &k.area,
                                   dst.world(), &countKernel, dst.world()),
                  0)
            << k.what;
        for (int32_t y = 0; y < dst.height(); ++y)
            for (int32_t x = 0; x < dst.width(); ++x) {
                // The loops run over the image's real pixels, so the area is clipped here without
                // extra work. "inner" {3, 2, 9, 16} expects 6 * 14 = 84 visited pixels, while "off
                // the world" starts at x 30 of 23 columns and expects none.
                const bool in = x >= k.area.left && x < k.area.right && y >= k.area.top && y < k.area.bottom;
                EXPECT_EQ(dst.at<Pixel8>(x, y).alpha, in ? 1 : 0)
                    << k.what << " threads " << threads << " at " << x << ", " << y;
            }
        // The loops above look at pixels inside the image; a write beyond them, as an unclipped
        // "past every edge" area would cause, has to show here.
        EXPECT_TRUE(dst.guardsIntact());
        // The suite is handed back before the books are read, since they are expected to be clean
        // at that point.
        box.cmd->input.suiteBroker->releaseSuite(KX_ITERATE8_SUITE, 1);
        EXPECT_TRUE(box.cmd->balance().clean()) << box.cmd->balance().describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Areas, IterateArea,
                         ::testing::Values(AreaCase{"whole", {0, 0, 23, 17}},
                                           AreaCase{"inner", {3, 2, 9, 16}},
                                           AreaCase{"past every edge", {-4, -9, 40, 30}},
                                           AreaCase{"one row", {0, 16, 23, 17}},
                                           AreaCase{"off the world", {30, 0, 40, 17}},
                                           AreaCase{"empty", {5, 5, 5, 9}}),
                         [](const auto& p) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so "past every edge" becomes "past_every_edge".
                             std::string n = p.param.what;
                             for (char& c : n)
                                 if (c == ' ') c = '_';
                             return n;
                         });

TEST(Iterate, NullAreaMeansTheExtentAndSourceMayBeAbsent) {
    Image dst(8, 6, Depth::Bits8);
    // An extent smaller than the 8 by 6 image, so that a null area taken as the whole world would
    // give 48 visits instead of 24.
    dst.setExtent(Rect{1, 1, 7, 5});
    simtest::Sandbox box;
    auto* it = box.suite<IterateSuite8>(KX_ITERATE8_SUITE, 1);
    ASSERT_EQ(it->iterateWorld(&box.cmd->input, 0, 4, nullptr, nullptr, dst.world(), &countKernel, dst.world()), 0);
    // Summing alpha over the whole image counts visits outside the extent as well, and a double
    // visit raises the total.
    int visited = 0;
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 8; ++x) visited += dst.at<Pixel8>(x, y).alpha;
    EXPECT_EQ(visited, 6 * 4);
    box.cmd->input.suiteBroker->releaseSuite(KX_ITERATE8_SUITE, 1);
}

// Where each call's input pointer pointed, by output pixel.
struct InputSeen {
    // Pixels per row of the output, used to turn (x, y) into an index into `at`. The test sizes
    // `at` for the whole output beforehand.
    int32_t width = 0;
    std::vector<const Pixel8*> at;
};

KxErr seeInputKernel(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8*) {
    auto& seen = *static_cast<InputSeen*>(refcon);
    // Needs no lock: each output pixel has its own element, and the vector does not grow while
    // kernels run. For the 8 wide output, (3, 2) lands at 2 * 8 + 3 = 19.
    seen.at[std::size_t(y) * std::size_t(seen.width) + std::size_t(x)] = in;
    return 0;
}

TEST(Iterate, HandsInputPixelsOnlyWhereTheSourceHasThem) {
    // A source narrower or shorter than the output: past its edge the kernel
    // gets no input pointer, never one past the source's rows or its end.
    struct Case {
        const char* what;
        int32_t srcWidth, srcHeight;
        Rect area;
    };
    // The output is 8 by 6 throughout. In the last case the area starts at x 3 while the source
    // ends after column 1, so each call must get a null input.
    const Case cases[] = {
        {"narrower", 5, 6, {0, 0, 8, 6}},
        {"shorter", 8, 4, {0, 0, 8, 6}},
        {"narrower and shorter, an inner area", 3, 2, {1, 1, 7, 5}},
        {"an area beyond the source", 2, 6, {3, 0, 8, 6}},
    };
    for (const Case& c : cases) {
        Image src(c.srcWidth, c.srcHeight, Depth::Bits8);
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", " << threads << " threads");
            Image dst(8, 6, Depth::Bits8);
            simtest::Sandbox box;
            box.cmd->threads = threads;
            auto* it = box.suite<IterateSuite8>(KX_ITERATE8_SUITE, 1);
            InputSeen seen{8, std::vector<const Pixel8*>(8 * 6, nullptr)};
            ASSERT_EQ(it->iterateWorld(&box.cmd->input, 0, 1, src.world(), &c.area, &seen, &seeInputKernel, dst.world()), 0);
            const World* w = src.world();
            for (int32_t y = c.area.top; y < c.area.bottom; ++y)
                for (int32_t x = c.area.left; x < c.area.right; ++x) {
                    // Compares addresses, not pixel contents, so a pointer to a wrong pixel of
                    // equal value still fails. For "narrower", 5 pixels wide, x 4 expects the last
                    // pixel of the row and x 5 expects null, not the bytes that follow the row.
                    const Pixel8* expect =
                        x < c.srcWidth && y < c.srcHeight
                            ? reinterpret_cast<const Pixel8*>(static_cast<const unsigned char*>(w->data) + y * w->rowBytes) + x
                            : nullptr;
                    EXPECT_EQ(seen.at[std::size_t(y) * 8 + std::size_t(x)], expect) << "at " << x << ", " << y;
                }
            box.cmd->input.suiteBroker->releaseSuite(KX_ITERATE8_SUITE, 1);
        }
    }
}

// Holds every kernel call until `want` calls are inside at once (or time runs out).
struct Rendezvous {
    // Calls inside the kernel at this moment; it goes up on entry and down on leaving.
    std::atomic<int> inside{0};
    // The highest value `inside` has reached. It does not fall again, so once it reaches `want`
    // the waiting calls and those that come later go straight through.
    std::atomic<int> most{0};
    int want;
};

KxErr meetKernel(void* refcon, int32_t, int32_t, PixelFloat*, PixelFloat*) {
    auto& r = *static_cast<Rendezvous*>(refcon);
    const int now = ++r.inside;
    // Raises the peak without a lock. When the exchange fails, it reloads `seen` with the current
    // peak, and the loop ends once that is at least `now`, so a slower thread cannot overwrite a
    // higher peak with a lower one.
    int seen = r.most.load();
    while (now > seen && !r.most.compare_exchange_weak(seen, now)) {
    }
    // The deadline keeps a serial run from hanging. It applies to each call, so 4 * 64 = 256 calls
    // that never overlap would take about 51 seconds before the test fails.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (r.most.load() < r.want && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    --r.inside;
    return 0;
}

TEST(Iterate, RunsKernelsReallyConcurrently) {
    Image dst(4, 64, Depth::Float);
    simtest::Sandbox box;
    box.cmd->threads = 4;
    auto* it = box.suite<IterateSuiteFloat>(KX_ITERATEFLOAT_SUITE, 1);
    Rendezvous r;
    // One fewer than the four threads asked for, so the test passes even if one of them gets no
    // work in time. It must be set before the iteration starts, as the kernels read it without
    // synchronisation.
    r.want = 3;
    ASSERT_EQ(it->iterateWorld(&box.cmd->input, 0, 1, nullptr, nullptr, &r, &meetKernel, dst.world()), 0);
    EXPECT_GE(r.most.load(), 3) << "kernel calls never overlapped";
    box.cmd->input.suiteBroker->releaseSuite(KX_ITERATEFLOAT_SUITE, 1);
}

// Marks each pixel it accepts, and fails at (2, 5) before marking it, so the marks show how far
// the iteration got.
KxErr failAtRowFive(void*, int32_t x, int32_t y, Pixel16*, Pixel16* out) {
    if (y == 5 && x == 2) return 4242;
    out->alpha = 1;
    return 0;
}

TEST(Iterate, ReturnsTheKernelsCodeAndHandsOutNoMoreWork) {
    Image dst(6, 40, Depth::Bits16);
    simtest::Sandbox box;
    // With a single thread the order of rows is fixed. With several, rows after the fifth could be
    // done before the failure is seen, and the zero count below would not hold.
    box.cmd->threads = 1;
    auto* it = box.suite<IterateSuite16>(KX_ITERATE16_SUITE, 1);
    EXPECT_EQ(it->iterateWorld(&box.cmd->input, 0, 40, nullptr, nullptr, nullptr, &failAtRowFive, dst.world()), 4242);
    int after = 0;
    for (int32_t y = 6; y < 40; ++y)
        for (int32_t x = 0; x < 6; ++x) after += dst.at<Pixel16>(x, y).alpha;
    EXPECT_EQ(after, 0) << "rows after the failure were still visited";
    // Row five itself stops in the middle: pixel 1 was done before the failure at pixel 2, and
    // pixel 3 was not reached.
    EXPECT_EQ(dst.at<Pixel16>(1, 5).alpha, 1);
    EXPECT_EQ(dst.at<Pixel16>(3, 5).alpha, 0);
    box.cmd->input.suiteBroker->releaseSuite(KX_ITERATE16_SUITE, 1);
}

KxErr throwInt(void*, int32_t, int32_t y, Pixel8*, Pixel8*) {
    // An int does not derive from std::exception, so a handler for that type alone would let this
    // one through. Rows 0 to 2 succeed first.
    if (y == 3) throw 516;
    return 0;
}
KxErr throwRuntime(void*, int32_t, int32_t y, Pixel8*, Pixel8*) {
    if (y == 3) throw std::runtime_error("kernel");
    return 0;
}
KxErr throwBadAlloc(void*, int32_t, int32_t y, Pixel8*, Pixel8*) {
    if (y == 3) throw std::bad_alloc();
    return 0;
}

TEST(Iterate, ThrowingKernelsStopAtTheBoundary) {
    for (auto kernel : {&throwInt, &throwRuntime, &throwBadAlloc})
        for (unsigned threads : {1u, 4u}) {
            Image dst(5, 30, Depth::Bits8);
            simtest::Sandbox box;
            box.cmd->threads = threads;
            auto* it = box.suite<IterateSuite8>(KX_ITERATE8_SUITE, 1);
            // The three exception types give the same code; what tells a throw from other host
            // errors is the text in the books, checked next.
            EXPECT_EQ(it->iterateWorld(&box.cmd->input, 0, 1, nullptr, nullptr, nullptr, kernel, dst.world()),
                      ErrHostException);
            EXPECT_THAT(box.cmd->balance().describe(), ::testing::HasSubstr("kernel threw"));
            box.cmd->input.suiteBroker->releaseSuite(KX_ITERATE8_SUITE, 1);
        }
}

struct ProgressSeen {
    std::mutex m;
    std::vector<int32_t> values;
    std::set<std::thread::id> threads;
};

void onProgress(void* user, int32_t value, int32_t start, int32_t end) {
    auto& p = *static_cast<ProgressSeen*>(user);
    // Guards the list, since the iteration runs on three threads and the callback is not assumed
    // to arrive on one of them.
    std::lock_guard lock(p.m);
    EXPECT_EQ(start, 10);
    EXPECT_EQ(end, 250);
    p.values.push_back(value);
}

KxErr nothing(void*, int32_t, int32_t, Pixel8*, Pixel8*) { return 0; }

TEST(Iterate, ReportsProgressFromStartToEnd) {
    Image dst(3, 97, Depth::Bits8);
    simtest::Sandbox box;
    ProgressSeen seen;
    box.cmd->threads = 3;
    box.cmd->progress = &onProgress;
    box.cmd->progressUser = &seen;
    auto* it = box.suite<IterateSuite8>(KX_ITERATE8_SUITE, 1);
    ASSERT_EQ(it->iterateWorld(&box.cmd->input, 10, 250, nullptr, nullptr, nullptr, &nothing, dst.world()), 0);
    // Must be an ASSERT: front() and back() on an empty vector are undefined.
    ASSERT_GE(seen.values.size(), 3u);
    EXPECT_EQ(seen.values.front(), 10);
    EXPECT_EQ(seen.values.back(), 250);
    // Equal neighbours count as sorted, so a repeated value passes and a step backwards fails.
    EXPECT_TRUE(std::is_sorted(seen.values.begin(), seen.values.end()));
    box.cmd->input.suiteBroker->releaseSuite(KX_ITERATE8_SUITE, 1);
}

TEST(Iterate, RefusesBadArgumentsAndInjectedFaultsWithoutCallingTheKernel) {
    Image deep(4, 4, Depth::Bits16), flat(4, 4, Depth::Bits8);
    simtest::Sandbox box;
    auto* it = box.suite<IterateSuite8>(KX_ITERATE8_SUITE, 1);
    // The refcon is null here, and countKernel reads through it, so a kernel call would not go
    // unnoticed.
    EXPECT_EQ(it->iterateWorld(&box.cmd->input, 0, 1, nullptr, nullptr, nullptr, &countKernel, deep.world()),
              ErrHostBadArgument); // an 8-bit suite on a 16-bit world
    EXPECT_EQ(it->iterateWorld(&box.cmd->input, 0, 1, nullptr, nullptr, nullptr, nullptr, flat.world()),
              ErrHostBadArgument);
    box.cmd->faults.fail(Op::IterateWorld, 31);
    Command::Scope rearm(*box.cmd);
    // The arguments are good this time, so the result 31 can come only from the injected fault,
    // and the untouched alpha below shows that the kernel did not run.
    EXPECT_EQ(it->iterateWorld(&box.cmd->input, 0, 1, nullptr, nullptr, flat.world(), &countKernel, flat.world()), 31);
    EXPECT_EQ(flat.at<Pixel8>(0, 0).alpha, 0);
    box.cmd->input.suiteBroker->releaseSuite(KX_ITERATE8_SUITE, 1);
}

} // namespace
