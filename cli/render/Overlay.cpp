/*
 * Draws the drag's controls onto a rendered image as anti-aliased strokes. The host overload reads
 * the controls at the frame's time, fills a geometry and a view, and passes them to the other
 * overload, which turns layer coordinates into image pixels and strokes each shape twice, dark
 * pass first. Every stroke ends in Canvas::cover(), which asks the shape for its coverage at each
 * pixel of a clipped box and hands the covered ones to blend().
 */
#include "render/Overlay.h"

#include <simhost/Host.h>

#include <algorithm>
#include <cmath>

namespace vresk {

namespace {

struct Colour {
    float r, g, b, a; // straight, 0..1
};

// One colour per element, as the page of vresk serve draws them.
constexpr Colour FromColour{0.25f, 0.82f, 1.0f, 1.0f};
constexpr Colour ToColour{0.49f, 1.0f, 0.35f, 1.0f};
constexpr Colour EndColour{1.0f, 0.31f, 0.85f, 1.0f};
constexpr Colour OutlineColour{1.0f, 0.78f, 0.16f, 1.0f};
constexpr Colour DragColour{1.0f, 1.0f, 1.0f, 0.7f};
constexpr Colour Shadow{0.0f, 0.0f, 0.0f, 0.55f};

constexpr double LineWidth = 2.0;
constexpr double HandleRadius = 7.0;
constexpr double CrossSize = 6.0;

struct Segment {
    double x0, y0, x1, y1;
};

// Projects the point onto the segment and clamps the position to its ends, which rounds the
// stroke's caps. For (0,0)-(10,0) and the point (13,4), t = 130/100 is cut to 1 and the distance
// is hypot(3,4) = 5. A segment of no length counts as its start point, avoiding a division by
// zero.
double distanceToSegment(double px, double py, const Segment& s) {
    const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((px - s.x0) * dx + (py - s.y0) * dy) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(px - (s.x0 + t * dx), py - (s.y0 + t * dy));
}

// Mixes by coverage times the colour's own alpha. With a channel maximum of 255, DragColour at
// coverage 0.5 over a value of 100 has a = 0.35 and gives 89.25 + 65 = 154.25, stored as 154.
template <class P> void blend(P& p, const Colour& c, double coverage) {
    using T = typename PixelTraits<P>::Channel;
    constexpr float max = PixelTraits<P>::maxValue;
    const float a = static_cast<float>(coverage) * c.a;
    auto mix = [&](T dst, float src) {
        const float v = src * a * max + static_cast<float>(dst) * (1.0f - a);
        // Floating-point channels are not clamped, so picture values above the maximum are not cut
        // off under a faint stroke; integer channels are clamped and rounded to fit their type.
        if constexpr (std::is_floating_point_v<T>) return static_cast<T>(v);
        else return static_cast<T>(std::lround(std::clamp(v, 0.0f, max)));
    };
    p.red = mix(p.red, c.r);
    p.green = mix(p.green, c.g);
    p.blue = mix(p.blue, c.b);
    // Alpha moves toward opaque by the same share, so a stroke also shows where the picture is
    // transparent.
    p.alpha = mix(p.alpha, 1.0f);
}

// Anti-aliased strokes in image pixel coordinates (pixel centres on integers).
class Canvas {
public:
    explicit Canvas(Image& image) : image_(image) {}

    void segment(const Segment& s, double width, const Colour& c) {
        // Coverage reaches zero at width / 2 + 0.5 from the line, so this margin holds the whole
        // soft edge. At width 2 a pixel is full up to 0.5 away, half at 1 and empty from 1.5.
        const double pad = width / 2 + 1;
        cover(std::min(s.x0, s.x1) - pad, std::min(s.y0, s.y1) - pad, std::max(s.x0, s.x1) + pad,
              std::max(s.y0, s.y1) + pad, c, [&](double x, double y) {
                  return width / 2 + 0.5 - distanceToSegment(x, y, s);
              });
    }
    void ring(double cx, double cy, double r, double width, const Colour& c) {
        const double pad = r + width / 2 + 1;
        cover(cx - pad, cy - pad, cx + pad, cy + pad, c, [&](double x, double y) {
            return width / 2 + 0.5 - std::fabs(std::hypot(x - cx, y - cy) - r);
        });
    }

private:
    template <class F>
    void cover(double left, double top, double right, double bottom, const Colour& c, F coverage) {
        const int32_t x0 = std::max(0, static_cast<int32_t>(std::floor(std::max(left, -1.0))));
        const int32_t y0 = std::max(0, static_cast<int32_t>(std::floor(std::max(top, -1.0))));
        // Both bounds are inclusive. A box that lies beyond an edge of the image ends up with its
        // last index below its first, and the loops do nothing.
        const int32_t x1 = static_cast<int32_t>(std::min<double>(image_.width() - 1, std::ceil(right)));
        const int32_t y1 = static_cast<int32_t>(std::min<double>(image_.height() - 1, std::ceil(bottom)));
        image_.visit([&](auto* pixels) {
            for (int32_t y = y0; y <= y1; ++y)
                for (int32_t x = x0; x <= x1; ++x) {
                    const double k = std::clamp(coverage(double(x), double(y)), 0.0, 1.0);
                    if (k > 0) blend(pixels[size_t(y) * image_.width() + x], c, k);
                }
        });
    }
    Image& image_;
};

} // namespace

// Builds a rectangle around the line from From to the end point, r wider on every side. From
// (100,100), To (200,100), Reach 50, Radius 20 and aspect 1 put the end at (150,100) and the
// corners at (170,80), (170,120), (80,120) and (80,80), in order round the edge.
std::vector<OverlayPoint> falloffOutline(const OverlayGeometry& g, double aspect) {
    // In square units, as the effect measures: widths scaled by the aspect.
    const double fx = g.fromX * aspect, fy = g.fromY, tx = g.toX * aspect, ty = g.toY;
    const double k = g.reach * 0.01, r = g.radius;
    const double ex = fx + k * (tx - fx), ey = fy + k * (ty - fy);
    const double len = std::hypot(fx - ex, fy - ey);
    // Must come before the divisions by len below.
    if (k == 0 || r == 0 || len < 0.001) return {};
    const double dx = (ex - fx) / len, dy = (ey - fy) / len; // along the drag
    const double nx = dy, ny = -dx;                           // across it
    auto at = [&](double along, double across) {
        return OverlayPoint{(ex + dx * along + nx * across) / aspect, ey + dy * along + ny * across};
    };
    return {at(r, r), at(r, -r), at(-(len + r), -r), at(-(len + r), r)};
}

void drawOverlay(Image& image, const OverlayGeometry& g, const OverlayView& view) {
    // Full-resolution layer pixels to the image's pixels.
    auto px = [&](double x) { return x / view.downX - view.originX; };
    // The origin counts downsampled pixels, so it is subtracted after the division: with downY 2
    // and originY -10, layer row 100 lands on 100/2 + 10 = 60.
    auto py = [&](double y) { return y / view.downY - view.originY; };
    const double k = g.reach * 0.01;
    // The same end point as in falloffOutline(); the aspect can be left out because it would
    // cancel in a linear step.
    const double ex = g.fromX + k * (g.toX - g.fromX), ey = g.fromY + k * (g.toY - g.fromY);

    std::vector<Segment> outline;
    const std::vector<OverlayPoint> corners = falloffOutline(g, view.aspect);
    for (size_t i = 0; i < corners.size(); ++i) {
        const OverlayPoint& a = corners[i];
        // The modulo joins the last corner to the first. With no corners the outline is skipped,
        // while the rings, line and cross are still drawn.
        const OverlayPoint& b = corners[(i + 1) % corners.size()];
        outline.push_back({px(a.x), py(a.y), px(b.x), py(b.y)});
    }
    const Segment drag{px(g.fromX), py(g.fromY), px(g.toX), py(g.toY)};
    const Segment cross[2] = {{px(ex) - CrossSize, py(ey) - CrossSize, px(ex) + CrossSize, py(ey) + CrossSize},
                              {px(ex) - CrossSize, py(ey) + CrossSize, px(ex) + CrossSize, py(ey) - CrossSize}};

    Canvas canvas(image);
    // A dark edge under every stroke keeps it visible on light and dark pictures.
    for (const bool shadow : {true, false}) {
        // The shadow shows one pixel on each side of a normal stroke. All shadows are drawn before
        // any colour, so none darkens a coloured stroke it crosses.
        const double w = shadow ? LineWidth + 2 : LineWidth;
        auto colour = [&](const Colour& c) { return shadow ? Shadow : c; };
        for (const Segment& s : outline) canvas.segment(s, w, colour(OutlineColour));
        canvas.segment(drag, shadow ? w : 1.0, colour(DragColour));
        for (const Segment& s : cross) canvas.segment(s, w, colour(EndColour));
        canvas.ring(px(g.fromX), py(g.fromY), HandleRadius, w, colour(FromColour));
        canvas.ring(px(g.toX), py(g.toY), HandleRadius, w, colour(ToColour));
    }
}

void drawOverlay(Image& image, const simhost::Host& host, const simhost::RenderSettings& settings) {
    // Converted before dividing, so that times between whole seconds keep their fraction.
    const double seconds = double(settings.currentTime) / double(settings.timeScale);
    auto value = [&](const char* name) { return host.param(host.paramIndex(name)).at(seconds); };
    OverlayGeometry g;
    const simhost::Keyframe from = value("From"), to = value("To");
    g.fromX = from.x;
    g.fromY = from.y;
    g.toX = to.x;
    g.toY = to.y;
    g.reach = value("Reach").x;
    g.radius = value("Radius").x;
    OverlayView view;
    view.downX = static_cast<int32_t>(settings.downsampleX.den);
    view.downY = static_cast<int32_t>(settings.downsampleY.den);
    view.aspect = double(settings.pixelAspect.num) / double(settings.pixelAspect.den);
    view.originX = image.originX;
    view.originY = image.originY;
    drawOverlay(image, g, view);
}

} // namespace vresk
