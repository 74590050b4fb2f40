// Opening a file through OpenImageIO: a pipe read whole, the part and layer
// chosen, the header checked and described. Decode.cpp reads the pixels.
#include "imageio/ExrLuminance.h"
#include "imageio/oiio/Reader.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace vresk {
namespace oiio {

namespace {

// Origins and frame sizes beyond this are refused: coordinates, the distance
// between a frame and its pixels, and the reach of a render around them must
// all stay well inside 32 bits.
constexpr int64_t MaxOffset = int64_t{1} << 29;

// Pipes and devices are read whole before decoding; at most this much.
constexpr size_t MaxStreamBytes = size_t{4} << 30;

// The format of a stream by its first bytes; pipes have no extension.
std::string formatByMagic(const std::vector<unsigned char>& b) {
    // The length is compared first, so a stream shorter than the signature fails the test without
    // std::equal reading past its end.
    auto starts = [&](std::initializer_list<unsigned char> m) {
        return b.size() >= m.size() && std::equal(m.begin(), m.end(), b.begin());
    };
    if (starts({0x89, 'P', 'N', 'G'})) return "png";
    if (starts({0x76, 0x2F, 0x31, 0x01})) return "openexr";
    // TIFF and DPX each have two signatures, one for each byte order a file may be written in.
    if (starts({'I', 'I', 0x2A, 0}) || starts({'M', 'M', 0, 0x2A})) return "tiff";
    if (starts({0xFF, 0xD8, 0xFF})) return "jpeg";
    if (starts({'S', 'D', 'P', 'X'}) || starts({'X', 'P', 'D', 'S'})) return "dpx";
    // An empty name means no signature matched; openFile turns it into an error that lists the
    // formats a stream may have.
    return {};
}

// A file that cannot be opened or holds fewer than four bytes leaves gcount below 4, so it counts
// as not EXR instead of raising an error here.
bool startsWithExrMagic(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char m[4] = {};
    in.read(reinterpret_cast<char*>(m), 4);
    return in.gcount() == 4 && m[0] == 0x76 && m[1] == 0x2F && m[2] == 0x31 && m[3] == 0x01;
}

// Both limits are inclusive, and the arguments are 64 bits wide so that the comparison itself
// cannot overflow. With corner and size each held to 2^29, a frame's far edge is at most 2^30,
// which still fits an int.
void checkPlacement(const std::filesystem::path& path, int64_t x, int64_t y, const char* what) {
    if (x < -MaxOffset || x > MaxOffset || y < -MaxOffset || y > MaxOffset)
        throw ImageError(filePrefix(path) + "its " + what + " (" + std::to_string(x) + ", " + std::to_string(y) +
                         ") lies beyond what vresk can place (at most " + std::to_string(MaxOffset) +
                         " from 0 either way)");
}

} // namespace

// Leaves one of two states behind: input open on the file, or luminanceChroma set and input null.
// Anything else throws. The caller must look at luminanceChroma before it touches input.
void OiioReader::openFile() {
    ImageSpec config;
    // Asks the library to hand over unassociated alpha as it is stored, instead of multiplying the
    // colours by it while reading.
    config.attribute("oiio:UnassociatedAlpha", 1);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // Read once, decode from memory: a pipe cannot be opened twice.
        std::ifstream in(path, std::ios::binary);
        if (!in) throw ImageError(filePrefix(path) + "cannot be opened: " + std::strerror(errno));
        char chunk[65536];
        // The last read usually comes up short and sets the fail state, yet still delivers bytes;
        // gcount keeps the loop going for that chunk, and the next read, with a count of 0, ends
        // it.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            bytes.insert(bytes.end(), chunk, chunk + in.gcount());
            // Tested after each chunk is added, so memory passes the limit by one chunk of 64 KB
            // at most before the stream is refused.
            if (bytes.size() > MaxStreamBytes)
                throw ImageError(filePrefix(path) + "holds more than " + std::to_string(MaxStreamBytes >> 30) +
                                 " GB; give it as a file");
        }
        if (bytes.empty()) throw ImageError(filePrefix(path) + "is empty");
        const std::string format = formatByMagic(bytes);
        if (format.empty())
            throw ImageError(filePrefix(path) +
                             "is not a PNG, OpenEXR, TIFF, JPEG or DPX stream (other formats are read from files only)");
        // The proxy reads straight out of bytes without a copy, so bytes must not grow or change
        // from here on. The members are declared bytes, proxy, input, and are destroyed in the
        // opposite order, so the reader goes before what it reads from.
        proxy = std::make_unique<OIIO::Filesystem::IOMemReader>(bytes.data(), bytes.size());
        // Readers take the proxy from the configuration when they open.
        void* handle = proxy.get();
        config.attribute("oiio:ioproxy", TypeDesc::PTR, &handle);
        input = ImageInput::create(format, false, &config, proxy.get());
        if (!input || !input->supports("ioproxy"))
            throw ImageError(filePrefix(path) + "this image library cannot read " + format + " from a pipe; give it as a file");
        ImageSpec first;
        if (!input->open(path.string(), first, config))
            throw ImageError(filePrefix(path) + "is damaged or not an image this build reads: " +
                             lastError(input->geterror()) +
                             (format == "openexr" ? " (luminance/chroma EXR files are read from files only)" : ""));
        return;
    }
    input = ImageInput::open(path.string(), &config);
    if (!input) {
        const std::string why = lastError({});
        // The cheap look at four bytes comes first, so the library's complaint about a file of
        // another format is reported without asking the EXR code. The complaint is dropped if the
        // file turns out to be luminance/chroma.
        if (startsWithExrMagic(path) && isLuminanceChromaExr(path)) {
            luminanceChroma = true;
            return;
        }
        throw ImageError(filePrefix(path) + "is damaged or not an image this build reads: " + why);
    }
}

// Collects the spec of each part, picks one by the option or by its channels, then leaves input
// positioned on it and its spec in imageSpec, which chooseLayer and describe work from.
void OiioReader::choosePart(const ReadOptions& options) {
    std::vector<ImageSpec> parts;
    for (int i = 0; i < 10000; ++i) {
        ImageSpec s = input->spec(i, 0);
        // Part 0 is current once the file is open and needs no seek. The count of parts is not
        // asked for: the first part without a known format, or that cannot be reached, ends the
        // list.
        if (s.format == TypeDesc::UNKNOWN || (i > 0 && !input->seek_subimage(i, 0))) break;
        parts.push_back(std::move(s));
    }
    input->geterror(); // the failed seek past the last part is no error
    if (parts.empty()) throw ImageError(filePrefix(path) + "holds no image");
    std::vector<std::string> labels;
    for (size_t i = 0; i < parts.size(); ++i) labels.push_back(partLabel(static_cast<int>(i), parts[i]));
    part = -1;
    if (!options.part.empty()) {
        // An index or a name will do, and the first part that matches either wins. With part 0
        // named "1", asking for "1" gives part 0, since its name matches before index 1 is
        // reached.
        for (size_t i = 0; i < parts.size() && part < 0; ++i)
            if (options.part == std::to_string(i) || options.part == parts[i].get_string_attribute("name"))
                part = static_cast<int>(i);
        if (part < 0)
            throw ImageError(filePrefix(path) + "has no part '" + options.part + "' (it has: " + joined(labels) + ")");
    } else {
        // Without a request, the first part with a colour layer is taken, so a leading part of
        // data channels is passed over.
        for (size_t i = 0; i < parts.size() && part < 0; ++i)
            if (!colourLayers(parts[i]).empty()) part = static_cast<int>(i);
        if (part < 0) part = 0; // refused below, naming its channels
    }
    imageSpec = parts[static_cast<size_t>(part)];
    // The loop above left the reader on the last part it reached, so it has to be moved back to
    // the chosen one before pixels are read.
    if (!input->seek_subimage(part, 0))
        throw ImageError(filePrefix(path) + "cannot be read: " + lastError(input->geterror()));
    if (parts.size() > 1) {
        std::vector<std::string> others;
        for (size_t i = 0; i < parts.size(); ++i)
            if (static_cast<int>(i) != part) others.push_back(labels[i]);
        header_.info.warnings.push_back(filePrefix(path) + "warping " + labels[static_cast<size_t>(part)] +
                                       " only; not in the output: " + joined(others) + " (--part chooses)");
    }
}

// Needs imageSpec from choosePart and sets pick, which describe uses for the depth, the channel
// span and the attributes.
void OiioReader::chooseLayer(const ReadOptions& options) {
    const std::vector<std::string> layers = colourLayers(imageSpec);
    if (layers.empty()) throwNoColour(path, imageSpec.channelnames);
    const std::string layer = chosenLayer(path, layers, options.layer);
    pick = pickChannels(imageSpec, layer);
    const std::vector<int> used = pick.used();
    std::vector<std::string> left;
    // Channels outside the pick are gathered by name so that the warning can say what the output
    // will lack.
    for (int i = 0; i < imageSpec.nchannels; ++i)
        if (std::find(used.begin(), used.end(), i) == used.end()) left.push_back(imageSpec.channelnames[static_cast<size_t>(i)]);
    if (!left.empty()) header_.info.warnings.push_back(leftOutWarning(path, layer, left, layers.size()));
}

// Refuses what cannot be decoded, then fills header_ from imageSpec and pick. The order counts:
// the depth comes before the byte estimate, and size, frame, estimate and aspect all come before
// orient, which alters them.
void OiioReader::describe() {
    if (imageSpec.deep) throw ImageError(filePrefix(path) + "holds deep data, which vresk does not read");
    if (imageSpec.depth > 1) throw ImageError(filePrefix(path) + "is a volume image, which vresk does not read");
    if (std::string why = checkImageSize(imageSpec.width, imageSpec.height); !why.empty())
        throw ImageError(filePrefix(path) + why);
    checkPlacement(path, imageSpec.x, imageSpec.y, "pixel offset");
    checkPlacement(path, imageSpec.full_x, imageSpec.full_y, "display window's corner");
    checkPlacement(path, imageSpec.full_width, imageSpec.full_height, "display window's size");
    ImageHeader& h = header_;
    h.width = imageSpec.width;
    h.height = imageSpec.height;
    h.originX = imageSpec.x;
    h.originY = imageSpec.y;
    // A display window without a positive width and height is no usable frame, so the image's own
    // bounds stand in for it.
    h.frame = imageSpec.full_width > 0 && imageSpec.full_height > 0
                  ? Bounds{imageSpec.full_x, imageSpec.full_y, imageSpec.full_x + imageSpec.full_width, imageSpec.full_y + imageSpec.full_height}
                  : Bounds{imageSpec.x, imageSpec.y, imageSpec.x + imageSpec.width, imageSpec.y + imageSpec.height};
    h.depth = depthOf(imageSpec, pick);
    const std::vector<int> used = pick.used();
    // The estimate covers the whole run from the lowest to the highest channel used, with those
    // between: channels 0 and 3 count as 4. At least one channel must be in use, or lo and hi
    // would point at nothing.
    const auto [lo, hi] = std::minmax_element(used.begin(), used.end());
    const uint64_t rows = imageSpec.tile_width > 0 ? uint64_t(imageSpec.height) : uint64_t(std::min(imageSpec.height, StripRows));
    // For 1920x1080 scanlines, four channels and 4-byte samples this is 1920 x 128 x 4 x 4 =
    // 3,932,160 bytes; a tiled file counts all its rows. The 64-bit factors keep large images from
    // overflowing.
    h.decodeBytes = uint64_t(imageSpec.width) * rows * uint64_t(*hi - *lo + 1) * bufferType(h.depth).size();
    h.info.format = input->format_name();
    h.info.pixelType = pixelTypeOf(imageSpec, pick);
    h.info.compression = imageSpec.get_string_attribute("compression");
    h.info.tileWidth = imageSpec.tile_width;
    h.info.tileHeight = imageSpec.tile_height;
    h.info.pixelAspect = filePixelAspect(static_cast<double>(imageSpec.get_float_attribute("PixelAspectRatio", 1.0f)));
    auto attributes = std::make_shared<FileAttributes>();
    attributes->list = imageSpec.extra_attribs;
    // Works on the copied list, so imageSpec keeps the orientation the file states.
    orient(h, attributes->list);
    attributes->alpha = pick.a >= 0;
    attributes->grey = !pick.rgb() && pick.y >= 0;
    attributes->matte = pick.alphaOnly();
    attributes->cmyk = OIIO::Strutil::iequals(imageSpec.get_string_attribute("tiff:ColorSpace"), "CMYK");
    attributes->bitsPerSample = imageSpec.get_int_attribute("oiio:BitsPerSample", 0);
    h.info.attributes = std::move(attributes);
}

// Pixels are given to the render as the picture is shown: a turned or
// mirrored file (EXIF orientation 2 to 8) is put upright while decoding, and
// says orientation 1 from then on. A quarter turn swaps the sides, and with
// them the pixel aspect and the resolutions.
void OiioReader::orient(ImageHeader& h, OIIO::ParamValueList& attributes) {
    const int o = imageSpec.get_int_attribute("Orientation", 1);
    // A missing, upright or out-of-range value leaves everything as it is, with the orientation
    // member at 1.
    if (o <= 1 || o > 8) return;
    orientation = o;
    // The pixels will already be upright, so the old value would make a viewer of the output turn
    // them again.
    attributes.attribute("Orientation", 1);
    // Adds a whole image of four channels to the estimate: 6000x4000 with 1-byte samples adds
    // 96,000,000 bytes.
    h.decodeBytes += uint64_t(h.width) * uint64_t(h.height) * bufferType(h.depth).size() * 4;
    // Values 2 to 4 mirror or half-turn the picture and keep its sides; 5 to 8 go on to swap them.
    if (o < 5) return;
    std::swap(h.width, h.height);
    // Built after the swap from the new sides: 6000x4000 at origin 0, 0 gets a frame of 4000x6000.
    // The file's display window is not carried over here.
    h.frame = {h.originX, h.originY, h.originX + h.width, h.originY + h.height};
    h.info.pixelAspect = 1.0 / h.info.pixelAspect;
    const OIIO::ParamValue* x = attributes.find_pv("XResolution");
    const OIIO::ParamValue* y = attributes.find_pv("YResolution");
    if (x && y) {
        // Both values are copied out before either is set, because x and y point into the list
        // that the next two calls change.
        const float xr = x->get_float(), yr = y->get_float();
        attributes.attribute("XResolution", yr);
        attributes.attribute("YResolution", xr);
    }
}

// Fills header_ from the EXR header alone, in place of choosePart, chooseLayer and describe, which
// need an open input or its spec.
void OiioReader::openLuminanceChroma() {
    const LuminanceChromaHeader lc = readLuminanceChromaHeader(path);
    if (std::string why = checkImageSize(lc.width, lc.height); !why.empty()) throw ImageError(filePrefix(path) + why);
    checkPlacement(path, lc.originX, lc.originY, "pixel offset");
    checkPlacement(path, lc.frame.left, lc.frame.top, "display window's corner");
    ImageHeader& h = header_;
    h.width = lc.width;
    h.height = lc.height;
    h.originX = lc.originX;
    h.originY = lc.originY;
    h.frame = lc.frame;
    h.depth = Depth::Float;
    // Four halves of 2 bytes and four floats of 4 make the 24 bytes a pixel, so 1920x1080 counts
    // 49,766,400.
    h.decodeBytes = uint64_t(lc.width) * uint64_t(lc.height) * 24; // the library's half RGBA, then float
    h.info.format = "openexr";
    // Tells what the file stores, while the depth above tells what the pixels are decoded to.
    h.info.pixelType = "half";
    h.info.compression = lc.compression;
    h.info.pixelAspect = filePixelAspect(static_cast<double>(lc.pixelAspect));
    auto attributes = std::make_shared<FileAttributes>();
    attributes->list = lc.attributes;
    attributes->alpha = lc.alpha;
    attributes->luminanceChroma = true;
    if (lc.chromaticities)
        attributes->list.attribute("chromaticities", TypeDesc(TypeDesc::FLOAT, 8), lc.chromaticities->data());
    h.info.attributes = std::move(attributes);
    for (const std::string& w : lc.warnings) h.info.warnings.push_back(filePrefix(path) + w);
}

// Runs inside the constructor, so an error here means no reader comes into being.
void OiioReader::open(const ReadOptions& options) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) throw ImageError(filePrefix(path) + "no such file");
    if (std::filesystem::is_directory(status)) throw ImageError(filePrefix(path) + "is a folder");
    // The size is asked of regular files alone, since a pipe has none to give; an empty pipe is
    // found in openFile once it has been read. If the query fails it does not return 0, and
    // openFile meets the problem instead.
    if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, ec) == 0)
        throw ImageError(filePrefix(path) + "is empty");
    openFile();
    if (luminanceChroma) {
        if (!options.part.empty() || !options.layer.empty())
            throw ImageError(filePrefix(path) + "is a luminance/chroma OpenEXR file, which has no parts or layers to choose");
        openLuminanceChroma();
        return;
    }
    // Each step feeds the next: the part gives imageSpec, the layer gives pick, and describe needs
    // both.
    choosePart(options);
    chooseLayer(options);
    describe();
}

} // namespace oiio

// The header is complete when this returns; the pixels wait for readInto.
std::unique_ptr<ReaderBackend> openWithLibrary(const std::filesystem::path& path, const ReadOptions& options) {
    return std::make_unique<oiio::OiioReader>(path, options);
}

} // namespace vresk
