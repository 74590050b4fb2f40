// End-to-end runs of vresk render on image files: the output's canvas per
// format, the file's pixel aspect, sequences in every pattern syntax, pipes,
// hostile headers and the memory budget.
#include "Fixtures.h"
#include "imageio/Image.h"
#include "imageio/ImageFile.h"
#include "imageio/Sha256.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vresk {
namespace {

using testing::PngFixture;
using testing::TempFolder;

struct Finished {
    int code = -1;
    std::string out;
    std::string err;
    long peakKilobytes = 0; // of this run alone
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs vresk (or the command `words`) with stdin from /dev/null or from a pipe
// fed with the file `piped`; output goes to files outside the test's folder.
Finished vresk(const std::vector<std::string>& args, const std::string& piped = {},
               std::vector<std::string> words = {}) {
    static TempFolder logs;
    static int counter = 0;
    const std::string out = (logs / ("out" + std::to_string(counter))).string();
    const std::string err = (logs / ("err" + std::to_string(counter++))).string();
    if (words.empty()) words = {VRESK_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!piped.empty()) {
        EXPECT_EQ(pipe(pipeFds), 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, words.front().c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Finished r;
    if (spawned != 0) return r;
    if (!piped.empty()) {
        close(pipeFds[0]);
        const std::string bytes = slurp(piped);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(pipeFds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        close(pipeFds[1]);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    r.peakKilobytes = usage.ru_maxrss;
    return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string statsField(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return {};
    at = json.find_first_not_of(' ', at + key.size() + 3);
    if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
    return json.substr(at, json.find_first_of(",\n}", at) - at);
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
        const Finished r = vresk(args);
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
        const Finished r = vresk(args);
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
        const Finished r = vresk({"render", (folder / c.input).string(), "-o", (folder / c.output).string(),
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
        const Finished hole = vresk({"render", (folder / c.input).string(), "-o", (folder / c.output).string(),
                                "--frames", "-2-4x2"});
        EXPECT_EQ(hole.code, 1);
        EXPECT_TRUE(contains(hole.err, "1 of 4 frames are missing")) << hole.err;
        EXPECT_TRUE(contains(hole.err, "(frame 4)")) << hole.err;
        EXPECT_EQ(folder.entries(), before);
        const Finished noFrames = vresk({"render", (folder / c.input).string(), "-o", (folder / "x.png").string()});
        EXPECT_EQ(noFrames.code, 2);
        EXPECT_TRUE(contains(noFrames.err, "--frames")) << noFrames.err;
    }
}

TEST(CliImageFiles, APipeIsReadOnceAndHostileHeadersAreRefused) {
    TempFolder folder;
    const auto plate = folder / "plate.png";
    writePlate(plate, 32, 24, -1);
    const Finished fromFile = vresk({"render", plate.string(), "-o", (folder / "file.png").string(), "--stats",
                                     "--from", "10,10", "--to", "20,12"});
    const Finished fromPipe = vresk({"render", "/dev/stdin", "-o", (folder / "piped.png").string(), "--stats",
                                "--from", "10,10", "--to", "20,12"},
                               plate.string());
    ASSERT_EQ(fromPipe.code, 0) << fromPipe.err;
    EXPECT_EQ(statsField(fromPipe.out, "layerWidth"), "32");
    EXPECT_EQ(statsField(fromPipe.out, "sha256"), statsField(fromFile.out, "sha256"));
    testing::writeBytes(folder / "note.txt", {'h', 'i', '\n'});
    const Finished text = vresk({"render", "/dev/stdin", "-o", (folder / "text.png").string()}, (folder / "note.txt").string());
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
    const Finished offset = vresk({"render", (folder / "offset.png").string(), "-o", (folder / "out.png").string()});
    EXPECT_EQ(offset.code, 1);
    EXPECT_TRUE(contains(offset.err, "'" + (folder / "offset.png").string() + "': its pixel offset (2147483647, 0)"))
        << offset.err;
    EXPECT_EQ(folder.entries(), before);

    // A display window far beyond the pixels: an EXR keeps it, a PNG cannot be cut to it.
    testing::writeExrFixture(folder / "window.exr", testing::ExrFixture{0, 0, 4, 4, 0, 0, 400000, 300000, {"R", "G", "B"},
                                                                      true, std::vector<float>(48, 0.5f)});
    const Finished window = vresk({"render", (folder / "window.exr").string(), "-o", (folder / "window.png").string()});
    EXPECT_EQ(window.code, 1);
    EXPECT_TRUE(contains(window.err, "window.exr': its output canvas (--canvas input) cannot be made: an image of 400000 x 300000"))
        << window.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "window.png"));
    const Finished kept = vresk({"render", (folder / "window.exr").string(), "-o", (folder / "window-out.exr").string()});
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(specOf(folder / "window-out.exr").full_width, 400000);

    // As wide as an image may be: rendered, with less room around it.
    writePlate(folder / "wide.png", 65536, 1, 90);
    for (const char* name : {"wide-out.png", "wide-out.exr"}) {
        const Finished wide = vresk({"render", (folder / "wide.png").string(), "-o", (folder / name).string()});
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
    const Finished r = vresk({"render", big.string(), "-o", (folder / "out.png").string(), "--max-memory", "256M"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "'" + big.string() + "': rendering it needs about")) << r.err;
    EXPECT_TRUE(contains(r.err, "8192 x 8192 pixels")) << r.err;
    EXPECT_TRUE(contains(r.err, "memory budget of 0.25 GB")) << r.err;
    EXPECT_LT(r.peakKilobytes, 200 * 1024) << "the pixels were decoded before the refusal";
    EXPECT_EQ(folder.entries(), before);

    // A sequence that fits one frame at a time renders one frame at a time.
    const auto plate = folder / "plate.png";
    writePlate(plate, 1024, 1024, 60);
    const Finished fewer = vresk({"render", plate.string(), "-o", (folder / "f%d.png").string(), "--frames", "0-3",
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
    const Finished oom = vresk({}, {}, {"/bin/sh", "-c", command, VRESK_EXE, big.string(), (folder / "out.png").string()});
    EXPECT_EQ(oom.code, 1);
    EXPECT_TRUE(contains(oom.err, "vresk: out of memory: nothing was written")) << oom.err;
    EXPECT_EQ(folder.entries(), before);
#endif
}

TEST(CliImageFiles, TheBudgetCountsTheHighQualityTablesAndEveryFrameOfASequence) {
    TempFolder folder;
    const auto plate = folder / "plate.png";
    writePlate(plate, 1024, 1024, 60);
    // The high-quality sampler's tables of the layer are about as large as the rest.
    const Finished normal = vresk({"render", plate.string(), "-o", (folder / "n.png").string(), "--max-memory", "36M"});
    EXPECT_EQ(normal.code, 0) << normal.err;
    const Finished high = vresk({"render", plate.string(), "-o", (folder / "h.png").string(), "--max-memory", "36M",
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
    const Finished once = vresk(shared);
    EXPECT_EQ(once.code, 0) << once.err;
    EXPECT_FALSE(contains(once.err, "in flight instead of 4")) << once.err;
    std::vector<std::string> sequence = {"render", (folder / "p.%d.png").string(), "-o",
                                         (folder / "q.%d.png").string()};
    sequence.insert(sequence.end(), budget.begin(), budget.end());
    const Finished each = vresk(sequence);
    EXPECT_EQ(each.code, 0) << each.err;
    EXPECT_TRUE(contains(each.err, "in flight instead of 4")) << each.err;
    EXPECT_TRUE(std::filesystem::exists(folder / "q.3.png"));
}

} // namespace
} // namespace vresk
