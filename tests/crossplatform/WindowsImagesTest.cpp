// The Windows vresk's image files against the Linux build's: the same file, as
// oiiotool and ImageMagick write it, renders to the same pixels on both; what
// vresk.exe writes reads back on Linux as what Linux vresk writes; a path that
// begins with / or a drive letter is an input wherever it stands.
#include "WineRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace {

using namespace wine;

// The files are made once, by the tools users bring.
class WindowsImages : public testing::Test {
protected:
    // GoogleTest calls this once, before the first test of the suite. A fatal assertion here only
    // returns from this function, so the files after the one that failed are not made.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<Folder>();
        const std::string dir = folder_->path().string() + "/";
        // The command stops right where the output path belongs, so the loop below can append it.
        // Nearly all end in a space; the one ending in "PNG8:" must not, because ImageMagick takes
        // that prefix as part of the file name.
        struct Made {
            const char* name;
            std::string command;
        };
        // Four corners of different colour, with alpha 1, 0.3, 1 and 0.6, so a swapped channel, a
        // flipped picture or a mishandled alpha changes the pixels. The text ends with size,
        // channel count and a space; each use adds its own depth and output options.
        const std::string card = "--pattern fill:topleft=1,0,0,1:topright=0,1,0,0.3:bottomleft=0,0,1,1:"
                                 "bottomright=1,1,1,0.6 320x240 4 ";
        const Made made[] = {
            {"rgba8.png", "oiiotool " + card + "-d uint8 -o "},
            {"rgba16.png", "oiiotool " + card + "-d uint16 -o "},
            {"grey16-alpha.png", "oiiotool --pattern fill:top=0.2,1:bottom=0.9,0.4 320x240 2 --chnames Y,A -d uint16 -o "},
            {"aspect.png", "oiiotool " + card + "-d uint8 --attrib PixelAspectRatio 2 -o "},
            {"grey8.png", "convert -size 320x240 gradient:black-white -colorspace Gray -depth 8 "},
            {"palette.png", "convert -size 320x240 gradient:red-blue PNG8:"},
            {"rgb.jpg", "convert -size 320x240 gradient:red-blue -quality 92 "},
            {"rgb8.png", "convert -size 320x240 plasma:fractal -seed 7 "},
            {"grey-alpha.exr", "oiiotool --pattern fill:top=0.2,1:bottom=0.9,0.4 320x240 2 --chnames Y,A -d half -o "},
            {"grey.exr", "oiiotool --pattern fill:top=0.2:bottom=0.9 320x240 1 --chnames Y -d half -o "},
            {"matte.exr", "oiiotool --pattern fill:top=0.1:bottom=0.9 320x240 1 --chnames A -d half -o "},
            // Noise that zip cannot shrink: such blocks are stored as they are.
            {"noise.exr", "oiiotool --pattern noise:type=uniform:min=0:max=1 96x64 4 -d float --compression none -o "},
            // JPEG as each tool writes it: the chroma sampling, grey, progressive,
            // inks, a density that sets the pixel aspect.
            {"oiio-420.jpg", "oiiotool " + card + "-ch R,G,B -d uint8 --attrib jpeg:subsampling 4:2:0 -o "},
            {"oiio-444.jpg", "oiiotool " + card + "-ch R,G,B -d uint8 --attrib jpeg:subsampling 4:4:4 -o "},
            {"oiio-grey.jpg", "oiiotool " + card + "--ch R --chnames Y -d uint8 -o "},
            {"oiio-progressive.jpg", "oiiotool " + card + "-ch R,G,B -d uint8 --attrib jpeg:progressive 1 -o "},
            {"magick-420.jpg", "convert -size 320x240 plasma:fractal -seed 7 -sampling-factor 2x2 -quality 95 "},
            {"magick-422.jpg", "convert -size 320x240 plasma:fractal -seed 7 -sampling-factor 2x1 -quality 85 "},
            {"magick-grey.jpg", "convert -size 320x240 plasma:fractal -seed 7 -colorspace Gray -quality 90 "},
            {"magick-progressive.jpg", "convert -size 320x240 plasma:fractal -seed 7 -interlace JPEG -quality 80 "},
            {"magick-cmyk.jpg", "convert -size 320x240 plasma:fractal -seed 7 -colorspace CMYK "},
            {"magick-density.jpg", "convert -size 320x240 plasma:fractal -seed 7 -density 300x100 "},
            // Turned and mirrored by Exif: put upright, the sides and the aspect swapped.
            {"oiio-turned-5.jpg", "oiiotool " + card + "-ch R,G,B -d uint8 --orientation 5 -o "},
            {"oiio-turned-8.jpg", "oiiotool " + card + "-ch R,G,B -d uint8 --orientation 8 -o "},
            {"magick-turned-6.jpg", "oiiotool " + card + "-ch R,G,B -d uint8 --orientation 6 -o " + dir +
                                        "turned.jpg && convert " + dir + "turned.jpg -density 300x100 "},
            {"half-zip.exr", "oiiotool " + card + "-d half --compression zip -o "},
            {"float-piz.exr", "oiiotool " + card + "-d float --compression piz -o "},
            {"half-tiled.exr", "oiiotool " + card + "-d half --tile 64 64 -o "},
            {"half-zips-window.exr",
             "oiiotool " + card + "-d half --compression zips --origin +24+16 --fullsize 400x300+0+0 -o "},
            {"plate.tif", "oiiotool " + card + "-d uint8 -o "},
            // Red halfway between two halves: rounding to even and rounding up differ.
            {"ties.exr", "oiiotool --pattern constant:color=1.00048828125,0.5,0.25,1 64x64 4 -d float -o "},
        };
        // The shell's status is that of the whole command, so a missing tool fails here as much as
        // a tool that reports an error. The output is discarded; the message carries the command
        // to repeat by hand.
        for (const Made& m : made) {
            const std::string command = m.command + dir + m.name + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        // Cameras often write Exif big-endian ("MM"); the tools above write it
        // little-endian. Orientation 6, after the JFIF segment.
        std::vector<uint8_t> jpeg = vresk::testing::readBytes(file("magick-420.jpg"));
        // The offset below is right only if the JFIF segment (FF E0) comes directly after the
        // two-byte start marker. This checks it, so that a different layout stops the set-up
        // instead of putting the insert in the middle of other data.
        ASSERT_TRUE(jpeg.size() > 20 && jpeg[2] == 0xFF && jpeg[3] == 0xE0);
        // The segment's length is big-endian and counts its own two bytes but not the marker, so
        // the next segment starts at 4 plus the length: with the usual 16, at 20.
        const size_t at = 4 + (size_t(jpeg[4]) << 8 | jpeg[5]);
        // The length byte 34 counts itself and all that follows it: 36 bytes in the array less the
        // two of the marker. Adding or removing an entry means changing it too.
        const uint8_t exif[] = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8,
                                0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
        // Only this segment is added. The compressed picture stays that of magick-420.jpg, so the
        // two inputs differ in their orientation alone.
        jpeg.insert(jpeg.begin() + ptrdiff_t(at), std::begin(exif), std::end(exif));
        vresk::testing::writeBytes(file("motorola-turned-6.jpg"), jpeg);
    }
    static void TearDownTestSuite() { folder_.reset(); }
    // Usable only between the set-up and the tear-down of the suite, as folder_ is null outside
    // them.
    static fs::path file(const char* name) { return folder_->path() / name; }
    // Static because each test gets a fixture object of its own while the files are made once for
    // all of them. Tests must therefore leave these files unchanged and write into folders of
    // their own.
    static std::unique_ptr<Folder> folder_;
};
std::unique_ptr<Folder> WindowsImages::folder_;

// "--stats" and "-q" have to stay the last two: tests below take the drag alone by stopping at
// end() - 2.
const std::vector<std::string> Drag = {"--from", "100,90", "--to", "230,60", "--radius", "120", "--stats", "-q"};

// The --stats lines of one render on both systems.
std::pair<Outcome, Outcome> bothRender(std::vector<std::string> args, const fs::path& folder) {
    args.insert(args.begin(), "render");
    args.insert(args.end(), Drag.begin(), Drag.end());
    // A WineRun starts its process when it is constructed, so making both before waiting for
    // either lets the two renders overlap.
    WineRun windows(args, "", folder);
    WineRun onLinux(args, "", folder, Build::Linux);
    // Linux first, Windows second. Callers unpack the pair by position, and since both halves have
    // the same type the compiler would not notice a swap.
    return {onLinux.wait(), windows.wait()};
}

// Must agree between the builds. The hash covers the pixels; the other fields catch a picture that
// is right but has the wrong place, depth or pixel shape.
constexpr const char* Described[] = {"sha256", "width", "height", "originX", "originY", "depth", "pixelAspect"};

TEST_F(WindowsImages, EachFormatAndDepthRendersToTheLinuxPixels) {
    NEED_WINDOWS_BUILD();
    const char* const inputs[] = {"rgba8.png",          "rgba16.png",       "grey16-alpha.png",
                                  "aspect.png",         "grey8.png",        "palette.png",
                                  "half-zip.exr",       "float-piz.exr",    "half-tiled.exr",
                                  "half-zips-window.exr", "rgb.jpg",        "oiio-420.jpg",
                                  "oiio-444.jpg",       "magick-422.jpg",   "magick-grey.jpg",
                                  "magick-progressive.jpg", "magick-cmyk.jpg", "magick-density.jpg",
                                  "oiio-turned-5.jpg",  "oiio-turned-8.jpg", "magick-turned-6.jpg",
                                  "matte.exr",          "oiio-grey.jpg",    "oiio-progressive.jpg",
                                  "magick-420.jpg",     "motorola-turned-6.jpg"};
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        // The input is given by its full path, with the shared folder as the place to run in. A
        // render that fails ends the whole test at the assertions below, so later inputs are then
        // not tried.
        const auto [l, w] = bothRender({file(input).string()}, folder_->path());
        ASSERT_EQ(l.code, 0) << l.err;
        ASSERT_EQ(w.code, 0) << w.err;
        // The card is 320x240, so put upright it is 240 wide. Without this check, a file that lost
        // its orientation would render alike on both systems and pass while testing nothing about
        // turning.
        if (contains(input, "turned")) {
            EXPECT_EQ(statsField(l.out, "layerWidth"), "240") << "the fixture is not turned";
        }
        for (const char* key : Described)
            EXPECT_EQ(statsField(w.out, key), statsField(l.out, key)) << key << "\n" << w.out;
    }
}

// What vresk.exe writes, Linux reads back as what Linux vresk wrote.
TEST_F(WindowsImages, WhatItWritesReadsBackAsTheLinuxFiles) {
    NEED_WINDOWS_BUILD();
    struct Case {
        const char* input;
        const char* output;
        std::vector<std::string> more;
    };
    // The rows with "--reach 0" leave the picture in place, so the values reach the writer as they
    // were read. In ties.exr red is 1 + 2^-11, midway between the halves 1 and 1 + 2^-10: rounding
    // to even stores 1, rounding up stores the other.
    const Case cases[] = {
        {"rgba8.png", "out8.png", {}},
        {"rgba16.png", "out16.png", {}},
        {"half-zip.exr", "out-half.exr", {}},
        {"half-zips-window.exr", "out-window.exr", {}},
        {"rgba8.png", "out-float.exr", {"--depth", "float"}},
        {"float-piz.exr", "out-zip.exr", {"--type", "half", "--compression", "zip"}},
        {"rgba16.png", "out-aspect.png", {"--pixel-aspect", "2"}},
        {"ties.exr", "out-ties.exr", {"--type", "half", "--reach", "0"}},
        {"noise.exr", "out-noise.exr", {"--compression", "zip", "--reach", "0"}},
        // JPEG from each depth, the source's sampling kept, the pixel aspect in the density.
        {"rgba8.png", "out8.jpg", {}},
        {"rgba16.png", "out16.jpg", {}},
        {"half-zip.exr", "out-half.jpg", {}},
        {"oiio-444.jpg", "out444.jpg", {}},
        {"magick-422.jpg", "out422.jpg", {}},
        {"magick-progressive.jpg", "out-progressive.jpg", {}},
        {"rgba8.png", "out-aspect.jpg", {"--pixel-aspect", "2"}},
    };
    // One folder serves all cases, so each output name in the table must be used once; the
    // "windows-" and "linux-" prefixes keep the two builds' files apart.
    Folder out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args{"render", file(c.input).string(), "-q"};
        // Stops before "--stats" and "-q": this run is only to write a file, and "-q" is already
        // given. The case's own options follow the drag.
        args.insert(args.end(), Drag.begin(), Drag.end() - 2);
        args.insert(args.end(), c.more.begin(), c.more.end());
        std::vector<std::string> onWindows = args, onLinux = args;
        onWindows.insert(onWindows.end(), {"-o", "windows-" + std::string(c.output)});
        onLinux.insert(onLinux.end(), {"-o", "linux-" + std::string(c.output)});
        const Outcome w = WineRun(onWindows, "", out.path()).wait();
        const Outcome l = WineRun(onLinux, "", out.path(), Build::Linux).wait();
        ASSERT_EQ(w.code, 0) << w.err;
        ASSERT_EQ(l.code, 0) << l.err;
        // Both files go through the same Linux reader, so a difference can only come from how they
        // were written. The decoded pixels are compared, not the bytes of the files, since two
        // encoders may compress the same picture differently. A reach of 0 keeps the drag from
        // changing it.
        auto readBack = [&](const std::string& name) {
            return WineRun({"render", (out.path() / name).string(), "--reach", "0", "--stats", "-q"}, "", out.path(),
                           Build::Linux)
                .wait();
        };
        const Outcome fromWindows = readBack("windows-" + std::string(c.output));
        const Outcome fromLinux = readBack("linux-" + std::string(c.output));
        ASSERT_EQ(fromWindows.code, 0) << fromWindows.err;
        for (const char* key : Described)
            EXPECT_EQ(statsField(fromWindows.out, key), statsField(fromLinux.out, key))
                << key << "\n" << fromWindows.out;
        // The display window, which the read-back render does not show.
        auto displayWindow = [&](const std::string& name) {
            const std::string listing = (out.path() / (name + ".info")).string();
            const std::string command = "oiiotool --info -v '" + (out.path() / name).string() + "' > '" + listing + "' 2>&1";
            // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda
            // returning a string does not allow.
            EXPECT_EQ(std::system(command.c_str()), 0) << slurp(listing);
            std::istringstream lines(slurp(listing));
            std::string found;
            // Collects every matching line, so size and origin are both compared. Where oiiotool
            // prints none the result is empty, and two empty results count as equal.
            for (std::string line; std::getline(lines, line);)
                if (contains(line, "full/display")) found += line + "\n";
            fs::remove(listing);
            return found;
        };
        // (oiiotool lists it where it differs from the data window.)
        EXPECT_EQ(displayWindow("windows-" + std::string(c.output)), displayWindow("linux-" + std::string(c.output)));
    }
}

// The output keeps the input's channels where its format can and the render
// needs no more: the same channels, pixels and warnings as on Linux.
TEST_F(WindowsImages, WrittenWithTheInputsChannelsAsOnLinux) {
    NEED_WINDOWS_BUILD();
    // No reach and no radius: nothing is moved, so no transparent parts appear and the output
    // needs no alpha that the input lacks.
    const std::vector<std::string> still = {"--reach", "0", "--radius", "0"};
    const std::vector<std::string> drag(Drag.begin(), Drag.end() - 2); // without --stats -q
    struct Case {
        const char* input;
        const char* output;
        bool dragged; // the drag leaves transparent parts behind
        const char* channels; // what oiiotool lists
    };
    // Pairs with the same files show what the drag adds: grey8.png stays "Y" when still and
    // becomes "Y, A" when dragged. JPEG has no alpha, so there the dragged grey stays "Y". PNG has
    // no form with alpha alone, so matte.exr becomes "R, G, B, A".
    const Case cases[] = {
        {"grey8.png", "out.png", false, "Y"},
        {"grey8.png", "out.png", true, "Y, A"},
        {"grey16-alpha.png", "out.png", false, "Y, A"},
        {"rgb8.png", "out.png", false, "R, G, B"},
        {"rgb8.png", "out.png", true, "R, G, B, A"},
        {"rgba8.png", "out.png", false, "R, G, B, A"},
        {"magick-grey.jpg", "out.jpg", false, "Y"},
        {"magick-grey.jpg", "out.jpg", true, "Y"},
        {"magick-grey.jpg", "out.png", false, "Y"},
        {"rgba8.png", "out.jpg", false, "R, G, B"},
        {"oiio-420.jpg", "out.exr", false, "R, G, B"},
        {"grey.exr", "out.exr", false, "Y"},
        {"grey.exr", "out.png", false, "Y"}, // 16 bits, from float
        {"grey.exr", "out.exr", true, "Y, A"},
        {"grey-alpha.exr", "out.exr", false, "Y, A"},
        {"half-zip.exr", "out.exr", false, "R, G, B, A"},
        {"matte.exr", "out.exr", false, "A"},
        {"matte.exr", "out.exr", true, "A"},
        {"matte.exr", "out.png", false, "R, G, B, A"},
    };
    auto channelsOf = [](const fs::path& f) {
        const std::string listing = f.string() + ".info";
        const std::string command = "oiiotool --info -v '" + f.string() + "' > '" + listing + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << slurp(listing);
        std::istringstream lines(slurp(listing));
        std::string found;
        // The offset 14 is the length of "channel list: ". If no line has it the result stays
        // empty, which matches no row of the table, so a changed listing fails the test.
        for (std::string line; std::getline(lines, line);)
            if (const size_t at = line.find("channel list: "); at != std::string::npos) found = line.substr(at + 14);
        fs::remove(listing);
        return found;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output + (c.dragged ? ", dragged" : ""));
        // Two folders let both builds get the very same arguments, the relative output name
        // included. Their messages then name the same paths and can be compared line by line.
        Folder onWindows, onLinux;
        std::vector<std::string> args{"render", file(c.input).string(), "-q", "-o", c.output};
        // Both ends are chosen by the same condition; they must always come from the same vector.
        args.insert(args.end(), c.dragged ? drag.begin() : still.begin(), c.dragged ? drag.end() : still.end());
        WineRun windows(args, "", onWindows.path()), linux(args, "", onLinux.path(), Build::Linux);
        const Outcome w = windows.wait(), l = linux.wait();
        ASSERT_EQ(w.code, 0) << w.err;
        ASSERT_EQ(l.code, 0) << l.err;
        // Each build is held to the table and not just to the other, so an error that both share
        // is found too.
        EXPECT_EQ(channelsOf(onWindows.path() / c.output), c.channels);
        EXPECT_EQ(channelsOf(onLinux.path() / c.output), c.channels);
        // Every warning Linux gives about the output, Windows gives too.
        std::istringstream warnings(l.err);
        for (std::string line; std::getline(warnings, line);) EXPECT_TRUE(contains(w.err, line)) << line << "\n" << w.err;
        // Returns the running process and not its outcome, so that both read-backs are started
        // before the first is waited for.
        auto readBack = [&](const Folder& from) {
            return std::make_unique<WineRun>(
                std::vector<std::string>{"render", (from.path() / c.output).string(), "--reach", "0", "--stats", "-q"},
                "", from.path(), Build::Linux);
        };
        auto fromWindows = readBack(onWindows), fromLinux = readBack(onLinux);
        const Outcome a = fromWindows->wait(), b = fromLinux->wait();
        ASSERT_EQ(a.code, 0) << a.err;
        EXPECT_EQ(statsField(a.out, "sha256"), statsField(b.out, "sha256"));
    }
}

// What a file holds beyond the pixels and this build cannot keep is named.
TEST_F(WindowsImages, WhatItCannotCarryIsNamed) {
    NEED_WINDOWS_BUILD();
    Folder out;
    // The render still succeeds: what is lost is a warning, and "-q" does not silence it.
    const Outcome r =
        WineRun({"render", file("half-zip.exr").string(), "-q", "-o", "out.exr"}, "", out.path()).wait();
    EXPECT_EQ(r.code, 0) << r.err;
    // oiiotool stamps its name and the command in the file.
    EXPECT_TRUE(contains(r.err, "not carried to the output by this build of vresk: its attributes")) << r.err;
    EXPECT_TRUE(contains(r.err, "Software")) << r.err;
}

// Refusals name the file and what the build reads or writes, and leave nothing.
TEST_F(WindowsImages, FormatsItHasNoCodecForAreRefusedByName) {
    NEED_WINDOWS_BUILD();
    Folder out;
    const Outcome tiff = WineRun({"render", file("plate.tif").string(), "-q", "-o", "out.png"}, "", out.path()).wait();
    EXPECT_EQ(tiff.code, 1) << tiff.err;
    EXPECT_TRUE(contains(tiff.err, "is a TIFF file, which this build of vresk does not read (it reads PNG, JPEG and "
                                   "OpenEXR)"))
        << tiff.err;
    const Outcome tifOut = WineRun({"render", file("rgba8.png").string(), "-q", "-o", "out.tif"}, "", out.path()).wait();
    EXPECT_NE(tifOut.code, 0);
    EXPECT_TRUE(contains(tifOut.err, "unsupported output format '.tif' (this build of vresk writes .exr, .png and .jpg)"))
        << tifOut.err;
    // The limit is on writing alone: float-piz.exr, read in a test above, is compressed this way.
    const Outcome piz = WineRun({"render", file("rgba8.png").string(), "-q", "-o", "out.exr", "--compression", "piz"},
                                "", out.path())
                            .wait();
    EXPECT_NE(piz.code, 0);
    EXPECT_TRUE(contains(piz.err, "cannot be written with piz compression by this build of vresk")) << piz.err;
    // A JPEG cut short would decode with a grey band where its end was.
    std::vector<uint8_t> jpeg = vresk::testing::readBytes(file("oiio-420.jpg"));
    // The first half keeps the headers, so the file is still taken for a JPEG and the fault shows
    // only while decoding. The message expected below is libjpeg's own, which for that library is
    // a warning and not an error; the exit status of 1 requires vresk to refuse the file all the
    // same.
    jpeg.resize(jpeg.size() / 2);
    const fs::path cut = out.path() / "cut.jpg";
    vresk::testing::writeBytes(cut, jpeg);
    const Outcome damaged = WineRun({"render", cut.string(), "-q", "-o", "out.png"}, "", out.path()).wait();
    EXPECT_EQ(damaged.code, 1) << damaged.err;
    EXPECT_TRUE(contains(damaged.err, "cut.jpg': is damaged: Premature end of JPEG file")) << damaged.err;
    // The damaged input lies in the same folder, so it has to go before the check that none of the
    // four refused renders left a file.
    fs::remove(cut);
    EXPECT_EQ(out.entries(), std::vector<std::string>{});
}

// "C:\...\in.png" and "/.../in.png", before or after the options, are inputs.
TEST_F(WindowsImages, DriveLetterAndSlashPathsAreInputsWhereverTheyStand) {
    NEED_WINDOWS_BUILD();
    // A folder on the prefix's drive C:, beside the build's own Windows.
    const fs::path driveC = fs::path(windowsVresk()).parent_path().parent_path() / "wine" / "drive_c";
    // Checked first because create_directories below would make a missing prefix folder itself,
    // and the test would then run against a drive C: that Wine does not use.
    ASSERT_TRUE(fs::is_directory(driveC)) << driveC;
    // The prefix is shared, so the process id keeps test processes that run at the same time out
    // of each other's folder.
    const std::string name = "vresk-paths-" + std::to_string(getpid());
    fs::create_directories(driveC / name);
    fs::copy_file(file("rgba8.png"), driveC / name / "in.png", fs::copy_options::overwrite_existing);
    const std::string onC = "C:\\" + name + "\\in.png";
    const std::string slash = file("rgba8.png").string();
    // Wine maps Z: to the root of the file system by default, so /tmp/in.png becomes
    // Z:\tmp\in.png.
    std::string onZ = "Z:" + slash;
    std::replace(onZ.begin(), onZ.end(), '/', '\\');

    Folder out;
    const Outcome reference =
        WineRun({"render", slash, "--stats", "-q", "-o", "linux.exr"}, "", out.path(), Build::Linux).wait();
    ASSERT_EQ(reference.code, 0) << reference.err;
    // The input stands first, last and between options. A leading slash is the sign of an option
    // in many Windows programs, so such a path must not be taken for one.
    const std::vector<std::vector<std::string>> runs = {
        {"render", onC, "-o", "c.exr", "--stats", "-q"},
        {"render", "--stats", "-q", "-o", "slash.exr", slash},
        {"render", slash, "--stats", "-q", "-o", "slash2.exr"},
        {"render", "-q", onZ, "--stats", "-o", "z.exr"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        const Outcome r = WineRun(args, "", out.path()).wait();
        // Not fatal, so that a failed run does not skip the other runs or the removal of the
        // folder on drive C: after the loop.
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(statsField(r.out, "sha256"), statsField(reference.out, "sha256")) << r.out << r.err;
    }
    fs::remove_all(driveC / name);
    // The hashes come from the statistics and say nothing about the files, so their existence is
    // checked separately.
    for (const char* f : {"c.exr", "slash.exr", "slash2.exr", "z.exr"}) EXPECT_TRUE(fs::exists(out.path() / f)) << f;
}

} // namespace

namespace {

// The README says to copy the module beside vresk.exe and nothing else: every
// library it needs is linked in, zlib and the C++ runtime included.
TEST(WindowsVresk, ImportsOnlyWhatWindowsHas) {
    // Has to come before windowsVresk() is used below: that returns null when no Windows build is
    // named, and a std::string must not be built from null.
    NEED_WINDOWS_BUILD();
    wine::Folder folder;
    const std::string listing = (folder.path() / "imports").string();
    const std::string command = "x86_64-w64-mingw32-objdump -p '" + std::string(wine::windowsVresk()) + "' > '" +
                                listing + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << wine::slurp(listing);
    std::vector<std::string> dlls;
    std::istringstream lines(wine::slurp(listing));
    // objdump prints one "DLL Name: " line for each entry of the import table; the name starts 10
    // characters after the match.
    for (std::string line; std::getline(lines, line);)
        if (const size_t at = line.find("DLL Name: "); at != std::string::npos) dlls.push_back(line.substr(at + 10));
    // Sorted and without repeats, the list does not depend on the order the linker chose or on a
    // library having several entries. The comparison is exact: an additional library fails, and so
    // does a missing one.
    std::sort(dlls.begin(), dlls.end());
    dlls.erase(std::unique(dlls.begin(), dlls.end()), dlls.end());
    EXPECT_EQ(dlls, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
}

} // namespace

namespace {

// A plate sequence in and out, keyframed: each frame's file reads back on
// Linux as the one Linux vresk wrote.
TEST(WindowsSequences, EveryFrameAsOnLinux) {
    NEED_WINDOWS_BUILD();
    // The plates have their own folder, so the count of files below sees outputs only.
    wine::Folder in, outW, outL;
    const std::string card = "oiiotool --pattern fill:topleft=1,0,0,1:topright=0,1,0,0.3:bottomleft=0,0,1,1:"
                             "bottomright=1,1,1,0.6 160x120 4 -d uint16 -o ";
    for (int f = 10; f <= 12; ++f) {
        const std::string command = card + (in.path() / ("plate." + std::to_string(f) + ".png")).string() + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Frame 11 has no key of its own, so its drag must come from those at 10 and 12; it is where
    // the builds' keyframe arithmetic could part.
    const std::vector<std::string> args{"render", (in.path() / "plate.##.png").string(), "-o", "drag.%04d.exr",
                                        "--frames", "10-12", "--to", "10:80,60", "--to", "12:140,30",
                                        "--from", "60,60", "--radius", "50", "-q"};
    const wine::Outcome w = wine::WineRun(args, "", outW.path()).wait();
    const wine::Outcome l = wine::WineRun(args, "", outL.path(), wine::Build::Linux).wait();
    ASSERT_EQ(w.code, 0) << w.err;
    ASSERT_EQ(l.code, 0) << l.err;
    // Exactly one file for each frame, with nothing else left beside them.
    EXPECT_EQ(outW.entries().size(), 3u);
    for (int f = 10; f <= 12; ++f) {
        // The "00" stands for the padding of %04d and holds for frames of two digits only: 10
        // gives drag.0010.exr.
        const std::string name = "drag.00" + std::to_string(f) + ".exr";
        SCOPED_TRACE(name);
        auto readBack = [&](const wine::Folder& from) {
            return wine::WineRun({"render", (from.path() / name).string(), "--reach", "0", "--stats", "-q"}, "",
                                 from.path(), wine::Build::Linux)
                .wait();
        };
        const wine::Outcome a = readBack(outW), b = readBack(outL);
        ASSERT_EQ(a.code, 0) << a.err;
        for (const char* key : {"sha256", "width", "height", "originX", "originY"})
            EXPECT_EQ(wine::statsField(a.out, key), wine::statsField(b.out, key)) << key;
    }
}

} // namespace
