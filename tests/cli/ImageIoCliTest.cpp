// End-to-end runs of vresk render on image files: the output's canvas per
// format, the file's pixel aspect, sequences in every pattern syntax, pipes,
// hostile headers and the memory budget.
#include "support/ImageFixtures.h"
#include "support/Run.h"
#include "imageio/Image.h"
#include "imageio/ImageFile.h"
#include "imageio/Sha256.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <fstream>
#include <sstream>

namespace vresk {
namespace {

using testing::PngFixture;
using testing::TempFolder;

using testing::contains;
using testing::Outcome;
using testing::run;
using testing::slurp;
using testing::statsField;
using testing::vresk;

// A case's name as GoogleTest takes it: letters and digits, the rest '_'.
std::string caseName(std::string name) {
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// An opaque RGB PNG of one colour, or of noise when `colour` is negative.
void writePlate(const std::filesystem::path& path, int w, int h, int colour) {
    std::vector<uint16_t> samples(size_t(w) * h * 3);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(colour >= 0 ? colour : int((i * 7919) % 251));
    testing::writePngFixture(path, PngFixture{w, h, PNG_COLOR_TYPE_RGB, 8, samples, {}, {}, false});
}

OIIO::ImageSpec specOf(const std::filesystem::path& path) {
    auto in = OIIO::ImageInput::open(path.string());
    EXPECT_TRUE(in) << OIIO::geterror();
    return in ? in->spec() : OIIO::ImageSpec();
}

TEST(CliImageFiles, EachFormatGetsItsCanvasByDefault) {
    TempFolder folder;
    const auto input = folder / "plate.png";
    writePlate(input, 40, 30, -1);
    // A drag out past the right edge.
    const std::vector<std::string> drag = {"--from", "35,15", "--to", "60,15", "--reach", "100", "--radius", "10"};
    auto render = [&](const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> args = {"render", input.string(), "-o", (folder / name).string(), "--stats"};
        args.insert(args.end(), drag.begin(), drag.end());
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome r = vresk(args);
        EXPECT_EQ(r.code, 0) << r.err;
        return r;
    };
    EXPECT_EQ(statsField(render("input.png", {}).out, "canvas"), "input");
    EXPECT_EQ(statsField(render("extended.exr", {}).out, "canvas"), "extended");
    render("extended.png", {"--canvas", "extended"});
    render("input.exr", {"--canvas", "input"});
    render("layer.png", {"--crop", "layer"});

    const Image cut = readImage(folder / "input.png");
    EXPECT_EQ(cut.bounds(), (Bounds{0, 0, 40, 30}));
    const Image wide = readImage(folder / "extended.png");
    EXPECT_GT(wide.bounds().right, 55);
    // What lies inside the frame does not depend on how much was asked for.
    EXPECT_EQ(pixelDigest(cropTo(wide, cut.bounds())), pixelDigest(cut));
    EXPECT_EQ(pixelDigest(readImage(folder / "layer.png")), pixelDigest(cut));

    const OIIO::ImageSpec exr = specOf(folder / "extended.exr");
    EXPECT_GT(exr.x + exr.width, 55);
    EXPECT_EQ(exr.full_width, 40);
    EXPECT_EQ(exr.full_height, 30);
    const OIIO::ImageSpec framed = specOf(folder / "input.exr");
    EXPECT_EQ(framed.width, 40);
    EXPECT_EQ(framed.x, 0);
}

TEST(CliImageFiles, TheFilesPixelAspectIsTheRendersAndIsWritten) {
    TempFolder folder;
    const auto input = folder / "anamorphic.png";
    {
        OIIO::ImageSpec imageSpec(48, 32, 3, OIIO::TypeDesc::UINT8);
        imageSpec.attribute("PixelAspectRatio", 2.0f);
        std::vector<uint8_t> pixels(48 * 32 * 3);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 13) % 256);
        auto out = OIIO::ImageOutput::create(input.string());
        ASSERT_TRUE(out->open(input.string(), imageSpec));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data()));
        out->close();
    }
    const std::vector<std::string> drag = {"--from", "20,16", "--to", "30,10", "--radius", "20"};
    std::map<std::string, std::string> digests;
    for (auto [flag, expect] : {std::pair{"", 2.0f}, std::pair{"1/1", 1.0f}}) {
        SCOPED_TRACE(flag);
        const auto out = folder / (std::string("out") + (flag[0] ? "square" : "") + ".png");
        std::vector<std::string> args = {"render", input.string(), "-o", out.string(), "--stats"};
        args.insert(args.end(), drag.begin(), drag.end());
        if (flag[0]) args.insert(args.end(), {"--pixel-aspect", flag});
        const Outcome r = vresk(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(statsField(r.out, "pixelAspect"), flag[0] ? "1/1" : "2/1");
        EXPECT_NEAR(specOf(out).get_float_attribute("PixelAspectRatio", 1.0f), expect, 1e-3f);
        digests[flag] = statsField(r.out, "sha256");
    }
    EXPECT_NE(digests[""], digests["1/1"]) << "the aspect did not reach the effect";
}

TEST(CliImageFiles, SequencesInEveryPatternSyntaxWithStepsAndNegativeFrames) {
    struct Case {
        std::string input;  // pattern
        std::string output; // pattern
        std::vector<std::string> inputNames, outputNames; // frames -2, 0, 2
    };
    const std::vector<Case> cases = {
        {"in.%04d.png", "out.%04d.png", {"in.-002.png", "in.0000.png", "in.0002.png"},
         {"out.-002.png", "out.0000.png", "out.0002.png"}},
        {"in.####.png", "out.####.exr", {"in.-0002.png", "in.0000.png", "in.0002.png"},
         {"out.-0002.exr", "out.0000.exr", "out.0002.exr"}},
        {"in.@.png", "out.@@@.png", {"in.-2.png", "in.0.png", "in.2.png"}, {"out.-002.png", "out.000.png", "out.002.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        TempFolder folder;
        for (size_t i = 0; i < 3; ++i) writePlate(folder / c.inputNames[i], 20, 10, int(40 + 80 * i));
        writePlate(folder / "in.odd.png", 20, 10, 0); // not a frame: left alone
        const Outcome r = vresk({"render", (folder / c.input).string(), "-o", (folder / c.output).string(),
                             "--frames", "-2-3x2", "--reach", "0"});
        ASSERT_EQ(r.code, 0) << r.err;
        for (size_t i = 0; i < 3; ++i) {
            const Image out = readImage(folder / c.outputNames[i]);
            const Image in = readImage(folder / c.inputNames[i]);
            const Image same = out.depth() == in.depth() ? in : convertDepth(in, out.depth());
            EXPECT_EQ(pixelDigest(cropTo(out, in.bounds())), pixelDigest(same)) << c.outputNames[i];
        }
        // A hole in the sequence is named, and nothing is written.
        for (const std::string& name : c.outputNames) std::filesystem::remove(folder / name);
        const auto before = folder.entries();
        const Outcome hole = vresk({"render", (folder / c.input).string(), "-o", (folder / c.output).string(),
                                "--frames", "-2-4x2"});
        EXPECT_EQ(hole.code, 1);
        EXPECT_TRUE(contains(hole.err, "1 of 4 frames are missing")) << hole.err;
        EXPECT_TRUE(contains(hole.err, "(frame 4)")) << hole.err;
        EXPECT_EQ(folder.entries(), before);
        const Outcome noFrames = vresk({"render", (folder / c.input).string(), "-o", (folder / "x.png").string()});
        EXPECT_EQ(noFrames.code, 2);
        EXPECT_TRUE(contains(noFrames.err, "--frames")) << noFrames.err;
    }
}

// With --keep-going a frame that fails, whatever in it failed, leaves the
// others to be rendered; the exit code is 1 and the frame is named.
TEST(CliImageFiles, KeepGoingRendersTheOtherFramesWhateverFailedInOne) {
    struct Case {
        const char* what;
        void (*spoil)(const std::filesystem::path& folder); // frame 1's input or output
        const char* says;
    };
    const std::vector<Case> cases = {
        {"its input is damaged",
         [](const std::filesystem::path& f) {
             const std::string bytes = slurp(f / "in.1.png");
             std::ofstream(f / "in.1.png", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
         },
         "in.1.png': is damaged"},
        {"its output is a folder", [](const std::filesystem::path& f) { std::filesystem::create_directory(f / "out.1.png"); },
         "is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        for (int i = 0; i < 4; ++i) writePlate(folder / ("in." + std::to_string(i) + ".png"), 64, 48, 40 + 50 * i);
        c.spoil(folder.path());
        // One frame at a time: the frames after the failed one have not started.
        const std::vector<std::string> args = {"render", (folder / "in.%d.png").string(), "-o",
                                               (folder / "out.%d.png").string(), "--frames", "0-3", "--threads", "1"};
        std::vector<std::string> going = args;
        going.push_back("--keep-going");
        const Outcome r = vresk(going);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(contains(r.err, "frame 1 failed")) << r.err;
        for (int i : {0, 2, 3}) EXPECT_TRUE(std::filesystem::is_regular_file(folder / ("out." + std::to_string(i) + ".png"))) << i;
        EXPECT_FALSE(std::filesystem::is_regular_file(folder / "out.1.png"));
    }
}

TEST(CliImageFiles, KeepGoingNamesTheFramesThatFailedInOrderWhateverStoppedEach) {
    // Frame 1's file may not be replaced (set aside before the work), frames 2
    // and 4 have damaged inputs (failed in it): one summary, in frame order.
    TempFolder folder;
    for (int i = 0; i < 5; ++i) writePlate(folder / ("in." + std::to_string(i) + ".png"), 64, 48, 40 + 30 * i);
    for (const char* damaged : {"in.2.png", "in.4.png"}) {
        const std::string bytes = slurp(folder / damaged);
        std::ofstream(folder / damaged, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    testing::writeBytes(folder / "out.1.png", {'o', 'l', 'd'});
    std::filesystem::permissions(folder / "out.1.png", std::filesystem::perms::owner_read);
    const Outcome r = vresk({"render", (folder / "in.%d.png").string(), "-o", (folder / "out.%d.png").string(),
                             "--frames", "0-4", "--threads", "1", "--keep-going"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "vresk: frames 1-2, 4 failed (above); the others are written")) << r.err;
    for (int i : {0, 3}) EXPECT_TRUE(std::filesystem::is_regular_file(folder / ("out." + std::to_string(i) + ".png"))) << i;
}

TEST(CliImageFiles, APipeIsReadOnceAndHostileHeadersAreRefused) {
    TempFolder folder;
    const auto plate = folder / "plate.png";
    writePlate(plate, 32, 24, -1);
    const Outcome fromFile = vresk({"render", plate.string(), "-o", (folder / "file.png").string(), "--stats",
                                     "--from", "10,10", "--to", "20,12"});
    const Outcome fromPipe = vresk({"render", "/dev/stdin", "-o", (folder / "piped.png").string(), "--stats",
                                    "--from", "10,10", "--to", "20,12"},
                                   testing::RunOptions::feeding(slurp(plate)));
    ASSERT_EQ(fromPipe.code, 0) << fromPipe.err;
    EXPECT_EQ(statsField(fromPipe.out, "layerWidth"), "32");
    EXPECT_EQ(statsField(fromPipe.out, "sha256"), statsField(fromFile.out, "sha256"));
    testing::writeBytes(folder / "note.txt", {'h', 'i', '\n'});
    const Outcome text = vresk({"render", "/dev/stdin", "-o", (folder / "text.png").string()},
                                testing::RunOptions::feeding(slurp(folder / "note.txt")));
    EXPECT_EQ(text.code, 1);
    EXPECT_TRUE(contains(text.err, "'/dev/stdin': is not a PNG, OpenEXR, TIFF, JPEG or DPX stream")) << text.err;

    // An offset at the edge of 32 bits, as a PNG's oFFs chunk can say.
    auto bytes = testing::readBytes(plate);
    const uint8_t offs[] = {0, 0, 0, 9, 'o', 'F', 'F', 's', 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    std::vector<uint8_t> chunk(std::begin(offs), std::end(offs));
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), chunk.data() + 4, 13));
    for (int i = 3; i >= 0; --i) chunk.push_back(uint8_t(crc >> (8 * i)));
    bytes.insert(bytes.begin() + 33, chunk.begin(), chunk.end()); // after the header chunk
    testing::writeBytes(folder / "offset.png", bytes);
    const auto before = folder.entries();
    const Outcome offset = vresk({"render", (folder / "offset.png").string(), "-o", (folder / "out.png").string()});
    EXPECT_EQ(offset.code, 1);
    EXPECT_TRUE(contains(offset.err, "'" + (folder / "offset.png").string() + "': its pixel offset (2147483647, 0)"))
        << offset.err;
    EXPECT_EQ(folder.entries(), before);

    // A display window far beyond the pixels: an EXR keeps it, a PNG cannot be cut to it.
    testing::writeExrFixture(folder / "window.exr", testing::ExrFixture{0, 0, 4, 4, 0, 0, 400000, 300000, {"R", "G", "B"},
                                                                      true, std::vector<float>(48, 0.5f)});
    const Outcome window = vresk({"render", (folder / "window.exr").string(), "-o", (folder / "window.png").string()});
    EXPECT_EQ(window.code, 1);
    EXPECT_TRUE(contains(window.err, "window.exr': its output canvas (--canvas input) cannot be made: an image of 400000 x 300000"))
        << window.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "window.png"));
    const Outcome kept = vresk({"render", (folder / "window.exr").string(), "-o", (folder / "window-out.exr").string()});
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(specOf(folder / "window-out.exr").full_width, 400000);

    // As wide as an image may be: rendered, with less room around it.
    writePlate(folder / "wide.png", 65536, 1, 90);
    for (const char* name : {"wide-out.png", "wide-out.exr"}) {
        const Outcome wide = vresk({"render", (folder / "wide.png").string(), "-o", (folder / name).string()});
        EXPECT_EQ(wide.code, 0) << wide.err;
    }
    EXPECT_EQ(readImage(folder / "wide-out.png").width(), 65536);
}

TEST(CliImageFiles, TheMemoryBudgetRefusesBeforeDecoding) {
    TempFolder folder;
    // 8192 x 8192 of zeros: a small file, 256 MB as 8-bit RGBA, twice that held.
    // Written a row at a time: the child's peak memory counts this process's.
    const auto big = folder / "big.png";
    {
        auto out = OIIO::ImageOutput::create(big.string());
        ASSERT_TRUE(out->open(big.string(), OIIO::ImageSpec(8192, 8192, 1, OIIO::TypeDesc::UINT8)));
        const std::vector<uint8_t> row(8192, 0);
        for (int y = 0; y < 8192; ++y) ASSERT_TRUE(out->write_scanline(y, 0, OIIO::TypeDesc::UINT8, row.data()));
        out->close();
    }
    const auto before = folder.entries();
    const Outcome r = vresk({"render", big.string(), "-o", (folder / "out.png").string(), "--max-memory", "256M"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "'" + big.string() + "': rendering it needs about")) << r.err;
    EXPECT_TRUE(contains(r.err, "8192 x 8192 pixels")) << r.err;
    EXPECT_TRUE(contains(r.err, "memory budget of 0.25 GB")) << r.err;
    EXPECT_LT(r.peakKilobytes, 200 * 1024) << "the pixels were decoded before the refusal";
    EXPECT_EQ(folder.entries(), before);

    // A sequence that fits one frame at a time renders one frame at a time.
    const auto plate = folder / "plate.png";
    writePlate(plate, 1024, 1024, 60);
    const Outcome fewer = vresk({"render", plate.string(), "-o", (folder / "f%d.png").string(), "--frames", "0-3",
                                  "--threads", "4", "--max-memory", "30M"});
    EXPECT_EQ(fewer.code, 0) << fewer.err;
    EXPECT_TRUE(contains(fewer.err, "1 frame in flight instead of 4")) << fewer.err;
    EXPECT_TRUE(std::filesystem::exists(folder / "f3.png"));
    for (int i = 0; i < 4; ++i) std::filesystem::remove(folder / ("f" + std::to_string(i) + ".png"));
    std::filesystem::remove(plate);

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VRESK_SANITIZED 1 // clang's way of saying it
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(VRESK_SANITIZED)
    // A sanitizer's shadow memory does not fit under the limit.
    // Past the budget, out of memory all the same: said plainly, nothing written.
    const std::string command = "ulimit -v 900000 && exec \"$0\" render \"$1\" -o \"$2\" --max-memory 100G --threads 2";
    const Outcome oom = run({"/bin/sh", "-c", command, testing::vreskPath(), big.string(), (folder / "out.png").string()});
    EXPECT_EQ(oom.code, 1);
    EXPECT_TRUE(contains(oom.err, "vresk: out of memory: nothing was written")) << oom.err;
    EXPECT_EQ(folder.entries(), before);
#endif
}

// ------------------------------------------------------------------ written as read

// A shell command (oiiotool, ImageMagick's convert) that makes a fixture or a reference.
void tool(const std::string& command) {
    const Outcome r = run({"/bin/sh", "-c", command});
    ASSERT_EQ(r.code, 0) << command << "\n" << r.err;
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Every channel of every pixel as float, read by OpenImageIO.
struct Decoded {
    OIIO::ImageSpec imageSpec;
    std::vector<float> values;
};
Decoded decode(const std::filesystem::path& path) {
    Decoded d;
    auto in = OIIO::ImageInput::open(path.string());
    EXPECT_TRUE(in) << OIIO::geterror();
    if (!in) return d;
    d.imageSpec = in->spec();
    d.values.resize(size_t(d.imageSpec.width) * d.imageSpec.height * d.imageSpec.nchannels);
    EXPECT_TRUE(in->read_image(0, 0, 0, d.imageSpec.nchannels, OIIO::TypeDesc::FLOAT, d.values.data())) << in->geterror();
    return d;
}

std::string channelList(const OIIO::ImageSpec& imageSpec) {
    std::string s;
    for (const std::string& c : imageSpec.channelnames) s += (s.empty() ? "" : ",") + c;
    return s;
}

// The largest difference between two files of the same window and channels.
float maxDifference(const std::filesystem::path& a, const std::filesystem::path& b) {
    const Decoded x = decode(a), y = decode(b);
    EXPECT_EQ(OIIO::Strutil::lower(channelList(x.imageSpec)), OIIO::Strutil::lower(channelList(y.imageSpec))) << a << " " << b;
    EXPECT_EQ(std::tie(x.imageSpec.x, x.imageSpec.y, x.imageSpec.width, x.imageSpec.height),
              std::tie(y.imageSpec.x, y.imageSpec.y, y.imageSpec.width, y.imageSpec.height))
        << a << " " << b;
    if (x.values.size() != y.values.size()) return 1e9f;
    float worst = 0.0f;
    for (size_t i = 0; i < x.values.size(); ++i) worst = std::max(worst, std::fabs(x.values[i] - y.values[i]));
    return worst;
}

// A file as oiiotool or ImageMagick writes it, and what a drag that moves
// nothing must give back of it.
struct KeptCase {
    std::string name;
    std::string make; // a command writing {in} from {plate} (an RGB PNG; {plate.tif}) or {grey}
    std::string channels;
    std::string format; // the output's pixel format as OpenImageIO names it
    std::map<std::string, std::string> attributes;
    int tile = 0;
    float tolerance = 0.0f; // against the input; below 0: no worse than oiiotool's re-encode
    std::string reencode;   // oiiotool's options for that re-encode
};
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class CliWrittenAsRead : public ::testing::TestWithParam<KeptCase> {};

// Channels, bits, tiles, encoding and pixels come back as they went in.
TEST_P(CliWrittenAsRead, AFileComesBackAsItWentIn) {
    const KeptCase& c = GetParam();
    TempFolder folder;
    const auto plate = folder / "plate.png";
    {
        // Grain, so that a codec's loss shows.
        std::vector<uint16_t> samples(size_t(70) * 52 * 3);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t((i * 7919 + i / 3 * 31) % 251);
        testing::writePngFixture(plate, PngFixture{70, 52, PNG_COLOR_TYPE_RGB, 8, samples, {}, {}, false});
    }
    const auto in = folder / c.name;
    const auto out = folder / ("out-" + c.name);
    std::string make = c.make;
    auto replace = [&](const std::string& word, const std::string& by) {
        for (size_t at = 0; (at = make.find(word, at)) != std::string::npos; at += by.size())
            make.replace(at, word.size(), by);
    };
    replace("{plate.tif}", quoted(folder / "plate.tif"));
    replace("{plate}", quoted(plate));
    replace("{grey}", quoted(folder / "grey-plate.png"));
    replace("{in}", quoted(in));
    tool("convert " + quoted(plate) + " " + quoted(folder / "plate.tif") + " && convert " + quoted(plate) +
         " -colorspace Gray " + quoted(folder / "grey-plate.png") + " && " + make);
    const Outcome r = vresk({"render", in.string(), "-o", out.string(), "--reach", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "warning")) << r.err;
    const OIIO::ImageSpec imageSpec = specOf(out);
    EXPECT_EQ(channelList(imageSpec), c.channels);
    EXPECT_EQ(std::string(imageSpec.format.c_str()), c.format);
    EXPECT_EQ(imageSpec.tile_width, c.tile);
    for (const auto& [name, value] : c.attributes) {
        const OIIO::ParamValue* p = imageSpec.find_attribute(name);
        EXPECT_TRUE(p && p->get_string() == value) << name << " is " << (p ? p->get_string() : "missing");
    }
    if (c.tolerance >= 0.0f) {
        EXPECT_LE(maxDifference(in, out), c.tolerance);
    } else {
        const auto again = folder / ("oiiotool-" + c.name);
        tool("oiiotool " + quoted(in) + " " + c.reencode + " -o " + quoted(again));
        EXPECT_LE(maxDifference(in, out), maxDifference(in, again) + 1e-6f);
    }
}

// Straight alpha at 8 bits passes through premultiplied pixels: a step of
// the 8 bits at most where alpha is partial, as for RGBA.
constexpr float StraightAlphaStep = 1.0f / 255.0f + 1e-6f;

INSTANTIATE_TEST_SUITE_P(
    Files, CliWrittenAsRead,
    ::testing::Values(
        KeptCase{"cmyk.tif", "convert {plate.tif} -colorspace CMYK {in}", "R,G,B", "uint8",
                 {{"tiff:ColorSpace", "CMYK"}, {"tiff:PhotometricInterpretation", "5"}}, 0, 0.0f, ""},
        KeptCase{"ten.dpx", "oiiotool {plate} -d uint10 -o {in}", "R,G,B", "uint16", {{"oiio:BitsPerSample", "10"}}, 0,
                 0.0f, ""},
        KeptCase{"twelve.dpx", "oiiotool {plate} -d uint12 -o {in}", "R,G,B", "uint16",
                 {{"oiio:BitsPerSample", "12"}}, 0, 0.0f, ""},
        KeptCase{"rgb16.tif", "oiiotool {plate} -d uint16 --compression lzw -o {in}", "R,G,B", "uint16",
                 {{"compression", "lzw"}}, 0, 0.0f, ""},
        KeptCase{"tiled.tif", "oiiotool {plate} --tile 16 16 --compression zip -o {in}", "R,G,B", "uint8", {}, 16, 0.0f,
                 ""},
        KeptCase{"grey.png", "convert {plate} -colorspace Gray {in}", "Y", "uint8", {}, 0, 0.0f, ""},
        KeptCase{"grey.tif", "convert {plate} -colorspace Gray -depth 16 {in}", "Y", "uint16", {}, 0, 0.0f, ""},
        KeptCase{"greyalpha.png",
                 "convert {plate} -colorspace Gray -alpha set -channel A -evaluate set 50% +channel {in}", "Y,A",
                 "uint8", {}, 0, StraightAlphaStep, ""},
        KeptCase{"rgb.bmp", "convert {plate} {in}", "R,G,B", "uint8", {}, 0, 0.0f, ""},
        KeptCase{"rgb.tga", "convert {plate} {in}", "R,G,B", "uint8", {}, 0, 0.0f, ""},
        KeptCase{"y.exr", "oiiotool {grey} --chnames Y -d half -o {in}", "Y", "half", {}, 0, 0.0f, ""},
        KeptCase{"tiled.exr", "oiiotool {plate} -d half --tile 32 32 --compression piz -o {in}", "R,G,B", "half",
                 {{"compression", "piz"}}, 32, 0.0f, ""},
        KeptCase{"lower.exr", "oiiotool {plate} --ch R,G,B,A=1 --chnames r,g,b,a -d half -o {in}", "R,G,B,A", "half",
                 {}, 0, 0.0f, ""},
        KeptCase{"matte.exr", "oiiotool {plate} --ch A=R --chnames A -d half -o {in}", "A", "half", {}, 0, 0.0f, ""},
        KeptCase{"dwaa.exr", "oiiotool {plate} -d half --compression dwaa:60 -o {in}", "R,G,B", "half",
                 {{"openexr:dwaCompressionLevel", "60"}}, 0, -1.0f, "--compression dwaa:60"},
        KeptCase{"s444.jpg", "oiiotool {plate} --attrib jpeg:subsampling 4:4:4 -o {in}", "R,G,B", "uint8",
                 {{"jpeg:subsampling", "4:4:4"}}, 0, -1.0f, "--attrib jpeg:subsampling 4:4:4"}),
    [](const ::testing::TestParamInfo<KeptCase>& param) { return caseName(param.param.name); });

// What the output cannot keep is said, and the pixels are kept rather than
// the channel set: alpha where the drag made transparency, colour where the
// overlay drew it, RGB (never four inks of RGBA) where CMYK cannot hold alpha.
TEST(CliWrittenAsRead, WhatCannotBeKeptIsNamed) {
    TempFolder folder;
    const auto plate = folder / "plate.png";
    writePlate(plate, 40, 30, -1);
    tool("convert " + quoted(plate) + " -colorspace CMYK " + quoted(folder / "cmyk.tif") + " && convert " +
         quoted(plate) + " -colorspace Gray " + quoted(folder / "grey.png"));
    // Out past the left edge: transparency comes in from beyond it.
    const std::vector<std::string> edge = {"--from", "2,15", "--to", "30,15", "--radius", "20"};
    struct Case {
        std::string input, output;
        std::vector<std::string> extra;
        std::string channels, warning;
    };
    const std::vector<Case> cases = {
        {"plate.png", "a.png", edge, "R,G,B,A",
         "the render made parts of the picture transparent, which the input was not: written with an alpha channel"},
        {"grey.png", "b.png", {"--from", "10,10", "--to", "25,18", "--radius", "8", "--overlay"}, "R,G,B",
         "the input was grey; the render gave it colour: written as RGB"},
        {"cmyk.tif", "c.tif", edge, "R,G,B,A", "the input was CMYK; written as RGBA, since its inks hold no alpha"},
        {"cmyk.tif", "d.png", {"--reach", "0"}, "R,G,B", "the input was CMYK; written as RGB, since PNG holds no CMYK"},
        {"plate.png", "e.jpg", edge, "R,G,B", "JPEG holds no alpha: its transparent parts are written over black"},
        {"cmyk.tif", "f.exr", {"--reach", "0"}, "R,G,B", "the input was CMYK; written as RGB, since OpenEXR holds no CMYK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        std::vector<std::string> args = {"render", (folder / c.input).string(), "-o", (folder / c.output).string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome r = vresk(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "vresk: warning: '" + (folder / c.output).string() + "': " + c.warning)) << r.err;
        const OIIO::ImageSpec imageSpec = specOf(folder / c.output);
        EXPECT_EQ(channelList(imageSpec), c.channels);
        EXPECT_NE(imageSpec.get_string_attribute("tiff:ColorSpace"), "CMYK");
        EXPECT_EQ(imageSpec.get_int_attribute("tiff:PhotometricInterpretation", 2), 2) << "not RGB";
    }
    // A sequence says it once, naming its pattern.
    const Outcome seq = vresk({"render", plate.string(), "-o", (folder / "s.%d.png").string(), "--frames", "1-3",
                                "--from", "2,15", "--to", "30,15", "--radius", "20"});
    ASSERT_EQ(seq.code, 0) << seq.err;
    const std::string once = "vresk: warning: '" + (folder / "s.%d.png").string() + "': the render made parts";
    EXPECT_TRUE(contains(seq.err, once)) << seq.err;
    EXPECT_EQ(seq.err.find(once), seq.err.rfind(once)) << seq.err;
}

// A turned or mirrored photo is put upright on read, as ImageMagick's
// -auto-orient shows it: a drag lands where it is asked for in the picture
// as seen, and the output is upright, orientation 1.
class CliOrientation : public ::testing::TestWithParam<int> {};

TEST_P(CliOrientation, IsAppliedOnReadAndWrittenUpright) {
    TempFolder folder;
    const auto plate = folder / "plate.png";
    writePlate(plate, 48, 32, -1);
    const std::string o = std::to_string(GetParam());
    const auto turned = folder / "turned.tif", upright = folder / "upright.tif";
    tool("oiiotool " + quoted(plate) + " --attrib Orientation " + o + " -o " + quoted(turned) + " && convert " +
         quoted(turned) + " -auto-orient " + quoted(upright));
    const auto out = folder / "out.tif", reference = folder / "reference.tif";
    const std::vector<std::string> drag = {"--from", "12,12", "--to", "30,20", "--radius", "20"};
    std::vector<std::string> a = {"render", turned.string(), "-o", out.string()};
    std::vector<std::string> b = {"render", upright.string(), "-o", reference.string()};
    a.insert(a.end(), drag.begin(), drag.end());
    b.insert(b.end(), drag.begin(), drag.end());
    const Outcome ra = vresk(a), rb = vresk(b);
    ASSERT_EQ(ra.code, 0) << ra.err;
    ASSERT_EQ(rb.code, 0) << rb.err;
    EXPECT_EQ(maxDifference(reference, out), 0.0f);
    EXPECT_EQ(specOf(out).get_int_attribute("Orientation", 0), 1);
    if (GetParam() == 6) {
        const Outcome help = vresk({"render", "--help"});
        EXPECT_TRUE(contains(help.out, "orientation) is put upright when read")) << help.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Exif, CliOrientation, ::testing::Range(2, 9));

// The data window of a drag that moves nothing is the input's, for every
// compression, and the pixels are the input's (lossless) or no worse than
// oiiotool's re-encode of the same file (lossy). Where the drag carries
// pixels out, the window grows in whole blocks of the codec from the input's
// corner, and no further than the pixels it holds.
struct BlockCase {
    std::string compression;
    bool lossless;
    int blockX, blockY;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.compression; }

class CliExrWindow : public ::testing::TestWithParam<BlockCase> {};

TEST_P(CliExrWindow, GrowsOnlyWhereTheDragMovedPixels) {
    TempFolder folder;
    const auto plate = folder / "plate.png";
    writePlate(plate, 70, 52, -1);
    const BlockCase& c = GetParam();
    const auto in = folder / "in.exr", out = folder / "out.exr", again = folder / "again.exr";
    // An offset window inside a larger frame, as a plate's overscan.
    tool("oiiotool " + quoted(plate) + " -d half --origin +5-3 --fullsize 90x60+0+0 --compression " +
         c.compression + " -o " + quoted(in) + " && oiiotool " + quoted(in) + " --compression " + c.compression +
         " -o " + quoted(again));
    const Outcome r = vresk({"render", in.string(), "-o", out.string(), "--reach", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    const OIIO::ImageSpec got = specOf(out);
    EXPECT_EQ(std::tie(got.x, got.y, got.width, got.height), std::make_tuple(5, -3, 70, 52));
    EXPECT_EQ(std::tie(got.full_width, got.full_height), std::make_tuple(90, 60));
    if (c.lossless) EXPECT_EQ(maxDifference(in, out), 0.0f);
    else EXPECT_LE(maxDifference(in, out), maxDifference(in, again) + 1e-6f);

    // Out past the top left corner.
    const Outcome moved = vresk({"render", in.string(), "-o", out.string(), "--from", "8,0", "--to", "-20,-25",
                                  "--radius", "25"});
    ASSERT_EQ(moved.code, 0) << moved.err;
    const Decoded d = decode(out);
    const int left = d.imageSpec.x, top = d.imageSpec.y, right = d.imageSpec.x + d.imageSpec.width, bottom = d.imageSpec.y + d.imageSpec.height;
    EXPECT_LT(left, 5);
    EXPECT_LT(top, -3);
    EXPECT_EQ((5 - left) % c.blockX, 0) << left;
    EXPECT_EQ((-3 - top) % c.blockY, 0) << top;
    EXPECT_EQ((right - 75) % c.blockX, 0) << right;
    EXPECT_EQ((bottom - 49) % c.blockY, 0) << bottom;
    // A block fewer on the left or above would leave out a pixel the drag made.
    auto anyIn = [&](int x0, int y0, int x1, int y1) {
        for (int y = std::max(y0, top); y < std::min(y1, bottom); ++y)
            for (int x = std::max(x0, left); x < std::min(x1, right); ++x)
                for (int ch = 0; ch < d.imageSpec.nchannels; ++ch)
                    if (d.values[(size_t(y - top) * d.imageSpec.width + (x - left)) * d.imageSpec.nchannels + ch] != 0.0f)
                        return true;
        return false;
    };
    EXPECT_TRUE(anyIn(left, top, left + c.blockX, bottom));
    EXPECT_TRUE(anyIn(left, top, right, top + c.blockY));
}

INSTANTIATE_TEST_SUITE_P(
    Compressions, CliExrWindow,
    ::testing::Values(BlockCase{"none", true, 1, 1}, BlockCase{"rle", true, 1, 1}, BlockCase{"zips", true, 1, 1},
                      BlockCase{"zip", true, 1, 16}, BlockCase{"piz", true, 1, 32}, BlockCase{"pxr24", false, 1, 16},
                      BlockCase{"b44", false, 4, 32}, BlockCase{"b44a", false, 4, 32},
                      BlockCase{"dwaa:60", false, 8, 32}, BlockCase{"dwab", false, 8, 256}),
    [](const ::testing::TestParamInfo<BlockCase>& param) { return caseName(param.param.compression); });

// A format that cannot store where its pixels start refuses an extended
// canvas that starts left of or above the frame, rather than move the
// picture; PNG and EXR store it.
TEST(CliWrittenAsRead, ANegativeOriginIsStoredOrRefused) {
    TempFolder folder;
    const auto plate = folder / "plate.png";
    writePlate(plate, 60, 40, -1);
    const std::vector<std::string> out = {"--from", "4,20", "--to", "-20,20", "--radius", "30", "--canvas", "extended"};
    for (const std::string name : {"e.tif", "e.dpx", "e.jpg", "e.png", "e.exr"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = {"render", plate.string(), "-o", (folder / name).string()};
        args.insert(args.end(), out.begin(), out.end());
        const Outcome r = vresk(args);
        const bool stores = name == "e.png" || name == "e.exr";
        EXPECT_EQ(r.code, stores ? 0 : 1) << r.err;
        if (stores) {
            const OIIO::ImageSpec imageSpec = specOf(folder / name);
            EXPECT_LT(imageSpec.x, 0);
            EXPECT_EQ(imageSpec.y, 0);
        } else {
            EXPECT_TRUE(contains(r.err, "cannot store where its pixels start (")) << r.err;
            EXPECT_TRUE(contains(r.err, "--canvas input")) << r.err;
            EXPECT_FALSE(std::filesystem::exists(folder / name));
        }
    }
    // Out to the right, the origin stays where TIFF can store it.
    const Outcome right = vresk({"render", plate.string(), "-o", (folder / "r.tif").string(), "--from", "56,20",
                                  "--to", "80,20", "--radius", "30", "--canvas", "extended"});
    ASSERT_EQ(right.code, 0) << right.err;
    EXPECT_GT(specOf(folder / "r.tif").width, 60);
}

// Frame fields are read in the file name only, and a # or @ inside a word
// is part of it.
TEST(CliWrittenAsRead, FrameFieldsAreInTheFileNameOnly) {
    TempFolder folder;
    std::filesystem::create_directories(folder / "user@host");
    std::filesystem::create_directories(folder / "take#2");
    std::filesystem::create_directories(folder / "shots#");
    struct Case {
        std::string output, frames;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {"take#2.png", "", {"take#2.png"}},
        {"me@2x.png", "", {"me@2x.png"}},
        {"user@host/o.png", "", {"user@host/o.png"}},
        {"shots#/o.png", "", {"shots#/o.png"}},
        {"take#2/shot.##.png", "7-8", {"take#2/shot.07.png", "take#2/shot.08.png"}},
        {"user@host/o_@@@.png", "3", {"user@host/o_003.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"render", "-o", (folder / c.output).string(), "--size", "64x64", "-q"};
        if (!c.frames.empty()) args.insert(args.end(), {"--frames", c.frames});
        const Outcome r = vresk(args);
        ASSERT_EQ(r.code, 0) << r.err;
        for (const std::string& w : c.written) EXPECT_TRUE(std::filesystem::exists(folder / w)) << w;
    }
    const Outcome many = vresk({"render", "-o", (folder / "take#2.png").string(), "--frames", "1-2"});
    EXPECT_EQ(many.code, 2);
    EXPECT_TRUE(contains(many.err, "the output needs a frame number field")) << many.err;
}

// - is standard input and standard output; what goes out is whole or nothing.
TEST(CliWrittenAsRead, DashIsStandardInputAndOutput) {
    TempFolder folder;
    const auto plate = folder / "plate.exr";
    tool("oiiotool --pattern fill:topleft=1,0,0:topright=0,1,0:bottomleft=0,0,1:bottomright=1,1,1 64x48 3 -d half "
         "--compression piz -o " + quoted(plate));
    const Outcome piped = vresk({"render", "-", "-o", "-", "--reach", "0"}, testing::RunOptions::feeding(slurp(plate)));
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out.substr(0, 4), std::string("\x89PNG", 4)) << "standard input's output is PNG";
    const Outcome same = vresk({"render", plate.string(), "-o", "-", "--reach", "0"});
    ASSERT_EQ(same.code, 0) << same.err;
    testing::writeBytes(folder / "out.exr", std::vector<uint8_t>(same.out.begin(), same.out.end()));
    EXPECT_EQ(maxDifference(plate, folder / "out.exr"), 0.0f) << "the input's format, kept";
    const Outcome named = vresk({"render", plate.string(), "-o", "tif:-", "--reach", "0"});
    ASSERT_EQ(named.code, 0) << named.err;
    EXPECT_EQ(named.out.substr(0, 2), "II");
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"--stats"}, {"--frames", "1-2"}, {"--skip-existing"}}) {
        std::vector<std::string> args = {"render", plate.string(), "-o", "-"};
        args.insert(args.end(), refused.begin(), refused.end());
        const Outcome r = vresk(args);
        EXPECT_EQ(r.code, 2) << refused.front() << r.err;
        EXPECT_TRUE(r.out.empty()) << refused.front();
    }
    EXPECT_TRUE(folder.entries() == std::vector<std::string>({"out.exr", "plate.exr"}));
}

// A copy of vresk and the effect in `folder`, without the image module: the
// command line that runs it.
std::vector<std::string> withoutTheImageModule(const std::filesystem::path& folder) {
    std::filesystem::create_directory(folder);
    const std::filesystem::path bin = std::filesystem::path(testing::vreskPath()).parent_path();
    for (const char* name : {"vresk", "Vresk.kxfx"}) std::filesystem::copy_file(bin / name, folder / name);
    return {(folder / "vresk").string()};
}

// An EXR rendered into an EXR is read and written by OpenEXR alone: the file
// is the one the image module writes (its encoding of standard output), and a
// vresk without the module beside it renders it; it still needs the module for
// any other format.
TEST(CliWrittenAsRead, AnExrForAnExrIsTheFileTheImageModuleWrites) {
    TempFolder folder;
    const auto plate = folder / "plate.png";
    writePlate(plate, 96, 64, -1);
    const auto rgb = folder / "rgb.exr", rgba = folder / "rgba.exr", full = folder / "float.exr";
    tool("oiiotool " + quoted(plate) + " -d half --compression dwaa:60 --attrib shot A042 -o " + quoted(rgb) +
         " && oiiotool " + quoted(plate) + " --ch R,G,B,A=0.5 -d half --compression zip -o " + quoted(rgba) +
         " && oiiotool " + quoted(plate) + " -d float --compression piz --origin +5-7 -o " + quoted(full));
    const std::string lone = withoutTheImageModule(folder / "alone").front();

    const std::vector<std::string> drag = {"--from", "48,32", "--to", "52,34", "--radius", "12", "--canvas", "input", "-q"};
    // Out past the left edge: the drag brings transparency into an RGB file.
    const std::vector<std::string> edge = {"--from", "2,30", "--to", "40,30", "--radius", "30", "-q"};
    struct Case {
        std::filesystem::path input;
        std::vector<std::string> args;
        std::string channels, format, compression, warning;
    };
    const std::vector<Case> cases = {
        {rgb, drag, "R,G,B", "half", "dwaa", ""},
        {rgba, drag, "R,G,B,A", "half", "zip", ""},
        {full, {"--reach", "0", "-q"}, "R,G,B", "float", "piz", ""}, // the data window, to the pixel
        {rgb, {"--type", "float", "--compression", "zip", "--reach", "0"}, "R,G,B", "float", "zip", ""},
        {rgb, {"--pixel-aspect", "2/1", "--reach", "0", "-q"}, "R,G,B", "half", "dwaa", ""},
        {rgb, edge, "R,G,B,A", "half", "dwaa",
         "the render made parts of the picture transparent, which the input was not: written with an alpha channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.filename().string() + " " + c.args.front() + " " + c.args[1]);
        const auto out = folder / "out.exr";
        std::vector<std::string> args = {"render", c.input.string(), "-o", out.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome file = run([&] {
            std::vector<std::string> a = args;
            a.insert(a.begin(), lone);
            return a;
        }());
        ASSERT_EQ(file.code, 0) << file.err;
        EXPECT_EQ(contains(file.err, "warning"), !c.warning.empty()) << file.err;
        if (!c.warning.empty()) {
            EXPECT_TRUE(contains(file.err, "'" + out.string() + "': " + c.warning)) << file.err;
        }
        args[3] = "exr:-";
        const Outcome module = vresk(args);
        ASSERT_EQ(module.code, 0) << module.err;
        EXPECT_TRUE(slurp(out) == module.out) << "not the bytes the image module writes";
        const OIIO::ImageSpec written = specOf(out);
        EXPECT_EQ(channelList(written), c.channels);
        EXPECT_EQ(std::string(written.format.c_str()), c.format);
        EXPECT_EQ(written.get_string_attribute("compression"), c.compression);
        if (c.input == rgb) {
            EXPECT_EQ(written.get_string_attribute("shot"), "A042");
            if (c.compression == "dwaa") {
                EXPECT_EQ(written.get_float_attribute("openexr:dwaCompressionLevel"), 60.0f);
            }
        }
        if (c.input == full) {
            EXPECT_EQ(written.x, 5);
            EXPECT_EQ(written.y, -7);
        }
    }
    // The module's: another format, or channels of two types.
    const auto mixed = folder / "mixed.exr";
    tool("oiiotool " + quoted(rgba) + " -d R=float,G=float,B=float,A=half -o " + quoted(mixed));
    for (const auto& [input, output] : {std::pair{rgb, folder / "out.png"}, std::pair{mixed, folder / "out.exr"}}) {
        const Outcome r = run({lone, "render", input.string(), "-o", output.string(), "-q"});
        EXPECT_NE(r.code, 0) << input;
        EXPECT_TRUE(contains(r.err, "image module")) << r.err;
    }
}

// `input` rendered with `args` by `alone` (a vresk without the image module)
// into `out`, and by vresk onto standard output as `named` ("png:-"), which
// the module encodes, kept as `theirs`; whether each warned of transparency
// the render made is `warned`.
void renderBothWays(const std::vector<std::string>& alone, const std::filesystem::path& input,
                    const std::vector<std::string>& args, const std::filesystem::path& out,
                    const std::filesystem::path& theirs, const std::string& named, bool warned) {
    std::vector<std::string> lone = alone;
    lone.insert(lone.end(), {"render", input.string(), "-o", out.string()});
    lone.insert(lone.end(), args.begin(), args.end());
    const Outcome file = run(lone);
    ASSERT_EQ(file.code, 0) << file.err;
    std::vector<std::string> module = {"render", input.string(), "-o", named};
    module.insert(module.end(), args.begin(), args.end());
    const Outcome encoded = vresk(module);
    ASSERT_EQ(encoded.code, 0) << encoded.err;
    testing::writeBytes(theirs, std::vector<uint8_t>(encoded.out.begin(), encoded.out.end()));
    const std::string transparent = "the render made parts of the picture transparent";
    EXPECT_EQ(contains(file.err, "'" + out.string() + "': " + transparent), warned) << file.err;
    EXPECT_EQ(contains(encoded.err, transparent), warned) << encoded.err;
}

// A PNG rendered into a PNG is read and written without the image module: the
// pixels, channels, bits, warnings and pixel aspect the module gives (its
// encoding of standard output), the source's text kept (ImageMagick's, which
// follows the pixels, included); a PNG it cannot take as it is (a palette,
// interlacing) still goes to the module.
TEST(CliWrittenAsRead, APngForAPngIsWhatTheImageModuleWrites) {
    TempFolder folder;
    auto samples = [](int w, int h, int channels, int max) {
        std::vector<uint16_t> v(size_t(w) * h * channels);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint16_t(channels == 4 && i % 4 == 3 ? (i / 4) % 3 == 0 ? max : int(i * 13 % (max + 1))
                                                         : int(i * 7919 % (max + 1)));
        return v;
    };
    const auto rgb8 = folder / "rgb8.png", rgba16 = folder / "rgba16.png", tagged = folder / "tagged.png";
    testing::writePngFixture(rgb8, PngFixture{96, 64, PNG_COLOR_TYPE_RGB, 8, samples(96, 64, 3, 255), {}, {}, false});
    testing::writePngFixture(rgba16,
                             PngFixture{96, 64, PNG_COLOR_TYPE_RGBA, 16, samples(96, 64, 4, 65535), {}, {}, false});
    // ImageMagick's own chunks: text, time, gAMA, cHRM, bKGD, and pixels twice as tall as wide.
    tool("convert " + quoted(rgb8) + " -set comment 'shot A042' -density 100x200 -units PixelsPerCentimeter " +
         quoted(tagged));
    const std::vector<std::string> alone = withoutTheImageModule(folder / "alone");
    const std::vector<std::string> drag = {"--from", "48,32", "--to", "52,34", "--radius", "12", "-q"};
    const std::vector<std::string> edge = {"--from", "2,30", "--to", "40,30", "--radius", "30", "-q"};
    struct Case {
        std::filesystem::path input;
        std::vector<std::string> args;
        std::string channels, format;
        bool warned;
    };
    const std::vector<Case> cases = {
        {rgb8, drag, "R,G,B", "uint8", false},
        {rgb8, edge, "R,G,B,A", "uint8", true},
        {rgba16, drag, "R,G,B,A", "uint16", false},
        {rgba16, {"--depth", "8", "--reach", "0"}, "R,G,B,A", "uint8", false},
        {tagged, drag, "R,G,B", "uint8", false},
        {tagged, {"--pixel-aspect", "3/1", "--reach", "0"}, "R,G,B", "uint8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.filename().string() + " " + c.args.front() + " " + c.args[1]);
        const auto out = folder / "out.png", theirs = folder / "module.png";
        renderBothWays(alone, c.input, c.args, out, theirs, "png:-", c.warned);
        const OIIO::ImageSpec mine = specOf(out), module_ = specOf(theirs);
        EXPECT_EQ(channelList(mine), c.channels);
        EXPECT_EQ(channelList(module_), c.channels);
        EXPECT_EQ(std::string(mine.format.c_str()), c.format);
        EXPECT_EQ(maxDifference(out, theirs), 0.0f);
        EXPECT_FLOAT_EQ(mine.get_float_attribute("PixelAspectRatio", 1.0f),
                        module_.get_float_attribute("PixelAspectRatio", 1.0f));
        if (c.input == tagged) {
            EXPECT_EQ(mine.get_string_attribute("comment"), "shot A042");
        }
    }
    const Outcome aspect = vresk({"render", (folder / "out.png").string(), "--reach", "0", "--stats"});
    EXPECT_TRUE(contains(aspect.out, "\"pixelAspect\": \"3/1\"")) << aspect.out << aspect.err;
    // The module's: a palette, interlacing, a colour keyed transparent (tRNS).
    const auto palette = folder / "palette.png", interlaced = folder / "interlaced.png", keyed = folder / "keyed.png";
    testing::writePngFixture(palette, PngFixture{8, 8, PNG_COLOR_TYPE_PALETTE, 8, std::vector<uint16_t>(64, 1),
                                                 {0, 0, 0, 255, 0, 0}, {}, false});
    testing::writePngFixture(interlaced,
                             PngFixture{8, 8, PNG_COLOR_TYPE_RGB, 8, samples(8, 8, 3, 255), {}, {}, true});
    testing::writePngFixture(keyed, PngFixture{8, 8, PNG_COLOR_TYPE_RGB, 8, std::vector<uint16_t>(192, 0), {}, {}, false});
    {
        // After the signature and IHDR (8 + 25 bytes): black is transparent.
        std::vector<uint8_t> bytes = testing::readBytes(keyed);
        const std::vector<uint8_t> trns = {0, 0, 0, 6, 't', 'R', 'N', 'S', 0, 0, 0, 0, 0, 0};
        std::vector<uint8_t> chunk = trns;
        const uLong crc = crc32(0, trns.data() + 4, uInt(trns.size() - 4));
        for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(uint8_t(crc >> shift));
        bytes.insert(bytes.begin() + 33, chunk.begin(), chunk.end());
        testing::writeBytes(keyed, bytes);
    }
    EXPECT_EQ(channelList(specOf(keyed)), "R,G,B,A") << "the fixture is not keyed";
    for (const auto& input : {palette, interlaced, keyed}) {
        std::vector<std::string> lone = alone;
        lone.insert(lone.end(), {"render", input.string(), "-o", (folder / "m.png").string(), "-q"});
        const Outcome r = run(lone);
        EXPECT_NE(r.code, 0) << input;
        EXPECT_TRUE(contains(r.err, "image module")) << r.err;
        EXPECT_EQ(vresk({"render", input.string(), "-o", (folder / "m.png").string(), "-q"}).code, 0) << input;
    }
}

// A TIFF's tags as libtiff's tiffinfo lists them, without where they lie in
// the file (and without the time, for a file that had none: both writers
// then give the time of writing).
std::string tiffTags(const std::filesystem::path& path, bool withTime) {
    const Outcome r = run({"tiffinfo", path.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (!contains(line, "Directory at offset") && !contains(line, "EXIFIFDOffset") &&
            (withTime || !contains(line, "DateTime")))
            kept += line + "\n";
    return kept;
}

// A TIFF rendered into a TIFF is read and written by libtiff without the
// image module: the pixels, channels, bits, tags, warnings and pixel aspect
// the module gives (its encoding of standard output), for the files oiiotool,
// ImageMagick and tiffcp write (strips and tiles, every compression, both
// byte orders, straight and associated alpha, Exif); a TIFF with anything
// else in it still goes to the module.
TEST(CliWrittenAsRead, ATiffForATiffIsWhatTheImageModuleWrites) {
    TempFolder folder;
    const auto plate = folder / "plate.png";
    writePlate(plate, 96, 64, -1);
    const std::string p = quoted(plate);
    auto at = [&](const char* name) { return folder / name; };
    // oiiotool's from a PNG carry an Exif colour space; ImageMagick's its
    // page, white point and chromaticities, straight alpha and resolutions.
    tool("oiiotool " + p + " -d uint16 --compression zip --attrib Artist 'A. Grip' -o " + quoted(at("oiio16.tif")) +
         " && oiiotool " + p + " --ch R,G,B,A=0.5 --tile 32 32 --compression lzw -o " + quoted(at("tiled.tif")) +
         " && oiiotool " + p + " -d float --compression zip -o " + quoted(at("float.tif")) + " && convert " + p +
         " -alpha set -channel A -fx 'i/w' +channel -depth 8 -compress lzw -density 300x150 -units "
         "PixelsPerInch " + quoted(at("straight.tif")) + " && convert " + p + " -depth 16 -compress zip " +
         quoted(at("magick16.tif")) + " && tiffcp -B -c packbits " + quoted(at("oiio16.tif")) + " " +
         quoted(at("bigendian.tif")) + " && tiffcp -c none -r 7 " + quoted(at("magick16.tif")) + " " +
         quoted(at("strips7.tif")));
    const std::vector<std::string> alone = withoutTheImageModule(folder / "alone");
    const std::vector<std::string> drag = {"--from", "48,32", "--to", "52,34", "--radius", "12", "-q"};
    const std::vector<std::string> edge = {"--from", "2,30", "--to", "40,30", "--radius", "30", "-q"};
    const std::vector<std::string> right = {"--from", "90,30", "--to", "120,30", "--radius", "20",
                                            "--canvas", "extended", "-q"};
    struct Case {
        const char* input;
        std::vector<std::string> args;
        std::string channels, format;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"oiio16.tif", drag, "R,G,B", "uint16", false},
        {"oiio16.tif", edge, "R,G,B,A", "uint16", true},
        {"oiio16.tif", {"--depth", "8", "--compression", "lzw", "--reach", "0"}, "R,G,B", "uint8", false},
        {"tiled.tif", drag, "R,G,B,A", "uint8", false},
        {"tiled.tif", right, "R,G,B,A", "uint8", false},
        {"float.tif", drag, "R,G,B", "float", false},
        {"float.tif", {"--compression", "none", "--reach", "0"}, "R,G,B", "float", false},
        {"straight.tif", drag, "R,G,B,A", "uint8", false},
        {"straight.tif", {"--pixel-aspect", "3/1", "--compression", "zip:9", "--reach", "0"}, "R,G,B,A", "uint8",
         false},
        {"magick16.tif", {"--pixel-aspect", "2/1", "--depth", "float", "--reach", "0"}, "R,G,B", "float", false},
        {"bigendian.tif", drag, "R,G,B", "uint16", false},
        {"strips7.tif", edge, "R,G,B,A", "uint16", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.args.front() + " " + c.args[1]);
        const auto input = at(c.input), out = at("out.tif"), theirs = at("module.tif");
        renderBothWays(alone, input, c.args, out, theirs, "tif:-", c.warned);
        const OIIO::ImageSpec mine = specOf(out);
        EXPECT_EQ(channelList(mine), c.channels);
        EXPECT_EQ(std::string(mine.format.c_str()), c.format);
        EXPECT_EQ(maxDifference(out, theirs), 0.0f);
        const bool dated = contains(tiffTags(input, true), "DateTime");
        EXPECT_EQ(tiffTags(out, dated), tiffTags(theirs, dated));
    }
    const Outcome aspect = vresk({"render", at("out.tif").string(), "--reach", "0", "--stats"});
    EXPECT_TRUE(contains(aspect.out, "\"pixelAspect\": \"1/1\"")) << aspect.out << aspect.err;
    const Outcome tall = vresk({"render", at("straight.tif").string(), "--reach", "0", "--stats"});
    EXPECT_TRUE(contains(tall.out, "\"pixelAspect\": \"1/2\"")) << tall.out << tall.err;

    // The module's: inks, grey, a turned picture, two pages, planes, Exif
    // beyond the colour space, a tag not kept here.
    tool("convert " + p + " -colorspace CMYK " + quoted(at("cmyk.tif")) + " && convert " + p +
         " -colorspace Gray " + quoted(at("grey.tif")) + " && cp " + quoted(at("oiio16.tif")) + " " +
         quoted(at("turned.tif")) + " && tiffset -s 274 6 " + quoted(at("turned.tif")) + " && cp " +
         quoted(at("oiio16.tif")) + " " + quoted(at("printer.tif")) + " && tiffset -s 337 proofer " +
         quoted(at("printer.tif")) + " && tiffcp " +
         quoted(at("magick16.tif")) + " " + quoted(at("oiio16.tif")) + " " + quoted(at("pages.tif")) +
         " && convert " + p + " -interlace plane " + quoted(at("planes.tif")) + " && oiiotool " + p +
         " --attrib FNumber 2.8 -o " + quoted(at("exif.tif")));
    for (const char* name :
         {"cmyk.tif", "grey.tif", "turned.tif", "pages.tif", "planes.tif", "exif.tif", "printer.tif"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> lone = alone;
        lone.insert(lone.end(), {"render", at(name).string(), "-o", at("m.tif").string(), "-q"});
        const Outcome r = run(lone);
        EXPECT_NE(r.code, 0);
        EXPECT_TRUE(contains(r.err, "image module")) << r.err;
        EXPECT_EQ(vresk({"render", at(name).string(), "-o", at("m.tif").string(), "-q"}).code, 0);
    }

    // Out past the left edge, the origin TIFF cannot store is refused as the
    // module refuses it.
    {
        std::vector<std::string> lone = alone;
        lone.insert(lone.end(), {"render", at("oiio16.tif").string(), "-o", at("left.tif").string(), "--from",
                                 "8,30", "--to", "-20,30", "--radius", "20", "--canvas", "extended"});
        const Outcome left = run(lone);
        EXPECT_EQ(left.code, 1);
        EXPECT_TRUE(contains(left.err, "'" + at("left.tif").string() +
                                           "': cannot be written: TIFF cannot store where its pixels start ("))
            << left.err;
        EXPECT_FALSE(std::filesystem::exists(at("left.tif")));
    }

    // A strip that does not decode is named, and nothing is written.
    std::vector<uint8_t> bytes = testing::readBytes(at("magick16.tif"));
    for (size_t i = bytes.size() / 4; i < bytes.size() / 2; ++i) bytes[i] = uint8_t(i * 7919 >> 3);
    testing::writeBytes(at("damaged.tif"), bytes);
    std::vector<std::string> lone = alone;
    lone.insert(lone.end(), {"render", at("damaged.tif").string(), "-o", at("d.tif").string(), "-q"});
    const Outcome damaged = run(lone);
    EXPECT_EQ(damaged.code, 1);
    EXPECT_TRUE(contains(damaged.err, "'" + at("damaged.tif").string() + "': is damaged: ")) << damaged.err;
    EXPECT_FALSE(std::filesystem::exists(at("d.tif")));
}

// The image module's TIFF on standard output is the file it writes: its
// directory kept where the file carries Exif data.
TEST(CliWrittenAsRead, ATiffOnStandardOutputIsWhole) {
    TempFolder folder;
    const auto plate = folder / "plate.png", input = folder / "in.tif", out = folder / "out.tif";
    writePlate(plate, 40, 30, -1);
    tool("oiiotool " + quoted(plate) + " --attrib FNumber 2.8 -o " + quoted(input));
    const Outcome r = vresk({"render", input.string(), "-o", "tif:-", "--reach", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    testing::writeBytes(out, std::vector<uint8_t>(r.out.begin(), r.out.end()));
    EXPECT_EQ(maxDifference(input, out), 0.0f);
    EXPECT_FLOAT_EQ(specOf(out).get_float_attribute("FNumber"), 2.8f);
    EXPECT_TRUE(folder.entries() == std::vector<std::string>({"in.tif", "out.tif", "plate.png"}));
}

TEST(CliImageFiles, TheBudgetCountsTheHighQualityTablesAndEveryFrameOfASequence) {
    TempFolder folder;
    const auto plate = folder / "plate.png";
    writePlate(plate, 1024, 1024, 60);
    // The high-quality sampler's tables of the layer are about as large as the rest.
    const Outcome normal = vresk({"render", plate.string(), "-o", (folder / "n.png").string(), "--max-memory", "36M"});
    EXPECT_EQ(normal.code, 0) << normal.err;
    const Outcome high = vresk({"render", plate.string(), "-o", (folder / "h.png").string(), "--max-memory", "36M",
                                 "--quality", "high"});
    EXPECT_EQ(high.code, 1) << high.err;
    EXPECT_TRUE(contains(high.err, "needs about")) << high.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "h.png"));

    // One file read once fits four frames in flight; a sequence decodes a file
    // for every frame in flight, and fewer of them fit the same budget.
    for (int f = 0; f < 4; ++f) std::filesystem::copy_file(plate, folder / ("p." + std::to_string(f) + ".png"));
    const std::vector<std::string> budget = {"--frames", "0-3", "--threads", "4", "--max-memory", "80M"};
    std::vector<std::string> shared = {"render", plate.string(), "-o", (folder / "s.%d.png").string()};
    shared.insert(shared.end(), budget.begin(), budget.end());
    const Outcome once = vresk(shared);
    EXPECT_EQ(once.code, 0) << once.err;
    EXPECT_FALSE(contains(once.err, "in flight instead of 4")) << once.err;
    std::vector<std::string> sequence = {"render", (folder / "p.%d.png").string(), "-o",
                                         (folder / "q.%d.png").string()};
    sequence.insert(sequence.end(), budget.begin(), budget.end());
    const Outcome each = vresk(sequence);
    EXPECT_EQ(each.code, 0) << each.err;
    EXPECT_TRUE(contains(each.err, "in flight instead of 4")) << each.err;
    EXPECT_TRUE(std::filesystem::exists(folder / "q.3.png"));
}

} // namespace
} // namespace vresk
