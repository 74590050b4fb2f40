/*
 * Chooses the channels a file is written with by weighing what the input stored against what the
 * pixels now hold. planChannels returns all four at once when nothing could be dropped; otherwise
 * examine scans the image first. What follows is a run of cases whose order matters: alpha alone,
 * then grey, then colour, with warnings gathered on the way. Each case ends in finish, which turns
 * the picks into channel names and notes where alpha lies.
 */
#include "imageio/ChannelPlan.h"

#include "imageio/ImageFile.h"

#include <algorithm>
#include <cctype>
#include <type_traits>

namespace vresk {

namespace {

// What the pixels hold, for choosing the channels that keep all of it.
struct Content {
    // The flags start true and are only ever cleared, so an image without pixels counts as opaque,
    // grey and black.
    bool opaque = true;
    bool grey = true;  // red, green and blue equal everywhere
    bool black = true; // no colour at all
};

template <class P> Content examine(const Image& image) {
    using T = typename PixelTraits<P>::Channel;
    // Float alpha that a half file rounds to 1 counts as opaque: a sum of
    // interpolation weights can miss 1 in its last bits.
    const T opaque = std::is_floating_point_v<T> ? T(1.0f - 1.0f / 4096.0f) : T(PixelTraits<P>::maxValue);
    Content c;
    const size_t count = size_t(image.width()) * size_t(image.height());
    const P* p = image.data<P>();
    constexpr size_t Step = 4096;
    // Each block of 4096 pixels is scanned to its end, and the loop stops between blocks once all
    // three flags are down, since no later pixel can raise one again.
    for (size_t start = 0; start < count && (c.opaque || c.grey || c.black); start += Step) {
        bool opaqueHere = true, greyHere = true, blackHere = true;
        for (size_t i = start, end = std::min(count, start + Step); i < end; ++i) {
            // A NaN fails these comparisons, so a NaN alpha is not opaque and a NaN colour is
            // neither grey nor black.
            opaqueHere &= p[i].alpha >= opaque;
            greyHere &= p[i].red == p[i].green && p[i].green == p[i].blue;
            blackHere &= p[i].red == T{} && p[i].green == T{} && p[i].blue == T{};
        }
        c.opaque &= opaqueHere;
        c.grey &= greyHere;
        c.black &= blackHere;
    }
    return c;
}

Content examine(const Image& image) {
    // The pointer serves only to name the pixel type; examine<P> fetches the pixels itself.
    return image.visit([&](const auto* first) {
        using P = std::remove_cv_t<std::remove_pointer_t<decltype(first)>>;
        return examine<P>(image);
    });
}

} // namespace

std::string formatLabel(const std::string& format) {
    if (format == "openexr") return "OpenEXR";
    if (format == "targa") return "TGA";
    std::string label = format;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char first.
    for (char& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return label;
}

ChannelPlan planChannels(const std::filesystem::path& path, const std::string& format, bool canAlpha,
                         const StoredChannels* source, const Image& image, std::vector<std::string>& warnings) {
    const bool exr = format == "openexr";
    ChannelPlan plan;
    auto finish = [&](std::vector<int> picks) {
        plan.picks = std::move(picks);
        for (int c : plan.picks) plan.names.push_back(std::string(1, "RGBA"[c]));
        // One or two picks mean grey unless the first is alpha: {0, 3} is named Y, A, while {3}
        // stays A. Red can stand for grey because its callers have checked that the three colours
        // are equal.
        if (plan.picks.size() <= 2 && plan.picks.front() != 3) plan.names.front() = "Y";
        for (size_t i = 0; i < plan.picks.size(); ++i)
            if (plan.picks[i] == 3) plan.alpha = int(i);
        return plan;
    };
    const bool mayDrop = source && (!source->alpha || source->grey || source->matte || source->luminanceChroma);
    if (!mayDrop && canAlpha) return finish({0, 1, 2, 3});
    // The scan costs a pass over the pixels, so it comes after the early return above.
    const Content content = examine(image);
    const std::string name = filePrefix(path);
    if (!canAlpha && !content.opaque)
        warnings.push_back(name + formatLabel(format) + " holds no alpha: its transparent parts are written over black");
    if (!source) return finish(canAlpha ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{0, 1, 2});
    if (source->matte && exr && content.black) return finish({3});
    // Alpha is kept if the input had it, even when every pixel is now opaque, and added if the
    // render made any pixel transparent. An opaque render of an RGB input gives false || false, so
    // three channels.
    const bool alpha = canAlpha && (source->alpha || !content.opaque);
    if (!source->alpha && alpha)
        warnings.push_back(name + "the render made parts of the picture transparent, which the input was not: "
                                  "written with an alpha channel");
    if (source->matte)
        warnings.push_back(name + "the input held alpha alone; the render gave it colour: written as RGB" +
                           (alpha ? "A" : ""));
    // Both must be grey: an RGB input whose render happens to be grey keeps its three channels.
    if (source->grey && content.grey) return finish(alpha ? std::vector<int>{0, 3} : std::vector<int>{0});
    if (source->grey)
        warnings.push_back(name + "the input was grey; the render gave it colour: written as RGB" +
                           (alpha ? "A" : ""));
    if (source->luminanceChroma)
        warnings.push_back(name + "the input's luminance and chroma are written as RGB" + (alpha ? "A" : "") +
                           ", which this image library writes in their place");
    if (source->cmyk) {
        // Inks are kept only for a TIFF without alpha. The picks stay 0, 1, 2 there too, and the
        // flag alone marks the difference.
        if (format == "tiff" && !alpha) plan.cmyk = true;
        else
            warnings.push_back(name + "the input was CMYK; written as RGB" + (alpha ? "A" : "") + ", since " +
                               (format == "tiff" ? std::string("its inks hold no alpha") : formatLabel(format) + " holds no CMYK"));
    }
    return finish(alpha ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{0, 1, 2});
}

} // namespace vresk
