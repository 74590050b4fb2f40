#include "imageio/ImageFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#if defined(VRESK_WITH_EXR)
#include <ImfThreading.h>
#endif

namespace vresk {

void setCodecThreads(unsigned threads) {
#if defined(VRESK_WITH_EXR)
    Imf::setGlobalThreadCount(static_cast<int>(threads > 1 ? threads : 0));
#else
    (void)threads;
#endif
}

std::string filePrefix(const std::filesystem::path& path) { return "'" + path.string() + "': "; }

std::string_view formatName(FileFormat format) {
    return format == FileFormat::Png ? "PNG" : "OpenEXR";
}

bool formatAvailable(FileFormat format) {
    switch (format) {
    case FileFormat::Png:
#if defined(VRESK_WITH_PNG)
        return true;
#else
        return false;
#endif
    case FileFormat::Exr:
#if defined(VRESK_WITH_EXR)
        return true;
#else
        return false;
#endif
    }
    return false;
}

namespace {

std::string lowerExtension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

[[noreturn]] void notBuiltIn(const std::filesystem::path& path, FileFormat format) {
    throw ImageError(filePrefix(path) + std::string(formatName(format)) +
                     " files are not supported by this build of vresk (it was built without " +
                     (format == FileFormat::Png ? "libpng" : "OpenEXR") + ")");
}

void requireAvailable(const std::filesystem::path& path, FileFormat format) {
    if (!formatAvailable(format)) notBuiltIn(path, format);
}

} // namespace

FileFormat formatForPath(const std::filesystem::path& path) {
    const std::string ext = lowerExtension(path);
    FileFormat format;
    if (ext == ".png") format = FileFormat::Png;
    else if (ext == ".exr") format = FileFormat::Exr;
    else
        throw ImageError(filePrefix(path) + "unsupported output format '" + ext +
                         "' (use .png or .exr)");
    requireAvailable(path, format);
    return format;
}

Image readImage(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw ImageError(filePrefix(path) + "no such file");
    if (std::filesystem::is_directory(path, ec)) throw ImageError(filePrefix(path) + "is a folder");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageError(filePrefix(path) + "cannot be opened: " + std::strerror(errno));
    std::array<unsigned char, 8> magic{};
    in.read(reinterpret_cast<char*>(magic.data()), magic.size());
    const auto got = static_cast<size_t>(in.gcount());
    in.close();
    static constexpr std::array<unsigned char, 8> pngMagic{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    static constexpr std::array<unsigned char, 4> exrMagic{0x76, 0x2F, 0x31, 0x01};
    if (got >= pngMagic.size() && std::equal(pngMagic.begin(), pngMagic.end(), magic.begin())) {
        requireAvailable(path, FileFormat::Png);
#if defined(VRESK_WITH_PNG)
        return readPng(path);
#endif
    }
    if (got >= exrMagic.size() && std::equal(exrMagic.begin(), exrMagic.end(), magic.begin())) {
        requireAvailable(path, FileFormat::Exr);
#if defined(VRESK_WITH_EXR)
        return readExr(path);
#endif
    }
    if (got == 0) throw ImageError(filePrefix(path) + "is empty");
    throw ImageError(filePrefix(path) + "is neither a PNG nor an OpenEXR file");
}

void writeImage(const std::filesystem::path& path, const Image& image) {
    (void)image; // unused in a build without any codec
    switch (formatForPath(path)) {
    case FileFormat::Png:
#if defined(VRESK_WITH_PNG)
        writePng(path, image);
#endif
        return;
    case FileFormat::Exr:
#if defined(VRESK_WITH_EXR)
        writeExr(path, image);
#endif
        return;
    }
}

} // namespace vresk
