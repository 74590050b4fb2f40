// The module's one export, and what its reader and writer share.
#include "imageio/oiio/Library.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace vresk::oiio {

std::string lastError(const std::string& text) {
    std::string e = text.empty() ? OIIO::geterror() : text;
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    for (char& c : e)
        if (c == '\n') c = ' ';
    return e.empty() ? std::string("no reason given") : e;
}

TypeDesc bufferType(Depth depth) {
    switch (depth) {
    case Depth::Bits8: return TypeDesc::UINT8;
    case Depth::Bits16: return TypeDesc::UINT16;
    case Depth::Float: return TypeDesc::FLOAT;
    }
    return TypeDesc::FLOAT;
}

void setLibraryThreads(unsigned threads) {
    // The render's workers already fill the cores between reads and writes;
    // the library gets the same count, not its own pool on top.
    // More than a thread per core gains nothing, and the library's pool hangs
    // when the system refuses it a thread.
    const int n = static_cast<int>(std::clamp(threads, 1u, std::max(1u, std::thread::hardware_concurrency())));
    // The library's pool is born on first use with a thread per core, and only
    // then resized; where a thread cannot start (a tight address-space limit) it
    // waits forever. Told the size first, it never starts more than asked for.
    // A size the user set is kept.
    static const bool sized = [n] { return ::setenv("OPENIMAGEIO_THREADS", std::to_string(n).c_str(), 0) == 0; }();
    (void)sized;
    OIIO::attribute("threads", n);
    OIIO::attribute("exr_threads", n);
}

} // namespace vresk::oiio

extern "C" __attribute__((visibility("default"))) const vresk::ImageCodec* vreskImageCodec() {
    static const vresk::ImageCodec codec{vresk::openWithLibrary, vresk::writeWithLibrary, vresk::encodeWithLibrary,
                                         vresk::writerFormat,
                                         vresk::oiio::setLibraryThreads, vresk::encodePngInMemory};
    return &codec;
}
