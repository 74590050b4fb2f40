/*
 * Names the host's operations as text and collects the faults a run is to have. A plan holds rules
 * for operations, faults for suites and a few switches, and empty() looks at all of these.
 */
#include "simhost/Faults.h"

namespace simhost {

const char* opName(Op op) {
    switch (op) {
    case Op::CheckoutParam: return "checkoutParam";
    case Op::CheckinParam: return "checkinParam";
    case Op::AddParam: return "addParam";
    case Op::CopyWorldRect: return "copyWorldRect";
    case Op::FillWorld: return "fillWorld";
    case Op::FormatText: return "formatText";
    case Op::AcquireSuite: return "acquireSuite";
    case Op::ReleaseSuite: return "releaseSuite";
    case Op::GetPixelFormat: return "getPixelFormat";
    case Op::IterateWorld: return "iterateWorld";
    case Op::SubpixelSample: return "subpixelSample";
    case Op::AreaSample: return "areaSample";
    case Op::CheckoutLayer: return "checkoutLayer";
    case Op::CheckoutLayerPixels: return "checkoutLayerPixels";
    case Op::CheckoutOutput: return "checkoutOutput";
    case Op::Count: break;
    }
    // Op::Count and values outside the enumeration end here, so the result is never null.
    return "?";
}

// Rules are appended in call order, and an earlier rule for the same operation stays. Returning
// the plan lets calls be chained.
FaultPlan& FaultPlan::fail(Op op, KxErr code, uint32_t nth) {
    rules.push_back(FaultRule{op, code, nth});
    return *this;
}

FaultPlan& FaultPlan::suite(std::string name, int32_t version, SuiteMode mode, KxErr code) {
    suites.push_back(SuiteFault{std::move(name), version, mode, code});
    return *this;
}

// A new kind of fault must be tested here too, or a plan holding only that fault would count as
// empty.
bool FaultPlan::empty() const noexcept {
    return rules.empty() && suites.empty() && !nullLayerPixels && !nullOutputWorld &&
           !reportedFormat && !formatUnwritten;
}

} // namespace simhost
