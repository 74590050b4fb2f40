// What every build shares; a build without OpenImageIO refuses every file here.
#include "imageio/ImageFile.h"

namespace vresk {

std::string filePrefix(const std::filesystem::path& path) { return "'" + path.string() + "': "; }

Image readImage(const std::filesystem::path& path, const ReadOptions& options) {
    ImageReader reader(path, options);
    return reader.read();
}

#if !defined(VRESK_WITH_OIIO)

namespace {

[[noreturn]] void notBuiltIn(const std::filesystem::path& path) {
    throw ImageError(filePrefix(path) +
                     "image files are not supported by this build of vresk (it was built without "
                     "OpenImageIO; it renders the built-in test card only)");
}

} // namespace

struct ImageReader::Impl {};

bool imageFilesAvailable() { return false; }
ImageReader::ImageReader(const std::filesystem::path& path, const ReadOptions&) { notBuiltIn(path); }
ImageReader::~ImageReader() = default;
ImageReader::ImageReader(ImageReader&&) noexcept = default;
ImageReader& ImageReader::operator=(ImageReader&&) noexcept = default;
const ImageHeader& ImageReader::header() const { notBuiltIn({}); }
Image ImageReader::read() { notBuiltIn({}); }
void writeImage(const std::filesystem::path& path, const Image&, const WriteOptions&) { notBuiltIn(path); }
std::string outputFormat(const std::filesystem::path& path) { notBuiltIn(path); }
bool formatHasDataWindow(const std::string&) { return false; }
void setCodecThreads(unsigned) {}

#endif

} // namespace vresk
