// Writing a file through OpenImageIO: the writer chosen by the name, the
// header and pixels laid out, every write checked, and the file read back
// before it is kept.
#include "imageio/ChannelPlan.h"
#include "imageio/oiio/CheckedOutput.h"
#include "imageio/oiio/Encode.h"
#include "imageio/oiio/Library.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace vresk {

using oiio::ImageInput;
using oiio::ImageOutput;
using oiio::ImageSpec;
using oiio::TypeDesc;
using oiio::formatLabel;
using oiio::lastError;

namespace {

std::string extensionOf(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

std::unique_ptr<ImageOutput> createWriter(const std::filesystem::path& path) {
    std::unique_ptr<ImageOutput> out = ImageOutput::create(path.string());
    if (!out) {
        OIIO::geterror();
        const std::string ext = extensionOf(path);
        throw ImageError(filePrefix(path) + "unsupported output format " +
                         (ext.empty() ? std::string("(the name has no extension)") : "'" + ext + "'") +
                         " (use .exr, .png, .tif, .jpg or another extension OpenImageIO writes)");
    }
    return out;
}

// Where a format cannot store where the pixels start, an image that is not
// its frame would move in the file; refused before the file is made.
void checkStoredPlacement(const std::filesystem::path& path, const std::string& format, const ImageOutput& out,
                    const Image& image) {
    if (image.bounds() == image.frame) return;
    const bool origin = format == "openexr" || format == "png" || out.supports("origin");
    const bool negative = format == "openexr" || format == "png" || out.supports("negativeorigin");
    const bool below = image.originX < 0 || image.originY < 0;
    if ((image.originX == 0 && image.originY == 0) || (origin && (negative || !below))) return;
    throw ImageError(filePrefix(path) + "cannot be written: " + formatLabel(format) + " cannot store where its pixels start (" +
                     std::to_string(image.originX) + ", " + std::to_string(image.originY) +
                     (origin ? ", left of or above the origin" : "") +
                     "), so the picture would move; write .exr or .png to keep what lies outside the input's frame, "
                     "or --canvas input");
}

} // namespace

std::string writerFormat(const std::filesystem::path& path) { return createWriter(path)->format_name(); }

// Whether a file written is decoded whole before it is kept, beyond its size
// and header (see verifyWritten).
constexpr bool VerifyPixels = true;

// What was written must be what a reader finds: the whole size on the disk,
// and for the formats read here, a file that opens as the image written.
void verifyWritten(const std::filesystem::path& path, const std::filesystem::path& temp, const std::string& format,
                   const ImageSpec& written, int64_t bytes) {
    const auto broken = [&](const std::string& why) {
        return ImageError(filePrefix(path) + "cannot be written: the file written is not whole (" + why + ")");
    };
    struct stat st {};
    if (::stat(temp.c_str(), &st) != 0) throw broken(std::strerror(errno));
    if (bytes >= 0 && st.st_size != bytes)
        throw broken(std::to_string(st.st_size) + " bytes on the disk of " + std::to_string(bytes) + " written");
    if (st.st_size == 0) throw broken("it is empty");
    std::unique_ptr<ImageInput> in = ImageInput::create(format);
    if (!in) return; // a format this build writes but cannot read: the size is all there is to check
    ImageSpec found;
    if (!in->open(temp.string(), found)) throw broken(lastError(in->geterror()));
    if (found.width != written.width || found.height != written.height || found.nchannels != written.nchannels)
        throw broken("it reads back as " + std::to_string(found.width) + "x" + std::to_string(found.height) + " with " +
                     std::to_string(found.nchannels) + " channels");
    if (VerifyPixels) {
        // Decoded as the file lays it out: asked for any conversion (alpha
        // associated, halves widened), OpenImageIO stages each call in a 64 MB
        // buffer, and many small frames written at once would then need
        // gigabytes under a --max-memory limit for a check that keeps nothing.
        // A tiled file a whole tile at a time: the reader fills edge tiles whole.
        bool read = true;
        if (found.tile_width > 0) {
            std::vector<unsigned char> tile(found.tile_bytes(true));
            const int tileDepth = std::max(1, found.tile_depth);
            for (int z = found.z; read && z < found.z + std::max(1, found.depth); z += tileDepth)
                for (int y = found.y; read && y < found.y + found.height; y += found.tile_height)
                    for (int x = found.x; read && x < found.x + found.width; x += found.tile_width)
                        read = in->read_native_tile(0, 0, x, y, z, tile.data());
        } else {
            std::vector<unsigned char> pixels(found.image_bytes(true));
            read = in->read_native_scanlines(0, 0, found.y, found.y + found.height, found.z, 0, found.nchannels,
                                             pixels.data());
        }
        if (!read) throw broken(lastError(in->geterror()));
    }
    in->close();
}

namespace {

// The header of the file `image` becomes: its size and place, its channels
// (EXR's float RGBA as it lies, alpha first, when `asTheyLie`) and what it
// carries from the input; a profile that no longer fits is left out, in a warning.
ImageSpec outputSpec(const std::filesystem::path& path, const ImageOutput& out, const std::string& format,
                     const Image& image, const ChannelPlan& channels, TypeDesc type, bool asTheyLie,
                     bool straight, const WriteOptions& options, std::vector<std::string>& warnings) {
    ImageSpec imageSpec(image.width(), image.height(), int(channels.picks.size()), type);
    imageSpec.x = image.originX;
    imageSpec.y = image.originY;
    const Bounds f = image.frame.width() > 0 && image.frame.height() > 0 && out.supports("displaywindow")
                         ? image.frame
                         : image.bounds();
    imageSpec.full_x = f.left;
    imageSpec.full_y = f.top;
    imageSpec.full_width = f.width();
    imageSpec.full_height = f.height();
    imageSpec.channelnames = asTheyLie ? std::vector<std::string>{"A", "R", "G", "B"} : channels.names;
    imageSpec.alpha_channel = asTheyLie ? 0 : channels.alpha;
    oiio::describeOutput(imageSpec, format, options);
    if (channels.cmyk) imageSpec.attribute("tiff:ColorSpace", "CMYK");
    // A profile made for other channels than those written would misread them.
    const std::string profile = oiio::profileSpace(imageSpec);
    const std::string encodedAs = channels.cmyk ? "CMYK" : channels.names.front() == "Y" ? "GRAY" : "RGB ";
    if (!profile.empty() && profile != encodedAs && !(channels.picks == std::vector<int>{3})) {
        imageSpec.erase_attribute("ICCProfile");
        warnings.push_back(filePrefix(path) + "its ICC profile is made for " + std::string(OIIO::Strutil::strip(profile)) +
                           " and is left out, since the file is written as " + std::string(OIIO::Strutil::strip(encodedAs)));
    }
    if (straight) imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    return imageSpec;
}

// Writes `imageSpec` and `data` with `out`: to `temp` through a descriptor of
// our own where it can, else to the writer's proxy; then checks what was written.
void commit(ImageOutput& out, const std::filesystem::path& path, const std::filesystem::path& temp,
            OIIO::Filesystem::IOProxy* proxy, const std::string& format, const ImageSpec& imageSpec,
            TypeDesc dataType, const void* data) {
    // The writer was chosen by the target's extension; it writes the hidden
    // temporary file, whose name ends otherwise.
    // Messages name the file the user asked for, not the temporary one.
    auto fail = [&] {
        std::string why = lastError(out.geterror());
        const std::string tempName = temp.string();
        for (size_t at; (at = why.find(tempName)) != std::string::npos;)
            why.replace(at, tempName.size(), path.string());
        return ImageError(filePrefix(path) + "cannot be written: " + why);
    };
    auto failed = [&](int error) {
        return ImageError(filePrefix(path) + "cannot be written: " + std::strerror(error));
    };
    // A file goes through a descriptor of our own, every write checked. TIFF
    // through a proxy loses the directory when it carries Exif data (the
    // library cannot read back what it wrote); libtiff checks its own writes.
    std::optional<oiio::CheckedOutput> checked;
    if (!proxy && out.supports("ioproxy") && format != "tiff") {
        checked.emplace(temp);
        if (checked->error()) throw failed(checked->error());
        out.set_ioproxy(&*checked);
    }
    if (!out.open(temp.string(), imageSpec)) {
        if (checked && checked->error()) throw failed(checked->error());
        throw fail();
    }
    const bool wrote = out.write_image(dataType, data);
    const bool closed = out.close();
    if (checked) checked->close();
    // The disk's word first: a library's complaint about a failed write is
    // vaguer than the system's.
    if (checked && checked->error()) throw failed(checked->error());
    if (!wrote || !closed) throw fail();
    if (!proxy) verifyWritten(path, temp, format, imageSpec, checked ? checked->end() : -1);
}

// Writes `temp` (or, with a proxy, the proxy) with the writer `path`'s name
// chooses; messages name `path`.
void writeThrough(const std::filesystem::path& path, const std::filesystem::path& temp,
                  OIIO::Filesystem::IOProxy* proxy, const Image& image, const WriteOptions& options) {
    std::unique_ptr<ImageOutput> out = createWriter(path);
    if (proxy && (!out->supports("ioproxy") || !out->set_ioproxy(proxy)))
        throw ImageError(filePrefix(path) + "cannot be written: " + formatLabel(out->format_name()) +
                         " is not written to a stream by this image library; give a file name");
    const std::string format = out->format_name();
    checkStoredPlacement(path, format, *out, image);
    const TypeDesc type = oiio::fileType(format, image.depth(), options);
    const FileAttributes* attributes = options.source ? options.source->attributes.get() : nullptr;
    std::vector<std::string> warnings;
    const ChannelPlan channels =
        planChannels(path, format, out->supports("alpha"), attributes, image, warnings);
    const bool straight = format == "png" && channels.alpha >= 0;
    // EXR names its channels and keeps no order: float RGBA goes out as it
    // lies, alpha first, with no reordered copy. Other formats store RGBA.
    const bool asTheyLie = format == "openexr" && image.depth() == Depth::Float && channels.picks.size() == 4;
    const ImageSpec imageSpec =
        outputSpec(path, *out, format, image, channels, type, asTheyLie, straight, options, warnings);
    oiio::Encoded pixels;
    if (!asTheyLie) pixels = oiio::encodePixels(image, channels.picks, straight, type);
    const void* data = asTheyLie ? image.bytes() : pixels.data();
    const TypeDesc dataType = asTheyLie ? TypeDesc::FLOAT : pixels.type;
    commit(*out, path, temp, proxy, format, imageSpec, dataType, data);
    if (options.warnings) options.warnings->insert(options.warnings->end(), warnings.begin(), warnings.end());
}

} // namespace

void writeWithLibrary(const std::filesystem::path& path, const std::filesystem::path& temp, const Image& image,
                      const WriteOptions& options) {
    writeThrough(path, temp, nullptr, image, options);
}

std::string encodeWithLibrary(const std::filesystem::path& named, const Image& image, const WriteOptions& options) {
    if (writerFormat(named) == "tiff") {
        // TIFF through a proxy loses its directory when it carries Exif data
        // (commit says so too): written to a file without a name instead,
        // checked as a file is, and read back. Nothing of it outlives the process.
        const int fd = ::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            throw ImageError(filePrefix(named) + "cannot be written: no temporary file (" + std::strerror(errno) + ")");
        struct Closed {
            int fd;
            ~Closed() { ::close(fd); }
        } closed{fd};
        const std::filesystem::path temp = "/proc/self/fd/" + std::to_string(fd);
        writeThrough(named, temp, nullptr, image, options);
        std::string bytes;
        std::array<char, 1 << 16> buffer{};
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw ImageError(filePrefix(named) + "cannot be written: " + std::strerror(errno));
            if (n == 0) break;
            bytes.append(buffer.data(), size_t(n));
            at += n;
        }
        return bytes;
    }
    std::vector<unsigned char> bytes;
    OIIO::Filesystem::IOVecOutput proxy(bytes);
    writeThrough(named, named, &proxy, image, options);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace vresk
