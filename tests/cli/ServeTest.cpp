// The parts of vresk serve and render --overlay below the browser: what a
// render request may say, the command line's quoting, the session's checks
// against the module's parameter ranges, and the overlay's geometry.
#include "common/Values.h"
#include "imageio/ImageFile.h"
#include "imageio/Sha256.h"
#include "render/Overlay.h"
#include "serve/Png.h"
#include "serve/Session.h"
#include "support/ImageFixtures.h"
#include "support/Run.h"

#include <simhost/Host.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <array>
#include <cstring>
#include <tuple>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace vresk {
namespace {

const char* const Good = R"({"seq":3,"from":[320,240],"to":[420,200],"reach":100,"radius":150})";

TEST(ServeRequest, ReadsTheControlsAndDefaultsTheRest) {
    const RenderRequest r = parseRenderRequest(Good);
    EXPECT_EQ(r.seq, 3u);
    EXPECT_FALSE(r.proxy);
    EXPECT_EQ(r.fromX, 320);
    EXPECT_EQ(r.toY, 200);
    EXPECT_EQ(r.reach, 100);
    EXPECT_EQ(r.radius, 150);
    EXPECT_EQ(r.quality, "normal");
    EXPECT_EQ(r.path, "smart");
    EXPECT_EQ(r.depth, "");
    EXPECT_EQ(r.downsample, 1);
    EXPECT_EQ(r.pixelAspect, "1/1");
}

TEST(ServeRequest, RefusesWhatVreskRenderWouldRefuse) {
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {"", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"from":[1,2],"to":[3,4],"reach":1})", "'radius' must be a number"},
        {R"({"from":[1],"to":[3,4],"reach":1,"radius":2})", "'from' must be [x, y]"},
        {R"({"from":[1,"2"],"to":[3,4],"reach":1,"radius":2})", "'from' must be [x, y]"},
        {R"({"from":[1,2],"to":[3,4],"reach":"1","radius":2})", "'reach' must be a number"},
        {R"({"seq":-1,"from":[1,2],"to":[3,4],"reach":1,"radius":2})", "'seq' must be a whole number"},
        {R"({"from":[1,2],"to":[3,4],"reach":1,"radius":2,"quality":"best"})", "quality must be normal or high"},
        {R"({"from":[1,2],"to":[3,4],"reach":1,"radius":2,"path":"../x"})", "path must be smart or plain"},
        {R"({"from":[1,2],"to":[3,4],"reach":1,"radius":2,"depth":"32"})", "depth must be 8, 16 or float"},
        {R"({"from":[1,2],"to":[3,4],"reach":1,"radius":2,"downsample":0})", "downsample must be a whole number from 1 to 64"},
        {R"({"from":[1,2],"to":[3,4],"reach":1,"radius":2,"downsample":65})", "from 1 to 64"},
        {R"({"from":[1,2],"to":[3,4],"reach":1,"radius":2,"downsample":1.5})", "from 1 to 64"},
        {R"({"from":[1,2],"to":[3,4],"reach":1,"radius":2,"pixelAspect":"0/1"})", "from 1 to 1000000"},
        {R"({"from":[1,2],"to":[3,4],"reach":1,"radius":2,"pixelAspect":"wide"})", "expected N/D"},
    };
    for (const Case& c : cases) {
        try {
            (void)parseRenderRequest(c.body);
            ADD_FAILURE() << c.body << ": accepted";
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.body << ": " << e.what();
        }
    }
}

TEST(ServeCommandLine, QuotesOnlyWhatTheShellWouldRead) {
    const std::pair<const char*, const char*> cases[] = {
        {"320,240", "320,240"},
        {"-12.5,3e-05", "-12.5,3e-05"},
        {"/tmp/a b.png", "'/tmp/a b.png'"},
        {"it's.png", "'it'\\''s.png'"},
        {"$(rm -rf ~).png", "'$(rm -rf ~).png'"},
        {"a;b", "'a;b'"},
        {"", "''"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(shellWord(in), out) << in;
}

TEST(ServeCommandLine, NamesVreskByNameOnlyWhereThePathLeadsToItself) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("vresk-serve-path-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto program = [&](const char* folder, fs::perms perms) {
        fs::create_directories(root / folder);
        std::ofstream(root / folder / "vresk") << "#!/bin/sh\n";
        fs::permissions(root / folder / "vresk", perms);
    };
    const fs::perms executable = fs::perms::owner_all;
    program("bin", executable);
    program("other", executable);
    program("plain", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root / "linked");
    fs::create_symlink(root / "bin" / "vresk", root / "linked" / "vresk");
    fs::create_directories(root / "empty");
    const fs::path exe = root / "bin" / "vresk";
    const std::string r = root.string();

    const std::pair<std::string, bool> cases[] = {
        {r + "/bin", true},
        {r + "/empty:" + r + "/bin", true},
        {r + "/linked", true},                  // a link on the PATH to the program
        {r + "/plain:" + r + "/bin", true},     // a file the shell cannot run is passed over
        {r + "/other:" + r + "/bin", false},    // the shell would run another vresk
        {r + "/empty", false},
        {"", false},
        {"::", false},
        {fs::relative(root / "bin").string(), false}, // relative: depends on where it is pasted
    };
    for (const auto& [path, byName] : cases)
        EXPECT_EQ(commandLineProgram(exe, path), byName ? std::string("vresk") : exe.string()) << "PATH=" << path;
    fs::remove_all(root);
}

class ServeSessionTest : public ::testing::Test {
protected:
    static ServeOptions options() {
        ServeOptions o;
        o.module = MODULE_PATH;
        o.threads = 2;
        return o;
    }
};

TEST_F(ServeSessionTest, RangesComeFromTheModulesParameterSetup) {
    ServeSession session(options());
    const std::string d = session.describe();
    EXPECT_NE(d.find(R"("name":"Reach")"), std::string::npos) << d;
    EXPECT_NE(d.find(R"("validRange":[-1000.0,1000.0])"), std::string::npos) << d;
    EXPECT_NE(d.find(R"("sliderRange":[0.0,500.0])"), std::string::npos) << d;

    RenderRequest r = parseRenderRequest(Good);
    r.radius = 4000.5;
    EXPECT_THROW(
        {
            try {
                (void)session.render(r);
            } catch (const UsageError& e) {
                EXPECT_STREQ(e.what(), "--radius '4000.5': out of range; Radius accepts 0 to 4000");
                throw;
            }
        },
        UsageError);
    r.radius = 150;
    r.toX = 40000;
    EXPECT_THROW((void)session.render(r), UsageError);
}

// A slider takes both ends of its range, and nothing past either, in serve and
// in render alike.
TEST_F(ServeSessionTest, EachSliderTakesBothEndsOfItsRangeAndNothingPast) {
    struct Case {
        double reach, radius;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {1000, 4000, true}, {-1000, 0, true},  {1000.01, 150, false},
        {-1000.01, 150, false}, {80, 4000.01, false}, {80, -0.01, false},
    };
    ServeOptions o = options();
    o.size = CardSize{64, 64};
    ServeSession session(o);
    for (const Case& c : cases) {
        const std::string shown = std::to_string(c.reach) + ", " + std::to_string(c.radius);
        SCOPED_TRACE(shown);
        RenderRequest r = parseRenderRequest(Good);
        r.reach = c.reach;
        r.radius = c.radius;
        if (c.accepted) EXPECT_NO_THROW((void)session.render(r));
        else EXPECT_THROW((void)session.render(r), UsageError);
        const testing::Outcome rendered =
            testing::vresk({"render", "--check", "--stats", "--size", "64x64", "--module", MODULE_PATH, "--reach",
                            std::to_string(c.reach), "--radius", std::to_string(c.radius)});
        EXPECT_EQ(rendered.code, c.accepted ? 0 : 2) << rendered.err;
        EXPECT_EQ(testing::contains(rendered.err, "out of range"), !c.accepted) << rendered.err;
    }
    // A value may carry a plus sign and blanks around it, as a shell script writes it.
    const testing::Outcome signed_ = testing::vresk({"render", "--check", "--stats", "--size", "64x64", "--module",
                                                     MODULE_PATH, "--reach", "+1000", "--radius", " 4000 "});
    EXPECT_EQ(signed_.code, 0) << signed_.err;
}

TEST_F(ServeSessionTest, ARenderNamesTheCommandLineThatGivesIt) {
    ServeSession session(options());
    RenderRequest r = parseRenderRequest(Good);
    r.quality = "high";
    r.depth = "16";
    r.reach = 33.3;
    const RenderReply reply = session.render(r);
    EXPECT_TRUE(reply.balanced) << reply.balance;
    EXPECT_EQ(reply.image.depth(), Depth::Bits16);
    const std::string& c = reply.commandLine;
    EXPECT_NE(c.find(" render -o render.png --canvas extended --from 320,240 --to 420,200 --reach 33.3 --radius 150"
                     " --quality high --depth 16 --module "),
              std::string::npos)
        << c;
    EXPECT_EQ(c.find("--downsample"), std::string::npos) << c;

    // A proxy is coarser than asked, and says so in its command line.
    r.proxy = true;
    const RenderReply proxy = session.render(r);
    EXPECT_EQ(proxy.downX, session.proxyFactor(1));
    EXPECT_GE(proxy.downX, 2);
    EXPECT_NE(proxy.commandLine.find("--downsample " + std::to_string(proxy.downX)), std::string::npos);
}

// A proxy for a view: the part in view, at about the screen's resolution, and
// the same pixels there as the whole proxy at that downsample.
TEST(ServeProxy, IsThePartInViewAtTheScreensResolution) {
    for (const auto& [down, scale, factor] : {std::tuple{1, 0.475, 2}, std::tuple{1, 0.33, 3}, std::tuple{1, 1.0, 1},
                                               std::tuple{1, 3.0, 1}, std::tuple{2, 0.2, 4}, std::tuple{2, 1.0, 2},
                                               std::tuple{1, 0.001, 64}, std::tuple{40, 0.01, 64}})
        EXPECT_EQ(ServeSession::proxyFactor(down, scale), factor) << down << " at " << scale;
    // While a point moves: the nearest to the screen's resolution, a little under it allowed.
    for (const auto& [down, scale, factor] : {std::tuple{1, 0.393, 3}, std::tuple{1, 0.45, 2}, std::tuple{1, 0.7, 1},
                                               std::tuple{1, 3.0, 1}, std::tuple{2, 0.2, 6}, std::tuple{1, 0.001, 64}})
        EXPECT_EQ(ServeSession::proxyFactor(down, scale, true), factor) << down << " at " << scale << ", coarse";

    ServeOptions o;
    o.module = MODULE_PATH;
    o.threads = 2;
    ServeSession session(o);
    RenderRequest r = parseRenderRequest(Good);
    r.proxy = true;
    r.hasView = true;
    r.viewScale = 0.5;
    r.viewLeft = -1000; // the whole picture in view
    r.viewTop = -1000;
    r.viewRight = 5000;
    r.viewBottom = 5000;
    const RenderReply whole = session.render(r);
    EXPECT_EQ(whole.downX, 2);
    r.viewLeft = 300; // a corner of it, zoomed in
    r.viewTop = 200;
    r.viewRight = 420;
    r.viewBottom = 260;
    const RenderReply part = session.render(r);
    EXPECT_EQ(part.downX, 2);
    // Layer pixels 300..420 x 200..260 at half size, a pixel more each side.
    EXPECT_EQ(part.layerOriginX, 149);
    EXPECT_EQ(part.layerOriginY, 99);
    EXPECT_EQ(part.image.width(), 62);
    EXPECT_EQ(part.image.height(), 32);
    const int32_t dx = part.layerOriginX - whole.layerOriginX, dy = part.layerOriginY - whole.layerOriginY;
    for (int32_t y = 0; y < part.image.height(); ++y)
        ASSERT_EQ(std::memcmp(part.image.row<Pixel8>(y), whole.image.row<Pixel8>(y + dy) + dx,
                              size_t(part.image.width()) * sizeof(Pixel8)), 0) << "row " << y;
    r.viewLeft = 9000; // nothing of the picture in view: the whole proxy
    r.viewRight = 9100;
    EXPECT_EQ(session.render(r).image.width(), whole.image.width());
    for (const char* bad : {R"("view":[1,2,3],"scale":1)", R"("view":[1,2,3,4],"scale":0)", R"("view":[1,2,3,4])",
                            R"("view":[1,2,3,"4"],"scale":1)", R"("view":[1,2,3,1e300],"scale":1)"}) {
        const std::string body = std::string(R"({"from":[1,2],"to":[3,4],"reach":1,"radius":2,)") + bad + "}";
        EXPECT_THROW((void)parseRenderRequest(body), UsageError) << bad;
    }
}

// The session keeps the host's prepared layer of each downsample: a view
// zoomed out further, then back, renders at each factor what a session of
// its own renders there.
TEST_F(ServeSessionTest, ProxiesOfSeveralFactorsInOneSessionEachRenderTheirOwn) {
    ServeSession session(options());
    RenderRequest r = parseRenderRequest(Good);
    r.proxy = true;
    r.hasView = true;
    r.viewLeft = r.viewTop = -1000;
    r.viewRight = r.viewBottom = 5000;
    const double scales[] = {0.25, 0.125, 0.3, 0.25, 0.5};
    for (const double scale : scales) {
        r.viewScale = scale;
        const RenderReply shared = session.render(r);
        const int32_t factor = ServeSession::proxyFactor(1, scale);
        ASSERT_EQ(shared.downX, factor) << scale;
        ServeSession own(options());
        const RenderReply alone = own.render(r);
        ASSERT_EQ(shared.image.width(), alone.image.width()) << scale;
        ASSERT_EQ(shared.image.height(), alone.image.height()) << scale;
        EXPECT_EQ(shared.layerOriginX, alone.layerOriginX) << scale;
        EXPECT_EQ(pixelDigest(shared.image), pixelDigest(alone.image)) << "factor " << factor;
    }
}

// Premultiplied pixels of every kind: alpha 255 down to 249, colours up to it.
Image patternImage(Depth depth, int32_t width, int32_t height) {
    Image image(depth, width, height);
    const size_t count = size_t(width) * height;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t a = uint8_t(255 - i % 7), r = uint8_t(std::min<size_t>(a, i % 251)),
                      g = uint8_t(std::min<size_t>(a, i % 241)), b = uint8_t(std::min<size_t>(a, (i * 7) % 256));
        if (depth == Depth::Bits8) {
            image.data<Pixel8>()[i] = {a, r, g, b};
        } else if (depth == Depth::Bits16) {
            image.data<Pixel16>()[i] = {widen8To16(a), widen8To16(r), widen8To16(g), widen8To16(b)};
        } else {
            image.data<PixelFloat>()[i] = {a / 255.0f, r / 255.0f, g / 255.0f, b / 255.0f};
        }
    }
    return image;
}

// A proxy sent as a patch over the page's picture of the view with nothing
// warped (Reach 0) makes, once put over it, the very proxy the page would
// otherwise get; where a patch cannot be exact, the whole proxy comes.
struct PatchCase {
    const char* name;
    double fromX, fromY, toX, toY, radius;
    const char* quality;
    const char* aspect;
    const char* depth;
    int32_t downsample;
    double view[4]; // layer pixels
    double scale;
    int baseFactorOff; // the page's picture at another downsample
    const char* baseDepth; // and of another depth, when not null
    bool patched;
};

const PatchCase PatchCases[] = {
    {"a drag in the middle", 320, 240, 380, 200, 60, "normal", "1/1", "8", 1, {-50, -50, 700, 530}, 1.0, 0, nullptr, true},
    {"high quality, wide pixels", 300, 240, 340, 260, 50, "high", "2/1", "8", 1, {-50, -50, 700, 530}, 1.0, 0, nullptr, true},
    {"16-bit at 1/2, a coarse proxy", 320, 240, 380, 300, 80, "normal", "1/1", "16", 2, {-50, -50, 700, 530}, 0.2, 0,
     nullptr, true},
    {"float, zoomed in, the drag partly out of view", 320, 240, 380, 200, 90, "high", "1/1", "float", 1,
     {350, 100, 640, 480}, 2.0, 0, nullptr, true},
    {"near the corner, the falloff beyond the layer", 30, 30, 10, 5, 150, "normal", "1/1", "8", 1, {-50, -50, 700, 530},
     1.0, 0, nullptr, true},
    {"out of the layer's side: the drag grows the picture", 40, 240, -60, 240, 80, "normal", "1/1", "8", 1,
     {-50, -50, 700, 530}, 1.0, 0, nullptr, true},
    {"a long drag across the picture: its rows, not its box", 40, 40, 600, 440, 40, "high", "1/1", "8", 1,
     {-50, -50, 700, 530}, 1.0, 0, nullptr, true},
    {"the same, wide pixels, a steep drag at 1/2", 200, 20, 240, 460, 30, "normal", "2/1", "float", 1,
     {-50, -50, 700, 530}, 0.5, 0, nullptr, true},
    {"the page's picture at another downsample", 320, 240, 380, 200, 60, "normal", "1/1", "8", 1, {-50, -50, 700, 530},
     1.0, 1, nullptr, false},
    {"the page's picture at another depth", 320, 240, 380, 200, 60, "normal", "1/1", "16", 1, {-50, -50, 700, 530},
     1.0, 0, "8", false},
};

TEST_F(ServeSessionTest, APatchOverThePicturesOwnPixelsIsTheWholeProxy) {
    // The test card, and noise: on noise every pixel a drag moves at all
    // changes, however little, up to the falloff's very edge.
    const std::filesystem::path noisePath =
        std::filesystem::temp_directory_path() / ("vresk-serve-noise-" + std::to_string(::getpid()) + ".png");
    Image noise(Depth::Bits8, 640, 480);
    for (size_t i = 0; i < size_t(640) * 480; ++i) {
        const uint32_t h = uint32_t(i) * 2654435761u;
        noise.data<Pixel8>()[i] = {255, uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8)};
    }
    writeImage(noisePath, noise);
    ServeOptions onNoise = options();
    onNoise.input = noisePath.string();
    ServeSession card(options()), noisy(onNoise);
    std::filesystem::remove(noisePath);
    bool grown = false;
    double sentPart = 1.0; // the least of a patch's box its rows send
    const std::pair<ServeSession*, const char*> pictures[] = {{&card, "test card"}, {&noisy, "noise"}};
    for (const auto& [session, picture] : pictures) {
        for (const PatchCase& c : PatchCases) {
            SCOPED_TRACE(std::string(c.name) + ", " + picture);
            RenderRequest r = parseRenderRequest(Good);
            r.proxy = true;
            r.hasView = true;
            r.coarse = true;
            r.fromX = c.fromX;
            r.fromY = c.fromY;
            r.toX = c.toX;
            r.toY = c.toY;
            r.radius = c.radius;
            r.quality = c.quality;
            r.pixelAspect = c.aspect;
            r.depth = c.depth;
            r.downsample = c.downsample;
            r.viewLeft = c.view[0];
            r.viewTop = c.view[1];
            r.viewRight = c.view[2];
            r.viewBottom = c.view[3];
            r.viewScale = c.scale;
            RenderRequest clean = r;
            clean.reach = 0;
            clean.depth = c.baseDepth ? c.baseDepth : c.depth;
            const RenderReply base = session->render(clean);
            ASSERT_FALSE(base.patch);
            const RenderReply whole = session->render(r);
            ASSERT_FALSE(whole.patch);
            r.patchOn = RenderRequest::Base{base.layerOriginX, base.layerOriginY, base.image.width(), base.image.height(),
                                            base.downX + c.baseFactorOff, clean.depth};
            const RenderReply patch = session->render(r);
            ASSERT_EQ(patch.patch, c.patched) << "whole " << whole.image.width() << "x" << whole.image.height() << " at "
                                              << whole.layerOriginX << "," << whole.layerOriginY << ", base "
                                              << base.image.width() << "x" << base.image.height() << " at "
                                              << base.layerOriginX << "," << base.layerOriginY;
            ASSERT_EQ(patch.downX, whole.downX);
            EXPECT_EQ(patch.commandLine, whole.commandLine);
            if (!c.patched) {
                EXPECT_EQ(pixelDigest(patch.image), pixelDigest(whole.image));
                EXPECT_EQ(patch.layerOriginX, whole.layerOriginX);
                continue;
            }
            // The page's picture grown to the frame, the patch put over it: the whole proxy.
            EXPECT_EQ((std::array{patch.frameX, patch.frameY, patch.frameWidth, patch.frameHeight}),
                      (std::array{whole.layerOriginX, whole.layerOriginY, whole.image.width(), whole.image.height()}));
            const size_t box = size_t(patch.image.width()) * patch.image.height();
            ASSERT_EQ(patch.rows.size(), size_t(patch.image.height()));
            size_t sent = 0;
            for (const RowSpan& row : patch.rows) sent += size_t(row.end - row.begin);
            EXPECT_LT(sent, size_t(base.image.width()) * base.image.height());
            sentPart = std::min(sentPart, double(sent) / double(box));
            // Only the rows' spans of the patch go over the page's picture, as the page puts them.
            Image put(whole.image.depth(), patch.frameWidth, patch.frameHeight);
            auto paste = [&](const Image& part, int32_t x, int32_t y, const std::vector<RowSpan>& rows) {
                const int32_t dx = x - patch.frameX, dy = y - patch.frameY;
                ASSERT_TRUE(dx >= 0 && dy >= 0 && dx + part.width() <= put.width() && dy + part.height() <= put.height());
                auto* to = static_cast<unsigned char*>(put.bytes());
                const auto* from = static_cast<const unsigned char*>(part.bytes());
                for (int32_t row = 0; row < part.height(); ++row) {
                    const RowSpan span = rows.empty() ? RowSpan{0, part.width()} : rows[size_t(row)];
                    ASSERT_TRUE(span.begin >= 0 && span.begin <= span.end && span.end <= part.width());
                    std::memcpy(to + size_t(row + dy) * put.rowBytes() + size_t(dx + span.begin) * put.pixelSize(),
                                from + size_t(row) * part.rowBytes() + size_t(span.begin) * part.pixelSize(),
                                size_t(span.end - span.begin) * part.pixelSize());
                }
            };
            grown = grown || put.width() > base.image.width();
            paste(base.image, base.layerOriginX, base.layerOriginY, {});
            paste(patch.image, patch.layerOriginX, patch.layerOriginY, patch.rows);
            put.originX = whole.image.originX;
            put.originY = whole.image.originY;
            EXPECT_EQ(pixelDigest(put), pixelDigest(whole.image));
            EXPECT_EQ(displayRgba(put), displayRgba(whole.image));
        }
    }
    EXPECT_TRUE(grown) << "no case grew the picture";
    EXPECT_LT(sentPart, 0.4) << "no drag across the picture sent less than its box";
}

// What the page is sent of a patch: each row's span, then their pixels as
// the whole picture's raw bytes hold them.
TEST(ServeRaw, APatchSendsItsRowsSpansAndTheirPixels) {
    for (const Depth depth : {Depth::Bits8, Depth::Bits16, Depth::Float}) {
        SCOPED_TRACE(int(depth));
        // Wide enough to be converted in parts.
        const Image image = patternImage(depth, 700, 900);
        std::vector<RowSpan> rows(900);
        for (int32_t y = 0; y < 900; ++y)
            rows[size_t(y)] = y % 5 == 0 ? RowSpan{} : RowSpan{(y * 7) % 300, 300 + (y * 13) % 401};
        rows.back() = {0, 700};
        const std::string all = displayRgba(image), sent = displayRgbaRows(image, rows);
        size_t at = rows.size() * 8, wrong = 0;
        for (size_t y = 0; y < rows.size(); ++y) {
            uint32_t begin = 0, end = 0;
            for (int k = 0; k < 4; ++k) {
                begin |= uint32_t(uint8_t(sent[y * 8 + size_t(k)])) << (8 * k);
                end |= uint32_t(uint8_t(sent[y * 8 + 4 + size_t(k)])) << (8 * k);
            }
            ASSERT_EQ(begin, uint32_t(rows[y].begin));
            ASSERT_EQ(end, uint32_t(rows[y].end));
            const size_t n = (end - begin) * 4;
            ASSERT_LE(at + n, sent.size());
            wrong += sent.compare(at, n, all, (y * 700 + begin) * 4, n) != 0;
            at += n;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(at, sent.size());
    }
    const Image image(Depth::Bits8, 4, 2);
    EXPECT_THROW(displayRgbaRows(image, {{0, 4}}), std::logic_error);
    EXPECT_THROW(displayRgbaRows(image, {{0, 4}, {3, 5}}), std::logic_error);
    EXPECT_THROW(displayRgbaRows(image, {{0, 4}, {3, 2}}), std::logic_error);
}

TEST_F(ServeSessionTest, ADownsampledOffsetLayerRoundsItsCornersOutward) {
    // A layer at a negative odd offset in a frame with odd far edges, as an EXR holds it.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vresk-serve-offset-" + std::to_string(::getpid()) + ".exr");
    Image layer(Depth::Float, 40, 30);
    layer.originX = -3;
    layer.originY = -5;
    layer.frame = {-1, -1, 41, 31};
    writeImage(path, layer);
    ServeOptions o = options();
    o.input = path.string();
    ServeSession session(o);
    std::filesystem::remove(path);
    RenderRequest r = parseRenderRequest(R"({"from":[10,10],"to":[12,10],"reach":0,"radius":5,"downsample":2})");
    const RenderReply reply = session.render(r);
    EXPECT_EQ(reply.downX, 2);
    EXPECT_EQ(reply.image.frame, (Bounds{-1, -1, 21, 16}));
    // The layer's corner, at 1/2: (-3, -5) rounds down to (-2, -3).
    EXPECT_EQ(reply.image.originX - reply.layerOriginX, -2);
    EXPECT_EQ(reply.image.originY - reply.layerOriginY, -3);
}

// The raw pixels a canvas is given: straight 8-bit RGBA, every pixel, at each
// depth, for pictures large enough to be converted in parts.
TEST(ServeRaw, EveryPixelAsThePngWouldHoldIt) {
    for (const Depth depth : {Depth::Bits8, Depth::Bits16, Depth::Float}) {
        const Image image = patternImage(depth, 1201, 1013);
        const size_t count = size_t(image.width()) * image.height();
        std::vector<uint8_t> expected(count * 4);
        if (depth == Depth::Bits8) unpremultiplyRows(image.data<Pixel8>(), expected.data(), count);
        const std::string raw = displayRgba(image);
        ASSERT_EQ(raw.size(), count * 4);
        if (depth == Depth::Bits8) {
            EXPECT_EQ(std::memcmp(raw.data(), expected.data(), raw.size()), 0);
        } else {
            // Alpha comes through exactly at every depth, in every part.
            size_t wrong = 0;
            for (size_t i = 0; i < count; ++i) wrong += uint8_t(raw[i * 4 + 3]) != uint8_t(255 - i % 7);
            EXPECT_EQ(wrong, 0u);
        }
    }
}

TEST(ServeProxy, StaysSmallWhateverThePictureSize) {
    ServeOptions o;
    o.module = MODULE_PATH;
    o.threads = 1;
    for (const CardSize size : {CardSize{640, 480}, CardSize{1920, 1080}, CardSize{4096, 2160}}) {
        o.size = size;
        ServeSession session(o);
        for (const int32_t down : {1, 2, 8, 40}) {
            const int32_t f = session.proxyFactor(down);
            EXPECT_GT(f, down);
            EXPECT_LE(f, 64);
            if (f < 64) {
                EXPECT_LE(double(size.width) * size.height / (double(f) * f), 320000.0) << size.width << " " << down;
            }
        }
    }
}

// The page and the command line it names give the same pixels: the same
// settings rendered by the session and by vresk render --canvas extended. The
// wide picture's smart request meets the image limits (a side of 65536 and
// 2^27 pixels), and the drag reaches past where they cut it.
struct SameCase {
    const char* name;
    const char* input; // "": the test card; "offset.exr", "wide.png"
    double fromX, fromY, toX, toY, reach, radius;
    const char* quality;
    const char* path;
    const char* depth;
    int32_t downsample;
};

const SameCase SameCases[] = {
    {"card", "", 320, 240, 420, 200, 100, 150, "normal", "smart", "", 1},
    {"card high 16-bit at 1/3", "", 320, 240, 380, 300, 80, 200, "high", "smart", "16", 3},
    {"card plain", "", 100, 100, 140, 90, 100, 120, "normal", "plain", "", 1},
    {"offset float layer", "offset.exr", 60, 20, 90, 40, 100, 60, "high", "smart", "", 1},
    {"wide, near the limits", "wide.png", 32000, 0, 32000, 900, 100, 1000, "normal", "smart", "", 1},
};

void writeInputs(const testing::TempFolder& folder) {
    testing::ExrFixture exr;
    exr.left = 37;
    exr.top = -12;
    exr.width = 96;
    exr.height = 64;
    exr.channels = {"R", "G", "B", "A"};
    for (int i = 0; i < exr.width * exr.height; ++i)
        for (int c = 0; c < 4; ++c) exr.samples.push_back(c == 3 ? 1.0f : float((i * (c + 3)) % 97) / 97.0f);
    testing::writeExrFixture(folder / "offset.exr", exr);
    testing::PngFixture png;
    png.width = 64000;
    png.height = 1;
    png.colourType = PNG_COLOR_TYPE_RGB;
    for (int i = 0; i < png.width * 3; ++i) png.samples.push_back(uint16_t((i * 7) % 256));
    testing::writePngFixture(folder / "wide.png", png);
}

TEST(ServeAndRender, TheSameSettingsGiveTheSamePixels) {
    testing::TempFolder folder;
    writeInputs(folder);
    for (const SameCase& c : SameCases) {
        SCOPED_TRACE(c.name);
        ServeOptions o;
        o.module = MODULE_PATH;
        o.threads = 2;
        if (*c.input) o.input = (folder / c.input).string();
        ServeSession session(o);
        RenderRequest r = parseRenderRequest(Good);
        r.fromX = c.fromX;
        r.fromY = c.fromY;
        r.toX = c.toX;
        r.toY = c.toY;
        r.reach = c.reach;
        r.radius = c.radius;
        r.quality = c.quality;
        r.path = c.path;
        r.depth = c.depth;
        r.downsample = c.downsample;
        const RenderReply reply = session.render(r);

        // As the page's command line writes it: a PNG of the extended canvas.
        std::vector<std::string> args = {"render", "--stats", "-q", "-o", (folder / "render.png").string(),
                                         "--canvas", "extended", "--threads", "2",
                                         "--module", MODULE_PATH, "--quality", c.quality, "--path", c.path,
                                         "--downsample", std::to_string(c.downsample)};
        if (*c.input) args.push_back((folder / c.input).string());
        if (*c.depth) args.insert(args.end(), {"--depth", c.depth});
        auto point = [](double x, double y) { return std::to_string(x) + "," + std::to_string(y); };
        args.insert(args.end(), {"--from", point(c.fromX, c.fromY), "--to", point(c.toX, c.toY), "--reach",
                                 std::to_string(c.reach), "--radius", std::to_string(c.radius)});
        const testing::Outcome rendered = testing::vresk(args);
        ASSERT_EQ(rendered.code, 0) << rendered.err;
        const nlohmann::json stats = nlohmann::json::parse(rendered.out);
        EXPECT_EQ(stats["sha256"], pixelDigest(reply.image));
        EXPECT_EQ(stats["width"], reply.image.width());
        EXPECT_EQ(stats["height"], reply.image.height());
        EXPECT_EQ(stats["originX"], reply.image.originX);
        EXPECT_EQ(stats["originY"], reply.image.originY);
    }
}

// The outline is where the effect's weight reaches zero: Radius ahead of the
// end point and to either side, drag length plus Radius behind it.
TEST(Overlay, OutlineIsWhereTheWeightEnds) {
    OverlayGeometry g{100, 100, 200, 100, 50, 40};
    std::vector<OverlayPoint> c = falloffOutline(g, 1.0);
    ASSERT_EQ(c.size(), 4u);
    const OverlayPoint want[] = {{190, 60}, {190, 140}, {60, 140}, {60, 60}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(c[i].x, want[i].x, 1e-9) << i;
        EXPECT_NEAR(c[i].y, want[i].y, 1e-9) << i;
    }
    // Pixels twice as wide: the same square-unit region is half as many pixels across.
    c = falloffOutline({50, 100, 100, 100, 50, 40}, 2.0);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_NEAR(c[0].x, 95, 1e-9);
    EXPECT_NEAR(c[2].x, 30, 1e-9);
    EXPECT_NEAR(c[1].y, 140, 1e-9);

    EXPECT_TRUE(falloffOutline({100, 100, 200, 100, 0, 40}, 1.0).empty());
    EXPECT_TRUE(falloffOutline({100, 100, 200, 100, 50, 0}, 1.0).empty());
    EXPECT_TRUE(falloffOutline({100, 100, 100, 100, 50, 40}, 1.0).empty());
}

TEST(Overlay, DrawsAtEveryDepthAndStaysInsideThePicture) {
    for (const Depth depth : {Depth::Bits8, Depth::Bits16, Depth::Float}) {
        Image image(depth, 64, 48);
        // Points on, near and far outside the picture, at a downsample.
        drawOverlay(image, {-5, 10, 300, 90, 80, 30}, {2, 2, 1.0, -3, 0});
        drawOverlay(image, {-1e6, -1e6, 1e6, 1e6, 100, 4000}, {1, 1, 1.0, 0, 0});
        int touched = 0;
        image.visit([&](const auto* p) {
            for (int32_t i = 0; i < 64 * 48; ++i) touched += p[i].alpha > 0;
        });
        EXPECT_GT(touched, 50) << depthName(depth);
        EXPECT_LT(touched, 64 * 48) << depthName(depth);
    }
}

// render --overlay draws a frame's controls as the host holds them at that
// frame's time, scaled to the render's downsample.
TEST(Overlay, FollowsKeyframesAndTheDownsample) {
    auto host = simhost::Host::open(MODULE_PATH);
    host->setParam("From", simhost::ParamTrack::constant(20, 20));
    host->setParam("To", simhost::ParamTrack::keyframed({{0.0, 100, 100}, {1.0, 200, 100}}));
    simhost::RenderSettings settings;
    settings.currentTime = 12; // half a second at 24 a second: To at 150, 100
    settings.timeScale = 24;
    settings.downsampleX = settings.downsampleY = Ratio{1, 2};
    Image image(Depth::Bits8, 120, 80);
    drawOverlay(image, *host, settings);
    // The ring of To, 7 pixels around (75, 50), in its green.
    const Pixel8 ring = image.row<Pixel8>(50)[82];
    EXPECT_GT(ring.alpha, 200);
    EXPECT_GT(ring.green, 200);
    EXPECT_LT(ring.red, 160);
    // The ring of To at frame 0 would lie at (50, 50): not drawn.
    EXPECT_EQ(image.row<Pixel8>(50)[57].alpha, 0);
}

} // namespace
} // namespace vresk
