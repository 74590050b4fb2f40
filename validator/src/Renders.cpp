// Levels 3 and 5: renders of every depth, quality, path and scale on awkward
// worlds, then random and extreme parameter values.
#include "Checks.h"

#include <algorithm>
#include <cstring>

namespace validator::detail {

// Below level 5 this gives 0, so the loop in renderRandom does not run. Level 5 gives 50 sets,
// level 6 gives 75 and level 7 gives 100, for each depth separately.
int randomSetsPerDepth(int strictness) { return strictness < 5 ? 0 : 50 + 25 * (strictness - 5); }

namespace {

struct Scale {
    Ratio x, y, aspect;
};

// Full, half and quarter resolution, lopsided downsampling and non-square pixels.
const std::vector<Scale>& scales() {
    // Built on the first call and kept for the whole run, so the reference handed out stays valid.
    // Its size multiplies the work: renderPathsAgree renders each entry eight times (two
    // qualities, two kinds of point, two paths).
    static const std::vector<Scale> s = {
        {{1, 1}, {1, 1}, {1, 1}},  {{1, 2}, {1, 2}, {1, 1}},  {{1, 4}, {1, 4}, {1, 1}},
        {{1, 1}, {1, 1}, {10, 11}}, {{1, 2}, {1, 1}, {2, 1}}, {{1, 1}, {1, 4}, {1, 2}},
    };
    return s;
}

// Width and height are left alone. Session::render still makes the layer at the scene's full size,
// whatever the ratios are.
void applyScale(Scene& sc, const Scale& s) {
    sc.downsampleX = s.x;
    sc.downsampleY = s.y;
    sc.pixelAspect = s.aspect;
}

const std::vector<int32_t>& paddings() {
    static const std::vector<int32_t> p = {0, 4, 48, 100};
    return p;
}

std::string qualityText(int32_t quality) { return quality == 1 ? "high quality" : "normal"; }

// The name becomes part of the check names in renderChecks, and the flag ends up in Scene::smart.
struct Path {
    bool smart;
    const char* name;
};

// The plain path is there for every module; the smart one is added only when the capabilities
// report it, so no smart check is listed for a module without it.
std::vector<Path> paths(const Session& s) {
    std::vector<Path> p{{false, "plain"}};
    if (s.caps.smart) p.push_back({true, "smart"});
    return p;
}

// Every point inside the layer at random; sliders at their defaults.
void setPointsInside(Session& s, Random& rng, int32_t width, int32_t height) {
    // The defaults go in first because they also reset the points; the loop then replaces only
    // those. unit() stays below 1, so a coordinate lies from 0 up to, but not including, the width
    // or height.
    s.setDefaults();
    for (const int32_t i : s.points())
        s.host->setParam(i, simhost::ParamTrack::constant(rng.unit() * width, rng.unit() * height));
}

// ------------------------------------------------------------- level 3

void renderDefaults(Session& s, Probe& p, bool smart, Depth depth, int32_t quality) {
    // One set of values serves all the scales, which is why the counter goes up once, outside the
    // loop.
    s.setDefaults();
    ++s.parameterSets;
    for (const Scale& scale : scales()) {
        Scene sc;
        sc.depth = depth;
        sc.smart = smart;
        sc.quality = quality;
        applyScale(sc, scale);
        s.expectClean(s.render(sc, p), sc, p, "default values");
    }
    p.note = std::to_string(scales().size()) + " scales";
}

struct Shape {
    int32_t width, height;
};

void renderWorlds(Session& s, Probe& p, bool smart, Depth depth) {
    // The seed text equals the check's name in renderChecks. The values therefore depend only on
    // the run's seed and this check, not on which other checks ran before it, and a replay of this
    // check alone draws the same ones.
    Random rng(seedFor(s.options.seed, std::string("worlds ") + (smart ? "smart " : "plain ") +
                                           depthText(depth)));
    // Single pixels, thin strips, odd sizes and layers with no pixels. The plain path gets three
    // scenes for each shape and a fourth where both sides exceed 2, so 9 * 3 + 4 = 31 scenes and
    // 62 frames; the smart path gets up to five, so 35 scenes and 70 frames.
    const Shape shapes[] = {{1, 1}, {1, 2}, {2, 1}, {3, 7}, {17, 5}, {31, 33}, {64, 3}, {0, 0}, {5, 0}};
    int frames = 0;
    // Counts scenes across all shapes and is not reset for each one, so padding and quality keep
    // cycling. Both come from the same counter: quality 0 meets paddings 0 and 48, quality 1 meets
    // 4 and 100.
    std::size_t n = 0;
    for (const Shape& shape : shapes) {
        const int32_t w = shape.width, h = shape.height;
        // Placements of the worlds in the layer.
        std::vector<Scene> scenes;
        Scene base;
        base.depth = depth;
        base.smart = smart;
        base.width = w;
        base.height = h;
        // The two paths are placed by different fields. Session::render reads the output and input
        // origins only for a plain render and the input crop only for a smart one, so each branch
        // varies what its path uses.
        if (!smart) {
            scenes.push_back(base);
            Scene moved = base;
            moved.outputOriginX = 5;
            moved.outputOriginY = -3;
            scenes.push_back(moved);
            // push_back stored a copy, so the scene already in the list keeps its input at the
            // origin. This one moves both worlds, in different directions.
            moved.inputOriginX = -2;
            moved.inputOriginY = 4;
            scenes.push_back(moved);
            // Taking one pixel off each side needs more than 2 in both directions: 3x7 leaves
            // (1,1,2,6), one pixel wide, while a width of 2 would leave nothing.
            if (w > 2 && h > 2) {
                Scene cropped = base;
                cropped.outputExtent = Rect{1, 1, w - 1, h - 1};
                scenes.push_back(cropped);
            }
        } else {
            scenes.push_back(base);
            Scene offset = base;
            // A request that starts inside the layer: 17x5 gives (5,2,17,5). For 1x1 the divisions
            // give 0 and the request is the whole layer.
            offset.request = Rect{w / 3, h / 2, w, h};
            scenes.push_back(offset);
            Scene beyond = base;
            // Reaches past all four sides by different amounts, so a mixed-up side shows. For the
            // 0x0 layer it still asks for 10x10 pixels.
            beyond.request = Rect{-5, -7, w + 5, h + 3};
            scenes.push_back(beyond);
            if (w > 2 && h > 2) {
                Scene cropped = base;
                cropped.inputCrop = Rect{1, 1, w - 1, h - 1};
                scenes.push_back(cropped);
                Scene extent = base;
                // Only the columns are trimmed here; the rows keep their full height.
                extent.outputExtent = Rect{1, 0, w - 1, h};
                scenes.push_back(extent);
            }
        }
        for (Scene& sc : scenes) {
            sc.rowPadding = paddings()[n % paddings().size()];
            sc.quality = int32_t(n % 2);
            ++n;
            // The defaults, then every point somewhere inside this small layer.
            s.setDefaults();
            s.expectClean(s.render(sc, p), sc, p, "default values");
            // An empty side counts as 1, so the points still vary between 0 and 1 instead of all
            // landing on 0.
            setPointsInside(s, rng, std::max(w, 1), std::max(h, 1));
            s.expectClean(s.render(sc, p), sc, p, s.valuesText());
            s.parameterSets += 2;
            frames += 2;
        }
    }
    p.note = std::to_string(frames) + " frames on " + std::to_string(std::size(shapes)) + " world sizes";
}

// Where the plain and the smart render both cover the layer, they show the same
// pixels: the smart path only places its worlds elsewhere in the layer.
std::string firstDifference(const simhost::Image& plain, const simhost::Image& smart) {
    // Taken from the plain image and used for both, so the two images must have the same depth.
    const std::size_t bytes = simhost::pixelSize(plain.depth());
    for (int32_t y = 0; y < plain.height(); ++y) {
        // Goes from a plain row to its layer row and from there to the smart row. With the plain
        // origin at 0 and the smart origin at 4, plain row 10 is smart row 6, and rows 0 to 3 are
        // skipped. Without any overlap nothing is compared and the result is empty.
        const int32_t sy = y + plain.originY() - smart.originY();
        if (sy < 0 || sy >= smart.height()) continue;
        for (int32_t x = 0; x < plain.width(); ++x) {
            const int32_t sx = x + plain.originX() - smart.originX();
            if (sx < 0 || sx >= smart.width()) continue;
            const auto* a = static_cast<const unsigned char*>(plain.rowData(y)) + std::size_t(x) * bytes;
            const auto* b = static_cast<const unsigned char*>(smart.rowData(sy)) + std::size_t(sx) * bytes;
            // Whole pixels are compared byte by byte with no tolerance, so for floats even 0.0 and
            // -0.0 count as different.
            if (std::memcmp(a, b, bytes) != 0)
                return "layer pixel (" + std::to_string(x + plain.originX()) + ',' +
                       std::to_string(y + plain.originY()) + ") differs";
        }
    }
    return {};
}

void renderPathsAgree(Session& s, Probe& p, Depth depth) {
    Random rng(seedFor(s.options.seed, "paths agree " + depthText(depth)));
    int frames = 0;
    // Six scales, two qualities and two kinds of point make 24 parameter sets, or 48 frames when
    // each pair gets as far as the comparison.
    for (const Scale& scale : scales())
        for (const int32_t q : {0, 1})
            for (const bool inside : {false, true}) {
                Scene sc;
                sc.depth = depth;
                sc.quality = q;
                sc.width = 40;
                sc.height = 30;
                applyScale(sc, scale);
                if (inside) setPointsInside(s, rng, sc.width, sc.height);
                else s.setDefaults();
                ++s.parameterSets;
                const SceneRun plain = s.render(sc, p);
                // Only this flag changes between the two renders. Parameters and the rest of the
                // scene stay the same, so a difference in the pixels comes from the path taken.
                sc.smart = true;
                const SceneRun smart = s.render(sc, p);
                const std::string label = sc.describe() + ", " + s.valuesText();
                // A failed render is already on the probe, and comparing its pixels would only add
                // a misleading second message. Such pairs are not counted in frames either.
                if (!s.expectClean(plain, sc, p, label) || !s.expectClean(smart, sc, p, label)) continue;
                if (!plain.output || !smart.output) continue;
                const std::string diff = firstDifference(*plain.output, *smart.output);
                p.expect(diff.empty(), label + ": the plain and the smart render disagree: " + diff);
                frames += 2;
            }
    p.note = std::to_string(frames) + " frames";
}

// ------------------------------------------------------------- level 5

Scene randomScene(const Session& s, Random& rng, Depth depth) {
    Scene sc;
    sc.depth = depth;
    // Without smart support the && stops before chance(), so no random number is used up and the
    // later draws differ from those for a module that has it.
    sc.smart = s.caps.smart && rng.chance(0.5);
    sc.quality = int32_t(rng.between(0, 1));
    applyScale(sc, rng.pick(scales()));
    // Both limits are included, so the random scenes are at least 1x1; empty layers are left to
    // renderWorlds.
    sc.width = int32_t(rng.between(1, 72));
    sc.height = int32_t(rng.between(1, 56));
    sc.rowPadding = rng.pick(paddings());
    return sc;
}

void renderRandom(Session& s, Probe& p, Depth depth) {
    Random rng(seedFor(s.options.seed, "random values " + depthText(depth)));
    const int sets = randomSetsPerDepth(s.options.strictness);
    for (int i = 0; i < sets; ++i) {
        // The scene has to be drawn before the parameters, because its width and height set the
        // range of the points: 40 wide with a reach of 2.0 gives x from -80 to 120.
        const Scene sc = randomScene(s, rng, depth);
        // Points up to two layer sizes beyond the layer on every side.
        s.setRandom(*s.host, rng, sc.width, sc.height, 2.0);
        ++s.parameterSets;
        s.expectClean(s.render(sc, p), sc, p, "set " + std::to_string(i) + ": " + s.valuesText());
    }
    p.note = std::to_string(sets) + " parameter sets";
}

// The values worth trying for one slider: the ends of both its ranges, its
// default, zero and the smallest steps either side of it.
std::vector<int32_t> sliderExtremes(const FixedSliderParam& d) {
    std::vector<int32_t> v = {d.validMin, d.validMax, d.sliderMin, d.sliderMax, d.defaultValue};
    // Zero and the single steps go in only where they are valid. A range of 0 to 65536 for both
    // limits with default 32768 drops -1 and ends as 0, 1, 32768, 65535, 65536.
    for (const int32_t x : {0, 1, -1, d.validMin + 1, d.validMax - 1})
        if (x >= d.validMin && x <= d.validMax) v.push_back(x);
    // unique() removes only neighbouring duplicates, so the values must be sorted first.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

void renderExtremes(Session& s, Probe& p, Depth depth) {
    Random rng(seedFor(s.options.seed, "extremes " + depthText(depth)));
    const std::vector<int32_t> sliders = s.sliders();
    const std::vector<int32_t> points = s.points();
    const auto& defs = s.host->definitions();
    // Parameter indices count from 1 while the definitions count from 0. Pass only indices from
    // s.sliders(), since the slider part of the record is read without looking at its type.
    auto slider = [&](int32_t index) -> const FixedSliderParam& {
        return defs[std::size_t(index - 1)].data.slider;
    };

    // Slider settings: every corner of the valid ranges together, then each
    // slider through its extremes with the others at their defaults.
    std::vector<std::vector<int32_t>> settings;
    // Each bit of c picks the minimum or maximum of one slider: with two sliders, c = 1 is (max,
    // min) and c = 2 is (min, max). Above six sliders c stops at 63, so the seventh and later stay
    // at their minimum here. Without sliders one empty setting remains, and the point layouts
    // still run.
    const std::size_t corners = sliders.size() <= 6 ? std::size_t(1) << sliders.size() : 64;
    for (std::size_t c = 0; c < corners; ++c) {
        std::vector<int32_t> v;
        for (std::size_t i = 0; i < sliders.size(); ++i)
            v.push_back((c >> i & 1) ? slider(sliders[i]).validMax : slider(sliders[i]).validMin);
        settings.push_back(v);
    }
    for (std::size_t i = 0; i < sliders.size(); ++i)
        for (const int32_t x : sliderExtremes(slider(sliders[i]))) {
            std::vector<int32_t> v;
            for (const int32_t j : sliders) v.push_back(slider(j).defaultValue);
            // Here i is the position in the sliders list, not the parameter index; the values are
            // stored in that same order.
            v[i] = x;
            settings.push_back(v);
        }

    // Point settings, in full-resolution layer pixels: the defaults, all in one
    // place, at opposite corners of the layer, and far outside it.
    constexpr int32_t W = 24, H = 16;
    // In 16.16 this is 1310720000, which fits a signed 32-bit value, but the 40000 between two
    // points on opposite sides does not.
    constexpr double Far = 20000.0;
    struct Pt {
        double x, y;
    };
    // The empty entry stands for the defaults. The others hold two points, and a third parameter
    // starts again with the first.
    const std::vector<std::vector<Pt>> layouts = {
        {},
        {{W / 2.0, H / 2.0}, {W / 2.0, H / 2.0}},
        {{0, 0}, {W, H}},
        {{-Far, -Far}, {Far, Far}},
        {{Far, -Far}, {Far, -Far}},
        {{W / 2.0, H / 2.0}, {-Far, H / 2.0}},
        {{-Far, H / 2.0}, {W / 2.0, H / 2.0}},
        {{W / 2.0, Far}, {W / 2.0, -Far}},
    };

    int frames = 0;
    for (const auto& values : settings)
        for (const auto& layout : layouts) {
            // Values stay in the host from one frame to the next. Without this reset the empty
            // layout would show the points of the layout before it.
            s.setDefaults();
            // The settings hold raw 16.16 integers, while the track takes the real value: 32768
            // becomes 0.5.
            for (std::size_t i = 0; i < sliders.size(); ++i)
                s.host->setParam(sliders[i], simhost::ParamTrack::constant(values[i] / 65536.0));
            for (std::size_t i = 0; i < points.size() && !layout.empty(); ++i) {
                const Pt& pt = layout[i % layout.size()];
                s.host->setParam(points[i], simhost::ParamTrack::constant(pt.x, pt.y));
            }
            ++s.parameterSets;
            // Path, quality, scale and padding are random here. The size is then overwritten,
            // because the layouts are laid out for W by H.
            Scene sc = randomScene(s, rng, depth);
            sc.width = W;
            sc.height = H;
            s.expectClean(s.render(sc, p), sc, p, s.valuesText());
            ++frames;
        }
    p.note = std::to_string(frames) + " frames: " + std::to_string(settings.size()) +
             " slider settings by " + std::to_string(layouts.size()) + " point layouts";
}

} // namespace

// Only builds the list; rendering starts when a check's function is called. The lambdas copy the
// flag, depth and quality, since the loop variables and the list from paths() are gone by then,
// and they take the session as an argument.
std::vector<CheckDef> renderChecks(const Session& session) {
    std::vector<CheckDef> checks;
    const std::vector<Depth> depths = session.caps.depths();
    for (const Path& path : paths(session))
        for (const Depth d : depths)
            for (const int32_t q : {0, 1})
                checks.push_back({3, std::string("render ") + path.name + ' ' + depthText(d) + ' ' + qualityText(q),
                                  [smart = path.smart, d, q](Session& s, Probe& p) {
                                      renderDefaults(s, p, smart, d, q);
                                  }});
    for (const Path& path : paths(session))
        for (const Depth d : depths)
            checks.push_back({3, std::string("worlds ") + path.name + ' ' + depthText(d),
                              [smart = path.smart, d](Session& s, Probe& p) { renderWorlds(s, p, smart, d); }});
    // Comparing the paths needs both of them, so these checks exist only with smart support.
    if (session.caps.smart)
        for (const Depth d : depths)
            checks.push_back({3, "paths agree " + depthText(d),
                              [d](Session& s, Probe& p) { renderPathsAgree(s, p, d); }});
    // From here on the checks belong to level 5. Their names must stay equal to the seed texts in
    // renderRandom and renderExtremes if a check's name is to identify its random sequence.
    for (const Depth d : depths)
        checks.push_back({5, "random values " + depthText(d),
                          [d](Session& s, Probe& p) { renderRandom(s, p, d); }});
    for (const Depth d : depths)
        checks.push_back({5, "extremes " + depthText(d),
                          [d](Session& s, Probe& p) { renderExtremes(s, p, d); }});
    return checks;
}

} // namespace validator::detail
