#include "imageio/TestCard.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace vresk {

namespace {

struct Rgba {
    double r, g, b, a;
};

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

Rgba over(Rgba top, Rgba bottom) {
    const double a = top.a + bottom.a * (1.0 - top.a);
    if (a <= 0.0) return {0, 0, 0, 0};
    auto mix = [&](double t, double b) { return (t * top.a + b * bottom.a * (1.0 - top.a)) / a; };
    return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), a};
}

// Piecewise-linear hue wheel, t in 0..1.
Rgba hue(double t) {
    const double h = (t - std::floor(t)) * 6.0;
    const double f = h - std::floor(h);
    switch (static_cast<int>(h)) {
    case 0: return {1, f, 0, 1};
    case 1: return {1 - f, 1, 0, 1};
    case 2: return {0, 1, f, 1};
    case 3: return {0, 1 - f, 1, 1};
    case 4: return {f, 0, 1, 1};
    default: return {1, 0, 1 - f, 1};
    }
}

// Coverage of a disc of radius r at distance d, with a one-pixel soft edge.
double disc(double d, double r) { return clamp01(r + 0.5 - d); }

struct Layout {
    int32_t width, height, margin;
    int32_t left, top, right, bottom; // inner card, half-open
    int32_t grid;
    int32_t markerRadius;
};

Layout layoutFor(int32_t width, int32_t height) {
    Layout l{};
    l.width = width;
    l.height = height;
    const int32_t shorter = std::min(width, height);
    l.margin = std::max(4, shorter / 16);
    l.left = l.margin;
    l.top = l.margin;
    l.right = width - l.margin;
    l.bottom = height - l.margin;
    l.grid = std::max(8, shorter / 12);
    l.markerRadius = std::max(3, shorter / 40);
    return l;
}

std::vector<TestCardMarker> markersFor(const Layout& l) {
    const int32_t inset = l.markerRadius * 3;
    return {
        {(l.left + l.right) / 2, (l.top + l.bottom) / 2, {1.0f, 1.0f, 0.55f, 0.0f}},
        {l.left + inset, l.top + inset, {1.0f, 1.0f, 0.1f, 0.1f}},
        {l.right - 1 - inset, l.top + inset, {1.0f, 0.1f, 0.9f, 0.1f}},
        {l.left + inset, l.bottom - 1 - inset, {1.0f, 0.15f, 0.3f, 1.0f}},
        {l.right - 1 - inset, l.bottom - 1 - inset, {1.0f, 1.0f, 0.9f, 0.1f}},
    };
}

// What a pixel's column (or row) alone decides: its place across the inner
// card, and whether it lies on a grid line, a major one. Worked out once per
// column and row, with the same expressions a pixel would use.
struct AxisPlace {
    double t;     // 0..1 across the inner card, at the pixel's centre
    bool line;    // on a grid line
    bool major;   // on every fourth one
};

std::vector<AxisPlace> axisPlaces(int32_t size, int32_t first, int32_t end, int32_t grid) {
    std::vector<AxisPlace> places(static_cast<size_t>(size), AxisPlace{0.0, false, false});
    const double length = end - first;
    for (int32_t i = first; i < end; ++i) {
        const int32_t g = (i - first) % grid;
        places[static_cast<size_t>(i)] = {(i - first + 0.5) / length, g == 0, ((i - first) / grid) % 4 == 0 && g == 0};
    }
    return places;
}

Rgba cardPixel(const Layout& l, const std::vector<TestCardMarker>& markers, int32_t x, int32_t y,
               const AxisPlace& column, const AxisPlace& row) {
    if (x < l.left || x >= l.right || y < l.top || y >= l.bottom) return {0, 0, 0, 0};
    const double w = l.right - l.left, h = l.bottom - l.top;
    const double u = column.t, v = row.t;

    // Background with a grid; every fourth line brighter.
    Rgba c{0.16, 0.17, 0.19, 1.0};
    if (column.line || row.line) {
        const double g = column.major || row.major ? 0.75 : 0.45;
        c = {g, g, g, 1.0};
    }

    if (v < 0.14) {
        c = hue(u); // hue sweep
    } else if (v < 0.22) {
        const double g = u; // grey ramp
        c = {g, g, g, 1.0};
    } else if (v > 0.86) {
        c = {1.0, 0.55, 0.15, u}; // orange fading in: an alpha ramp
    } else if (v > 0.78) {
        // Colour patches: red, green, blue, cyan, magenta, yellow, white, black.
        static constexpr Rgba patches[] = {{0.9, 0.1, 0.1, 1}, {0.1, 0.8, 0.2, 1}, {0.1, 0.2, 0.9, 1},
                                           {0.1, 0.8, 0.9, 1}, {0.9, 0.1, 0.8, 1}, {0.95, 0.85, 0.1, 1},
                                           {1, 1, 1, 1},       {0, 0, 0, 1}};
        const int index = std::min(7, static_cast<int>(u * 8.0));
        const double inPatch = u * 8.0 - index;
        if (inPatch > 0.06 && inPatch < 0.94) c = patches[index];
    } else if (u > 0.62 && u < 0.9 && v > 0.3 && v < 0.72) {
        // Fine detail: rings of shrinking period around the patch centre, and a
        // one-pixel checkerboard in its lower corner.
        const double cx = l.left + 0.76 * w, cy = l.top + 0.51 * h;
        const double dx = x - cx, dy = y - cy;
        const double r2 = (dx * dx + dy * dy) / (0.002 * w * h);
        const double ring = r2 - std::floor(r2);
        const double g = ring < 0.5 ? 0.92 : 0.08;
        c = {g, g, g, 1.0};
        if (u > 0.84 && v > 0.64) {
            const double k = ((x + y) & 1) ? 1.0 : 0.0;
            c = {k, k, k, 1.0};
        }
    } else if (u > 0.1 && u < 0.38 && v > 0.32 && v < 0.7) {
        // A soft diagonal gradient square with a darker frame.
        const double t = (u - 0.1) / 0.28 * 0.5 + (v - 0.32) / 0.38 * 0.5;
        c = {0.2 + 0.7 * t, 0.35, 0.9 - 0.6 * t, 1.0};
        if (u < 0.11 || u > 0.37 || v < 0.33 || v > 0.69) c = {0.05, 0.05, 0.05, 1.0};
    }

    // Markers: a dark ring around a coloured core, drawn last.
    for (const TestCardMarker& m : markers) {
        const double dx = x - m.x, dy = y - m.y;
        const double r = l.markerRadius;
        // Outside the marker's square no distance can be within reach either.
        if (std::fabs(dx) > r * 2.0 + 1.0 || std::fabs(dy) > r * 2.0 + 1.0) continue;
        const double d = std::sqrt(dx * dx + dy * dy);
        if (d > r * 2.0 + 1.0) continue;
        c = over({0.02, 0.02, 0.02, disc(d, r * 2.0)}, c);
        c = over({1.0, 1.0, 1.0, disc(d, r * 1.4)}, c);
        c = over({double(m.colour.red), double(m.colour.green), double(m.colour.blue), disc(d, r)}, c);
    }
    return c;
}

template <class P> P store(const Rgba& c);
template <> PixelFloat store<PixelFloat>(const Rgba& c) {
    const double a = clamp01(c.a);
    return {static_cast<float>(a), static_cast<float>(clamp01(c.r) * a),
            static_cast<float>(clamp01(c.g) * a), static_cast<float>(clamp01(c.b) * a)};
}
template <> Pixel16 store<Pixel16>(const Rgba& c) {
    const PixelFloat f = store<PixelFloat>(c);
    return {floatTo16(f.alpha), floatTo16(f.red), floatTo16(f.green), floatTo16(f.blue)};
}
template <> Pixel8 store<Pixel8>(const Rgba& c) {
    const PixelFloat f = store<PixelFloat>(c);
    return {floatTo8(f.alpha), floatTo8(f.red), floatTo8(f.green), floatTo8(f.blue)};
}

} // namespace

int32_t testCardMargin(int32_t width, int32_t height) { return layoutFor(width, height).margin; }

std::vector<TestCardMarker> testCardMarkers(int32_t width, int32_t height) {
    return markersFor(layoutFor(width, height));
}

namespace {

// Every pixel depends on its position alone: bands of rows on every core, taken
// in turn so that the busy middle of the card spreads out.
template <class P>
void drawRows(unsigned char* firstRow, size_t rowBytes, int32_t width, int32_t height) {
    const Layout layout = layoutFor(width, height);
    const auto markers = markersFor(layout);
    const std::vector<AxisPlace> columns = axisPlaces(width, layout.left, layout.right, layout.grid);
    const std::vector<AxisPlace> rows = axisPlaces(height, layout.top, layout.bottom, layout.grid);
    constexpr int32_t BandRows = 16;
    std::atomic<int32_t> nextBand{0};
    const auto work = [&]() noexcept {
        for (;;) {
            const int32_t y0 = nextBand.fetch_add(1, std::memory_order_relaxed) * BandRows;
            if (y0 >= height) return;
            for (int32_t y = y0; y < std::min(height, y0 + BandRows); ++y) {
                P* row = reinterpret_cast<P*>(firstRow + static_cast<size_t>(y) * rowBytes);
                for (int32_t x = 0; x < width; ++x)
                    row[x] = store<P>(cardPixel(layout, markers, x, y, columns[static_cast<size_t>(x)],
                                                rows[static_cast<size_t>(y)]));
            }
        }
    };
    const int64_t bands = (int64_t(height) + BandRows - 1) / BandRows;
    const auto helpers = static_cast<unsigned>(
        std::min<int64_t>(std::max(1u, std::thread::hardware_concurrency()), bands) - 1);
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    try {
        for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those started and this one finish it.
    }
    work();
    for (std::thread& t : threads) t.join();
}

void checkCardSize(int32_t width, int32_t height) {
    if (width < 64 || height < 64)
        throw std::invalid_argument("the test card needs at least 64 x 64 pixels");
}

} // namespace

void drawTestCard(Depth depth, int32_t width, int32_t height, void* firstRow, size_t rowBytes) {
    checkCardSize(width, height);
    if (std::string why = checkImageSize(width, height); !why.empty()) throw std::length_error(why);
    auto* rows = static_cast<unsigned char*>(firstRow);
    switch (depth) {
    case Depth::Bits8: drawRows<Pixel8>(rows, rowBytes, width, height); break;
    case Depth::Bits16: drawRows<Pixel16>(rows, rowBytes, width, height); break;
    case Depth::Float: drawRows<PixelFloat>(rows, rowBytes, width, height); break;
    }
}

Image makeTestCard(Depth depth, int32_t width, int32_t height) {
    checkCardSize(width, height);
    // Every pixel is written by the threads that draw it: no zeroing pass first,
    // and each band's pages are first touched where it is filled.
    Image image = Image::forOverwrite(depth, width, height);
    drawTestCard(depth, width, height, image.bytes(), image.rowBytes());
    return image;
}

} // namespace vresk
