// The parameter callbacks: checkout and check-in of parameter values, and the
// definitions an effect adds during parameter setup.
#include "Callback.h"
#include "HostImpl.h"
#include "Traps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace simhost::detail {

namespace {

// Converts to 16.16 fixed point, rounding to nearest with halves away from zero: 1.5 becomes
// 98304. Results outside int32_t are clamped, because casting them would be undefined. The first
// test is negated so that NaN, which fails every comparison, also leaves there and gives the
// minimum.
int32_t toFixed(double v) noexcept {
    const double f = std::round(v * 65536.0);
    if (!(f >= double(std::numeric_limits<int32_t>::min()))) return std::numeric_limits<int32_t>::min();
    if (f > double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(f);
}

// A zero denominator counts as no scaling, which avoids a division by zero.
double ratio(const Ratio& r) noexcept { return r.den == 0 ? 1.0 : double(r.num) / double(r.den); }

// Looks for the terminator inside the array only. It has to pass before paramName is used as a C
// string, or the read could run past the field.
bool nameTerminated(const char (&name)[ParamNameSize]) noexcept {
    return std::memchr(name, 0, ParamNameSize) != nullptr;
}

// Empty when the definition is sound, else what is wrong with it.
std::string definitionProblem(const ParamRecord& p) {
    // Comes first because the later checks and messages rely on a name that ends within its array.
    if (!nameTerminated(p.paramName)) return "name not terminated within 32 bytes";
    if (p.paramName[0] == 0) return "empty name";
    switch (p.paramType) {
    case ParamTypePoint: return {};
    case ParamTypeFixedSlider: {
        // All bounds are inclusive and may coincide. With a valid range of 0 to 65536, a slider
        // range of 0 to 131072 is refused because its upper end lies outside.
        const FixedSliderParam& s = p.data.slider;
        if (s.validMin > s.validMax) return "validMin above validMax";
        if (s.sliderMin > s.sliderMax) return "sliderMin above sliderMax";
        if (s.sliderMin < s.validMin || s.sliderMax > s.validMax)
            return "slider range outside the valid range";
        if (s.defaultValue < s.validMin || s.defaultValue > s.validMax)
            return "default outside the valid range";
        if (s.sliderValue < s.validMin || s.sliderValue > s.validMax)
            return "value outside the valid range";
        if (std::memchr(s.valueText, 0, ParamTextSize) == nullptr ||
            std::memchr(s.unitText, 0, ParamTextSize) == nullptr)
            return "slider text not terminated within 32 bytes";
        return {};
    }
    // The layer is index 0, which the host supplies itself in writeParamValue.
    case ParamTypeLayer: return "a layer parameter cannot be added";
    default: return "unknown parameter type " + std::to_string(p.paramType);
    }
}

// Names a record in reports and must cope with the very records being refused, so a null record or
// an unterminated name gives "?".
std::string paramLabel(const ParamRecord* p) {
    if (!p || !nameTerminated(p->paramName)) return "?";
    return '"' + std::string(p->paramName) + '"';
}

// The fault is injected here, not first: a refused checkout is booked, so that
// giving the record back afterwards is not taken for a stray check-in.
constexpr CallRule CheckoutParamRule{"checkoutParam", Op::CheckoutParam, ErrHostBadArgument, -1, nullptr,
                                     false};

KxErr checkoutParam(KxEffectRef ref, int32_t index, int32_t currentTime, int32_t timeStep,
                    uint32_t timeScale, ParamRecord* param) {
    // The lambdas capture by reference, which holds because serve is given them while this call's
    // arguments are still alive.
    auto args = [&](Trace& t) noexcept {
        t.arg("index", index).arg("time", currentTime).arg("timeStep", timeStep).arg("timeScale", timeScale);
    };
    auto work = [&](Command::State& s, Trace&) -> KxErr {
        if (const KxErr f = s.injected(Op::CheckoutParam)) {
            std::lock_guard lock(s.mutex);
            // Booked by the record's address, the same key checkinParam looks up. A null record
            // has nothing to give back and is not counted.
            if (param) ++s.failedCheckouts[param];
            return f;
        }
        // One more than the definitions, since index 0 is the layer: two added parameters make
        // 0..2 valid.
        const int32_t count = int32_t(s.host->definitions.size()) + 1;
        if (!param || index < 0 || index >= count || timeScale == 0) {
            s.violation("checkoutParam: " +
                        std::string(!param ? "null record"
                                    : timeScale == 0 ? "time scale 0"
                                                     : "index " + std::to_string(index) +
                                                           " outside 0.." + std::to_string(count - 1)));
            return ErrHostBadArgument;
        }
        // Runs only after the checks above, because writeParamValue indexes the definitions and
        // divides by the time scale without testing either.
        writeParamValue(s, index, currentTime, timeScale, *param);
        std::lock_guard lock(s.mutex);
        // The first checkout of a record creates its entry and later ones raise the count, so a
        // record checked out twice needs two check-ins. The index kept is that of the latest
        // checkout.
        OpenCheckout& open = s.checkouts[param];
        open.index = index;
        open.record = param;
        ++open.count;
        return 0;
    };
    // Traces the value handed out. After a failure the record was not written by this call, so its
    // contents are not read.
    auto value = [&](Trace& t, KxErr code) noexcept {
        if (!t.on() || code != 0 || !param) return;
        if (param->paramType == ParamTypeFixedSlider) t.arg("value", param->data.slider.sliderValue);
        else if (param->paramType == ParamTypePoint)
            t.arg("x", param->data.point.xValue).arg("y", param->data.point.yValue);
    };
    return serve(CheckoutParamRule, stateOf(ref), args, work, value);
}

// A check-in is booked even when the plan refuses it: the effect has let go.
constexpr CallRule CheckinParamRule{"checkinParam", Op::CheckinParam, ErrHostBadArgument, -1, nullptr, false};

KxErr checkinParam(KxEffectRef ref, ParamRecord* param) {
    auto work = [&](Command::State& s, Trace& t) -> KxErr {
        // The injected code is fetched up front but returned only after the booking, so a refused
        // check-in still closes its checkout.
        const KxErr f = s.injected(Op::CheckinParam);
        std::lock_guard lock(s.mutex);
        auto it = s.checkouts.find(param);
        if (it != s.checkouts.end()) {
            // Must precede the erase below, which invalidates the iterator.
            t.arg("index", it->second.index);
            if (--it->second.count == 0) s.checkouts.erase(it);
            return f;
        }
        // Reached only when the record has no open checkout, so a successful checkout is given
        // back before a refused one at the same address.
        auto failed = s.failedCheckouts.find(param);
        if (failed != s.failedCheckouts.end()) {
            // Giving back a refused checkout is harmless.
            if (--failed->second == 0) s.failedCheckouts.erase(failed);
            ++s.checkinsAfterFailure;
            return f;
        }
        s.violations.push_back("checkinParam: record " + paramLabel(param) + " was not checked out");
        // The violation is noted in either case; an injected code takes precedence over the host's
        // own.
        return f ? f : ErrHostNotCheckedOut;
    };
    return serve(CheckinParamRule, stateOf(ref), NoArgs{}, work);
}

constexpr CallRule AddParamRule{"addParam", Op::AddParam, ErrHostBadArgument, CmdParamsSetup,
                                "parameter setup"};

KxErr addParam(KxEffectRef ref, int32_t index, const ParamRecord* param) {
    // Runs on unchecked arguments, so the name is traced only when the record exists and its name
    // ends within the array.
    auto args = [&](Trace& t) noexcept {
        t.arg("index", index);
        if (param && nameTerminated(param->paramName))
            t.arg("name", param->paramName).arg("type", param->paramType);
    };
    auto work = [&](Command::State& s, Trace&) -> KxErr {
        if (!param) {
            s.violation("addParam: null record");
            return ErrHostBadArgument;
        }
        // Only -1 is accepted as index, and the definition is examined only once that holds. An
        // empty problem means the record can be added.
        std::string problem = index != -1 ? "index " + std::to_string(index) + " instead of -1"
                                          : definitionProblem(*param);
        if (!problem.empty()) {
            s.violation("addParam " + paramLabel(param) + ": " + problem);
            return ErrHostBadArgument;
        }
        std::lock_guard lock(s.mutex);
        s.added.push_back(*param); // the effect may reuse its record at once
        return 0;
    };
    return serve(AddParamRule, stateOf(ref), args, work);
}

ParamCallbacks makeParamCallbacks() {
    ParamCallbacks c{};
    c.checkoutParam = &checkoutParam;
    c.checkinParam = &checkinParam;
    c.addParam = &addParam;
    // The value initialisation above leaves the reserved slots null; they are then filled from the
    // trap table.
    const auto t = traps<TrapParamCallbacks, 4, 5>();
    std::copy(t.begin(), t.end(), c.reserved);
    return c;
}

// Set up during static initialisation, so initialisers in other source files cannot count on it
// being filled.
const ParamCallbacks TheParamCallbacks = makeParamCallbacks();

} // namespace

const ParamCallbacks& paramCallbacks() noexcept { return TheParamCallbacks; }

// Overwrites the whole record. The index must lie in 0..definitions.size() and the scale must not
// be zero; checkoutParam checks both.
void writeParamValue(Command::State& s, int32_t index, int32_t time, uint32_t scale,
                     ParamRecord& record) {
    if (index == 0) {
        ParamRecord r{};
        r.paramType = ParamTypeLayer;
        // Without a layer the record still has the layer type, with its data left zeroed.
        if (const Image* layer = s.command->layer.get()) r.data.layer = *layer->world();
        record = r;
        return;
    }
    const Host::Impl& host = *s.host;
    // The definition is copied first so that name, ranges and texts are present, then the value at
    // the asked time replaces the stored one. Definitions and tracks share the index minus one.
    // Time 15 at scale 30 reads the track at 0.5.
    record = host.definitions[std::size_t(index - 1)];
    const Keyframe v = host.tracks[std::size_t(index - 1)].at(double(time) / double(scale));
    if (record.paramType == ParamTypeFixedSlider) {
        record.data.slider.sliderValue = toFixed(v.x);
    } else if (record.paramType == ParamTypePoint) {
        // Point values reach the effect in buffer pixels at the render's downsample.
        record.data.point.xValue = toFixed(v.x * ratio(s.command->input.downsampleX));
        // For example, 100 at a downsample of 1/2 becomes 50, stored as 3276800.
        record.data.point.yValue = toFixed(v.y * ratio(s.command->input.downsampleY));
    }
}

} // namespace simhost::detail
