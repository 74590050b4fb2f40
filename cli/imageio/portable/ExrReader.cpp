// Scanline and tiled single-part OpenEXR read by tinyexr: the colour layer
// chosen as the Linux reader chooses it, the other channels named in a warning.
#include "imageio/ChannelLayers.h"
#include "imageio/FileRows.h"
#include "imageio/ImageCodec.h"
#include "imageio/ImageFile.h"
#include "imageio/portable/Portable.h"

#include <tinyexr.h>

#include <algorithm>
#include <array>

namespace vresk::portable {

namespace {

// The index is the compression code from the file's header, so the order of the names matters: 0
// gives "none", 3 gives "zip". A code outside 0 to 9 gives an empty string instead of reading past
// the table.
const char* exrCompressionName(int c) {
    static const char* const names[] = {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"};
    return c >= 0 && c < int(std::size(names)) ? names[c] : "";
}

// Construction parses the header, picks the channels, then fills header_; no pixels are decoded
// until readInto. That later decode uses the parsed exr_, the compressed bytes_ and the indices in
// pick_, so the three must stay in step for the reader's life.
class ExrReader final : public ReaderBackend {
public:
    ExrReader(const std::filesystem::path& file, std::vector<unsigned char> bytes, const ReadOptions& options)
        : path_(file), bytes_(std::move(bytes)) {
        InitEXRHeader(&exr_);
        EXRVersion version;
        if (ParseEXRVersionFromMemory(&version, bytes_.data(), bytes_.size()) != TINYEXR_SUCCESS)
            throw ImageError(filePrefix(path_) + "is damaged: not an OpenEXR file this build reads");
        if (version.multipart || version.non_image)
            throw ImageError(filePrefix(path_) + "is a multi-part or deep OpenEXR file, which this build of vresk "
                                                 "does not read (the Linux build does)");
        const char* err = nullptr;
        if (ParseEXRHeaderFromMemory(&exr_, &version, bytes_.data(), bytes_.size(), &err) != TINYEXR_SUCCESS)
            throw ImageError(filePrefix(path_) + "is damaged or not an OpenEXR file this build reads: " + taken(err));
        parsed_ = true;
        // The order matters: describe checks the sample types of the channels in pick_ and copies
        // grey_ and matte_ into the attributes, and chooseLayer is what sets them.
        chooseLayer(options);
        describe();
    }
    ~ExrReader() override {
        if (parsed_) FreeEXRHeader(&exr_);
    }
    // exr_ holds memory that the destructor releases through tinyexr, so a member-by-member copy
    // would release it twice.
    ExrReader(const ExrReader&) = delete;
    ExrReader& operator=(const ExrReader&) = delete;
    const ImageHeader& header() const override { return header_; }
    void readInto(void* first, ptrdiff_t rowBytes) override;

private:
    // Takes over tinyexr's message: the text is copied before the original is freed, so the caller
    // must not use err afterwards. Null is accepted. Trailing newlines and spaces are cut and
    // inner newlines become spaces, which keeps the error on one line.
    static std::string taken(const char* err) {
        std::string why = err ? err : "no reason given";
        if (err) FreeEXRErrorMessage(err);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        for (char& c : why)
            if (c == '\n') c = ' ';
        return why;
    }
    void chooseLayer(const ReadOptions& options);
    void describe();

    std::filesystem::path path_;
    std::vector<unsigned char> bytes_;
    EXRHeader exr_;
    bool parsed_ = false;
    // Indices into exr_.channels, with -1 for a channel the layer lacks. A grey layer repeats Y's
    // index in the three colour slots: with A at 0 and Y at 1 this holds {1, 1, 1, 0}.
    std::array<int, 4> pick_{-1, -1, -1, -1}; // R, G, B (or Y in R), A
    bool grey_ = false;
    bool matte_ = false; // alpha alone
    ImageHeader header_;
};

void ExrReader::chooseLayer(const ReadOptions& options) {
    // Multi-part files were refused in the constructor, so part 0 is the one part there can be; an
    // empty request means the same.
    if (!options.part.empty() && options.part != "0")
        throw ImageError(filePrefix(path_) + "has no part '" + options.part + "' (it has: part 0)");
    // Its colour is in the chroma channels, which only OpenEXR's own reader turns back into RGB.
    for (int i = 0; i < exr_.num_channels; ++i)
        if (baseName(exr_.channels[i].name) == "RY" || baseName(exr_.channels[i].name) == "BY")
            throw ImageError(filePrefix(path_) + "is a luminance/chroma OpenEXR file, which this build of vresk does "
                                                 "not read (the Linux build does)");
    std::vector<std::string> layers;
    // Finds where a layer's channels sit in the file, leaving -1 for those it lacks. If a name
    // occurs twice, the later index wins.
    auto channelsOf = [&](const std::string& layer) {
        std::array<int, 5> c{-1, -1, -1, -1, -1}; // R G B A Y
        for (int i = 0; i < exr_.num_channels; ++i) {
            const std::string name = exr_.channels[i].name;
            if (layerName(name) != layer) continue;
            const std::string base = baseName(name);
            const char* const bases[] = {"R", "G", "B", "A", "Y"};
            for (int k = 0; k < 5; ++k)
                if (base == bases[k]) c[size_t(k)] = i;
        }
        return c;
    };
    // Colour means R, G and B together, or Y. A layer with just R and G does not count.
    auto colour = [](const std::array<int, 5>& c) { return (c[0] >= 0 && c[1] >= 0 && c[2] >= 0) || c[4] >= 0; };
    // As the Linux reader: the layers with colour, or where there is none, those
    // holding alpha alone (mattes).
    std::vector<std::string> mattes;
    // Each channel proposes its own layer, so a layer with R, G and B comes up three times; the
    // find keeps it listed once, in the order the file first mentions it. Given one layer with R,
    // G, B and another with A alone, the first goes to layers and the second to mattes, which is
    // then ignored.
    for (int i = 0; i < exr_.num_channels; ++i) {
        const std::string layer = layerName(exr_.channels[i].name);
        const std::array<int, 5> c = channelsOf(layer);
        std::vector<std::string>& into = colour(c) ? layers : mattes;
        if ((colour(c) || c[3] >= 0) && std::find(into.begin(), into.end(), layer) == into.end()) into.push_back(layer);
    }
    if (layers.empty()) layers = mattes;
    if (layers.empty()) {
        std::vector<std::string> names;
        for (int i = 0; i < exr_.num_channels; ++i) names.emplace_back(exr_.channels[i].name);
        throwNoColour(path_, names);
    }
    const std::string layer = chosenLayer(path_, layers, options.layer);
    const std::array<int, 5> c = channelsOf(layer);
    // Full RGB wins over Y when a layer has both, and Y is then reported among the channels left
    // out. A matte also counts as grey here, since it has no RGB; matte_ tells the two apart.
    grey_ = !(c[0] >= 0 && c[1] >= 0 && c[2] >= 0);
    matte_ = !colour(c);
    // A matte's colour is black: nothing but its alpha.
    pick_ = grey_ ? std::array{c[4], c[4], c[4], c[3]} : std::array{c[0], c[1], c[2], c[3]};
    std::vector<std::string> left;
    for (int i = 0; i < exr_.num_channels; ++i) {
        if (std::find(pick_.begin(), pick_.end(), i) != pick_.end()) continue;
        left.emplace_back(exr_.channels[i].name);
    }
    if (!left.empty()) header_.info.warnings.push_back(leftOutWarning(path_, layer, left, layers.size()));
}

void ExrReader::describe() {
    // Both window corners are inclusive, hence the + 1: min_x 0 and max_x 1919 make 1920 columns.
    const int w = exr_.data_window.max_x - exr_.data_window.min_x + 1;
    const int h = exr_.data_window.max_y - exr_.data_window.min_y + 1;
    if (std::string why = checkImageSize(w, h); !why.empty()) throw ImageError(filePrefix(path_) + why);
    checkPlacement(path_, exr_.data_window.min_x, exr_.data_window.min_y, "pixel offset");
    checkPlacement(path_, exr_.display_window.min_x, exr_.display_window.min_y, "display window's corner");
    bool half = true;
    // Only the chosen channels are tested, so a uint or subsampled channel elsewhere in the file
    // does not stop the read. One float channel among them is enough to clear half.
    for (int i : pick_) {
        if (i < 0) continue;
        const EXRChannelInfo& c = exr_.channels[i];
        if (c.x_sampling != 1 || c.y_sampling != 1)
            throw ImageError(filePrefix(path_) + "has subsampled channels, which this build of vresk does not read");
        if (c.pixel_type == TINYEXR_PIXELTYPE_UINT)
            throw ImageError(filePrefix(path_) + "stores its colour as whole numbers (uint), which this build of "
                                                 "vresk does not read");
        half = half && c.pixel_type == TINYEXR_PIXELTYPE_HALF;
    }
    // Every half channel arrives as float: the conversion is exact.
    for (int i = 0; i < exr_.num_channels; ++i)
        if (exr_.pixel_types[i] == TINYEXR_PIXELTYPE_HALF) exr_.requested_pixel_types[i] = TINYEXR_PIXELTYPE_FLOAT;
    // Fill fields one by one and do not assign a fresh header: chooseLayer may already have put a
    // warning in header_.info.
    ImageHeader& hd = header_;
    hd.width = w;
    hd.height = h;
    hd.originX = exr_.data_window.min_x;
    hd.originY = exr_.data_window.min_y;
    const EXRBox2i& d = exr_.display_window;
    // Bounds takes exclusive right and bottom edges, so the file's inclusive corners gain one. An
    // inverted display window falls back to the rectangle of the pixels.
    hd.frame = d.max_x >= d.min_x && d.max_y >= d.min_y ? Bounds{d.min_x, d.min_y, d.max_x + 1, d.max_y + 1}
                                                        : Bounds{hd.originX, hd.originY, hd.originX + w, hd.originY + h};
    hd.depth = Depth::Float;
    // Counts the file's channels, not just the chosen ones, because the load decodes them all at
    // four bytes a sample. At 1920 by 1080 with four channels that is 33,177,600 bytes, plus the
    // compressed file still held.
    hd.decodeBytes = uint64_t(w) * uint64_t(h) * uint64_t(exr_.num_channels) * 4 + bytes_.size();
    hd.info.format = "openexr";
    // Names what the file stores; the pixels are delivered as float either way.
    hd.info.pixelType = half ? "half" : "float";
    hd.info.compression = exrCompressionName(exr_.compression_type);
    hd.info.pixelAspect = filePixelAspect(static_cast<double>(exr_.pixel_aspect_ratio));
    auto attributes = std::make_shared<FileAttributes>();
    attributes->alpha = pick_[3] >= 0;
    attributes->grey = grey_ && !matte_;
    attributes->matte = matte_;
    for (int i = 0; i < exr_.num_custom_attributes; ++i) attributes->left.emplace_back(exr_.custom_attributes[i].name);
    if (!attributes->left.empty())
        hd.info.warnings.push_back(filePrefix(path_) + "not carried to the output by this build of vresk: its "
                                   "attributes " + joined(attributes->left) +
                                   " (it keeps pixels, windows and pixel aspect)");
    hd.info.attributes = std::move(attributes);
}

// Decodes the whole image on each call, then writes row y at y * rowBytes from first. Casting the
// samples to float relies on describe having requested float for half channels and refused uint
// ones.
void ExrReader::readInto(void* first, ptrdiff_t rowBytes) {
    EXRImage image;
    InitEXRImage(&image);
    const char* err = nullptr;
    if (LoadEXRImageFromMemory(&image, &exr_, bytes_.data(), bytes_.size(), &err) != TINYEXR_SUCCESS)
        throw ImageError(filePrefix(path_) + "is damaged: " + taken(err));
    // Declared once the load has succeeded, so the decoded image is released on the early return
    // and on a throw alike.
    struct Free {
        EXRImage* image;
        ~Free() { FreeEXRImage(image); }
    } release{&image};
    const int32_t w = header_.width, h = header_.height;
    auto* rows = static_cast<unsigned char*>(first);
    // One row of the chosen channels, interleaved, then as every codec does.
    std::vector<float> row(size_t(w) * 4);
    const std::array<int, 4> at{0, 1, 2, pick_[3] >= 0 ? 3 : -1};
    // Gathers one row from separate channel planes into groups of four floats, with 0 for a
    // missing channel. valueAt hides where a sample lies.
    auto assemble = [&](int32_t y, auto valueAt) {
        for (int32_t x = 0; x < w; ++x)
            for (int k = 0; k < 4; ++k) row[size_t(x) * 4 + size_t(k)] = pick_[size_t(k)] >= 0 ? valueAt(pick_[size_t(k)], x) : 0.0f;
        assembleRow(row.data(), 4, at, grey_, false, reinterpret_cast<PixelFloat*>(rows + ptrdiff_t(y) * rowBytes), w);
    };
    if (!exr_.tiled) {
        if (!image.images) throw ImageError(filePrefix(path_) + "is damaged: no pixels");
        for (int32_t y = 0; y < h; ++y)
            assemble(y, [&](int c, int32_t x) {
                return reinterpret_cast<const float*>(image.images[c])[size_t(y) * size_t(w) + size_t(x)];
            });
        return;
    }
    // Tiles of the first level, placed by their tile coordinates.
    std::vector<float> planes(size_t(w) * size_t(h) * 4, 0.0f);
    for (int t = 0; t < image.num_tiles; ++t) {
        const EXRTile& tile = image.tiles[t];
        // Tile offsets count tiles, not pixels: offset_x 2 with tiles 64 wide starts at column
        // 128. The product is taken in 64 bits so that it cannot overflow an int.
        const int64_t x0 = int64_t(tile.offset_x) * exr_.tile_size_x, y0 = int64_t(tile.offset_y) * exr_.tile_size_y;
        for (int ty = 0; ty < tile.height; ++ty)
            for (int tx = 0; tx < tile.width; ++tx) {
                const int64_t x = x0 + tx, y = y0 + ty;
                // A tile may reach past the right or bottom edge; those samples have no place in
                // planes and would land in the next row or beyond the buffer.
                if (x >= w || y >= h) continue;
                // Within a tile the row stride is the full tile_size_x, even where tile.width is
                // smaller at the edge.
                for (int k = 0; k < 4; ++k)
                    if (pick_[size_t(k)] >= 0)
                        planes[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(k)] =
                            reinterpret_cast<const float*>(tile.images[pick_[size_t(k)]])[size_t(ty) * size_t(exr_.tile_size_x) + size_t(tx)];
            }
    }
    // Output waits until the tiles are all placed, since one image row crosses several of them.
    // planes already has the four-float layout, so its rows go straight to assembleRow.
    for (int32_t y = 0; y < h; ++y)
        assembleRow(planes.data() + size_t(y) * size_t(w) * 4, 4, at, grey_, false,
                    reinterpret_cast<PixelFloat*>(rows + ptrdiff_t(y) * rowBytes), w);
}

} // namespace

// The reader takes over bytes, which it needs again for the pixels. Unsupported files and bad
// layer choices throw here, before the caller has a reader.
std::unique_ptr<ReaderBackend> openExr(const std::filesystem::path& path, std::vector<unsigned char> bytes,
                                       const ReadOptions& options) {
    return std::make_unique<ExrReader>(path, std::move(bytes), options);
}

} // namespace vresk::portable
