// Fault injection: which host operations fail, when, and with which code, and how
// the host misbehaves on purpose so that an effect's failure paths can be reached.
#pragma once

#include "kestrix/KestrixHost.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simhost {

// Host error codes of the simulated host's own (the interface leaves them to it).
inline constexpr KxErr ErrHostInjected = 1000;     // default code of an injected fault
inline constexpr KxErr ErrHostBadArgument = 1001;  // null pointer, bad index, bad record
inline constexpr KxErr ErrHostUnknownSuite = 1002; // name or version not known exactly
inline constexpr KxErr ErrHostNotCheckedOut = 1003; // check-in, release or pixels of nothing
inline constexpr KxErr ErrHostWrongCommand = 1004; // called during a command that has no such service
inline constexpr KxErr ErrHostException = 1005;    // a C++ exception stopped at the boundary
inline constexpr KxErr ErrHostTrap = 1006;         // the command called a trap entry

// Every host operation that can be made to fail.
enum class Op {
    CheckoutParam,
    CheckinParam,
    AddParam,
    CopyWorldRect,
    FillWorld,
    FormatText,
    AcquireSuite,
    ReleaseSuite,
    GetPixelFormat,
    IterateWorld,
    SubpixelSample,
    AreaSample,
    CheckoutLayer,
    CheckoutLayerPixels,
    CheckoutOutput,
    Count
};

const char* opName(Op op);

// How the broker answers for one suite.
enum class SuiteMode {
    Normal,
    Refused,        // a non-zero code, no table
    ZeroNoTable,    // code 0 and no table
    ErrorWithTable  // a non-zero code, and the table stored all the same
};

struct FaultRule {
    Op op;
    KxErr code;
    uint32_t nth; // 1-based call number within the command; 0 = every call
};

struct SuiteFault {
    std::string name;
    int32_t version;
    SuiteMode mode;
    KxErr code;
};

struct FaultPlan {
    std::vector<FaultRule> rules;
    std::vector<SuiteFault> suites;

    // The smart render's checkouts succeed but hand over no world.
    bool nullLayerPixels = false;
    bool nullOutputWorld = false;
    // What the world suite's getPixelFormat writes instead of the world's real
    // format (e.g. FormatUnknown, "badf"); unset: the real one.
    std::optional<PixelFormat> reportedFormat;
    // getPixelFormat succeeds but writes nothing.
    bool formatUnwritten = false;

    // `op` fails with `code` on its nth call of the command (1-based), or on every
    // call when nth is 0.
    FaultPlan& fail(Op op, KxErr code = ErrHostInjected, uint32_t nth = 0);
    FaultPlan& suite(std::string name, int32_t version, SuiteMode mode,
                     KxErr code = ErrHostInjected);
    bool empty() const noexcept;
};

} // namespace simhost
