// Scanline OpenEXR written here: the header's attributes, the table of block
// offsets and the blocks, zip-compressed on every core.
#include "imageio/ChannelPlan.h"
#include "imageio/ImageFile.h"
#include "imageio/portable/Portable.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

namespace vresk::portable {

namespace {

// OpenEXR's own default zip level: a 4K plate writes in a fraction of level 6's
// time for a file a few percent larger.
constexpr int ExrZipLevel = 4;

// Round to nearest, ties to even, as OpenEXR's own half does.
uint16_t floatToHalf(float f) {
    uint32_t x = 0;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t a = x & 0x7FFFFFFFu;
    if (a >= 0x7F800000u) return static_cast<uint16_t>(sign | 0x7C00u | (a > 0x7F800000u ? 0x200u | ((a >> 13) & 0x3FFu) : 0u));
    if (a >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);
    if (a < 0x38800000u) {
        if (a <= 0x33000000u) return static_cast<uint16_t>(sign);
        const uint32_t e = a >> 23;
        const uint32_t m = (a & 0x7FFFFFu) | 0x800000u;
        const uint32_t shift = 126 - e;
        uint32_t r = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1u), halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (r & 1u))) ++r;
        return static_cast<uint16_t>(sign | r);
    }
    return static_cast<uint16_t>(sign | (((a - 0x38000000u) + 0x0FFFu + ((a >> 13) & 1u)) >> 13));
}

void putLittle(std::string& s, const void* p, size_t n) { s.append(static_cast<const char*>(p), n); }
void putAttribute(std::string& s, const char* name, const char* type, const std::string& value) {
    s += name;
    s += '\0';
    s += type;
    s += '\0';
    const int32_t size = static_cast<int32_t>(value.size());
    putLittle(s, &size, 4);
    s += value;
}
std::string box(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    std::string v;
    for (int32_t c : {x0, y0, x1, y1}) putLittle(v, &c, 4);
    return v;
}

// An EXR channel: its name and what it holds (0 red, 1 green, 2 blue, 3 alpha).
struct ExrChannel {
    std::string name;
    int pick;
};

// The plan's channels in the order the format sorts them by name (A, B, G, R; A, Y).
std::vector<ExrChannel> exrChannels(const ChannelPlan& plan) {
    std::vector<ExrChannel> channels;
    for (size_t i = 0; i < plan.picks.size(); ++i) channels.push_back({plan.names[i], plan.picks[i]});
    std::sort(channels.begin(), channels.end(), [](const ExrChannel& a, const ExrChannel& b) { return a.name < b.name; });
    return channels;
}

// The header of a scanline OpenEXR file: the channels, half or float, the
// data window where the pixels lie in the display window (the frame).
std::string exrHeader(const Image& image, const std::vector<ExrChannel>& list, bool half, int compression,
                      double aspect) {
    const int32_t w = image.width(), h = image.height();
    const Bounds frame = image.frame.width() > 0 && image.frame.height() > 0 ? image.frame : image.bounds();
    std::string out("\x76\x2F\x31\x01\x02\x00\x00\x00", 8);
    std::string channels;
    for (const ExrChannel& c : list) {
        channels += c.name;
        channels += '\0';
        const int32_t type = half ? 1 : 2, sampling = 1;
        putLittle(channels, &type, 4);
        channels += std::string(4, '\0'); // pLinear and reserved
        putLittle(channels, &sampling, 4);
        putLittle(channels, &sampling, 4);
    }
    channels += '\0';
    putAttribute(out, "channels", "chlist", channels);
    putAttribute(out, "compression", "compression", std::string(1, static_cast<char>(compression)));
    putAttribute(out, "dataWindow", "box2i", box(image.originX, image.originY, image.originX + w - 1, image.originY + h - 1));
    putAttribute(out, "displayWindow", "box2i", box(frame.left, frame.top, frame.right - 1, frame.bottom - 1));
    putAttribute(out, "lineOrder", "lineOrder", std::string(1, '\0'));
    const float ratio = static_cast<float>(aspect), centre[2] = {0.0f, 0.0f}, width = 1.0f;
    std::string v;
    putLittle(v, &ratio, 4);
    putAttribute(out, "pixelAspectRatio", "float", v);
    v.clear();
    putLittle(v, centre, 8);
    putAttribute(out, "screenWindowCenter", "v2f", v);
    v.clear();
    putLittle(v, &width, 4);
    putAttribute(out, "screenWindowWidth", "float", v);
    out += '\0';
    return out;
}

// Lines a block holds: zip packs 16, the others one.
int32_t exrLinesPerBlock(int compression) { return compression == 3 ? 16 : 1; }

// One block's bytes as the file stores them: each line's channels in the
// header's order, then the format's zip where asked (kept as it is when that
// does not shrink it). `raw` and `shuffled` are the caller's, reused.
std::string exrBlock(const Image& image, const std::vector<ExrChannel>& list, bool half, int compression, int32_t block,
                     std::vector<unsigned char>& raw, std::vector<unsigned char>& shuffled,
                     const std::filesystem::path& shown) {
    const int32_t w = image.width(), lines = exrLinesPerBlock(compression);
    const int32_t y0 = block * lines, y1 = std::min(image.height(), y0 + lines);
    raw.clear();
    for (int32_t y = y0; y < y1; ++y) {
        const PixelFloat* row = image.data<PixelFloat>() + size_t(y) * size_t(w);
        for (const ExrChannel& c : list)
            for (int32_t x = 0; x < w; ++x) {
                const PixelFloat& p = row[x];
                const float value = c.pick == 0 ? p.red : c.pick == 1 ? p.green : c.pick == 2 ? p.blue : p.alpha;
                if (half) {
                    const uint16_t hv = floatToHalf(value);
                    raw.push_back(static_cast<unsigned char>(hv & 0xFF));
                    raw.push_back(static_cast<unsigned char>(hv >> 8));
                } else {
                    unsigned char bytes[4];
                    std::memcpy(bytes, &value, 4);
                    raw.insert(raw.end(), bytes, bytes + 4);
                }
            }
    }
    std::string data(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (compression == 0) return data;
    // The format's zip: bytes split into two halves, then differences.
    shuffled.resize(raw.size());
    const size_t n = raw.size();
    size_t i1 = 0, i2 = (n + 1) / 2;
    for (size_t i = 0; i < n; ++i) shuffled[i % 2 == 0 ? i1++ : i2++] = raw[i];
    for (size_t i = n; i-- > 1;) shuffled[i] = static_cast<unsigned char>(shuffled[i] - shuffled[i - 1] + 128);
    std::string packed = deflate(shuffled, ExrZipLevel, shown);
    return packed.size() < raw.size() ? packed : data;
}

// Every block, compressed on every core as OpenEXR's own writer does; the
// first failure is rethrown once all threads are done.
std::vector<std::string> exrBlocks(const Image& image, const std::vector<ExrChannel>& list, bool half, int compression,
                                   const std::filesystem::path& shown) {
    const int32_t lines = exrLinesPerBlock(compression);
    const int32_t blocks = (image.height() + lines - 1) / lines;
    std::vector<std::string> data(static_cast<size_t>(blocks));
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    std::vector<std::exception_ptr> failures(threads);
    {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                try {
                    std::vector<unsigned char> raw, shuffled;
                    for (int32_t b = int32_t(t); b < blocks; b += int32_t(threads))
                        data[size_t(b)] = exrBlock(image, list, half, compression, b, raw, shuffled, shown);
                } catch (...) {
                    failures[t] = std::current_exception();
                }
            });
        for (std::thread& t : pool) t.join();
    }
    for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
    return data;
}

} // namespace

// Scanline OpenEXR, the plan's channels premultiplied, half or float,
// uncompressed or zip (one or 16 lines a block): the header, the table of
// block offsets, then the blocks.
std::string encodeExr(const Image& source, const ChannelPlan& plan, bool half, int compression, double aspect,
                      const std::filesystem::path& shown) {
    const Image converted = source.depth() == Depth::Float ? Image() : convertDepth(source, Depth::Float);
    const Image& image = source.depth() == Depth::Float ? source : converted;
    const std::vector<ExrChannel> list = exrChannels(plan);
    std::string out = exrHeader(image, list, half, compression, aspect);
    std::vector<std::string> data = exrBlocks(image, list, half, compression, shown);
    const size_t tableAt = out.size();
    out.append(data.size() * 8, '\0');
    const int32_t lines = exrLinesPerBlock(compression);
    for (size_t b = 0; b < data.size(); ++b) {
        const uint64_t at = out.size();
        std::memcpy(&out[tableAt + b * 8], &at, 8);
        const int32_t y = image.originY + int32_t(b) * lines, size = static_cast<int32_t>(data[b].size());
        putLittle(out, &y, 4);
        putLittle(out, &size, 4);
        out += data[b];
        std::string().swap(data[b]);
    }
    return out;
}

} // namespace vresk::portable
