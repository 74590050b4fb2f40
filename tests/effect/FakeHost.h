// A small recording host for unit tests of the render path: every call is
// logged as text, any operation can be made to fail, and the kernels really run
// (over tiny areas) against samplers that only count.
#pragma once

#include "kestrix/KestrixHost.h"
#include "warp/WarpContext.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vresk::test {

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // Parameter values as 16.16, by index (1 From, 2 To, 3 Reach, 4 Radius).
    void setPoint(int32_t index, double x, double y);
    void setSlider(int32_t index, double value);

    struct SuiteAnswer {
        KxErr code;
        bool table;
    };

    std::vector<std::string> log;
    std::map<std::string, KxErr> failures;        // operation name -> code
    std::map<std::string, SuiteAnswer> suiteAnswers; // suite name -> answer
    std::map<std::string, int> held;               // suite name -> acquisitions open
    std::optional<PixelFormat> reportedFormat;     // none: getPixelFormat writes nothing
    int samplerCalls = 0;

    // What the last iterate call received.
    WarpContext seenContext{};
    const void* seenKernel = nullptr;

    // The pre-render's view: the probe's answer, and the requests it received.
    Rect layerMaxRect{0, 0, 640, 480};
    std::vector<LayerRequest> layerRequests;
    std::vector<int32_t> checkoutIds;

    // Smart render: what the pixel checkouts deliver.
    World* layerPixels = nullptr;
    World* outputPixels = nullptr;

    HostInput in{};
    HostOutput out{};
    UtilityTable utils{};
    SuiteBroker broker{};
    PreRenderCallbacks preRenderCallbacks{};
    SmartRenderCallbacks smartRenderCallbacks{};
    WorldSuite worldSuite{};
    SamplingSuite8 sampling8{};
    SamplingSuite16 sampling16{};
    SamplingSuiteFloat samplingFloat{};
    IterateSuite8 iterate8{};
    IterateSuite16 iterate16{};
    IterateSuiteFloat iterateFloat{};

    ParamRecord layerParam{};
    ParamRecord* params[5] = {&layerParam, nullptr, nullptr, nullptr, nullptr};

    KxFixed values[5][2] = {};

    static FakeHost& current();
    KxErr failureOf(const std::string& op) const;
};

std::string rectText(const Rect& r);

} // namespace vresk::test
