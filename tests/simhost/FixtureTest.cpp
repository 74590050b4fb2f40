// Whole commands through the fixture modules: the books fire for the modules that
// break a rule, and the well-behaved one renders what its definition says at every
// depth, downsample, thread count and in a smart render.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

using namespace simhost;
using ::testing::HasSubstr;

namespace {

Image layerImage(int32_t w, int32_t h, Depth depth = Depth::Bits8) {
    Image img(w, h, depth);
    simtest::encodePositions(img);
    return img;
}

TEST(Books, ASuiteKeptPastTheCommandIsReported) {
    auto host = Host::open(simtest::fixturePath("fixture_leak_suite"));
    const RenderResult r = host->render(layerImage(8, 8));
    ASSERT_EQ(r.commands.size(), 1u);
    // A plain render sends one command, so its books are at index 0; the report names that command
    // in front of the problem.
    const BalanceReport& b = r.commands[0].balance;
    ASSERT_EQ(b.suitesHeld.size(), 1u);
    EXPECT_EQ(b.suitesHeld[0].name, KX_WORLD_SUITE);
    EXPECT_EQ(b.suitesHeld[0].version, 2);
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.describeProblems(), HasSubstr("render: suite \"PF World Suite\" version 2 still held"));
}

TEST(Books, ACheckoutNeverCheckedInIsReported) {
    auto host = Host::open(simtest::fixturePath("fixture_skip_checkin"));
    RenderSettings s;
    s.smart = true;
    const RenderResult r = host->render(layerImage(8, 8), s);
    // A smart render sends two commands, the pre-render and then the render. The checkout left
    // open belongs to the second, hence index 1.
    ASSERT_EQ(r.commands.size(), 2u);
    ASSERT_EQ(r.commands[1].balance.checkoutsOpen.size(), 1u);
    EXPECT_EQ(r.commands[1].balance.checkoutsOpen[0].index, 1);
    EXPECT_THAT(r.describeProblems(), HasSubstr("smart render: parameter 1 checked out and not checked in"));
}

TEST(Books, TheWellBehavedModuleLeavesThemBalanced) {
    auto host = simtest::goodHost();
    for (const bool smart : {false, true}) {
        RenderSettings s;
        s.smart = smart;
        const RenderResult r = host->render(layerImage(8, 8), s);
        EXPECT_TRUE(r.ok()) << r.describeProblems();
    }
}

TEST(Traps, ACallToATrapFailsTheRenderLoudly) {
    auto host = Host::open(simtest::fixturePath("fixture_trap"));
    try {
        host->render(layerImage(8, 8));
        // FAIL records the failure and returns from the test; it does not throw a HostError, so
        // the handler below cannot take it for the expected one.
        FAIL() << "the trap went unnoticed";
    } catch (const HostError& e) {
        EXPECT_THAT(e.what(), HasSubstr("trap: entry 3 of UtilityTable"));
    }
    // The low level reports it instead.
    const Image layer = layerImage(8, 8);
    // prepare is given the layer's address, so the layer is a named object that outlives the
    // command, not a temporary as in the render call above. run then hands back the trap in the
    // balance, where render throws.
    auto cmd = host->prepare(CmdRender, &layer);
    const CommandOutcome c = host->run(*cmd);
    ASSERT_EQ(c.balance.traps.size(), 1u);
    EXPECT_EQ(c.balance.traps[0].position, 3);
    EXPECT_FALSE(c.ok());
}

TEST(Boundary, AnExceptionOutOfMainEntryBecomesAHostFailure) {
    auto host = Host::open(simtest::fixturePath("fixture_throws"));
    const RenderResult r = host->render(layerImage(4, 4));
    // Unlike a trap, this does not make render throw: the exception is turned into the result's
    // code, and the caller has to look at it.
    EXPECT_EQ(r.code, ErrHostException);
    EXPECT_THAT(r.describeProblems(), HasSubstr("an exception escaped MainEntry"));
}

TEST(Setup, UnsoundDefinitionsFailParameterSetup) {
    try {
        // Parameter setup runs inside open, so a bad definition yields no host at all.
        Host::open(simtest::fixturePath("fixture_bad_params"));
        FAIL();
    } catch (const HostError& e) {
        EXPECT_THAT(e.what(), HasSubstr("default outside the valid range"));
    }
}

// The good fixture shows at output layer x the layer at x - Shift.
template <class P>
void expectShifted(const Image& out, const Image& layer, int32_t shift) {
    // The assertion inside leaves this helper at the first wrong channel; the calling test carries
    // on after it.
    for (int32_t y = 0; y < out.height(); ++y)
        for (int32_t x = 0; x < out.width(); ++x) {
            // Output pixels are counted from the output's own corner, so its origin is added
            // before the shift is taken off. With origin (0, 2) and shift 3, output pixel (5, 0)
            // must show layer pixel (2, 2). The layer's origin is not added, so layers passed here
            // have to start at (0, 0).
            const int32_t lx = x + out.originX() - shift, ly = y + out.originY();
            // Positions off the layer must be zero in all four channels: with shift 3 and origin
            // 0, that is output columns 0 to 2.
            const bool inside = lx >= 0 && ly >= 0 && lx < layer.width() && ly < layer.height();
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(out.channel(x, y, c), inside ? layer.channel(lx, ly, c) : 0.0)
                    << "output " << x << ", " << y << " channel " << c;
        }
}

TEST(Render, PlainAndSmartAtEveryDepthAndQuality) {
    auto host = simtest::goodHost();
    // A whole shift lands samples on pixel centres, so both quality settings must give exact
    // copies and one exact comparison serves them all.
    host->setParam("Shift", ParamTrack::constant(3.0));
    for (const Depth depth : {Depth::Bits8, Depth::Bits16, Depth::Float})
        for (const bool smart : {false, true})
            for (const int32_t quality : {0, 1}) {
                RenderSettings s;
                s.depth = depth;
                s.smart = smart;
                s.quality = quality;
                // The request starts four columns left of the 20 x 11 layer. Cut to the layer it
                // is {0, 2, 15, 9}, which gives the origin (0, 2) and the size 15 x 7 checked
                // below.
                if (smart) s.request = Rect{-4, 2, 15, 9};
                // The layer is converted before the render because it is also the reference: its
                // channels are compared with output of the same depth, without a tolerance.
                const Image layer = convertDepth(layerImage(20, 11), depth);
                const RenderResult r = host->render(layer, s);
                ASSERT_TRUE(r.ok()) << r.describeProblems();
                if (smart) {
                    // The fixture renders request ∩ layer; the output lies over it.
                    EXPECT_EQ(r.output.originX(), 0);
                    EXPECT_EQ(r.output.originY(), 2);
                    EXPECT_EQ(r.output.width(), 15);
                    EXPECT_EQ(r.output.height(), 7);
                    ASSERT_EQ(r.checkouts.size(), 1u);
                    // The largest result reaches the layer's full width of 20, although the
                    // request ends at 15.
                    EXPECT_EQ(r.checkouts[0].result.maxResultRect.right, 20);
                } else {
                    EXPECT_EQ(r.output.width(), 20);
                    EXPECT_EQ(r.output.originX(), 0);
                }
                expectShifted<Pixel8>(r.output, layer, 3);
                // Intact guards mean that no write past the end of an output row was found.
                EXPECT_TRUE(r.output.guardsIntact());
            }
}

TEST(Render, ThreadCountsGiveIdenticalPixels) {
    auto host = simtest::goodHost();
    // A fractional shift makes the pixels blends of neighbours, so a difference in arithmetic
    // between splits of the work would show.
    host->setParam("Shift", ParamTrack::constant(1.37));
    const Image layer = layerImage(33, 29);
    std::optional<Image> first;
    // The one-thread render comes first and becomes the reference. The last count, 100, is more
    // than the layer's 29 rows, so there cannot be a row for each thread.
    for (unsigned threads : {1u, 3u, 100u}) {
        RenderSettings s;
        s.threads = threads;
        s.quality = 1;
        const RenderResult r = host->render(layer, s);
        ASSERT_TRUE(r.ok()) << r.describeProblems();
        if (!first) first = r.output;
        else EXPECT_TRUE(r.output.samePixels(*first)) << threads << " threads";
    }
}

TEST(Render, DownsamplesTheLayerAndScalesPointValues) {
    auto host = simtest::goodHost();
    Image layer(9, 6, Depth::Bits16);
    // The largest value is 8 * 1000 + 5 * 7000 = 43000, so the remainder changes nothing and the
    // expected means can be written as plain sums.
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 9; ++x)
            for (int c = 0; c < 4; ++c) layer.setChannel(x, y, c, (x * 1000 + y * 7000) % 65536);
    RenderSettings s;
    s.depth = Depth::Bits16;
    s.downsampleX = Ratio{1, 2};
    s.downsampleY = Ratio{1, 3};
    const RenderResult r = host->render(layer, s);
    ASSERT_TRUE(r.ok()) << r.describeProblems();
    // Sizes round up: 9 columns at a half give 5, the last from a single column, and 6 rows at a
    // third give 2.
    ASSERT_EQ(r.output.width(), 5);
    ASSERT_EQ(r.output.height(), 2);
    // Box means of 2 x 3 blocks; the last column's block is one pixel wide.
    EXPECT_EQ(r.output.channel(0, 0, 1), (0 + 1000 + 7000 + 8000 + 14000 + 15000) / 6.0);
    // Output pixel (4, 1) covers layer column 8, rows 3 to 5. The sum is divided by the 3 pixels
    // present, not by the 6 of a full block; counting missing pixels as zero would halve the mean.
    EXPECT_EQ(r.output.channel(4, 1, 1), (29000 + 36000 + 43000) / 3.0);

    auto cmd = host->prepare(CmdRender, &layer, s);
    ParamRecord p{};
    // The callbacks are called straight from the test, without running the command, so this thread
    // has to be made to serve it first.
    Command::Scope scope(*cmd);
    cmd->input.callbacks.checkoutParam(cmd->input.effectRef, 2, 0, 1, 24, &p);
    EXPECT_EQ(p.data.point.xValue, 5 * 65536);          // 10 at half width
    // 20 * 65536 / 3 is 436906.67; the integer division drops the fraction, and the 1 added gives
    // the nearest value, 436907.
    EXPECT_EQ(p.data.point.yValue, 20 * 65536 / 3 + 1); // 20 at a third, rounded
    cmd->input.callbacks.checkinParam(cmd->input.effectRef, &p);
    RenderSettings odd;
    odd.downsampleX = Ratio{2, 3}; // no whole box filter for it
    EXPECT_THROW(host->render(layer, odd), HostError);
}

// The box filter split over threads in any way gives the pixels of one pass,
// and a prepared layer renders as the layer itself, its settings held to it.
TEST(Render, APreparedLayerIsFilteredOnEveryThreadToTheSamePixels) {
    for (const Depth depth : {Depth::Bits8, Depth::Bits16, Depth::Float}) {
        // The sides, 37 and 29, are not multiples of the factors above 1, so blocks at the edges
        // are partial, and the last pair of factors exceeds both sides. The origin away from zero
        // gives the origin checks below something to find.
        Image layer(37, 29, depth, 3, -5);
        for (int32_t y = 0; y < layer.height(); ++y)
            for (int32_t x = 0; x < layer.width(); ++x)
                for (int c = 0; c < 4; ++c) {
                    // Brings the pattern's 0 to 255 to the full range of the depth: 255 * 257 is
                    // 65535, and 255 / 255 is 1.
                    const double scale = depth == Depth::Float ? 1.0 / 255 : depth == Depth::Bits16 ? 257 : 1;
                    layer.setChannel(x, y, c, ((x * 37 + y * 101 + c * 53) % 256) * scale);
                }
        for (const auto& [fx, fy] : {std::pair{2, 2}, std::pair{3, 5}, std::pair{7, 1}, std::pair{64, 64}}) {
            const Image one = downsample(layer, fx, fy);
            // Bands of one row in reverse order, on threads of their own.
            const Image split = downsample(layer, fx, fy, [](int32_t rows, const std::function<void(int32_t, int32_t)>& fill) {
                std::vector<std::thread> threads;
                // The row is captured by value because the loop changes it while threads start.
                // fill is captured by reference, so the joins below must finish before this
                // function returns.
                for (int32_t r = rows - 1; r >= 0; --r) threads.emplace_back([&fill, r] { fill(r, r + 1); });
                for (std::thread& t : threads) t.join();
            });
            EXPECT_TRUE(split.samePixels(one)) << fx << "x" << fy;
            EXPECT_EQ(split.originX(), one.originX());
            EXPECT_EQ(split.originY(), one.originY());
        }
    }
    for (const unsigned threads : {1u, 4u}) {
        auto host = simtest::goodHost();
        const Image layer = layerImage(53, 41);
        RenderSettings s;
        s.smart = true;
        s.threads = threads;
        s.downsampleX = s.downsampleY = Ratio{1, 3};
        // The render from the plain layer is the reference for both renders from the prepared one.
        const RenderResult direct = host->render(layer, s);
        const PreparedLayer prepared = host->prepareLayer(layer, s);
        for (int i = 0; i < 2; ++i) { // the prepared layer is not used up by a render
            const RenderResult again = host->render(prepared, s);
            ASSERT_TRUE(again.ok()) << again.describeProblems();
            EXPECT_TRUE(again.output.samePixels(direct.output)) << threads << " threads";
        }
        // Each change is made to a fresh copy of the settings and touches one thing the prepared
        // layer was built for. Rendering anyway would feed the effect pixels of the wrong depth,
        // size or row layout, so the host must throw. The lambdas capture nothing, which lets them
        // share one function pointer type.
        for (auto change : std::initializer_list<void (*)(RenderSettings&)>{
                 [](RenderSettings& o) { o.depth = Depth::Bits16; },
                 [](RenderSettings& o) { o.downsampleY = Ratio{1, 2}; },
                 [](RenderSettings& o) { o.rowPadding = 0; }}) {
            RenderSettings other = s;
            change(other);
            EXPECT_THROW(host->render(prepared, other), HostError);
        }
        // A PreparedLayer that did not come from prepareLayer is refused in the same way.
        EXPECT_THROW(host->render(PreparedLayer{}, s), HostError);
    }
}

// A layer handed over shared is used as it is when it is what the renders
// read, and prepared as a copy otherwise; the pixels are those of a render of
// the layer itself, and the layer is left as it was.
TEST(Render, ASharedLayerIsUsedAsItIsOnlyWhenItIsWhatTheRenderReads) {
    // originX and rowPadding describe the layer, which is 8-bit in each case; depth and down go
    // into the settings. Each case after the first departs from the ready one in a single respect,
    // so each reason for a copy is tested alone.
    struct Case {
        const char* what;
        Depth depth;
        int32_t originX, rowPadding;
        Ratio down;
        bool asItIs;
    };
    const Case cases[] = {
        {"ready", Depth::Bits8, 0, DefaultRowPadding, {1, 1}, true},
        {"another depth", Depth::Bits16, 0, DefaultRowPadding, {1, 1}, false},
        {"downsampled", Depth::Bits8, 0, DefaultRowPadding, {1, 2}, false},
        {"other row padding", Depth::Bits8, 0, 0, {1, 1}, false},
        {"away from the origin", Depth::Bits8, 3, DefaultRowPadding, {1, 1}, false},
    };
    auto host = simtest::goodHost();
    host->setParam("Shift", ParamTrack::constant(2.0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image layer(23, 9, Depth::Bits8, c.originX, 0, c.rowPadding);
        simtest::encodePositions(layer);
        // Kept aside so that the last check can tell whether preparing or rendering wrote to the
        // shared layer.
        const Image before = layer;
        RenderSettings s;
        s.depth = c.depth;
        s.downsampleX = s.downsampleY = c.down;
        for (const bool smart : {false, true}) {
            s.smart = smart;
            const RenderResult direct = host->render(layer, s);
            const auto shared = std::make_shared<const Image>(layer);
            const PreparedLayer prepared = host->prepareLayer(shared, s);
            // Compares addresses, not pixels: the same address means that the shared image itself
            // is used, a different one that a new image was made.
            EXPECT_EQ(prepared.image() == shared.get(), c.asItIs);
            const RenderResult r = host->render(prepared, s);
            ASSERT_TRUE(r.ok()) << r.describeProblems();
            EXPECT_TRUE(r.output.samePixels(direct.output));
            EXPECT_TRUE(shared->samePixels(before));
        }
    }
    EXPECT_THROW(host->prepareLayer(std::shared_ptr<const Image>{}, RenderSettings{}), HostError);
}

// Guards written on other threads, in any order, are the guards written on one.
TEST(HostImage, GuardsWrittenOnManyThreadsAreThoseOfOne) {
    const RowSplitter backwards = [](int32_t rows, const std::function<void(int32_t, int32_t)>& fill) {
        std::vector<std::thread> threads;
        // Bands of three rows from the bottom up, the top one cut at row 0. For 65 rows they start
        // at 62 to 65 and end with 0 to 2; for 64 the last band is the single row 0.
        for (int32_t r = rows; r > 0; r -= 3) threads.emplace_back([&fill, r] { fill(std::max(0, r - 3), r); });
        for (std::thread& t : threads) t.join();
    };
    for (const int32_t rows : {1, 2, 64, 65}) {
        for (const int32_t padding : {0, DefaultRowPadding}) {
            const Image one(7, rows, Depth::Float, 2, -1, padding);
            Image many(7, rows, Depth::Float, 2, -1, padding, backwards);
            EXPECT_TRUE(many.guardsIntact()) << rows;
            EXPECT_TRUE(many.samePixels(one)) << rows;
            EXPECT_EQ(many.rowBytes(), one.rowBytes());
            EXPECT_EQ(many.originX(), 2);
            // Without padding there is no fence behind the pixels to damage. With it, byte 7 * 16
            // = 112 is the first past a row of seven pixels with four 4-byte channels.
            if (padding == 0) continue;
            // A row's end written over is seen, whichever thread fenced it.
            static_cast<unsigned char*>(many.rowData(rows - 1))[7 * 16] = 0;
            EXPECT_FALSE(many.guardsIntact()) << rows;
        }
    }
    // Fails as std::thread does when the system cannot start another thread. The error must come
    // out of the constructor, not leave an image whose guards were never written.
    const RowSplitter refuses = [](int32_t, const std::function<void(int32_t, int32_t)>&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    EXPECT_THROW(Image(4, 4, Depth::Bits8, 0, 0, DefaultRowPadding, refuses), std::system_error);
}

TEST(Render, KeyframedValuesFollowTheFrameTime) {
    auto host = simtest::goodHost();
    // Keys are in seconds, and the frame time is currentTime / timeScale. Time 12 at scale 24 is
    // 0.5 s, halfway between the keys, so 2; time 48 is 2 s, past the last key.
    host->setParam("Shift", ParamTrack::keyframed({{0.0, 0.0}, {1.0, 4.0}}));
    const Image layer = layerImage(12, 3);
    RenderSettings s;
    s.timeScale = 24;
    s.currentTime = 12; // half a second: shift 2
    expectShifted<Pixel8>(host->render(layer, s).output, layer, 2);
    s.currentTime = 48; // after the last key: held at 4
    expectShifted<Pixel8>(host->render(layer, s).output, layer, 4);
}

TEST(Render, SmartRenderCommandsTheTestControls) {
    auto host = simtest::goodHost();
    const Image layer = layerImage(10, 10);
    auto pre = host->prepare(CmdSmartPreRender, &layer);
    // The pre-render has to run first, because the render commands below are prepared from its
    // answer. One answer serves all three, each command with its own faults.
    ASSERT_TRUE(host->run(*pre).ok());
    // Checkouts deliver nothing, or fail, or an id was never checked out.
    auto nullPixels = host->prepareSmartRender(*pre);
    nullPixels->faults.nullLayerPixels = true;
    EXPECT_TRUE(host->run(*nullPixels).ok()); // the fixture renders nothing then
    auto failing = host->prepareSmartRender(*pre);
    failing->faults.fail(Op::CheckoutOutput, 55);
    // The fixture hands on the error it got from the checkout, so the injected code comes back as
    // the command's own.
    EXPECT_EQ(host->run(*failing).code, 55);
    auto unknown = host->prepareSmartRender(*pre);
    // Makes the host forget the ids registered in the pre-render, so the fixture asks for one that
    // is unknown to this command.
    unknown->layerCheckouts.clear();
    EXPECT_EQ(host->run(*unknown).code, ErrHostNotCheckedOut);
    // A command is sent once.
    EXPECT_THROW(host->run(*unknown), HostError);
}

TEST(Render, SmartOutputIsSizedFromAnyAnsweredRectangle) {
    auto host = simtest::goodHost();
    const Image layer = layerImage(10, 10);
    auto pre = host->prepare(CmdSmartPreRender, &layer);
    ASSERT_TRUE(host->run(*pre).ok());
    struct Case {
        const char* what;
        Rect answer;
        bool refused;
        int32_t width, height;
    };
    // The reversed case has a width of -1694498811 - 1308639803 = -3003138614. Wrapped to 32 bits
    // it would be 1291828682 and pass for a huge valid width, so the sides must be subtracted in a
    // wider type. The very tall case has no width and must become 0 x 0, not keep its height of
    // 365000000.
    const Case cases[] = {
        {"inside", {2, 3, 7, 9}, false, 5, 6},
        {"reversed, sides beyond 32-bit reach", {1308639803, -21, -1694498811, -15728896}, false, 0, 0},
        {"no width, very tall", {5, -182500000, 5, 182500000}, false, 0, 0},
        {"far too large", {-1000000, -1000000, 1000000, 1000000}, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Overwrites the fixture's real answer, so the sizing can be tested with rectangles it
        // would not give.
        pre->preRenderOutput.resultRect = c.answer;
        if (c.refused) {
            EXPECT_THROW(host->prepareSmartRender(*pre), HostError);
            continue;
        }
        auto cmd = host->prepareSmartRender(*pre);
        // An empty answer still yields an output image, with both sides 0, and not a missing one.
        ASSERT_TRUE(cmd->outputImage.has_value());
        EXPECT_EQ(cmd->outputImage->world()->width, c.width);
        EXPECT_EQ(cmd->outputImage->world()->height, c.height);
    }
}

TEST(CallLog, RecordsEveryCallInOrderWithSamplerPixels) {
    auto host = simtest::goodHost();
    host->setParam("Shift", ParamTrack::constant(1.0));
    CallLog log;
    RenderSettings s;
    s.smart = true;
    s.request = Rect{2, 3, 6, 5};
    // The log is held by pointer, so it must outlive the render.
    s.log = &log;
    const RenderResult r = host->render(layerImage(8, 8), s);
    ASSERT_TRUE(r.ok());
    const std::vector<CallRecord> all = log.records();
    ASSERT_FALSE(all.empty());
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].sequence, all[i].sequence);
    // The call into the module is recorded ahead of the calls the module makes while it runs.
    EXPECT_EQ(all.front().operation, "MainEntry");
    EXPECT_EQ(log.count("checkoutLayer"), 1u);
    const std::vector<CallRecord> samples = log.records("subpixelSample");
    ASSERT_EQ(samples.size(), 8u); // 4 x 2 output pixels
    for (const CallRecord& c : samples) {
        ASSERT_TRUE(c.hasPixel);
        // The offset is the request's corner (2, 3), and Shift plays no part in it: the recorded
        // layer pixel is where the output pixel lies on the layer, not the place sampled, which is
        // one column further left.
        EXPECT_EQ(c.layerX, c.outX + 2);
        EXPECT_EQ(c.layerY, c.outY + 3);
    }
    std::ostringstream lines;
    log.writeJsonLines(lines);
    EXPECT_THAT(lines.str(), HasSubstr("\"op\":\"acquireSuite\",\"args\":{\"name\":\"PF World Suite\",\"version\":2"));
    EXPECT_THAT(lines.str(), HasSubstr("\"pixel\":{\"out\":[0,0],\"layer\":[2,3]}"));
}

TEST(Concurrency, IndependentFramesRenderOnSeveralThreadsAtOnce) {
    auto host = simtest::goodHost();
    // The value grows by 8 a second and frame f lies at f / 4 s, so its shift is 2 * f: frame 5 is
    // at 1.25 s and shifts by 10. Frames that mixed up their times would show the wrong shift.
    host->setParam("Shift", ParamTrack::keyframed({{0.0, 0.0}, {2.0, 16.0}}));
    const Image layer = layerImage(40, 30);
    std::vector<std::thread> threads;
    // Sized before the threads start, so that each can write its own element without the vector
    // moving.
    std::vector<RenderResult> results(6);
    for (int f = 0; f < 6; ++f)
        threads.emplace_back([&, f] {
            RenderSettings s;
            // Odd frames take the smart path, so plain and smart renders overlap on the one host,
            // each asking for three threads of its own.
            s.smart = f % 2 == 1;
            s.timeScale = 4;
            s.currentTime = f; // shift 2 * f
            s.threads = 3;
            results[std::size_t(f)] = host->render(layer, s);
        });
    // The results are read after the joins, once no thread can still be writing them.
    for (std::thread& t : threads) t.join();
    for (int f = 0; f < 6; ++f) {
        EXPECT_TRUE(results[std::size_t(f)].ok()) << results[std::size_t(f)].describeProblems();
        expectShifted<Pixel8>(results[std::size_t(f)].output, layer, 2 * f);
    }
}

} // namespace
