// A file read through OpenImageIO: the part and layer chosen, described, then
// decoded into premultiplied ARGB.
#pragma once

#include "imageio/oiio/Layers.h"

#include <OpenImageIO/filesystem.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace vresk::oiio {

// Rows decoded at a time from a scanline file: enough for the library to
// decompress many chunks at once, few enough to stay in cache.
constexpr int32_t StripRows = 128;

class OiioReader final : public ReaderBackend {
public:
    OiioReader(const std::filesystem::path& file, const ReadOptions& options) : path(file) { open(options); }
    const ImageHeader& header() const override { return header_; }
    void readInto(void* first, ptrdiff_t rowBytes) override;

private:
    std::filesystem::path path;
    std::vector<unsigned char> bytes; // a pipe's content
    std::unique_ptr<OIIO::Filesystem::IOMemReader> proxy;
    std::unique_ptr<ImageInput> input;
    int part = 0;
    ChannelPick pick;
    ImageSpec imageSpec;
    bool luminanceChroma = false;
    ImageHeader header_;

    void open(const ReadOptions& options);
    void openFile();
    void choosePart(const ReadOptions& options);
    void chooseLayer(const ReadOptions& options);
    void describe();
    void orient(ImageHeader& h, OIIO::ParamValueList& attributes);
    void openLuminanceChroma();
    int orientation = 1; // EXIF's, applied while decoding
    template <class P> void decodeInto(unsigned char* first, ptrdiff_t rowBytes);
    template <class P> void decodeUpright(unsigned char* first, ptrdiff_t rowBytes);
};

} // namespace vresk::oiio
