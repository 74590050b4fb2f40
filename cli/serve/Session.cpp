// Renders for vresk serve. Every step that decides pixels follows vresk render
// (the layer, the settings, how values are parsed and shifted into the layer),
// so that the command line the page shows gives the same pixels; the browser
// test holds the two to that.
#include "serve/Session.h"
#include "common/Errors.h"

#include "common/ModulePath.h"
#include "common/HostImage.h"
#include "common/RenderRules.h"
#include "imageio/ImageFile.h"
#include "imageio/TestCard.h"
#include "render/Overlay.h"

#include <simhost/Host.h>

#include <simhost/Json.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>

#include <unistd.h>

namespace vresk {

namespace {

using Json = simhost::json::Value;

// A proxy keeps to about this many pixels.
constexpr double ProxyPixels = 320000.0;


// The shortest text that reads back as the same double.
std::string numberText(double v) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

std::optional<Depth> depthFromName(const std::string& name) {
    if (name == "8") return Depth::Bits8;
    if (name == "16") return Depth::Bits16;
    if (name == "float") return Depth::Float;
    return std::nullopt;
}

std::string depthFlag(Depth d) {
    switch (d) {
    case Depth::Bits8: return "8";
    case Depth::Bits16: return "16";
    case Depth::Float: return "float";
    }
    return "8";
}

double number(const Json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number()) throw UsageError(std::string("'") + key + "' must be a number");
    const double v = it->get<double>();
    if (!std::isfinite(v)) throw UsageError(std::string("'") + key + "' must be finite");
    return v;
}

void point(const Json& body, const char* key, double& x, double& y) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number())
        throw UsageError(std::string("'") + key + "' must be [x, y]");
    x = (*it)[0].get<double>();
    y = (*it)[1].get<double>();
    if (!std::isfinite(x) || !std::isfinite(y)) throw UsageError(std::string("'") + key + "' must be finite");
}

std::string text(const Json& body, const char* key, const std::string& fallback) {
    const auto it = body.find(key);
    if (it == body.end()) return fallback;
    if (!it->is_string()) throw UsageError(std::string("'") + key + "' must be text");
    return it->get<std::string>();
}

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// This program as a shell finds it: plain "vresk" when the PATH leads to this
// very file (an installed vresk), else its full path.
std::string selfPath() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "vresk";
    const char* path = std::getenv("PATH");
    return commandLineProgram(exe, path ? path : "");
}

} // namespace

std::string commandLineProgram(const std::filesystem::path& exe, std::string_view pathVariable) {
    // The first executable `vresk` the shell would find decides; relative
    // entries depend on the folder the line is pasted in, so they never do.
    std::error_code ec;
    size_t start = 0;
    while (start <= pathVariable.size()) {
        size_t end = pathVariable.find(':', start);
        if (end == std::string_view::npos) end = pathVariable.size();
        const std::filesystem::path folder(pathVariable.substr(start, end - start));
        start = end + 1;
        if (folder.empty() || !folder.is_absolute()) continue;
        const std::filesystem::path candidate = folder / "vresk";
        if (!std::filesystem::is_regular_file(candidate, ec) || access(candidate.c_str(), X_OK) != 0) continue;
        return std::filesystem::equivalent(candidate, exe, ec) ? std::string("vresk") : exe.string();
    }
    return exe.string();
}

RenderRequest parseRenderRequest(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw UsageError("the request is not a JSON object");
    RenderRequest r;
    if (const auto it = j.find("seq"); it != j.end()) {
        // The page counts in JavaScript numbers: beyond 2^53 they are no longer whole.
        if (!it->is_number_unsigned() || it->get<uint64_t>() > MaxSeq)
            throw UsageError("'seq' must be a whole number from 0 to " + std::to_string(MaxSeq));
        r.seq = it->get<uint64_t>();
    }
    r.client = text(j, "client", r.client);
    if (r.client.size() > 64 || !std::all_of(r.client.begin(), r.client.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '-';
        }))
        throw UsageError("'client' must be up to 64 letters, digits or dashes");
    if (const auto it = j.find("proxy"); it != j.end()) r.proxy = it->is_boolean() && it->get<bool>();
    if (const auto it = j.find("save"); it != j.end()) r.save = it->is_boolean() && it->get<bool>();
    if (const auto it = j.find("follow"); it != j.end()) r.follow = it->is_boolean() && it->get<bool>();
    point(j, "from", r.fromX, r.fromY);
    point(j, "to", r.toX, r.toY);
    r.reach = number(j, "reach");
    r.radius = number(j, "radius");
    r.quality = text(j, "quality", r.quality);
    if (r.quality != "normal" && r.quality != "high") throw UsageError("quality must be normal or high");
    r.path = text(j, "path", r.path);
    if (r.path != "smart" && r.path != "plain") throw UsageError("path must be smart or plain");
    r.depth = text(j, "depth", r.depth);
    if (!r.depth.empty() && !depthFromName(r.depth)) throw UsageError("depth must be 8, 16 or float");
    if (const auto it = j.find("downsample"); it != j.end()) {
        if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 64)
            throw UsageError("downsample must be a whole number from 1 to 64");
        r.downsample = it->get<int32_t>();
    }
    r.pixelAspect = text(j, "pixelAspect", r.pixelAspect);
    (void)parseRatio("pixel aspect", r.pixelAspect);
    if (const auto it = j.find("view"); it != j.end()) {
        if (!it->is_array() || it->size() != 4 ||
            !std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_number(); }))
            throw UsageError("'view' must be [left, top, right, bottom]");
        r.viewLeft = (*it)[0].get<double>();
        r.viewTop = (*it)[1].get<double>();
        r.viewRight = (*it)[2].get<double>();
        r.viewBottom = (*it)[3].get<double>();
        r.viewScale = number(j, "scale");
        for (const double v : {r.viewLeft, r.viewTop, r.viewRight, r.viewBottom})
            if (!std::isfinite(v) || std::fabs(v) > 1e9) throw UsageError("'view' must be finite");
        if (!(r.viewScale > 0.0 && r.viewScale <= 1e4)) throw UsageError("'scale' must be above 0");
        r.hasView = true;
    }
    if (const auto it = j.find("patchOn"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) throw UsageError("'patchOn' must be an object");
        RenderRequest::Base b;
        auto whole = [&](const char* key, int64_t low, int64_t high) {
            const auto v = it->find(key);
            if (v == it->end() || !v->is_number_integer() || v->get<int64_t>() < low || v->get<int64_t>() > high)
                throw UsageError(std::string("'patchOn.") + key + "' must be a whole number from " +
                                 std::to_string(low) + " to " + std::to_string(high));
            return static_cast<int32_t>(v->get<int64_t>());
        };
        b.x = whole("x", -(int64_t{1} << 30), int64_t{1} << 30);
        b.y = whole("y", -(int64_t{1} << 30), int64_t{1} << 30);
        b.width = whole("width", 0, 65536);
        b.height = whole("height", 0, 65536);
        b.downsample = whole("downsample", 1, 64);
        b.depth = text(*it, "depth", "");
        if (!depthFromName(b.depth)) throw UsageError("'patchOn.depth' must be 8, 16 or float");
        r.patchOn = b;
    }
    if (const auto it = j.find("coarse"); it != j.end()) r.coarse = it->is_boolean() && it->get<bool>();
    return r;
}

std::string shellWord(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("_./,:=+-%@", c) != nullptr;
    });
    if (plain) return text;
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

ServeSession::ServeSession(const ServeOptions& options) : options_(options) {
    source_ = options.input.empty()
                  ? makeTestCard(Depth::Bits8, options.size ? options.size->width : TestCardWidth,
                                 options.size ? options.size->height : TestCardHeight)
                  : readImage(options.input);
    modulePath_ = options.module.empty() ? defaultModulePath().string() : options.module;
    simhost::HostOptions hostOptions;
    hostOptions.threads = options.threads;
    try {
        host_ = simhost::Host::open(modulePath_, hostOptions);
    } catch (const std::exception& e) {
        throw Failure(std::string("cannot load the effect module: ") + e.what());
    }
    for (const char* name : {"From", "To", "Reach", "Radius"})
        if (host_->paramIndex(name) < 1) throw Failure(std::string("the effect defines no parameter named ") + name);
}

ServeSession::~ServeSession() = default;

std::string ServeSession::describe() const {
    Json params = Json::array();
    int32_t index = 1;
    for (const ParamRecord& p : host_->definitions()) {
        Json o{{"index", index++}, {"name", p.paramName}};
        if (p.paramType == ParamTypePoint) {
            o["type"] = "point";
            o["default"] = {fixedToDouble(p.data.point.xDefault), fixedToDouble(p.data.point.yDefault)};
        } else if (p.paramType == ParamTypeFixedSlider) {
            const FixedSliderParam& s = p.data.slider;
            o["type"] = "slider";
            o["default"] = fixedToDouble(s.defaultValue);
            o["validRange"] = {fixedToDouble(s.validMin), fixedToDouble(s.validMax)};
            o["sliderRange"] = {fixedToDouble(s.sliderMin), fixedToDouble(s.sliderMax)};
            o["precision"] = s.precision;
        } else {
            o["type"] = "other";
        }
        params.push_back(o);
    }
    const Json out{{"input", options_.input.empty() ? "test card" : options_.input},
                   {"module", modulePath_},
                   {"width", source_.width()},
                   {"height", source_.height()},
                   {"originX", source_.originX},
                   {"originY", source_.originY},
                   {"depth", depthFlag(source_.depth())},
                   {"parameters", params}};
    return simhost::json::text(out);
}

int32_t ServeSession::proxyFactor(int32_t downsample) const {
    const double pixels = double(source_.width()) * source_.height() / (double(downsample) * downsample);
    const int32_t k = std::max(2, static_cast<int32_t>(std::ceil(std::sqrt(pixels / ProxyPixels))));
    return std::min(64, downsample * k);
}

int32_t ServeSession::proxyFactor(int32_t downsample, double scale, bool coarse) {
    const double perPixel = 1.0 / (scale * downsample);
    const int32_t k =
        perPixel < 1.0 ? 1 : static_cast<int32_t>(coarse ? std::floor(perPixel + 0.5) : std::floor(perPixel + 1e-9));
    return std::min<int32_t>(64, downsample * std::min<int32_t>(k, 64));
}

const simhost::PreparedLayer& ServeSession::preparedAt(Depth depth, int32_t down,
                                                       const simhost::RenderSettings& settings) {
    const auto key = std::pair{depth, down};
    if (auto it = prepared_.find(key); it != prepared_.end()) return it->second;
    // A few depths and downsamples stay; a view that wanders across many
    // starts the set again rather than growing it.
    if (prepared_.size() >= 6) prepared_.clear();
    return prepared_.emplace(key, host_->prepareLayer(layerAt(depth).host, settings)).first->second;
}

const ServeSession::Layer& ServeSession::layerAt(Depth depth) {
    auto it = layers_.find(depth);
    if (it != layers_.end()) return it->second;
    // As vresk render: the test card is drawn at the depth, a file converted to it.
    Image image = options_.input.empty()
                      ? makeTestCard(depth, source_.width(), source_.height())
                      : (source_.depth() == depth ? source_ : convertDepth(source_, depth));
    simhost::Image hostImage = toHostImage(image);
    return layers_.emplace(depth, Layer{std::move(image), std::move(hostImage)}).first->second;
}

namespace {

// The request's controls as vresk render's flags would give them: the values as
// text, read back the way vresk render reads its flags.
struct ControlTexts {
    std::string from, to, reach, radius;
};

ControlTexts controlTexts(const RenderRequest& request) {
    return {numberText(request.fromX) + "," + numberText(request.fromY),
            numberText(request.toX) + "," + numberText(request.toY), numberText(request.reach),
            numberText(request.radius)};
}

} // namespace

void ServeSession::setControls(const RenderRequest& request, const Image& source) {
    const ControlTexts t = controlTexts(request);
    const Control controls[] = {{"--from", "From", true, {{std::nullopt, t.from}}},
                                {"--to", "To", true, {{std::nullopt, t.to}}},
                                {"--reach", "Reach", false, {{std::nullopt, t.reach}}},
                                {"--radius", "Radius", false, {{std::nullopt, t.radius}}}};
    for (const Control& c : controls) {
        const int32_t index = host_->paramIndex(c.paramName);
        host_->setParam(index, controlTrack(*host_, c, index, source.originX, source.originY));
    }
}

std::string ServeSession::commandLine(const RenderRequest& request, Depth depth, int32_t down,
                                      const RatioValue& aspect) const {
    const ControlTexts t = controlTexts(request);
    std::string cmd = shellWord(selfPath()) + " render";
    if (!options_.input.empty()) cmd += " " + shellWord(absolutePath(options_.input));
    else if (options_.size)
        cmd += " --size " + std::to_string(options_.size->width) + "x" + std::to_string(options_.size->height);
    // The page shows the whole result, beyond the input's frame where the drag reaches.
    cmd += " -o render.png --canvas extended";
    cmd += " --from " + shellWord(t.from) + " --to " + shellWord(t.to);
    cmd += " --reach " + shellWord(t.reach) + " --radius " + shellWord(t.radius);
    if (request.quality != "normal") cmd += " --quality " + request.quality;
    if (request.path != "smart") cmd += " --path " + request.path;
    if (depth != source_.depth()) cmd += " --depth " + depthFlag(depth);
    if (down != 1) cmd += " --downsample " + std::to_string(down);
    if (aspect.num != 1 || aspect.den != 1)
        cmd += " --pixel-aspect " + std::to_string(aspect.num) + "/" + std::to_string(aspect.den);
    if (!options_.module.empty()) cmd += " --module " + shellWord(absolutePath(options_.module));
    return cmd;
}

std::vector<OverlayPoint> ServeSession::falloffAt(int32_t down, const RatioValue& aspect) const {
    // The controls as the host holds them (layer pixels at full resolution),
    // and the falloff outline the overlay draws: the weight is 0 beyond it,
    // where the effect leaves the copied layer.
    auto value = [&](const char* name) { return host_->param(host_->paramIndex(name)).at(0.0); };
    const simhost::Keyframe from = value("From"), to = value("To");
    const OverlayGeometry g{from.x, from.y, to.x, to.y, value("Reach").x, value("Radius").x};
    std::vector<OverlayPoint> corners = falloffOutline(g, double(aspect.num) / double(aspect.den));
    for (OverlayPoint& c : corners) c = {c.x / down, c.y / down};
    return corners;
}

RenderReply ServeSession::render(const RenderRequest& request) {
    const auto queued = std::chrono::steady_clock::now();
    std::lock_guard lock(renderMutex_);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - queued).count();
    RenderReply reply = renderLocked(request);
    reply.waitSeconds = waited;
    return reply;
}

namespace {

Rect cut(const Rect& a, const Rect& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

bool hasArea(const Rect& r) { return r.left < r.right && r.top < r.bottom; }

Bounds shifted(const Rect& r, int32_t x, int32_t y) { return {r.left + x, r.top + y, r.right + x, r.bottom + y}; }

Bounds cut(const Bounds& a, const Bounds& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// One frame of vresk render --canvas extended: the request around the layer.
// A proxy is only what is in view (a pixel more on each side, for the
// rounding), when that is any of the picture at all.
Rect smartRequest(const RenderRequest& request, const Rect& layerRect, const Downsample& down) {
    const Rect whole = reachAround(layerRect, down);
    if (!request.proxy || !request.hasView) return whole;
    const int32_t d = down.x;
    const Rect view{static_cast<int32_t>(std::floor(request.viewLeft / d)) - 1,
                    static_cast<int32_t>(std::floor(request.viewTop / d)) - 1,
                    static_cast<int32_t>(std::ceil(request.viewRight / d)) + 1,
                    static_cast<int32_t>(std::ceil(request.viewBottom / d)) + 1};
    const Rect seen = cut(whole, view);
    return hasArea(seen) ? seen : whole;
}

// A patch over the page's picture: the part rendered (what the drag can
// change, within the request) and the page's picture itself (the layer's part
// of the request), in layer pixels at the downsample.
struct PatchPlan {
    Rect part;
    Rect frame;
};

// Only over the page's picture of this very view with nothing warped: the
// same downsample, depth and placement, and where the drag changes any of it.
std::optional<PatchPlan> patchPlan(const RenderRequest::Base& b, Depth depth, int32_t down, const Rect& whole,
                                   const Rect& layerRect, const Rect& warped) {
    const Rect frame = cut(whole, layerRect);
    const Rect part = cut(warped, whole);
    const bool samePicture = b.downsample == down && depthFromName(b.depth) == depth && b.x == frame.left &&
                             b.y == frame.top && b.width == frame.right - frame.left &&
                             b.height == frame.bottom - frame.top;
    if (!samePicture || !hasArea(cut(part, frame))) return std::nullopt;
    return PatchPlan{part, frame};
}

// Pixels this near the outline may change too: its corners are not where
// the pixels' own corners are.
constexpr int32_t Rounding = 2;

// Far-away values cut to what a request can hold.
int32_t pixelAt(double v) { return static_cast<int32_t>(std::clamp(v, -1e9, 1e9)); }

// The box around the falloff's outline, in pixels; empty when there is none.
Rect warpedPart(const std::vector<OverlayPoint>& outline) {
    if (outline.empty()) return {};
    double left = outline[0].x, right = left, top = outline[0].y, bottom = top;
    for (const OverlayPoint& c : outline) {
        left = std::min(left, c.x);
        right = std::max(right, c.x);
        top = std::min(top, c.y);
        bottom = std::max(bottom, c.y);
    }
    return {pixelAt(std::floor(left) - Rounding), pixelAt(std::floor(top) - Rounding),
            pixelAt(std::ceil(right) + Rounding), pixelAt(std::ceil(bottom) + Rounding)};
}

// Per row [top, top + count) of pixels, the columns within Rounding of the
// (convex) outline, cut to [left, right): a drag across the picture fills a
// fraction of its box.
std::vector<RowSpan> rowsNear(const std::vector<OverlayPoint>& outline, int32_t left, int32_t right, int32_t top,
                              int32_t count) {
    std::vector<RowSpan> rows(size_t(std::max(count, 0)));
    for (int32_t i = 0; i < count; ++i) {
        // The outline's reach across the band of rows within Rounding of
        // this one: where its edges cross the band.
        const double low = double(top + i) - Rounding, high = double(top + i) + 1 + Rounding;
        double from = HUGE_VAL, to = -HUGE_VAL;
        for (size_t k = 0; k < outline.size(); ++k) {
            const OverlayPoint a = outline[k], b = outline[(k + 1) % outline.size()];
            double t0 = 0, t1 = 1;
            if (a.y == b.y) {
                if (a.y < low || a.y > high) continue;
            } else {
                const double u = (low - a.y) / (b.y - a.y), v = (high - a.y) / (b.y - a.y);
                t0 = std::max(0.0, std::min(u, v));
                t1 = std::min(1.0, std::max(u, v));
                if (t0 > t1) continue;
            }
            for (const double t : {t0, t1}) {
                const double x = a.x + t * (b.x - a.x);
                from = std::min(from, x);
                to = std::max(to, x);
            }
        }
        if (from > to) continue;
        const int32_t begin = std::max(pixelAt(std::floor(from) - Rounding), left);
        const int32_t end = std::min(pixelAt(std::ceil(to) + Rounding), right);
        if (begin < end) rows[size_t(i)] = {begin - left, end - left};
    }
    return rows;
}

} // namespace

int32_t ServeSession::downsampleOf(const RenderRequest& request) const {
    if (!request.proxy) return request.downsample;
    return request.hasView ? proxyFactor(request.downsample, request.viewScale, request.coarse)
                           : proxyFactor(request.downsample);
}

RenderReply ServeSession::renderOnHost(const RenderChoice& choice) {
    simhost::RenderSettings settings = renderSettings(choice);
    settings.currentTime = 0;
    const auto start = std::chrono::steady_clock::now();
    simhost::RenderResult result;
    try {
        result = host_->render(preparedAt(choice.depth, choice.down.x, settings), settings);
    } catch (const simhost::HostError& e) {
        throw Failure(std::string("the host could not render: ") + e.what());
    }
    RenderReply reply;
    reply.renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.code != 0) throw Failure("the effect failed to render: error " + std::to_string(result.code));
    reply.image = fromHostImage(result.output);
    reply.balanced = result.ok();
    reply.balance = reply.balanced ? std::string() : result.describeProblems();
    return reply;
}

bool ServeSession::finishPatch(RenderReply& reply, const Rect& part, const Rect& pageFrame, int32_t layerX,
                               int32_t layerY, const std::vector<OverlayPoint>& falloff) {
    const Bounds all = reply.image.bounds();
    // The host renders what was asked where the effect's output reaches
    // (as of the whole proxy); should it render more, the whole proxy goes instead.
    const Bounds want = shifted(part, layerX, layerY);
    if (all.left < want.left || all.top < want.top || all.right > want.right || all.bottom > want.bottom ||
        all.left >= all.right || all.top >= all.bottom)
        return false;
    // Beside the patch every pixel is the page's: the layer's own, and
    // nothing beyond it. The picture is the page's grown by what the drag
    // brought beyond the layer, as the whole proxy is.
    const Bounds frame = contentBounds(reply.image, shifted(pageFrame, layerX, layerY), 1, 1);
    const Bounds keep = cut(all, frame);
    if (keep != all) reply.image = cropTo(reply.image, keep);
    reply.patch = true;
    reply.frameX = frame.left - layerX;
    reply.frameY = frame.top - layerY;
    reply.frameWidth = frame.width();
    reply.frameHeight = frame.height();
    reply.rows = rowsNear(falloff, reply.image.originX - layerX, reply.image.originX - layerX + reply.image.width(),
                          reply.image.originY - layerY, reply.image.height());
    return true;
}

RenderReply ServeSession::renderLocked(const RenderRequest& request) {
    const Depth depth = request.depth.empty() ? source_.depth() : *depthFromName(request.depth);
    const int32_t down = downsampleOf(request);
    const RatioValue aspect = parseRatio("pixel aspect", request.pixelAspect);

    // Renders queued behind others are not made once Ctrl-C is pressed.
    if (stopping_) throw Failure("the server is stopping");
    const Image& source = layerAt(depth).image;
    setControls(request, source);

    RenderChoice choice;
    choice.depth = depth;
    choice.smart = request.path == "smart";
    choice.quality = request.quality == "high" ? 1 : 0;
    choice.down = Downsample{down, down};
    choice.aspect = aspect;
    choice.threads = host_->threads();
    const Rect layerRect{0, 0, ceilDiv(source.width(), down), ceilDiv(source.height(), down)};
    std::optional<PatchPlan> plan;
    std::vector<OverlayPoint> falloff;
    if (choice.smart) {
        choice.request = smartRequest(request, layerRect, choice.down);
        if (request.proxy && request.hasView && request.patchOn) {
            falloff = falloffAt(down, aspect);
            plan = patchPlan(*request.patchOn, depth, down, *choice.request, layerRect, warpedPart(falloff));
        }
        if (plan) choice.request = plan->part;
    }
    RenderReply reply = renderOnHost(choice);

    const int32_t layerX = floorDiv(source.originX, down), layerY = floorDiv(source.originY, down);
    reply.image.originX += layerX;
    reply.image.originY += layerY;
    reply.image.frame = {floorDiv(source.frame.left, down), floorDiv(source.frame.top, down),
                         ceilDiv(source.frame.right, down), ceilDiv(source.frame.bottom, down)};
    if (plan && !finishPatch(reply, plan->part, plan->frame, layerX, layerY, falloff)) {
        RenderRequest whole = request;
        whole.patchOn.reset();
        return renderLocked(whole);
    }
    if (!plan) {
        // The pixels the command line below writes (--canvas extended): the
        // layer and what the drag made beside it; a proxy of the view is only
        // cut, never grown.
        const Bounds all = reply.image.bounds();
        const Bounds keep = cut(contentBounds(reply.image, shifted(layerRect, layerX, layerY), 1, 1), all);
        if (keep != all && keep.left < keep.right && keep.top < keep.bottom) reply.image = cropTo(reply.image, keep);
    }
    reply.layerOriginX = reply.image.originX - layerX;
    reply.layerOriginY = reply.image.originY - layerY;
    reply.downX = reply.downY = down;
    reply.commandLine = commandLine(request, depth, down, aspect);
    return reply;
}

} // namespace vresk
