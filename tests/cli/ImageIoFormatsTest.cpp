// Files as other tools make them (written here with OpenImageIO and OpenEXR
// directly), read and written back through vresk's image library: colour,
// metadata, pixel type, canvas, and a warning for whatever is left behind.
#include "support/ImageFixtures.h"
#include "imageio/ImageFile.h"

#include <ImfInputFile.h>
#include <ImfIntAttribute.h>
#include <ImfMatrixAttribute.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>
#include <ImfStringVectorAttribute.h>
#include <ImfVecAttribute.h>
#include <OpenImageIO/imageio.h>
#include <png.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace vresk {
namespace {

using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;
using testing::TempFolder;

// One image of a file under test: the spec that says how it is stored and the samples handed to
// the writer. The samples stay floats whatever type the spec names; OpenImageIO converts them on
// writing, so a check has to allow for that conversion.
struct Part {
    ImageSpec imageSpec;
    std::vector<float> pixels; // every channel of every pixel
};

// Distinct values in 0..1 for every channel of every pixel.
std::vector<float> ramp(const ImageSpec& imageSpec, float scale = 1.0f) {
    // The step of 37 shares no factor with 101, so 101 samples in a row all differ: 0, 0.37, 0.74,
    // 0.10 and so on, after which the series starts again. A swapped channel or a shifted pixel
    // therefore shows up as a wrong value.
    std::vector<float> v(size_t(imageSpec.width) * imageSpec.height * imageSpec.nchannels);
    for (size_t i = 0; i < v.size(); ++i) v[i] = scale * float((i * 37) % 101) / 100.0f;
    return v;
}

// Builds a part filled with the ramp. A test that wants other pixels overwrites them afterwards,
// and extra attributes go on the returned spec before it is written.
Part part(int width, int height, std::vector<std::string> channels, TypeDesc type, const char* name = nullptr) {
    Part p;
    p.imageSpec = ImageSpec(width, height, int(channels.size()), type);
    p.imageSpec.channelnames = channels;
    // For four channels the ImageSpec constructor picks an alpha channel by position. The names
    // were just replaced, so that guess is dropped and alpha is looked up by name; a set without
    // "A", such as R, G, B, Z, must end up with none.
    p.imageSpec.alpha_channel = -1;
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i] == "A") p.imageSpec.alpha_channel = int(i);
    // For a multi-part EXR this becomes the part's name, which the part selection and the warnings
    // are tested against.
    if (name) p.imageSpec.attribute("name", name);
    p.pixels = ramp(p.imageSpec);
    return p;
}

// Writes the parts in order as the subimages of one file. The fatal assertions return from this
// helper alone, so after a failure the calling test still runs on and reports further errors.
void writeWithLibrary(const std::filesystem::path& path, std::vector<Part>& parts) {
    auto out = ImageOutput::create(path.string());
    // Without an output object there is nothing to ask for the reason, so the library's global
    // error is used here; later failures are reported by the object itself.
    ASSERT_TRUE(out) << OIIO::geterror();
    std::vector<ImageSpec> imageSpecs;
    for (const Part& p : parts) imageSpecs.push_back(p.imageSpec);
    // A multi-part EXR needs the headers of its parts before any pixels, so the specs are passed
    // together when there is more than one. A single part takes the plain open, which formats
    // without subimages accept too.
    ASSERT_TRUE(parts.size() == 1 ? out->open(path.string(), imageSpecs[0])
                                  : out->open(path.string(), int(imageSpecs.size()), imageSpecs.data()))
        << out->geterror();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            // The first part is already current after the open. Each later one has to be made
            // current, with the same spec that was declared for it, before its pixels are written.
            ASSERT_TRUE(out->open(path.string(), imageSpecs[i], ImageOutput::AppendSubimage)) << out->geterror();
        }
        ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, parts[i].pixels.data())) << out->geterror();
    }
    ASSERT_TRUE(out->close()) << out->geterror();
}

// Gives the spec of the first subimage as OpenImageIO sees it, independently of vresk's own
// reader. If the file can't be opened, the failure is recorded and a default spec is returned, so
// the caller's comparisons fail instead of crashing.
ImageSpec specOf(const std::filesystem::path& path) {
    auto in = ImageInput::open(path.string());
    EXPECT_TRUE(in) << OIIO::geterror();
    return in ? in->spec() : ImageSpec();
}

// The value a pixel's channel was given, as the file's type holds it.
float sampleOf(const Part& p, int x, int y, int channel) {
    // x and y count from the first stored pixel, not from the canvas origin in the spec. In a 6
    // pixel wide RGBA part, pixel (5, 0) channel 0 is index 20, and 20 * 37 % 101 = 33 gives 0.33.
    return p.pixels[(size_t(y) * p.imageSpec.width + x) * p.imageSpec.nchannels + channel];
}

// The words must all occur in one and the same warning, in any order. Words spread over several
// warnings don't count as a match.
bool warned(const ImageInfo& info, const std::vector<std::string>& words) {
    for (const std::string& w : info.warnings) {
        bool all = true;
        for (const std::string& word : words) all = all && w.find(word) != std::string::npos;
        if (all) return true;
    }
    return false;
}

std::string warnings(const ImageInfo& info) {
    std::string s;
    for (const std::string& w : info.warnings) s += w + "\n";
    return s;
}

// The refusal has to come from the reader's constructor, before any pixels are asked for. The
// message must quote the path in single quotes and contain the given text; an exception of another
// type is not caught here and fails the test.
void expectRefused(const std::filesystem::path& path, const ReadOptions& options, const std::string& says) {
    try {
        ImageReader reader(path, options);
        ADD_FAILURE() << path << " was opened";
    } catch (const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("'" + path.string() + "'"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
}

TEST(ImageFormats, LuminanceChromaExrComesInAsColour) {
    TempFolder folder;
    const int w = 16, h = 12;
    std::vector<Imf::Rgba> written(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) written[size_t(y) * w + x] = Imf::Rgba(x / 16.0f, y / 12.0f, 0.5f, 1.0f);
    const auto path = folder / "yc.exr";
    {
        // The inner scope matters: the file is complete only once the output object is destroyed,
        // and it is opened again right after.
        Imf::RgbaOutputFile out(path.string().c_str(), w, h, Imf::WRITE_YCA);
        out.setFrameBuffer(written.data(), 1, size_t(w));
        out.writePixels(h);
    }
    // What OpenEXR's own RGBA interface makes of the file is the reference.
    std::vector<Imf::Rgba> reference(size_t(w) * h);
    {
        Imf::RgbaInputFile in(path.string().c_str());
        in.setFrameBuffer(reference.data(), 1, size_t(w));
        in.readPixels(0, h - 1);
    }
    ImageReader reader(path);
    EXPECT_EQ(reader.header().info.format, "openexr");
    EXPECT_EQ(reader.header().info.pixelType, "half");
    const Image image = reader.read();
    ASSERT_EQ(image.depth(), Depth::Float);
    ASSERT_EQ(image.width(), w);
    float spread = 0.0f;
    for (size_t i = 0; i < reference.size(); ++i) {
        const PixelFloat p = image.data<PixelFloat>()[i];
        // Exact equality is right although luminance/chroma storage loses detail: both sides
        // decode the same stored file, so the loss is the same on both. The values written are not
        // compared for that reason.
        ASSERT_EQ(p.red, float(reference[i].r)) << i;
        ASSERT_EQ(p.green, float(reference[i].g)) << i;
        ASSERT_EQ(p.blue, float(reference[i].b)) << i;
        ASSERT_EQ(p.alpha, float(reference[i].a)) << i;
        spread = std::max(spread, std::fabs(p.red - p.green));
    }
    // Equal channels would mean that luminance alone was used. The source goes up to 0.9375 in red
    // where green is 0, so 0.3 leaves ample room for what subsampled chroma loses.
    EXPECT_GT(spread, 0.3f) << "came in grey";
    // Written back as RGB(A) half: the colour is kept.
    const auto out = folder / "out.exr";
    // The options are, in order, the source's info, a pixel type, a compression and the pixel
    // aspect. The info is passed by pointer, so the reader has to outlive the call.
    writeImage(out, image, {&reader.header().info, "", "", 1.0});
    const ImageSpec imageSpec = specOf(out);
    EXPECT_EQ(imageSpec.format, TypeDesc::HALF);
    EXPECT_EQ(imageSpec.channelnames, (std::vector<std::string>{"R", "G", "B", "A"}));
}

// Every attribute of a luminance/chroma file's header reaches the output, as
// OpenEXR reads it there; what becomes of the luminance and chroma is said.
TEST(ImageFormats, LuminanceChromaExrKeepsItsAttributes) {
    TempFolder folder;
    const int w = 16, h = 12;
    std::vector<Imf::Rgba> written(size_t(w) * h, Imf::Rgba(0.5f, 0.25f, 0.125f, 1.0f));
    const auto path = folder / "yc.exr";
    Imath::M44f camera;
    // One element off the diagonal makes the matrix differ from both the identity and its own
    // transpose, so a reset or a transposed copy fails the comparison below.
    camera[3][0] = 7.0f;
    {
        Imf::Header header(w, h);
        Imf::addOwner(header, "Studio");
        Imf::addComments(header, "a plate");
        header.insert("shot", Imf::StringAttribute("sh010"));
        header.insert("take", Imf::IntAttribute(3));
        header.insert("exposure", Imf::FloatAttribute(1.5f));
        header.insert("worldToCamera", Imf::M44fAttribute(camera));
        header.insert("lensShift", Imf::V2fAttribute(Imath::V2f(0.25f, -0.5f)));
        header.insert("cameras", Imf::StringVectorAttribute({"left", "right"}));
        Imf::RgbaOutputFile out(path.string().c_str(), header, Imf::WRITE_YC);
        out.setFrameBuffer(written.data(), 1, size_t(w));
        out.writePixels(h);
    }
    ImageReader reader(path);
    const Image image = reader.read();
    const auto out = folder / "out.exr";
    std::vector<std::string> warnings;
    WriteOptions options{&reader.header().info, "", "", 1.0};
    // Messages raised while writing are collected in this vector, apart from those of the reader,
    // which sit in the header's info.
    options.warnings = &warnings;
    writeImage(out, image, options);
    // The header is copied because the InputFile is a temporary that is gone after this statement.
    // The attribute pointers looked up below point into this copy.
    const Imf::Header got = Imf::InputFile(out.string().c_str()).header();
    ASSERT_TRUE(Imf::hasOwner(got));
    EXPECT_EQ(Imf::owner(got), "Studio");
    ASSERT_TRUE(Imf::hasComments(got));
    EXPECT_EQ(Imf::comments(got), "a plate");
    auto find = [&](const char* name) -> const Imf::Attribute* {
        const auto at = got.find(name);
        return at == got.end() ? nullptr : &at.attribute();
    };
    // The casts check the type as well as the presence: an attribute that came through as a string
    // instead of a matrix, say, gives null just as a missing one does. The single assertion after
    // them covers both cases.
    auto* shot = dynamic_cast<const Imf::StringAttribute*>(find("shot"));
    auto* take = dynamic_cast<const Imf::IntAttribute*>(find("take"));
    auto* exposure = dynamic_cast<const Imf::FloatAttribute*>(find("exposure"));
    auto* worldToCamera = dynamic_cast<const Imf::M44fAttribute*>(find("worldToCamera"));
    auto* lensShift = dynamic_cast<const Imf::V2fAttribute*>(find("lensShift"));
    auto* cameras = dynamic_cast<const Imf::StringVectorAttribute*>(find("cameras"));
    ASSERT_TRUE(shot && take && exposure && worldToCamera && lensShift && cameras) << "an attribute was lost";
    EXPECT_EQ(shot->value(), "sh010");
    EXPECT_EQ(take->value(), 3);
    EXPECT_EQ(exposure->value(), 1.5f);
    EXPECT_EQ(worldToCamera->value(), camera);
    EXPECT_EQ(lensShift->value(), Imath::V2f(0.25f, -0.5f));
    EXPECT_EQ(cameras->value(), (std::vector<std::string>{"left", "right"}));
    // Exactly one warning is expected, so an attribute reported as dropped fails here even if its
    // value did arrive.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("luminance and chroma are written as RGB"), std::string::npos) << warnings[0];
    // The source was written without alpha, so none is added. The test before this one stores
    // alpha 1 explicitly and expects an A channel in the output, although its pixels are just as
    // opaque.
    EXPECT_EQ(specOf(out).channelnames, (std::vector<std::string>{"R", "G", "B"})) << "opaque: no alpha";
}

TEST(ImageFormats, LuminanceChromaExrKeepsDistinctDataAndDisplayWindows) {
    TempFolder folder;
    // Pixels from (2, 4) to (17, 13) (chroma needs even corners); the frame from
    // (-1, 0) to (20, 15), inclusive.
    const Imath::Box2i data({2, 4}, {17, 13}), display({-1, 0}, {20, 15});
    // OpenEXR windows include their last pixel, hence the + 1: 17 - 2 + 1 = 16 wide and 13 - 4 + 1
    // = 10 high. Bounds end one past the last pixel, so the same window is {2, 4, 18, 14} below.
    const int w = data.max.x - data.min.x + 1, h = data.max.y - data.min.y + 1;
    std::vector<Imf::Rgba> written(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) written[size_t(y) * w + x] = Imf::Rgba(x / 16.0f, y / 12.0f, 0.25f, 1.0f);
    const auto path = folder / "windows.exr";
    {
        Imf::RgbaOutputFile out(path.string().c_str(), Imf::Header(display, data), Imf::WRITE_YCA);
        // OpenEXR addresses the buffer by absolute pixel coordinates. The base is therefore moved
        // back by 2 + 4 * 16 = 66 pixels, so that pixel (2, 4) falls on the first element of the
        // vector.
        out.setFrameBuffer(Imf::ComputeBasePointer(written.data(), data), 1, size_t(w));
        out.writePixels(h);
    }
    ImageReader reader(path);
    const ImageHeader& header = reader.header();
    EXPECT_EQ(header.width, w);
    EXPECT_EQ(header.height, h);
    EXPECT_EQ(header.originX, 2);
    EXPECT_EQ(header.originY, 4);
    // The inclusive frame from -1 to 20 and from 0 to 15 becomes {-1, 0, 21, 16}, which is 22 by
    // 16 pixels, the full size expected from the written file.
    EXPECT_EQ(header.frame, (Bounds{-1, 0, 21, 16}));
    const Image image = reader.read();
    EXPECT_EQ(image.bounds(), (Bounds{2, 4, 18, 14}));
    EXPECT_EQ(image.frame, (Bounds{-1, 0, 21, 16}));
    // Written back, both windows are where they were.
    const auto out = folder / "out.exr";
    writeImage(out, image, {&header.info, "", "", 1.0});
    const ImageSpec imageSpec = specOf(out);
    EXPECT_EQ(std::tuple(imageSpec.x, imageSpec.y, imageSpec.width, imageSpec.height), std::tuple(2, 4, w, h));
    EXPECT_EQ(std::tuple(imageSpec.full_x, imageSpec.full_y, imageSpec.full_width, imageSpec.full_height),
              std::tuple(-1, 0, 22, 16));
}

TEST(ImageFormats, StraightAlphaIsPremultipliedOnReadAtEveryDepth) {
    TempFolder folder;
    // A TIFF with unassociated alpha, as image editors write them: colour 0.8,
    // 0.4, 0.2 at half coverage, which is 0.4, 0.2, 0.1 premultiplied.
    for (const TypeDesc type : {TypeDesc::UINT8, TypeDesc::UINT16, TypeDesc::FLOAT}) {
        SCOPED_TRACE(type.c_str());
        std::vector<Part> parts = {part(3, 2, {"R", "G", "B", "A"}, type)};
        // Tells the writer that the colours are already straight, so they are stored as given and
        // marked as such. Without it the library would take them for premultiplied.
        parts[0].imageSpec.attribute("oiio:UnassociatedAlpha", 1);
        for (size_t i = 0; i < parts[0].pixels.size(); i += 4) {
            parts[0].pixels[i] = 0.8f;
            parts[0].pixels[i + 1] = 0.4f;
            parts[0].pixels[i + 2] = 0.2f;
            parts[0].pixels[i + 3] = 0.5f;
        }
        const auto path = folder / (std::string("straight-") + type.c_str() + ".tif");
        writeWithLibrary(path, parts);
        const Image image = readImage(path);
        // Halving a float is exact, so the products can be compared for equality. Integer depths
        // are compared through the premultiply helpers instead, since their result depends on
        // rounding.
        if (type == TypeDesc::FLOAT) {
            const PixelFloat p = image.row<PixelFloat>(1)[2];
            EXPECT_EQ(p.alpha, 0.5f);
            EXPECT_EQ(p.red, 0.8f * 0.5f);
            EXPECT_EQ(p.green, 0.4f * 0.5f);
            EXPECT_EQ(p.blue, 0.2f * 0.5f);
        } else if (type == TypeDesc::UINT16) {
            const Pixel16 p = image.row<Pixel16>(1)[2];
            // Half coverage falls between two integers and is rounded up: 0.5 * 65535 = 32767.5 is
            // stored as 32768, and in the 8-bit case 127.5 as 128. The colours are whole: 0.8 *
            // 65535 = 52428 and 0.8 * 255 = 204.
            EXPECT_EQ(p.alpha, 32768);
            EXPECT_EQ(p.red, premultiply16(52428, 32768));
            EXPECT_EQ(p.blue, premultiply16(13107, 32768));
        } else {
            const Pixel8 p = image.row<Pixel8>(1)[2];
            EXPECT_EQ(p.alpha, 128);
            EXPECT_EQ(p.red, premultiply8(204, 128));
            EXPECT_EQ(p.blue, premultiply8(51, 128));
        }
    }
}

TEST(ImageFormats, MultiPartExrWarpsTheFirstColourPartAndNamesTheOthers) {
    TempFolder folder;
    std::vector<Part> parts = {part(6, 4, {"Z"}, TypeDesc::FLOAT, "depth"),
                               part(6, 4, {"R", "G", "B", "A"}, TypeDesc::HALF, "beauty"),
                               part(6, 4, {"R", "G", "B", "A"}, TypeDesc::HALF, "matte")};
    // A flat value tells this part from the beauty part, which has the same size, channels and
    // ramp. 0.25 is exact in half, so it can be compared without conversion.
    for (float& v : parts[2].pixels) v = 0.25f;
    const auto path = folder / "parts.exr";
    writeWithLibrary(path, parts);

    ImageReader byDefault(path);
    // The depth part comes first but holds no colour, so part 1 is the default. One warning has to
    // name the part that was taken, the two left out and the option that selects another.
    EXPECT_TRUE(warned(byDefault.header().info, {"part 1 'beauty'", "part 0 'depth'", "part 2 'matte'", "--part"}))
        << warnings(byDefault.header().info);
    const Image beauty = byDefault.read();
    // The ramp's 0.33 has no exact half value, so the expected number goes through half as the
    // stored one did.
    EXPECT_EQ(beauty.data<PixelFloat>()[5].red, float(Imath::half(sampleOf(parts[1], 5, 0, 0))));
    // A part can be chosen by its name or by its index counted from 0; both must lead to the same
    // pixels.
    for (const char* choice : {"matte", "2"}) {
        const Image matte = readImage(path, {choice, ""});
        EXPECT_EQ(matte.data<PixelFloat>()[7].green, 0.25f) << choice;
    }
    // The index is valid but the part holds nothing that can be warped. That is an error of its
    // own, distinct from the unknown part name below, whose message lists what there is to choose
    // from.
    expectRefused(path, {"0", ""}, "no R, G, B, Y or A channels (it has: Z)");
    expectRefused(path, {"nope", ""}, "has no part 'nope' (it has: part 0 'depth', part 1 'beauty', part 2 'matte')");
}

TEST(ImageFormats, AChannelBesideTheOnlyLayerIsNamedWithoutOfferingAnother) {
    TempFolder folder;
    const auto path = folder / "depth.exr";
    std::vector<Part> parts = {part(6, 4, {"R", "G", "B", "Z"}, TypeDesc::HALF)};
    writeWithLibrary(path, parts);
    ImageReader reader(path);
    const ImageInfo& info = reader.header().info;
    EXPECT_TRUE(warned(info, {"depth.exr", "warping its colour channels only; channels not in the output: Z"}))
        << warnings(info);
    // Z belongs to no other colour layer, so choosing a layer could not bring it into the output.
    // Offering the option here would mislead.
    EXPECT_FALSE(warned(info, {"--layer"})) << warnings(info);
}

TEST(ImageFormats, ExrLayersExtraChannelsDisplayWindowAndAttributes) {
    TempFolder folder;
    std::vector<Part> parts = {part(10, 8, {"R", "G", "B", "A", "Z", "diffuse.R", "diffuse.G", "diffuse.B"}, TypeDesc::HALF)};
    ImageSpec& imageSpec = parts[0].imageSpec;
    // The data window starts left of the frame and below its top, and covers only part of it. Data
    // bounds and frame thus differ on each side and can't be mixed up unnoticed: {-3, 2, 7, 10}
    // against {0, 0, 20, 16}.
    imageSpec.x = -3;
    imageSpec.y = 2;
    imageSpec.full_x = 0;
    imageSpec.full_y = 0;
    imageSpec.full_width = 20;
    imageSpec.full_height = 16;
    imageSpec.attribute("PixelAspectRatio", 2.0f);
    const float chromaticities[8] = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f};
    imageSpec.attribute("chromaticities", TypeDesc(TypeDesc::FLOAT, 8), chromaticities);
    imageSpec.attribute("shot", "kx_010");
    const auto path = folder / "layers.exr";
    writeWithLibrary(path, parts);

    ImageReader reader(path);
    const ImageHeader& h = reader.header();
    EXPECT_EQ(h.info.pixelAspect, 2.0);
    EXPECT_TRUE(warned(h.info, {"layers.exr", "channels not in the output: Z, diffuse.R, diffuse.G, diffuse.B", "--layer"}))
        << warnings(h.info);
    const Image image = reader.read();
    EXPECT_EQ(image.bounds(), (Bounds{-3, 2, 7, 10}));
    EXPECT_EQ(image.frame, (Bounds{0, 0, 20, 16}));
    // Channels sort by name in an EXR file: find them by name, not by place.
    const ImageSpec stored = specOf(path);
    auto channel = [&](const std::string& name) {
        // The name has to exist in the file; a missing one would give an index one past the last
        // channel.
        return int(std::find(stored.channelnames.begin(), stored.channelnames.end(), name) - stored.channelnames.begin());
    };
    std::vector<float> values(size_t(10) * 8 * stored.nchannels);
    // Reads the pixels again with OpenImageIO alone, as a reference that has been through the same
    // half storage. The unnamed reader lives until the end of the statement, long enough for the
    // call.
    ImageInput::open(path.string())->read_image(0, 0, 0, stored.nchannels, TypeDesc::FLOAT, values.data());
    auto stored_at = [&](int x, int y, const std::string& name) {
        return values[(size_t(y) * 10 + x) * stored.nchannels + channel(name)];
    };
    // Rows and columns count from the image's own corner, so row 3, column 4 is the pixel at (1,
    // 5) on the canvas. The reference is indexed in the same way.
    EXPECT_EQ(image.row<PixelFloat>(3)[4].blue, stored_at(4, 3, "B"));
    EXPECT_EQ(image.row<PixelFloat>(3)[4].alpha, stored_at(4, 3, "A"));

    ImageReader diffuse(path, {"", "diffuse"});
    // With a layer chosen the roles turn round: the unnamed layer's R, G and B are now among the
    // channels left behind, next to A and Z.
    EXPECT_TRUE(warned(diffuse.header().info, {"layer 'diffuse'", "R, G, B, A, Z"})) << warnings(diffuse.header().info);
    const Image d = diffuse.read();
    EXPECT_EQ(d.row<PixelFloat>(5)[2].green, stored_at(2, 5, "diffuse.G"));
    EXPECT_EQ(d.row<PixelFloat>(5)[2].alpha, 1.0f); // no diffuse.A: opaque
    expectRefused(path, {"", "specular"}, "has no colour layer 'specular' (it has: (unnamed: R, G, B), 'diffuse')");

    // Written back: windows, aspect and the attributes OpenImageIO copies.
    const auto out = folder / "out.exr";
    writeImage(out, image, {&h.info, "", "", 2.0});
    const ImageSpec back = specOf(out);
    EXPECT_EQ(back.x, -3);
    EXPECT_EQ(back.full_width, 20);
    EXPECT_EQ(back.get_float_attribute("PixelAspectRatio"), 2.0f);
    EXPECT_EQ(back.get_string_attribute("shot"), "kx_010");
    const OIIO::ParamValue* c = back.find_attribute("chromaticities");
    ASSERT_TRUE(c);
    // The array is checked near its end, at the seventh of eight floats, which a copy cut short
    // after the primaries would not have.
    EXPECT_EQ(c->get_float_indexed(6), 0.3127f);
}

TEST(ImageFormats, HalfDwaaExrKeepsItsTypeAndCompression) {
    TempFolder folder;
    std::vector<Part> parts = {part(64, 48, {"R", "G", "B", "A"}, TypeDesc::HALF)};
    parts[0].imageSpec.attribute("compression", "dwaa:45");
    const auto path = folder / "plate.exr";
    writeWithLibrary(path, parts);
    ImageReader reader(path);
    EXPECT_EQ(reader.header().info.pixelType, "half");
    // Compares the method's name without the level, which may follow after a colon as in the
    // "dwaa:45" asked for above.
    EXPECT_EQ(reader.header().info.compression.substr(0, 4), "dwaa");
    const Image image = reader.read();

    struct Case { const char* type; const char* compression; TypeDesc expectType; const char* expectCompression; };
    // Half with dwaa is what the source has. The other cases ask for float with zip and for piz;
    // where float is not asked for, the pixels must stay half even when the compression changes.
    for (const Case& c : {Case{"", "", TypeDesc::HALF, "dwaa"}, Case{"float", "zip", TypeDesc::FLOAT, "zip"},
                          Case{"", "piz", TypeDesc::HALF, "piz"}}) {
        SCOPED_TRACE(std::string(c.type) + " " + c.compression);
        const auto out = folder / "out.exr";
        writeImage(out, image, {&reader.header().info, c.type, c.compression, 1.0});
        const ImageSpec imageSpec = specOf(out);
        EXPECT_EQ(imageSpec.format, c.expectType);
        EXPECT_EQ(imageSpec.get_string_attribute("compression").substr(0, std::strlen(c.expectCompression)), c.expectCompression);
    }
}

TEST(ImageFormats, SixteenBitTiffKeepsItsDepthValuesAndDescription) {
    TempFolder folder;
    std::vector<Part> parts = {part(9, 7, {"R", "G", "B"}, TypeDesc::UINT16)};
    parts[0].imageSpec.attribute("ImageDescription", "plate at 16 bits");
    const auto path = folder / "plate.tif";
    writeWithLibrary(path, parts);
    ImageReader reader(path);
    const Image image = reader.read();
    ASSERT_EQ(image.depth(), Depth::Bits16);
    const Pixel16 p = image.row<Pixel16>(2)[3];
    // Pixel (3, 2) starts at sample (2 * 9 + 3) * 3 = 63, which the ramp sets to 0.08; 0.08 *
    // 65535 = 5242.8 is stored as 5243. An image cut to 8 bits on the way could not hold that
    // value.
    EXPECT_EQ(p.red, uint16_t(std::lround(sampleOf(parts[0], 3, 2, 0) * 65535.0f)));
    EXPECT_EQ(p.blue, uint16_t(std::lround(sampleOf(parts[0], 3, 2, 2) * 65535.0f)));
    // The file has no alpha channel, so the pixels come in fully opaque at this depth's maximum.
    EXPECT_EQ(p.alpha, 65535);
    const auto out = folder / "out.tif";
    writeImage(out, image, {&reader.header().info, "", "", 1.0});
    const ImageSpec imageSpec = specOf(out);
    EXPECT_EQ(imageSpec.format, TypeDesc::UINT16);
    EXPECT_EQ(imageSpec.get_string_attribute("ImageDescription"), "plate at 16 bits");
    const Image back = readImage(out);
    EXPECT_EQ(back.row<Pixel16>(2)[3].red, p.red);
}

TEST(ImageFormats, JpegComesInOpaqueAt8BitsWithItsComment) {
    TempFolder folder;
    std::vector<Part> parts = {part(16, 16, {"R", "G", "B"}, TypeDesc::UINT8)};
    for (float& v : parts[0].pixels) v = 0.6f; // flat: survives JPEG exactly enough
    parts[0].imageSpec.attribute("Compression", "jpeg:100");
    parts[0].imageSpec.attribute("ImageDescription", "from a camera");
    const auto path = folder / "photo.jpg";
    writeWithLibrary(path, parts);
    ImageReader reader(path);
    const Image image = reader.read();
    ASSERT_EQ(image.depth(), Depth::Bits8);
    const Pixel8 p = image.row<Pixel8>(8)[8];
    EXPECT_EQ(p.alpha, 255);
    // 0.6 * 255 = 153. JPEG is lossy even at quality 100, hence the tolerance of 2.
    EXPECT_NEAR(p.red, 153, 2);
    const auto out = folder / "out.png";
    writeImage(out, image, {&reader.header().info, "", "", 1.0});
    EXPECT_EQ(specOf(out).get_string_attribute("ImageDescription"), "from a camera");
    // JPEG holds no alpha: written over black.
    Image faint(Depth::Bits8, 4, 4);
    // Pixels are listed alpha first and hold premultiplied colour, so laying them over black
    // leaves the colour values as they are and just drops the alpha.
    for (int i = 0; i < 16; ++i) faint.data<Pixel8>()[i] = {128, 100, 100, 100};
    writeImage(folder / "faint.jpg", faint);
    const ImageSpec jpeg = specOf(folder / "faint.jpg");
    EXPECT_EQ(jpeg.nchannels, 3);
}

// A small but complete RGB display profile (matrix and gamma), as an
// Adobe RGB file would carry: header, seven tags, their data.
TEST(ImageFormats, CompressionIsCarriedWithinAFormatOnly) {
    TempFolder folder;
    // What the library writes for a format when nothing is asked for.
    auto libraryDefault = [&](const std::string& ext) {
        // The expected default is measured from a file written without a compression, not spelled
        // out, so the test doesn't depend on what the library picks. The spec matches the one used
        // for the cases.
        std::vector<Part> plain = {part(8, 6, {"R", "G", "B", "A"}, TypeDesc::HALF)};
        const auto path = folder / ("default" + ext);
        writeWithLibrary(path, plain);
        return std::string(specOf(path).get_string_attribute("compression"));
    };
    struct Case {
        const char* from;
        const char* compression;
        const char* to;
        std::string expect; // empty: the output format's default
    };
    // The first three cases cross formats and expect the output format's own default, even for
    // "none", a name that both formats know. The last two stay within a format and expect the
    // source's choice.
    const Case cases[] = {
        {".tif", "none", ".exr", ""},
        {".exr", "piz", ".tif", ""},
        {".exr", "none", ".tif", ""},
        {".tif", "none", ".tif", "none"},
        {".exr", "piz", ".exr", "piz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.compression + " to " + c.to);
        std::vector<Part> parts = {part(8, 6, {"R", "G", "B", "A"}, TypeDesc::HALF)};
        parts[0].imageSpec.attribute("compression", c.compression);
        const auto path = folder / (std::string("in-") + c.compression + c.from);
        writeWithLibrary(path, parts);
        ImageReader reader(path);
        // Makes sure that the source really has the compression the case is about and that the
        // reader reports it; otherwise the result for the output would prove nothing.
        ASSERT_EQ(reader.header().info.compression, c.compression);
        const auto out = folder / (std::string("out") + c.to);
        writeImage(out, reader.read(), {&reader.header().info, "", "", 1.0});
        const std::string expect = c.expect.empty() ? libraryDefault(c.to) : c.expect;
        EXPECT_EQ(specOf(out).get_string_attribute("compression"), expect);
    }
}

// The colour tags of a PNG's chunks: "gAMA 100000" (linear), "sRGB".
std::vector<std::string> colourChunks(const std::filesystem::path& path) {
    const std::vector<uint8_t> b = testing::readBytes(path);
    std::vector<std::string> out;
    // PNG stores its integers with the highest byte first, whatever the machine's own order.
    auto be32 = [&](size_t at) { return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]; };
    // Chunks start after the 8-byte signature. Each has 4 bytes of length, 4 of type, its data and
    // a 4-byte checksum, so the next one is 12 + length further on: the 13-byte IHDR at 8 is
    // followed by a chunk at 33. The walk relies on a complete, well-formed PNG. Tags are returned
    // in file order, which the comparisons of whole lists depend on.
    for (size_t at = 8; at + 8 <= b.size();) {
        const uint32_t length = be32(at);
        const std::string type(b.begin() + std::ptrdiff_t(at + 4), b.begin() + std::ptrdiff_t(at + 8));
        if (type == "gAMA" && length == 4) out.push_back("gAMA " + std::to_string(be32(at + 8)));
        if (type == "sRGB") out.push_back("sRGB");
        at += 12 + length;
    }
    return out;
}

TEST(ImageFormats, PngColourTagsCarryOver) {
    TempFolder folder;
    struct Case {
        const char* what;
        double fileGamma;
        bool srgb;
        std::vector<std::string> chunks;
    };
    // gAMA holds the file gamma times 100000 as an integer: 1 / 1.8 = 0.555556 becomes 55556. Each
    // list names the complete set of tags, so an extra sRGB chunk in the output fails as well.
    const Case cases[] = {
        {"linear", 1.0, false, {"gAMA 100000"}},
        {"gamma 1.8", 1.0 / 1.8, false, {"gAMA 55556"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::PngFixture fixture;
        fixture.width = 4;
        fixture.height = 3;
        fixture.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
        fixture.samples.assign(4 * 3 * 4, 200);
        fixture.fileGamma = c.fileGamma;
        fixture.srgb = c.srgb;
        const auto path = folder / "tagged.png";
        testing::writePngFixture(path, fixture);
        // Checks the fixture itself first, so that a mismatch in the output can be put down to the
        // reading and writing under test.
        ASSERT_EQ(colourChunks(path), c.chunks);
        ImageReader reader(path);
        const auto out = folder / "out.png";
        writeImage(out, reader.read(), {&reader.header().info, "", "", 1.0});
        EXPECT_EQ(colourChunks(out), c.chunks);
    }
}

std::vector<unsigned char> displayProfile() {
    // The size is the sum of the layout: a 128-byte header, a 4-byte tag count, seven 12-byte
    // table entries up to 216, four XYZ blocks of 20 bytes up to 296 and one curve of 16. Changing
    // a block means moving the offsets after it in the table as well as in the writes below.
    std::vector<unsigned char> p(312, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        // ICC numbers are big-endian: the first byte takes the top 8 bits, the fourth the lowest.
        for (int i = 0; i < 4; ++i) p[at + size_t(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
    };
    auto put4 = [&](size_t at, const char* text) { std::memcpy(&p[at], text, 4); };
    auto values = [&](size_t at, double x, double y, double z) {
        // ICC fixed point with 16 fraction bits: 0.9642 * 65536 = 63189.8 is stored as 63190.
        put32(at, uint32_t(std::lround(x * 65536.0)));
        put32(at + 4, uint32_t(std::lround(y * 65536.0)));
        put32(at + 8, uint32_t(std::lround(z * 65536.0)));
    };
    auto xyz = [&](size_t at, double x, double y, double z) {
        put4(at, "XYZ ");
        // The 4 bytes between the type and the values are reserved and stay zero from the vector's
        // initialisation.
        values(at + 8, x, y, z);
    };
    put32(0, uint32_t(p.size()));
    put32(8, 0x02100000);
    put4(12, "mntr");
    put4(16, "RGB ");
    put4(20, "XYZ ");
    put4(36, "acsp");
    values(68, 0.9642, 1.0, 0.8249); // the illuminant, D50
    // The three tone curves point at the same 16 bytes, which the format allows, so the gamma is
    // stored once and holds for red, green and blue alike.
    const struct { const char* tag; uint32_t at, size; } tags[] = {
        {"wtpt", 216, 20}, {"rXYZ", 236, 20}, {"gXYZ", 256, 20}, {"bXYZ", 276, 20},
        {"rTRC", 296, 16}, {"gTRC", 296, 16}, {"bTRC", 296, 16}};
    put32(128, 7);
    for (size_t i = 0; i < 7; ++i) {
        put4(132 + 12 * i, tags[i].tag);
        put32(136 + 12 * i, tags[i].at);
        put32(140 + 12 * i, tags[i].size);
    }
    xyz(216, 0.9642, 1.0, 0.8249);
    xyz(236, 0.6097, 0.3111, 0.0195);
    xyz(256, 0.2053, 0.6257, 0.0609);
    xyz(276, 0.1492, 0.0632, 0.7446);
    put4(296, "curv");
    // A count of 1 means that a single gamma value follows instead of a table of samples.
    put32(304, 1);
    // The high byte is the whole part and the low byte counts 256ths: 2 + 51 / 256 = 2.199.
    p[308] = 2, p[309] = 0x33; // gamma 2.2 as u8.8
    return p;
}

TEST(ImageFormats, PngIccProfileTextAndNonSquarePixelsCarryOver) {
    TempFolder folder;
    const std::vector<unsigned char> icc = displayProfile();
    std::vector<Part> parts = {part(8, 6, {"R", "G", "B", "A"}, TypeDesc::UINT8)};
    // The profile travels as an array of bytes whose length is part of the attribute's type, so
    // the size checked further down is the array's length in bytes.
    parts[0].imageSpec.attribute("ICCProfile", TypeDesc(TypeDesc::UINT8, int(icc.size())), icc.data());
    parts[0].imageSpec.attribute("PixelAspectRatio", 2.0f);
    parts[0].imageSpec.attribute("ImageDescription", "Adobe RGB plate");
    parts[0].imageSpec.attribute("oiio:UnassociatedAlpha", 1); // the values go into the file as they are
    const auto path = folder / "tagged.png";
    writeWithLibrary(path, parts);
    ImageReader reader(path);
    EXPECT_EQ(reader.header().info.pixelAspect, 2.0);
    const Image image = reader.read();
    // Straight alpha in the file, premultiplied here with our rounding.
    const Pixel8 p = image.row<Pixel8>(1)[2];
    // Pixel (2, 1) starts at sample (8 + 2) * 4 = 40. Its alpha, sample 43, is 0.76, stored as
    // 194; its red is 0.66, stored as 168. The product has to be taken from these stored integers,
    // not from the floats.
    const uint8_t a = uint8_t(std::lround(sampleOf(parts[0], 2, 1, 3) * 255.0f));
    EXPECT_EQ(p.alpha, a);
    EXPECT_EQ(p.red, premultiply8(uint8_t(std::lround(sampleOf(parts[0], 2, 1, 0) * 255.0f)), a));

    for (const char* name : {"out.png", "out.tif"}) {
        SCOPED_TRACE(name);
        const auto out = folder / name;
        writeImage(out, image, {&reader.header().info, "", "", 2.0});
        const ImageSpec imageSpec = specOf(out);
        // PNG keeps the aspect as two whole-number pixel densities, so the ratio read back need
        // not be exact.
        EXPECT_NEAR(imageSpec.get_float_attribute("PixelAspectRatio"), 2.0f, 1e-3f);
        EXPECT_EQ(imageSpec.get_string_attribute("ImageDescription"), "Adobe RGB plate");
        const OIIO::ParamValue* profile = imageSpec.find_attribute("ICCProfile");
        ASSERT_TRUE(profile);
        ASSERT_EQ(profile->type().size(), icc.size());
        // The profile must arrive byte for byte, in the other format as well as in PNG.
        EXPECT_EQ(std::memcmp(profile->data(), icc.data(), icc.size()), 0);
    }
    // The pixel aspect the render used is what is written.
    writeImage(folder / "square.png", image, {&reader.header().info, "", "", 1.0});
    // The source says 2.0 but the options say 1.0, and the options win. A file that carries no
    // aspect at all passes too, through the default given here.
    EXPECT_NEAR(specOf(folder / "square.png").get_float_attribute("PixelAspectRatio", 1.0f), 1.0f, 1e-3f);
}

} // namespace
} // namespace vresk

namespace vresk {
namespace {

// A grey EXR with alpha stores A before Y: every colour channel must be Y.
TEST(ImageFormats, GreyExrWithAlphaComesInGreyOnEveryChannel) {
    TempFolder folder;
    std::vector<Part> parts = {part(4, 3, {"Y", "A"}, TypeDesc::HALF)};
    for (size_t i = 0; i < parts[0].pixels.size(); i += 2) {
        // Alpha differs from the grey, so a colour channel filled from A by mistake reads 0.5
        // instead of 0.375. Both values are exact in half.
        parts[0].pixels[i] = 0.375f;
        parts[0].pixels[i + 1] = 0.5f;
    }
    const auto path = folder / "grey.exr";
    writeWithLibrary(path, parts);
    // The last pixel of the last row is read, so a wrong stride or channel step would show as
    // well.
    const PixelFloat p = readImage(path).row<PixelFloat>(2)[3];
    EXPECT_EQ(p.alpha, 0.5f);
    EXPECT_EQ(p.red, 0.375f);
    EXPECT_EQ(p.green, 0.375f);
    EXPECT_EQ(p.blue, 0.375f);
}

// PNG goes out with straight alpha: 8 bits from 8-bit pixels, 16 from 16-bit
// and float, a faint float pixel keeping its colour.
TEST(ImageFormats, PngIsWrittenStraightAtItsDepth) {
    TempFolder folder;
    struct Case {
        Depth depth;
        int bits;
    };
    // Float pixels are expected as 16-bit integers, the deepest samples that PNG has.
    for (const Case c : {Case{Depth::Bits8, 8}, Case{Depth::Bits16, 16}, Case{Depth::Float, 16}}) {
        SCOPED_TRACE(c.bits);
        Image image(c.depth, 2, 2);
        image.visit([&](auto* first) {
            using P = std::remove_cv_t<std::remove_pointer_t<decltype(first)>>;
            // visit may hand over a pointer to const, so the plain pixel type is taken out for the
            // comparisons below and the cast allows filling the image in place.
            P* px = const_cast<P*>(first);
            for (int i = 0; i < 4; ++i) {
                // The same premultiplied pixel at each depth, alpha first: half coverage with red,
                // green and blue at a quarter, an eighth and a sixteenth.
                if constexpr (std::is_same_v<P, Pixel8>) px[i] = P{128, 64, 32, 16};
                else if constexpr (std::is_same_v<P, Pixel16>) px[i] = P{32768, 16384, 8192, 4096};
                else px[i] = P{0.5f, 0.25f, 0.125f, 0.0625f};
            }
        });
        const auto path = folder / ("straight" + std::to_string(int(c.depth)) + ".png");
        writeImage(path, image);
        ImageSpec config;
        // Without this hint OpenImageIO premultiplies on reading and would hide what the file
        // holds. With it the stored straight values come back unchanged.
        config.attribute("oiio:UnassociatedAlpha", 1);
        auto in = ImageInput::open(path.string(), &config);
        ASSERT_TRUE(in) << OIIO::geterror();
        EXPECT_EQ(int(in->spec().format.size()) * 8, c.bits);
        std::vector<float> v(16);
        ASSERT_TRUE(in->read_image(0, 0, 0, 4, TypeDesc::FLOAT, v.data()));
        // Straight: half the alpha, twice the colour.
        EXPECT_NEAR(v[0], 0.5f, 0.004f);
        EXPECT_NEAR(v[1], 0.25f, 0.004f);
        EXPECT_NEAR(v[3], 0.5f, 0.004f);
    }
}

} // namespace
} // namespace vresk
