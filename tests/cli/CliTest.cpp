// End-to-end runs of the built vresk command against the built module.
#include "support/ImageFixtures.h"
#include "support/Run.h"
#include "imageio/Image.h"
#include "imageio/ImageFile.h"
#include "imageio/Sha256.h"
#include "imageio/TestCard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace vresk {
namespace {

using testing::ExrFixture;
using testing::PngFixture;
using testing::TempFolder;

using testing::contains;
using testing::Outcome;
using testing::slurp;
using testing::statsField;
using testing::vresk;

// The length test comes first and the character test is lower case only, so upper-case hex fails.
// So does the comma-separated list of digests that the stats of a sequence hold, because it is
// longer than 64 characters.
bool isSha256Hex(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The pixels of `image` inside `inside` must equal `expect`; every other pixel
// must be transparent black.
template <class P>
void expectSameInsideClearOutside(const Image& image, const Image& expect) {
    // Both bounds are in the same coordinates, while row() counts from the image's own top-left
    // corner. That is why every look-up below subtracts the left and top of the image it reads.
    // The walk covers the bounds of `image`, so what `expect` holds beyond them is not compared.
    const Bounds b = image.bounds(), e = expect.bounds();
    for (int32_t y = b.top; y < b.bottom; ++y)
        for (int32_t x = b.left; x < b.right; ++x) {
            const P got = image.row<P>(y - b.top)[x - b.left];
            const bool in = x >= e.left && x < e.right && y >= e.top && y < e.bottom;
            // Bounds are half open: a pixel at e.right or e.bottom already counts as outside and
            // is compared with the zero pixel.
            const P want = in ? expect.row<P>(y - e.top)[x - e.left] : P{};
            // Equality is exact for float pixels too, with no tolerance. The ASSERT returns from
            // this helper at the first pixel that differs, so a wrong picture gives one message
            // and not thousands; the calling test goes on after it.
            ASSERT_TRUE(got.alpha == want.alpha && got.red == want.red && got.green == want.green &&
                        got.blue == want.blue)
                << "pixel " << x << "," << y;
        }
}

// Picks the pixel type from the depth and hands both images to the template above. Both are read
// through the same type, so the depths must agree before the switch; on a mismatch the ASSERT
// returns before any row is read.
void expectSameInsideClearOutside(const Image& image, const Image& expect) {
    ASSERT_EQ(image.depth(), expect.depth());
    switch (image.depth()) {
    case Depth::Bits8: expectSameInsideClearOutside<Pixel8>(image, expect); break;
    case Depth::Bits16: expectSameInsideClearOutside<Pixel16>(image, expect); break;
    case Depth::Float: expectSameInsideClearOutside<PixelFloat>(image, expect); break;
    }
}

// Deterministic noise so that every pixel differs from its neighbours.
std::vector<uint16_t> noise(size_t count, uint32_t max, uint32_t seed) {
    // A linear congruential generator whose unsigned arithmetic wraps at 32 bits, so the same seed
    // gives the same samples on every platform. `max` is inclusive and must fit 16 bits, or the
    // cast below cuts the value.
    std::vector<uint16_t> v(count);
    uint32_t s = seed;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so the lowest eight are
        // dropped before the remainder is taken. With seed 7 the first state is 1025555898 and the
        // shift leaves 4006077: that gives 189 for a max of 255 and 1 for a max of 3.
        x = static_cast<uint16_t>((s >> 8) % (max + 1));
    }
    return v;
}

// ------------------------------------------------------------ conventions

// The support's environment for a run lies over the test's own: a variable
// given no value is removed even where the test's own environment sets it.
TEST(TestSupport, ARunsEnvironmentSetsRemovesOrInherits) {
    // The variable is set in the test's own process, so the first case can see it inherited and
    // the second can see it removed.
    ASSERT_EQ(::setenv("VRESK_SUPPORT_PROBE", "the test's", 1), 0);
    struct Case {
        // Two levels of optional keep three cases apart: an empty outer one leaves the variable
        // out of the options, an empty inner one asks for its removal, and a string sets it.
        std::optional<std::optional<std::string>> entry; // none: not named
        std::string seen;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "the test's"},
        {std::optional<std::string>{}, "(unset)"},
        {std::optional<std::string>{"given"}, "given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seen);
        testing::RunOptions options;
        // One dereference strips the outer level only. What is stored may still be an empty
        // optional, and that is the request to remove the variable.
        if (c.entry) options.env["VRESK_SUPPORT_PROBE"] = *c.entry;
        // In the shell, "-" without a colon puts in the default only when the variable is unset. A
        // variable that was set to an empty string instead of being removed would print an empty
        // line and fail the second case.
        const Outcome r = testing::run({"/bin/sh", "-c", "echo \"${VRESK_SUPPORT_PROBE-(unset)}\""}, options);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.seen + "\n");
    }
    ::unsetenv("VRESK_SUPPORT_PROBE");
}

TEST(CliConventions, HelpVersionAndUsageErrors) {
    const Outcome help = vresk({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(contains(help.out, "render")) << help.out;
    EXPECT_TRUE(contains(help.out, "info"));
    const Outcome renderHelp = vresk({"render", "--help"});
    EXPECT_EQ(renderHelp.code, 0);
    // A flag added to or renamed in the render command's help has to be changed here by hand; the
    // list is not derived from the command.
    for (const char* flag : {"--from", "--to", "--reach", "--radius", "--quality", "--downsample",
                             "--pixel-aspect", "--path", "--threads", "--frames", "--trace", "--stats",
                             "--crop", "--depth", "--quiet"})
        EXPECT_TRUE(contains(renderHelp.out, flag)) << flag;
    EXPECT_EQ(vresk({"info", "--help"}).code, 0);
    const Outcome version = vresk({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_TRUE(contains(version.out, "vresk 1.10")) << version.out;

    struct Case { std::vector<std::string> args; const char* says; };
    // Mistakes in the command line itself end with code 2. The quality case adds --stats because a
    // render may go without -o when it prints stats, as later tests do; so the bad value is what
    // gets reported and not the lack of an output, which the last case covers.
    for (const Case& c : {Case{{}, "subcommand"}, Case{{"paint"}, "unknown command 'paint'"},
                          Case{{"render", "--bogus"}, "--bogus"},
                          Case{{"render", "--quality", "best", "--stats"}, "best"},
                          Case{{"render"}, "no output"}}) {
        const Outcome r = vresk(c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
}

// ------------------------------------------------------------ round trips

TEST(CliRender, EveryInputFormatAndDepthRoundTripsWhenNothingMoves) {
    // Writes a small file of each kind, renders it with a reach of 0 on both render paths, and
    // compares the result with the input pixel by pixel. The output must also have the depth the
    // table names, so a 16-bit input that came out with 8 bits would fail.
    TempFolder folder;
    const int w = 24, h = 18;
    const size_t n = size_t(w) * h;
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        const char* outExt;
        Depth depth;
    };
    auto png = [&](int colourType, int bits, int channels, std::vector<uint8_t> palette = {},
                   std::vector<uint8_t> alpha = {}) {
        // The maker runs later, from the loop over the cases, when the parameters of the outer
        // lambda are gone. It must therefore hold copies; capturing them by reference would leave
        // them dangling.
        return [=](const std::filesystem::path& p) {
            // Palette samples are indices, and the palette below has four colours, so they stop at
            // 3. Other samples use the full range: 255 for 8 bits, 65535 for 16.
            const uint32_t max = colourType == PNG_COLOR_TYPE_PALETTE ? 3 : (1u << bits) - 1;
            PngFixture fixture{w, h, colourType, bits, noise(n * channels, max, 7), palette, alpha, false};
            testing::writePngFixture(p, fixture);
        };
    };
    auto exr = [&](std::vector<std::string> channels, bool half) {
        return [=](const std::filesystem::path& p) {
            std::vector<float> samples;
            // Whole numbers from 0 to 1000 divided by 1000 keep the samples within 0 to 1.
            for (uint16_t v : noise(n * channels.size(), 1000, 11)) samples.push_back(v / 1000.0f);
            ExrFixture fixture{0, 0, w, h, 0, 0, 0, 0, channels, half, samples};
            testing::writeExrFixture(p, fixture);
        };
    };
    const std::vector<uint8_t> palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 200, 10};
    // The extension serves both input and output, so each case stays within one file format. The
    // palette case gives alpha for three of its four colours; PNG treats a palette entry without
    // an alpha value as opaque.
    const std::vector<Case> cases = {
        {"grey8", png(PNG_COLOR_TYPE_GRAY, 8, 1), ".png", Depth::Bits8},
        {"grey16", png(PNG_COLOR_TYPE_GRAY, 16, 1), ".png", Depth::Bits16},
        {"greyAlpha8", png(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2), ".png", Depth::Bits8},
        {"greyAlpha16", png(PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2), ".png", Depth::Bits16},
        {"rgb8", png(PNG_COLOR_TYPE_RGB, 8, 3), ".png", Depth::Bits8},
        {"rgb16", png(PNG_COLOR_TYPE_RGB, 16, 3), ".png", Depth::Bits16},
        {"rgba8", png(PNG_COLOR_TYPE_RGB_ALPHA, 8, 4), ".png", Depth::Bits8},
        {"rgba16", png(PNG_COLOR_TYPE_RGB_ALPHA, 16, 4), ".png", Depth::Bits16},
        {"palette", png(PNG_COLOR_TYPE_PALETTE, 8, 1, palette, {0, 128, 255}), ".png", Depth::Bits8},
        {"rgbaHalf", exr({"R", "G", "B", "A"}, true), ".exr", Depth::Float},
        {"rgbaFloat", exr({"R", "G", "B", "A"}, false), ".exr", Depth::Float},
        {"rgbHalf", exr({"R", "G", "B"}, true), ".exr", Depth::Float},
        {"yFloat", exr({"Y"}, false), ".exr", Depth::Float},
    };
    for (const Case& c : cases) {
        const std::string inExt = std::string(c.outExt);
        const auto input = folder / (c.name + "-in" + inExt);
        c.make(input);
        // The reference is the input as readImage returns it, not the fixture's samples. Rounding
        // to half floats and the expansion of grey or palette pixels are thus in both sides of the
        // comparison, which leaves the render and the write as what is tested.
        const Image original = readImage(input);
        for (const char* path : {"smart", "plain"}) {
            SCOPED_TRACE(c.name + " " + path);
            const auto output = folder / (c.name + "-" + path + c.outExt);
            const Outcome r = vresk({"render", input.string(), "-o", output.string(), "--reach", "0", "--path", path});
            // An ASSERT, because without a finished output file the read below has nothing to work
            // on.
            ASSERT_EQ(r.code, 0) << r.err;
            const Image back = readImage(output);
            EXPECT_EQ(back.depth(), c.depth);
            // No --crop is given, so the output is allowed to be larger than the layer as long as
            // the added border is transparent black. The call also checks that the input was read
            // at the same depth.
            expectSameInsideClearOutside(back, original);
        }
    }
}

TEST(CliRender, AFrameRemovedDuringTheRenderIsNamedMissingAtTheEnd) {
    // Someone clears the folder while the later frames render: the render does
    // not end as if the sequence were there.
    TempFolder folder;
    // The size, the high quality and the single thread make each frame slow, which gives the test
    // time to act between frame 0 and frame 9. Making these settings cheaper could let the render
    // end before the file is removed.
    testing::Process render(testing::vreskCommand({"render", "-o", (folder / "out.%d.png").string(), "--frames",
                                                   "0-9", "--size", "1024x768", "--quality", "high", "--threads",
                                                   "1", "--to", "0:300,200", "--to", "9:500,300", "--radius", "300",
                                                   "-q"}));
    // The call to endsWithin does two jobs: it paces the polling at up to 10 ms a turn, and it
    // ends the loop if the render stops without ever writing frame 0, which would otherwise hang
    // the test.
    while (!std::filesystem::exists(folder / "out.0.png") && !render.endsWithin(std::chrono::milliseconds(10))) {
    }
    // Nine slow frames are still to come when the first is there.
    ASSERT_FALSE(render.endsWithin(std::chrono::milliseconds(0))) << "the render ended before frame 0 was removed";
    std::filesystem::remove(folder / "out.0.png");
    const Outcome r = render.wait();
    // Writing frame 0 had succeeded, so the failure can come only from a look at the files after
    // that write.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "frames 0 are missing after the render")) << r.err;
}

TEST(CliRender, DepthFlagForcesTheRenderDepth) {
    TempFolder folder;
    // The float case writes EXR because PNG holds at most 16 bits per channel.
    for (auto [flag, depth, ext] : {std::tuple{"16", Depth::Bits16, ".png"}, std::tuple{"8", Depth::Bits8, ".png"},
                                     std::tuple{"float", Depth::Float, ".exr"}}) {
        SCOPED_TRACE(flag);
        const auto out = folder / (std::string("card") + flag + ext);
        // A reach of 0 leaves the card as it was made, and cropping to the layer keeps the output
        // at 96 x 64. Both are needed for the digest to equal that of a fresh card.
        const Outcome r = vresk({"render", "-o", out.string(), "--size", "96x64", "--reach", "0", "--depth", flag,
                             "--crop", "layer", "--stats"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(statsField(r.out, "depth"), flag);
        const Image back = readImage(out);
        EXPECT_EQ(back.depth(), depth);
        // The card is made at the depth asked for, not converted from 8 bits.
        EXPECT_EQ(pixelDigest(back), pixelDigest(makeTestCard(depth, 96, 64)));
    }
}

// ------------------------------------------------------------ the drag

TEST(CliRender, ADragMovesTheMarkerToTheEndPoint) {
    TempFolder folder;
    // One float card serves as the reference for all three render depths; the tolerances below
    // absorb the rounding of the 8-bit and 16-bit renders.
    const Image card = makeTestCard(Depth::Float);
    const TestCardMarker centre = testCardMarkers(TestCardWidth, TestCardHeight).front();
    const int32_t endX = centre.x + 60, endY = centre.y - 20;
    const std::string from = std::to_string(centre.x) + "," + std::to_string(centre.y);
    const std::string to = std::to_string(endX) + "," + std::to_string(endY);
    for (const char* depth : {"8", "16", "float"})
        for (const char* path : {"smart", "plain"}) {
            SCOPED_TRACE(std::string(depth) + " " + path);
            // The output is EXR at every depth, so the result can be read as PixelFloat whatever
            // depth the render used. The depth and path in the name keep the six outputs apart.
            const auto out = folder / (std::string("drag") + depth + path + ".exr");
            const Outcome r = vresk({"render", "-o", out.string(), "--from", from, "--to", to, "--reach", "100",
                                 "--radius", "40", "--depth", depth, "--path", path});
            ASSERT_EQ(r.code, 0) << r.err;
            const Image img = readImage(out);
            // Takes layer coordinates. The output may start left of or above the layer when the
            // drag makes it grow, so its origin has to be subtracted before indexing.
            auto at = [&](int32_t x, int32_t y) {
                return img.row<PixelFloat>(y - img.originY)[x - img.originX];
            };
            // The end point shows what lay at From, exactly: the sample falls on a pixel centre.
            const PixelFloat moved = at(endX, endY);
            // The tolerance is smaller than one 8-bit step, 1/255 or about 0.0039, so an 8-bit
            // render that is a whole level off the right one still fails.
            EXPECT_NEAR(moved.red, centre.colour.red, 1e-3);
            EXPECT_NEAR(moved.green, centre.colour.green, 1e-3);
            EXPECT_NEAR(moved.blue, centre.colour.blue, 1e-3);
            // Far from the drag, the card is unchanged.
            const PixelFloat far = at(30, 30), farCard = card.row<PixelFloat>(30)[30];
            EXPECT_NEAR(far.red, farCard.red, 1e-3);
            EXPECT_NEAR(far.alpha, farCard.alpha, 1e-3);
        }
}

TEST(CliRender, ExrOutputBeyondTheLayerKeepsTheLayerOrigin) {
    TempFolder folder;
    // A 40 x 30 layer whose data window starts at (100, 50) in a 200 x 100 frame.
    const int w = 40, h = 30;
    // Colour is 0.5 throughout, and the loop sets each fourth sample, the alpha, to 1. Different
    // values for the two let the checks below tell colour from alpha.
    std::vector<float> samples(size_t(w) * h * 4, 0.5f);
    for (size_t i = 3; i < samples.size(); i += 4) samples[i] = 1.0f;
    ExrFixture fixture{100, 50, w, h, 0, 0, 200, 100, {"R", "G", "B", "A"}, false, samples};
    const auto input = folder / "layer.exr";
    testing::writeExrFixture(input, fixture);
    // Drag from near the right edge to beyond it: the output grows to the right.
    const auto out = folder / "out.exr";
    // The layer covers x from 100 to 140. The drag starts 5 pixels inside its right edge and ends
    // 20 pixels beyond it, so the end point can get its content only if the output grows.
    const Outcome r = vresk({"render", input.string(), "-o", out.string(), "--from", "135,65", "--to", "160,65",
                         "--reach", "100", "--radius", "10"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Image img = readImage(out);
    EXPECT_EQ(img.originX, 100);
    EXPECT_EQ(img.originY, 50);
    EXPECT_GT(img.bounds().right, 140);
    // The drag is horizontal at y = 65 with a radius of 10, so it stays between 55 and 75, inside
    // the layer's 50 to 80. Growth upward or downward would be wrong here, which is why the top
    // and bottom are checked exactly.
    EXPECT_EQ(img.bounds().bottom, 80);
    EXPECT_EQ(img.frame, (Bounds{0, 0, 200, 100}));
    // The layer's content was dragged out past its right edge.
    const PixelFloat beyond = img.row<PixelFloat>(65 - 50)[160 - 100];
    EXPECT_NEAR(beyond.alpha, 1.0f, 1e-4);
    EXPECT_NEAR(beyond.red, 0.5f, 1e-4);

    const auto cropped = folder / "cropped.exr";
    const Outcome c = vresk({"render", input.string(), "-o", cropped.string(), "--from", "135,65", "--to", "160,65",
                         "--reach", "100", "--radius", "10", "--crop", "layer"});
    ASSERT_EQ(c.code, 0) << c.err;
    const Image cut = readImage(cropped);
    EXPECT_EQ(cut.bounds(), (Bounds{100, 50, 140, 80}));
    // Cropping may change the extent but not the pixels: the cropped render must equal the same
    // area cut from the full one, bit for bit.
    expectSameInsideClearOutside(cut, cropTo(img, cut.bounds()));
}

TEST(CliRender, DownsampleRendersAProxy) {
    TempFolder folder;
    // One number applies to both axes, and NxM gives them separately. A size that does not divide
    // evenly rounds up: 640 / 3 is 213.3 and gives 214, while the factor 1 leaves the height at
    // 480.
    for (auto [flag, w, h] : {std::tuple{"2", 320, 240}, std::tuple{"3x1", 214, 480}}) {
        SCOPED_TRACE(flag);
        const auto out = folder / "proxy.png";
        // Cropping to the layer keeps any growth from the drag out of the size that is checked.
        const Outcome r = vresk({"render", "-o", out.string(), "--downsample", flag, "--crop", "layer",
                             "--from", "320,240", "--to", "400,240"});
        ASSERT_EQ(r.code, 0) << r.err;
        const Image img = readImage(out);
        EXPECT_EQ(img.width(), w);
        EXPECT_EQ(img.height(), h);
    }
    // A layer at a negative odd offset in a frame with odd far edges: at 1/2 the
    // corners round outward (down for the near ones, up for the far ones).
    std::vector<float> samples(size_t(40) * 30 * 4, 0.5f);
    const ExrFixture offset{-3, -5, 40, 30, -1, -1, 42, 32, {"R", "G", "B", "A"}, true, samples};
    const auto input = folder / "offset.exr";
    testing::writeExrFixture(input, offset);
    const auto proxy = folder / "proxy.exr";
    const Outcome r = vresk({"render", input.string(), "-o", proxy.string(), "--downsample", "2", "--crop", "layer"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Image img = readImage(proxy);
    // The near corner goes down, from -1.5 to -2 and from -2.5 to -3. The layer's 40 x 30 pixels
    // become 20 x 15 counted from that corner, so the far edges are -2 + 20 = 18 and -3 + 15 = 12.
    EXPECT_EQ(img.bounds(), (Bounds{-2, -3, 18, 12}));
    // The frame is rounded on its own, not along with the layer: its near edges at -1 become -0.5
    // and go down to -1.
    EXPECT_EQ(img.frame, (Bounds{-1, -1, 21, 16}));
}

TEST(CliRender, SettingsReachTheHost) {
    // Within the layer, the smart and the plain path agree; quality and pixel
    // aspect change the picture; every depth renders balanced.
    auto digest = [](std::vector<std::string> extra) {
        std::vector<std::string> args = {"render", "--stats", "--crop", "layer", "--size", "160x120",
                                         "--from", "80,60", "--to", "110,50", "--radius", "50"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome r = vresk(args);
        // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not
        // compile in a lambda that returns one.
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(statsField(r.out, "balanced"), "true") << r.out;
        return statsField(r.out, "sha256");
    };
    for (const char* depth : {"8", "16", "float"}) {
        SCOPED_TRACE(depth);
        const std::string smart = digest({"--depth", depth, "--path", "smart"});
        EXPECT_EQ(smart, digest({"--depth", depth, "--path", "plain"}));
        const std::string high = digest({"--depth", depth, "--quality", "high"});
        // Shows that the default quality is not high. Without this, the comparison on the next
        // line would also pass if the quality setting were ignored.
        EXPECT_NE(high, smart);
        EXPECT_EQ(high, digest({"--depth", depth, "--quality", "high", "--path", "plain"}));
        EXPECT_NE(digest({"--depth", depth, "--pixel-aspect", "2/1"}), smart);
        // Spelling out 1/1 must give the default picture, and the number of threads must not
        // change a pixel.
        EXPECT_EQ(digest({"--depth", depth, "--pixel-aspect", "1/1", "--threads", "3"}), smart);
    }
}

// ------------------------------------------------------------ sequences

TEST(CliRender, KeyframesInterpolateAndFramesRenderInParallelAlike) {
    TempFolder folder;
    const std::string pattern = (folder / "seq.%03d.png").string();
    const Outcome seq = vresk({"render", "-o", pattern, "--frames", "0-4", "--from", "320,240", "--to", "0:340,240",
                           "--to", "4:420,200", "--radius", "0:60", "--radius", "4:100", "--stats"});
    ASSERT_EQ(seq.code, 0) << seq.err;
    // The comparison is with the whole content of the folder, so a leftover temporary file would
    // fail it as well as a missing frame.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"seq.000.png", "seq.001.png", "seq.002.png",
                                                          "seq.003.png", "seq.004.png"}));
    // Frame 2 lies half way between the keys.
    const Outcome mid = vresk({"render", "-o", (folder / "mid.png").string(), "--from", "320,240", "--to", "380,220",
                           "--radius", "80", "--stats"});
    ASSERT_EQ(mid.code, 0) << mid.err;
    // Half way between keys 0 and 4, To is ((340 + 420) / 2, (240 + 200) / 2) = (380, 220) and the
    // radius is (60 + 100) / 2 = 80, the fixed values given to the single render.
    EXPECT_EQ(pixelDigest(readImage(folder / "seq.002.png")), pixelDigest(readImage(folder / "mid.png")));
    // Guards the check above: if the keyframes were ignored and all frames came out alike, frame 1
    // would match too.
    EXPECT_NE(pixelDigest(readImage(folder / "seq.001.png")), pixelDigest(readImage(folder / "mid.png")));
    // One thread gives the same frames.
    const Outcome serial = vresk({"render", "--frames", "0-4", "--from", "320,240", "--to", "0:340,240", "--to",
                              "4:420,200", "--radius", "0:60", "--radius", "4:100", "--stats", "--threads", "1"});
    ASSERT_EQ(serial.code, 0) << serial.err;
    const std::string digests = statsField(seq.out, "sha256");
    // Five digests joined by commas hold four commas. The next check compares the whole string, so
    // it covers the order of the frames as well as their pixels, even when parallel frames finish
    // in another order.
    EXPECT_EQ(std::count(digests.begin(), digests.end(), ','), 4) << digests;
    EXPECT_EQ(statsField(serial.out, "sha256"), digests);
    EXPECT_TRUE(contains(seq.out, "\"frames\": 5")) << seq.out;
}

// ------------------------------------------------------------ stats and trace

TEST(CliRender, StatsAndTraceDescribeTheRender) {
    TempFolder folder;
    const auto out = folder / "card.png";
    const auto trace = folder / "calls.jsonl";
    const Outcome r = vresk({"render", "-o", out.string(), "--size", "128x96", "--from", "64,48", "--to", "80,40",
                         "--radius", "20", "--stats", "--trace", trace.string(), "--crop", "layer"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(statsField(r.out, "balanced"), "true") << r.out;
    const std::string digest = statsField(r.out, "sha256");
    EXPECT_TRUE(isSha256Hex(digest)) << r.out;
    // Ties the reported digest to the file: reading the PNG back must give the same pixels that
    // the stats were computed from.
    EXPECT_EQ(digest, pixelDigest(readImage(out)));
    // These values depend on the machine and its load, so their presence is checked and not their
    // size.
    for (const char* key : {"read", "load", "render", "write", "total", "megapixelsPerSecond"})
        EXPECT_FALSE(statsField(r.out, key).empty()) << key << "\n" << r.out;
    EXPECT_EQ(statsField(r.out, "width"), "128");

    std::ifstream lines(trace);
    std::string line;
    size_t count = 0, samplers = 0;
    bool sawPreRender = false;
    while (std::getline(lines, line)) {
        ++count;
        // Each line must be a JSON object of its own, so the checks look at its first and last
        // character. A line that is not one ends the test here.
        ASSERT_EQ(line.front(), '{') << line;
        ASSERT_EQ(line.back(), '}') << line;
        // Without --frames there is a single frame, and it is numbered 0.
        EXPECT_TRUE(contains(line, "\"frame\":0")) << line;
        if (contains(line, "checkoutLayer")) sawPreRender = true;
        // The closing quote makes this match names that end in Sample, and not names that merely
        // contain the word.
        if (contains(line, "Sample\"")) {
            ++samplers;
            EXPECT_TRUE(contains(line, "\"pixel\":{\"out\":[")) << line;
            EXPECT_TRUE(contains(line, "\"layer\":[")) << line;
        }
    }
    EXPECT_GT(count, 10u);
    // The checks on sample lines run only when such a line turns up. Without this count, a trace
    // that held none would pass them all.
    EXPECT_GT(samplers, 0u);
    EXPECT_TRUE(sawPreRender);
}

// ------------------------------------------------------------ mistakes

TEST(CliRender, EveryBadInputIsReportedAndLeavesNoOutput) {
    TempFolder folder;
    PngFixture good{16, 16, PNG_COLOR_TYPE_RGB, 8, std::vector<uint16_t>(16 * 16 * 3, 90), {}, {}, false};
    testing::writePngFixture(folder / "good.png", good);
    auto bytes = testing::readBytes(folder / "good.png");
    auto truncated = bytes;
    // A PNG ends with a 12-byte IEND chunk, so cutting 20 bytes removes that chunk whole and 8
    // bytes of what comes before it.
    truncated.resize(bytes.size() - 20);
    testing::writeBytes(folder / "truncated.png", truncated);
    auto corrupt = bytes;
    // XOR with a nonzero value is sure to change the byte. It lies before the IEND chunk and the
    // length stays the same, so the damage shows in the content and not as an early end of file.
    corrupt[bytes.size() - 30] ^= 0x5A;
    testing::writeBytes(folder / "corrupt.png", corrupt);
    // A well-formed file with little data: it is refused for its width alone, not for damage.
    PngFixture wide{100000, 1, PNG_COLOR_TYPE_GRAY, 8, std::vector<uint16_t>(100000, 0), {}, {}, false};
    testing::writePngFixture(folder / "wide.png", wide);
    ExrFixture exrSpec{0, 0, 16, 16, 0, 0, 0, 0, {"R", "G", "B"}, false, std::vector<float>(16 * 16 * 3, 0.5f)};
    testing::writeExrFixture(folder / "good.exr", exrSpec);
    auto exrBytes = testing::readBytes(folder / "good.exr");
    exrBytes.resize(exrBytes.size() / 2);
    testing::writeBytes(folder / "truncated.exr", exrBytes);
    // Begins as a JPEG and stops within the header, so the expected complaint is about damage and
    // not about an unknown format.
    testing::writeBytes(folder / "photo.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0});
    // Taken after the last fixture is written and compared after each case. A fixture added below
    // this line would make every case fail.
    const auto before = folder.entries();

    const std::string good8 = (folder / "good.png").string();
    const std::string out = (folder / "out.png").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> says;
    };
    // Code 2 is for what the command line alone shows to be wrong, code 1 for what comes out when
    // files are opened, read or written. So --part without an input file is 2, while a part name
    // that good.png does not have is 1. The 1K budget reads as 0.00 GB because it is shown with
    // two decimals.
    const std::vector<Case> cases = {
        {{"render", (folder / "missing.png").string(), "-o", out}, 1, {"missing.png", "no such file"}},
        {{"render", (folder / "truncated.png").string(), "-o", out}, 1, {"truncated.png", "damaged"}},
        {{"render", (folder / "corrupt.png").string(), "-o", out}, 1, {"corrupt.png", "damaged"}},
        {{"render", (folder / "wide.png").string(), "-o", out}, 1, {"wide.png", "100000 x 1 pixels is too large"}},
        {{"render", good8, "-o", out, "--max-memory", "1K"}, 1, {"good.png", "needs about", "memory budget of 0.00 GB", "--max-memory"}},
        {{"render", good8, "-o", out, "--max-memory", "lots"}, 2, {"--max-memory", "512M"}},
        {{"render", good8, "-o", out, "--type", "half"}, 2, {"--type", "EXR output", "out.png"}},
        {{"render", good8, "-o", (folder / "out.exr").string(), "--compression", "jpeg"}, 2, {"--compression", "jpeg", "dwaa"}},
        {{"render", good8, "-o", out, "--compression", "zip"}, 2, {"--compression", "EXR and TIFF"}},
        {{"render", good8, "-o", out, "--canvas", "input", "--crop", "layer"}, 2, {"--canvas", "give one"}},
        {{"render", "-o", out, "--part", "1"}, 2, {"--part", "test card"}},
        {{"render", good8, "-o", out, "--part", "beauty"}, 1, {"good.png", "no part 'beauty'", "part 0"}},
        {{"render", good8, "-o", out, "--layer", "diffuse"}, 1, {"good.png", "no colour layer 'diffuse'"}},
        {{"render", (folder / "truncated.exr").string(), "-o", out}, 1, {"truncated.exr"}},
        {{"render", (folder / "photo.jpg").string(), "-o", out}, 1, {"photo.jpg", "damaged"}},
        {{"render", good8, "-o", (folder / "out.xyz").string()}, 2, {"out.xyz", "unsupported output format '.xyz'"}},
        {{"render", good8, "-o", (folder / "no" / "such" / "out.png").string()}, 1, {"out.png", "cannot be written"}},
        {{"render", good8, "-o", (folder / "good.png" / "out.png").string()}, 1, {"out.png", "cannot be written"}},
        {{"render", good8, "-o", out, "--reach", "abc"}, 2, {"--reach", "abc", "not a number"}},
        {{"render", good8, "-o", out, "--reach", "2000"}, 2, {"--reach", "2000", "Reach accepts -1000 to 1000"}},
        {{"render", good8, "-o", out, "--radius", "-1"}, 2, {"--radius", "Radius accepts 0 to 4000"}},
        {{"render", good8, "-o", out, "--radius", "0:10", "--radius", "5:5000"}, 2, {"5:5000", "Radius accepts 0 to 4000"}},
        {{"render", good8, "-o", out, "--from", "1;2"}, 2, {"--from", "X,Y"}},
        {{"render", good8, "-o", out, "--from", "1,2,3"}, 2, {"--from", "X,Y"}},
        {{"render", good8, "-o", out, "--to", "0:1,2", "--to", "3,4"}, 2, {"--to", "keyframes"}},
        {{"render", good8, "-o", out, "--to", "2:1,2", "--to", "2:3,4"}, 2, {"--to", "two values for frame 2"}},
        {{"render", good8, "-o", out, "--downsample", "0"}, 2, {"--downsample", "1 to 64"}},
        {{"render", good8, "-o", out, "--downsample", "2y2"}, 2, {"--downsample", "NxM"}},
        {{"render", good8, "-o", out, "--pixel-aspect", "1/0"}, 2, {"--pixel-aspect", "1 to 1000000"}},
        {{"render", good8, "-o", out, "--frames", "5-2"}, 2, {"--frames", "5-2", "comes before"}},
        {{"render", good8, "-o", out, "--frames", "1-9x0"}, 2, {"--frames", "step"}},
        {{"render", good8, "-o", out, "--frames", "1--"}, 2, {"--frames", "A-BxN"}},
        {{"render", good8, "-o", out, "--frames", "0-3"}, 2, {"frame number field"}},
        {{"render", good8, "-o", (folder / "f%s.png").string(), "--frames", "0-3"}, 2, {"frame number field, %d or %04d"}},
        {{"render", good8, "-o", out, "--threads", "0"}, 2, {"--threads", "1 to 1024"}},
        {{"render", good8, "-o", out, "--size", "100x100"}, 2, {"--size", "test card"}},
        {{"render", "-o", out, "--size", "10x10"}, 2, {"--size", "64 to 16384"}},
        {{"render", good8, "-o", out, "--module", (folder / "none.kxfx").string()}, 1, {"none.kxfx"}},
        {{"render", good8, "-o", out, "--trace", (folder / "no" / "trace.jsonl").string()}, 1, {"trace.jsonl"}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Outcome r = vresk(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        for (const std::string& s : c.says) EXPECT_TRUE(contains(r.err, s)) << "missing '" << s << "' in: " << r.err;
        // Messages belong on the error stream; standard output stays empty on failure so that a
        // script reading it gets nothing half done.
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(folder.entries(), before);
    }
}

// ------------------------------------------------------------ faulty modules

TEST(CliFaultyModules, ContractBreachesFailAndWriteNothing) {
    // Small modules that each break one rule, built by the host's tests.
    const std::filesystem::path fixtures = FIXTURE_DIR;
    // One module stands for the whole set: if it is absent the test is skipped, not failed, so a
    // build without the host's tests still passes.
    if (!std::filesystem::exists(fixtures / "fixture_leak_suite.kxfx")) GTEST_SKIP() << "no fixture modules";
    TempFolder folder;
    const std::string out = (folder / "out.png").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;
    };
    // The first module is only inspected, with --load so that it is really loaded; the others are
    // asked to render the smallest card the size option accepts, 64 x 64.
    const std::vector<Case> cases = {
        {{"info", "--load", (fixtures / "fixture_mismatch.kxfx").string()}, {"fixture_mismatch.kxfx", "disagrees", "category"}},
        {{"render", "--module", (fixtures / "fixture_leak_suite.kxfx").string(), "-o", out, "--size", "64x64"},
         {"broke the host's rules", "still held"}},
        {{"render", "--module", (fixtures / "fixture_trap.kxfx").string(), "-o", out, "--size", "64x64"},
         {"fixture_trap.kxfx", "trap"}},
        {{"render", "--module", (fixtures / "fixture_no_pipl.kxfx").string(), "-o", out, "--size", "64x64"},
         {"cannot load the effect module", "fixture_no_pipl.kxfx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Outcome r = vresk(c.args);
        EXPECT_EQ(r.code, 1) << r.err;
        for (const std::string& s : c.says) EXPECT_TRUE(contains(r.err, s)) << "missing '" << s << "' in: " << r.err;
        // The fixtures live elsewhere and the folder starts empty, so any entry at all would be
        // output left by a failed run.
        EXPECT_TRUE(folder.entries().empty());
    }
}

// ------------------------------------------------------------ info

TEST(CliInfo, ShowsIdentityVersionFlagsAndParameters) {
    // No module is named here, so the command has to find its default one; the JSON run below
    // names the module by its path.
    const Outcome r = vresk({"info", "--load"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* part : {"QN Vresk", "Distort", "MainEntry", "eFKT", "agree", "Version  1.10", "0x02000040",
                             "renders 16 bits per channel", "answers smart pre-render and smart render",
                             "renders 32-bit float per channel", "From", "To", "Reach", "Radius",
                             "-1000 .. 1000", "0 .. 4000", "75, 25", "PluginDataEntryFunction2",
                             "Vresks layer from point to point."})
        EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;

    const Outcome j = vresk({"info", "--load", "--json", MODULE_PATH});
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(statsField(j.out, "identityAgrees"), "true") << j.out;
    EXPECT_EQ(statsField(j.out, "major"), "1");
    EXPECT_EQ(statsField(j.out, "minor"), "10");
    EXPECT_EQ(statsField(j.out, "paramCount"), "5");
    const nlohmann::json parsed = nlohmann::json::parse(j.out);
    bool sawRange = false;
    // Parameters without a validRange yield null in place of an exception, and null does not equal
    // the array. One parameter with the range -1000 to 1000 is enough.
    for (const auto& p : parsed["parameters"])
        sawRange = sawRange || p.value("validRange", nlohmann::json()) == nlohmann::json::array({-1000, 1000});
    EXPECT_TRUE(sawRange) << j.out;

    TempFolder folder;
    testing::writeBytes(folder / "fake.kxfx", {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'u', 'l', 'e'});
    // A file that is there but is no module and a file that is not there must both end with code 1
    // and name the path given.
    for (const std::string& bad : {(folder / "fake.kxfx").string(), (folder / "missing.kxfx").string()}) {
        const Outcome e = vresk({"info", bad});
        EXPECT_EQ(e.code, 1);
        EXPECT_TRUE(contains(e.err, bad)) << e.err;
    }
}

} // namespace
} // namespace vresk
