/*
 * Stands in for the Kestrix host: its constructor fills the callback tables with free functions
 * that log each call or count it, then answer from data the test has set. These functions reach
 * the test's object through the single currentHost pointer and not through the effect handle, so a
 * FakeHost must exist before code under test calls any of them. A failure or a suite answer is set
 * by operation or suite name before the call. No pixels are copied or filled here, but iterate
 * does run the real kernel over the area given.
 */
#include "FakeHost.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vresk::test {
namespace {

FakeHost* currentHost = nullptr;

// Names a world by its address. Both the layer parameter's world and the smart render's
// layerPixels read as "input", so logs of the two render paths look alike. Any other non-null
// world reads as "output", even one the host never handed out.
std::string worldName(const World* w) {
    FakeHost& h = FakeHost::current();
    if (w == nullptr) {
        return "null";
    }
    if (w == &h.layerParam.data.layer || w == h.layerPixels) {
        return "input";
    }
    return "output";
}

// The call is logged before the failure lookup, so a refused checkout still appears in the log,
// with its record left as the caller passed it. Indexes 1 and 2 get both coordinates, 3 and 4 only
// the first stored value, and any other index succeeds with nothing written.
KxErr checkoutParam(KxEffectRef, int32_t index, int32_t, int32_t, uint32_t, ParamRecord* p) {
    FakeHost& h = FakeHost::current();
    h.log.push_back("checkoutParam " + std::to_string(index));
    if (const KxErr err = h.failureOf("checkoutParam")) {
        return err;
    }
    if (index == 1 || index == 2) {
        p->data.point.xValue = h.values[index][0];
        p->data.point.yValue = h.values[index][1];
    } else if (index == 3 || index == 4) {
        p->data.slider.sliderValue = h.values[index][0];
    }
    return 0;
}

KxErr checkinParam(KxEffectRef, ParamRecord*) {
    FakeHost::current().log.push_back("checkinParam");
    return 0;
}

// Only logs the request, so the destination stays as it was. Both rectangles are dereferenced for
// the log and must not be null.
KxErr copyWorldRect(KxEffectRef, const World* src, World* dst, const Rect* s, const Rect* d) {
    FakeHost& h = FakeHost::current();
    h.log.push_back("copyWorldRect " + worldName(src) + " " + worldName(dst) + " " +
                    rectText(*s) + " " + rectText(*d));
    return h.failureOf("copyWorldRect");
}

// Null is a legal colour or rectangle here, and the log tells it from a given one without showing
// the values.
KxErr fillWorld(KxEffectRef, const Pixel8* color, const Rect* rect, World* world) {
    FakeHost& h = FakeHost::current();
    h.log.push_back(std::string("fillWorld ") + (color ? "colour" : "null") + " " +
                    (rect ? "rect" : "null") + " " + worldName(world));
    return h.failureOf("fillWorld");
}

double squareRoot(double v) {
    FakeHost::current().log.push_back("squareRoot");
    return std::sqrt(v);
}

double arcTangent2(double y, double x) {
    FakeHost::current().log.push_back("arcTangent2");
    return std::atan2(y, x);
}

double sine(double a) {
    FakeHost::current().log.push_back("sine");
    return std::sin(a);
}

// By default a known name and version gives code 0 and the table, anything else code 77 and no
// table. An entry in suiteAnswers replaces both parts, whatever the version, so a test can also
// ask for mixed answers: {0, false} reports success but leaves *suite unwritten.
KxErr acquireSuite(const char* name, int32_t version, const void** suite) {
    FakeHost& h = FakeHost::current();
    const std::string n(name);
    h.log.push_back("acquireSuite " + n + " " + std::to_string(version));
    // The suites the fake serves, each at the one version it knows.
    const struct {
        const char* name;
        int32_t version;
        const void* table;
    } served[] = {
        {KX_WORLD_SUITE, 2, &h.worldSuite},         {KX_SAMPLING8_SUITE, 1, &h.sampling8},
        {KX_SAMPLING16_SUITE, 1, &h.sampling16},     {KX_SAMPLINGFLOAT_SUITE, 1, &h.samplingFloat},
        {KX_ITERATE8_SUITE, 1, &h.iterate8},         {KX_ITERATE16_SUITE, 1, &h.iterate16},
        {KX_ITERATEFLOAT_SUITE, 1, &h.iterateFloat},
    };
    const void* table = nullptr;
    for (const auto& s : served)
        if (n == s.name && version == s.version) table = s.table;
    FakeHost::SuiteAnswer answer{table ? 0 : 77, table != nullptr};
    if (const auto it = h.suiteAnswers.find(n); it != h.suiteAnswers.end()) {
        answer = it->second;
    }
    if (answer.table) {
        *suite = table;
    }
    // Only a success that also delivered a table counts as held.
    if (answer.code == 0 && answer.table) {
        ++h.held[n];
    }
    return answer.code;
}

// A balanced acquire and release leaves the count at 0 with its entry still in the map; a release
// without an acquire leaves -1.
KxErr releaseSuite(const char* name, int32_t version) {
    FakeHost& h = FakeHost::current();
    h.log.push_back("releaseSuite " + std::string(name) + " " + std::to_string(version));
    --h.held[name];
    return 0;
}

KxErr getPixelFormat(const World* world, PixelFormat* format) {
    FakeHost& h = FakeHost::current();
    h.log.push_back("getPixelFormat " + worldName(world));
    if (h.reportedFormat) {
        *format = *h.reportedFormat;
    }
    return 0;
}

// Runs for each sample a kernel takes, so it counts instead of logging. All depths and both the
// subpixel and area entries share this count and the one failure name "sample".
template <typename Pixel>
KxErr sample(KxEffectRef, KxFixed, KxFixed, const SampleBlock*, Pixel*) {
    FakeHost& h = FakeHost::current();
    ++h.samplerCalls;
    return h.failureOf("sample");
}

template <typename Pixel, typename Kernel>
KxErr iterate(HostInput*, int32_t start, int32_t end, const World* src, const Rect* area,
              void* refcon, Kernel kernel, World* dst) {
    FakeHost& h = FakeHost::current();
    // The "(extent)" mark compares addresses, so an equal rectangle stored elsewhere does not get
    // it.
    h.log.push_back("iterateWorld " + std::to_string(start) + " " + std::to_string(end) + " " +
                    worldName(src) + " " + rectText(*area) + " " + worldName(dst) +
                    (area == &dst->extentRect ? " (extent)" : ""));
    // The context is copied, so a test can read it after the caller's own has gone. This happens
    // before the failure lookup, so a failed iteration is recorded too.
    h.seenContext = *static_cast<const WarpContext*>(refcon);
    h.seenKernel = reinterpret_cast<const void*>(kernel);
    if (const KxErr err = h.failureOf("iterateWorld")) {
        return err;
    }
    // Right and bottom are exclusive: area (0,0,2,1) calls the kernel at (0,0) and (1,0), and an
    // empty area calls it nowhere. The kernel gets a null input pixel and a scratch output pixel,
    // and its first error ends the loop.
    for (int32_t y = area->top; y < area->bottom; ++y) {
        for (int32_t x = area->left; x < area->right; ++x) {
            Pixel pixel{};
            if (const KxErr err = kernel(refcon, x, y, nullptr, &pixel)) {
                return err;
            }
        }
    }
    return 0;
}

KxErr checkoutLayer(KxEffectRef, int32_t index, int32_t id, const LayerRequest* request,
                    int32_t, int32_t, uint32_t, LayerResult* result) {
    FakeHost& h = FakeHost::current();
    h.log.push_back("checkoutLayer " + std::to_string(index) + " " + std::to_string(id) + " " +
                    rectText(request->rect));
    h.layerRequests.push_back(*request);
    h.checkoutIds.push_back(id);
    // The id is part of the failure name, so a test can fail one checkout and let another pass.
    // The request and id are already recorded by then.
    if (const KxErr err = h.failureOf("checkoutLayer " + std::to_string(id))) {
        return err;
    }
    result->resultRect = request->rect;
    result->maxResultRect = h.layerMaxRect;
    return 0;
}

KxErr checkoutLayerPixels(KxEffectRef, int32_t id, World** pixels) {
    FakeHost& h = FakeHost::current();
    // The pointer is delivered even when the call is set to fail.
    h.log.push_back("checkoutLayerPixels " + std::to_string(id));
    *pixels = h.layerPixels;
    return h.failureOf("checkoutLayerPixels");
}

KxErr checkoutOutput(KxEffectRef, World** output) {
    FakeHost& h = FakeHost::current();
    h.log.push_back("checkoutOutput");
    *output = h.outputPixels;
    return h.failureOf("checkoutOutput");
}

} // namespace

FakeHost::FakeHost() {
    if (currentHost != nullptr) {
        // Throwing before currentHost is assigned keeps the first host current, as the destructor
        // does not run for an object whose constructor threw.
        throw std::logic_error("one FakeHost at a time");
    }
    currentHost = this;
    in.callbacks.checkoutParam = &checkoutParam;
    in.callbacks.checkinParam = &checkinParam;
    utils.copyWorldRect = &copyWorldRect;
    utils.fillWorld = &fillWorld;
    utils.squareRoot = &squareRoot;
    utils.arcTangent2 = &arcTangent2;
    utils.sine = &sine;
    broker.acquireSuite = &acquireSuite;
    broker.releaseSuite = &releaseSuite;
    worldSuite.getPixelFormat = &getPixelFormat;
    sampling8.subpixelSample = &sample<Pixel8>;
    sampling8.areaSample = &sample<Pixel8>;
    sampling16.subpixelSample = &sample<Pixel16>;
    sampling16.areaSample = &sample<Pixel16>;
    samplingFloat.subpixelSample = &sample<PixelFloat>;
    samplingFloat.areaSample = &sample<PixelFloat>;
    iterate8.iterateWorld = &iterate<Pixel8, IterateKernel8>;
    iterate16.iterateWorld = &iterate<Pixel16, IterateKernel16>;
    iterateFloat.iterateWorld = &iterate<PixelFloat, IterateKernelFloat>;
    preRenderCallbacks.checkoutLayer = &checkoutLayer;
    smartRenderCallbacks.checkoutLayerPixels = &checkoutLayerPixels;
    smartRenderCallbacks.checkoutOutput = &checkoutOutput;

    in.utils = &utils;
    in.suiteBroker = &broker;
    in.effectRef = reinterpret_cast<KxEffectRef>(this);
    in.downsampleX = {1, 1};
    in.downsampleY = {1, 1};
    in.pixelAspectRatio = {1, 1};
    in.timeScale = 24;
}

FakeHost::~FakeHost() { currentHost = nullptr; }

FakeHost& FakeHost::current() { return *currentHost; }

// Names must match exactly, and a listed operation fails on each call, not just the first.
KxErr FakeHost::failureOf(const std::string& op) const {
    const auto it = failures.find(op);
    return it == failures.end() ? 0 : it->second;
}

void FakeHost::setPoint(int32_t index, double x, double y) {
    // For example 1.5 becomes 98304. The cast cuts toward zero, and the index must be 0 to 4, as
    // it is not checked.
    values[index][0] = static_cast<KxFixed>(x * 65536.0);
    values[index][1] = static_cast<KxFixed>(y * 65536.0);
}

void FakeHost::setSlider(int32_t index, double value) {
    values[index][0] = static_cast<KxFixed>(value * 65536.0);
}

std::string rectText(const Rect& r) {
    // snprintf rather than operator+ chains, which GCC 12 at -O3 misreads (-Wrestrict).
    char text[64];
    // Four 32-bit numbers of at most 11 characters, with the punctuation and the ending zero, need
    // 50 bytes.
    std::snprintf(text, sizeof text, "(%d,%d,%d,%d)", r.left, r.top, r.right, r.bottom);
    return text;
}

} // namespace vresk::test
