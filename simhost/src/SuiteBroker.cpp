// The suite broker: hands out the suites the host knows by name and version, and
// books every acquisition so that a suite left held is reported.
#include "Callback.h"

#include <cstring>

namespace simhost::detail {

namespace {

// With no command served on this thread there is nothing to hand a suite to.
// The name and table are checked before the fault plan is asked, so a call with
// a null name is not counted as a planned call.
constexpr CallRule AcquireSuiteRule{"acquireSuite", Op::AcquireSuite, ErrHostWrongCommand, -1, nullptr, false};

KxErr acquireSuite(const char* name, int32_t version, const void** suite) {
    auto args = [&](Trace& t) noexcept { t.arg("name", name).arg("version", version); };
    auto work = [&](Command::State& s, Trace&) -> KxErr {
        if (!name || !suite) {
            s.violation("acquireSuite: null name or table address");
            return ErrHostBadArgument;
        }
        if (const KxErr f = s.injected(Op::AcquireSuite)) return f;
        const void* table = findSuite(name, version);
        if (!table) return ErrHostUnknownSuite;
        SuiteMode mode = SuiteMode::Normal;
        KxErr modeCode = 0;
        for (const SuiteFault& f : s.command->faults.suites)
            if (f.name == name && f.version == version) {
                mode = f.mode;
                modeCode = f.code;
            }
        std::lock_guard lock(s.mutex);
        SuiteBook& book = s.suites[{name, version}];
        switch (mode) {
        case SuiteMode::Normal:
            *suite = table;
            ++book.held;
            return 0;
        case SuiteMode::Refused: return modeCode;
        case SuiteMode::ZeroNoTable: *suite = nullptr; return 0;
        case SuiteMode::ErrorWithTable:
            *suite = table;
            ++book.grantedWithError;
            return modeCode;
        }
        return ErrInternal;
    };
    auto table = [&](Trace& t, KxErr) noexcept {
        if (t.on()) t.arg("table", suite ? *suite : nullptr);
    };
    return serve(AcquireSuiteRule, currentState(), args, work, table);
}

// A release is booked even when the plan refuses it: the effect has let go.
constexpr CallRule ReleaseSuiteRule{"releaseSuite", Op::ReleaseSuite, ErrHostWrongCommand, -1, nullptr, false};

KxErr releaseSuite(const char* name, int32_t version) {
    auto args = [&](Trace& t) noexcept { t.arg("name", name).arg("version", version); };
    auto work = [&](Command::State& s, Trace&) -> KxErr {
        if (!name) {
            s.violation("releaseSuite: null name");
            return ErrHostBadArgument;
        }
        const KxErr f = s.injected(Op::ReleaseSuite);
        std::lock_guard lock(s.mutex);
        auto it = s.suites.find({name, version});
        if (it != s.suites.end() && it->second.held > 0) {
            --it->second.held;
            return f;
        }
        if (it != s.suites.end() && it->second.grantedWithError > 0) {
            --it->second.grantedWithError;
            ++s.releasesAfterError;
            return f;
        }
        s.violations.push_back("releaseSuite: \"" + std::string(name) + "\" version " +
                               std::to_string(version) + " is not held");
        return f ? f : ErrHostNotCheckedOut;
    };
    return serve(ReleaseSuiteRule, currentState(), args, work);
}

const SuiteBroker TheSuiteBroker = {&acquireSuite, &releaseSuite};

struct KnownSuite {
    const char* name;
    int32_t version;
    const void* table;
};

} // namespace

const SuiteBroker& suiteBroker() noexcept { return TheSuiteBroker; }

const void* findSuite(const char* name, int32_t version) noexcept {
    const KnownSuite known[] = {
        {KX_WORLD_SUITE, KX_WORLD_SUITE_VERSION, &worldSuite()},
        {KX_ITERATE8_SUITE, KX_PIXEL_SUITE_VERSION, iterateSuite(Depth::Bits8)},
        {KX_ITERATE16_SUITE, KX_PIXEL_SUITE_VERSION, iterateSuite(Depth::Bits16)},
        {KX_ITERATEFLOAT_SUITE, KX_PIXEL_SUITE_VERSION, iterateSuite(Depth::Float)},
        {KX_SAMPLING8_SUITE, KX_PIXEL_SUITE_VERSION, samplingSuite(Depth::Bits8)},
        {KX_SAMPLING16_SUITE, KX_PIXEL_SUITE_VERSION, samplingSuite(Depth::Bits16)},
        {KX_SAMPLINGFLOAT_SUITE, KX_PIXEL_SUITE_VERSION, samplingSuite(Depth::Float)},
    };
    // Exact, case-sensitive: "PF Iterate16 Suite" is not "PF iterate16 Suite".
    for (const KnownSuite& k : known)
        if (version == k.version && std::strcmp(name, k.name) == 0) return k.table;
    return nullptr;
}

} // namespace simhost::detail
