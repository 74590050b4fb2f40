// What every build shares. With OpenImageIO, every call goes to the image
// module, loaded on the first call that needs it; without it (Windows), to
// the portable codec built in.
#include "imageio/ImageFile.h"

#include "imageio/AtomicFile.h"
#include "imageio/ImageCodec.h"
#include "imageio/Companions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>

#if defined(VRESK_WITH_OIIO)
#include "imageio/DirectCodec.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <thread>
#endif

namespace vresk {

// Routes the reading, writing and encoding of images to whichever codec the build has, and works
// out pixel aspects and EXR block sizes. With OpenImageIO, a reader first tries the directly
// linked codecs and falls back to the module; a write skips the module only when its source was
// read directly and the output's extension names the same codec. An ImageReader then just forwards
// to the backend it was given. The thread count and the loaded module are process-wide state,
// while the file being written is tracked per thread.
std::string filePrefix(const std::filesystem::path& path) { return "'" + path.string() + "': "; }

// Tries denominators upwards and takes the first fraction within 0.05% of v, so the simplest one
// wins. For 2835/5669 = 0.500088, den 1 gives 1/1, far off; den 2 rounds 1.000176 to 1, and 1/2 is
// within 0.00025.
double filePixelAspect(double v) {
    if (!(v > 0.0) || !std::isfinite(v)) return 1.0;
    for (int den = 1; den <= 1000; ++den) {
        const double num = std::round(v * den);
        if (num >= 1.0 && std::fabs(num / den - v) <= 5e-4 * v) return num / den;
    }
    // Reached when no denominator up to 1000 fits, as for 0.0001, whose numerator still rounds to
    // 0 at 1000.
    return v;
}

namespace {
// Points at the caller's own path, so it must be cleared before writeImage returns or throws.
thread_local const std::filesystem::path* writing = nullptr;
} // namespace

const std::filesystem::path* fileBeingWritten() { return writing; }

Image readImage(const std::filesystem::path& path, const ReadOptions& options) {
    ImageReader reader(path, options);
    return reader.read();
}

bool formatHasDataWindow(const std::string& format) { return format == "openexr"; }

BlockSize exrBlockSize(const std::string& compression, int32_t tileWidth, int32_t tileHeight) {
    // Drops a level after the colon, so "dwaa:45" is looked up as "dwaa". Names not listed below
    // keep 1 x 1.
    const std::string name = compression.substr(0, compression.find(':'));
    BlockSize b;
    if (name == "zip" || name == "pxr24") b.y = 16;
    else if (name == "piz" || name == "b44" || name == "b44a" || name == "dwaa") b.y = 32;
    else if (name == "dwab") b.y = 256;
    if (name == "b44" || name == "b44a") b.x = 4;
    else if (name == "dwaa" || name == "dwab") b.x = 8;
    // Lines per chunk no longer count in a tiled file: b.y is replaced, and b.x serves as the side
    // of a square pixel block on both axes. "dwaa" with 20 x 20 tiles gives lcm(8, 20) = 40 each
    // way; "zip" with 64 x 64 tiles gives 64 x 64.
    if (tileWidth > 0 && tileHeight > 0) // blocks start again in each tile
        b = {std::lcm(b.x, tileWidth), std::lcm(b.x, tileHeight)};
    return b;
}

// Defined here because ReaderBackend is only forward-declared in the header, and unique_ptr needs
// the complete type to delete it.
ImageReader::~ImageReader() = default;
ImageReader::ImageReader(ImageReader&&) noexcept = default;
ImageReader& ImageReader::operator=(ImageReader&&) noexcept = default;
// A moved-from reader has a null backend_, so it may only be destroyed or assigned to.
const ImageHeader& ImageReader::header() const { return backend_->header(); }
Image ImageReader::read() {
    const ImageHeader& h = header();
    Image image(h.depth, h.width, h.height);
    image.originX = h.originX;
    image.originY = h.originY;
    image.frame = h.frame;
    readInto(image.bytes(), static_cast<ptrdiff_t>(image.rowBytes()));
    return image;
}
void ImageReader::readInto(void* first, ptrdiff_t rowBytes) { backend_->readInto(first, rowBytes); }

#if defined(VRESK_WITH_OIIO)

namespace {

// 0 means that no count has been set, and the module then keeps its own default.
std::atomic<unsigned> codecThreads{0};
std::atomic<const ImageCodec*> loadedCodec{nullptr};

// The module, loaded once; a failure is kept and reported to every caller.
const ImageCodec& codec(const std::filesystem::path& forFile) {
    static std::once_flag once;
    static const ImageCodec* loaded = nullptr;
    static std::string failure;
    // Failures return instead of throwing: an exception would leave the flag unset and make the
    // next caller try the load again.
    std::call_once(once, [] {
        const std::filesystem::path module = companionFile(ImageCodecModule);
        // RTLD_NOW makes an unresolved function fail here, where it can be reported, rather than
        // in the middle of a read. The handle is never closed, since the codec's functions and the
        // readers it makes live in the module.
        void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            failure = "vresk's image module '" + module.string() + "' cannot be loaded: " + (why ? why : "unknown");
            return;
        }
        auto entry = reinterpret_cast<const ImageCodec* (*)()>(dlsym(handle, ImageCodecEntry));
        if (!entry) {
            failure = "vresk's image module '" + module.string() + "' has no entry " + ImageCodecEntry;
            return;
        }
        loaded = entry();
        loadedCodec = loaded;
        if (const unsigned threads = codecThreads.load()) loaded->setThreads(threads);
    });
    if (!loaded) throw ImageError(filePrefix(forFile) + "cannot be read or written: " + failure);
    return *loaded;
}

} // namespace

bool imageFilesAvailable() { return true; }

std::span<const DirectCodec* const> directCodecs() {
    static const std::array codecs = {
        &exrFileCodec,
#if defined(VRESK_WITH_SPNG)
        &pngFileCodec,
#endif
#if defined(VRESK_WITH_TIFF)
        &tiffFileCodec,
#endif
    };
    return codecs;
}

namespace {

// The codec that writes files named like `path`, without loading the module.
const DirectCodec* codecNaming(const std::filesystem::path& path) {
    // The extension keeps its leading dot and is compared in lower case, so "A.EXR" looks for
    // ".exr".
    std::string e = path.extension().string();
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const DirectCodec* c : directCodecs())
        for (const char* ext : c->extensions)
            if (ext && e == ext) return c;
    return nullptr;
}

// Null means "not taken", and the constructor then asks the module. That covers an unknown output
// format, a chosen part or layer, and a codec that declines the file by returning null.
std::unique_ptr<ReaderBackend> openDirectly(const std::filesystem::path& path, const ReadOptions& options) {
    if (options.writtenAs.empty() || !options.part.empty() || !options.layer.empty()) return nullptr;
    std::error_code ec;
    // A pipe can be read only once, so a trial open here would use up bytes the module needs. A
    // missing file also ends here without an exception, leaving the error to the module.
    if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
    for (const DirectCodec* c : directCodecs())
        if (options.writtenAs == c->format)
            if (auto reader = c->open(path, options)) return reader;
    return nullptr;
}

} // namespace

ImageReader::ImageReader(const std::filesystem::path& path, const ReadOptions& options)
    : backend_(openDirectly(path, options)) {
    if (!backend_) backend_ = codec(path).open(path, options);
}

void writeImage(const std::filesystem::path& path, const Image& image, const WriteOptions& options) {
    // A file read without the module goes back out without it: what it kept
    // of the source is its own.
    const DirectSource* source = options.source ? options.source->direct.get() : nullptr;
    // An EXR read directly but written as .png finds a different codec here and so goes through
    // the module.
    const DirectCodec* direct = source && codecNaming(path) == source->codec ? source->codec : nullptr;
    // Resolved before the AtomicFile exists, so a module that cannot be loaded fails before any
    // output is begun.
    const ImageCodec* c = direct ? nullptr : &codec(path);
    AtomicFile file(path);
    writing = &path;
    std::vector<std::string> warnings;
    try {
        if (direct) warnings = direct->write(path, file.tempPath(), image, options);
        else c->write(path, file.tempPath(), image, options);
    } catch (...) {
        writing = nullptr;
        throw;
    }
    writing = nullptr;
    file.commit();
    // Only a direct codec returns its warnings, which reach the caller once the file is committed;
    // the module appends its own to options.warnings.
    if (options.warnings) options.warnings->insert(options.warnings->end(), warnings.begin(), warnings.end());
}

std::string outputFormat(const std::filesystem::path& path) {
    const DirectCodec* direct = codecNaming(path);
    return direct ? direct->format : codec(path).outputFormat(path);
}

std::string encodeImage(const std::filesystem::path& named, const Image& image, const WriteOptions& options) {
    return codec(named).encode(named, image, options);
}

// Kept until the module is loaded: a render of the test card never loads it.
void setCodecThreads(unsigned threads) {
    // Direct codecs get at most one thread per core: 64 asked for on 8 cores gives 8, while the
    // module is told 64. hardware_concurrency may return 0, hence the inner max.
    const unsigned direct = std::clamp(threads, 1u, std::max(1u, std::thread::hardware_concurrency()));
    for (const DirectCodec* c : directCodecs()) c->setThreads(direct);
    // Stored before loadedCodec is read, while codec() publishes loadedCodec before reading the
    // count. With a load running on another thread, at least one side therefore sees the other's
    // value and the count is not lost.
    codecThreads = threads;
    if (const ImageCodec* c = loadedCodec.load()) c->setThreads(threads);
}

std::string pngInMemory(const Image& image, bool fileDepth) {
    return codec("(a PNG in memory)").encodePng(image, fileDepth);
}

#elif defined(VRESK_WITH_PORTABLE_FILES)

// The codec is part of the program: nothing to load.
bool imageFilesAvailable() { return true; }

ImageReader::ImageReader(const std::filesystem::path& path, const ReadOptions& options)
    : backend_(portableImageCodec()->open(path, options)) {}

void writeImage(const std::filesystem::path& path, const Image& image, const WriteOptions& options) {
    const ImageCodec& c = *portableImageCodec();
    AtomicFile file(path);
    c.write(path, file.tempPath(), image, options);
    file.commit();
}

std::string outputFormat(const std::filesystem::path& path) { return portableImageCodec()->outputFormat(path); }
std::string encodeImage(const std::filesystem::path& named, const Image& image, const WriteOptions& options) {
    return portableImageCodec()->encode(named, image, options);
}
void setCodecThreads(unsigned) {}
std::string pngInMemory(const Image& image, bool fileDepth) { return portableImageCodec()->encodePng(image, fileDepth); }

#else

namespace {

// Being noreturn, it lets the functions below that return a value end without a return statement.
[[noreturn]] void notBuiltIn(const std::filesystem::path& path) {
    throw ImageError(filePrefix(path) +
                     "image files are not supported by this build of vresk (it was built without "
                     "OpenImageIO or the portable codecs; it renders the built-in test card only)");
}

} // namespace

bool imageFilesAvailable() { return false; }
ImageReader::ImageReader(const std::filesystem::path& path, const ReadOptions&) { notBuiltIn(path); }
void writeImage(const std::filesystem::path& path, const Image&, const WriteOptions&) { notBuiltIn(path); }
std::string outputFormat(const std::filesystem::path& path) { notBuiltIn(path); }
std::string encodeImage(const std::filesystem::path& named, const Image&, const WriteOptions&) { notBuiltIn(named); }
// Does nothing rather than throw, so a caller can set a thread count whatever the build.
void setCodecThreads(unsigned) {}
std::string pngInMemory(const Image&, bool) { notBuiltIn("(a PNG in memory)"); }

#endif

} // namespace vresk
