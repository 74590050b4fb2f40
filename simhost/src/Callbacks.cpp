// The host's callbacks and tables: parameters, utilities, suite broker, world
// suite, layer checkouts and the traps in every unnamed position.
#include "HostImpl.h"
#include "HostMath.h"
#include "RowBands.h"
#include "State.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace simhost::detail {

namespace {

// ------------------------------------------------------------------ traps

enum TrapTable {
    TrapParamCallbacks,
    TrapUtilityTable,
    TrapPreRenderCallbacks,
    TrapSmartRenderCallbacks,
    TrapWorldSuite,
    TrapSampling8,
    TrapSampling16,
    TrapSamplingFloat
};

// Indexed by TrapTable, so both lists must keep the same order; a new table needs an entry in
// each.
constexpr const char* TrapTableNames[] = {
    "ParamCallbacks",       "UtilityTable", "PreRenderCallbacks",   "SmartRenderCallbacks",
    "PF World Suite",       "PF Sampling8 Suite", "PF Sampling16 Suite", "PF SamplingFloat Suite"};

// Each pair of table and position instantiates a function of its own, so a call through an unnamed
// slot identifies the slot without any argument. The trap is booked on the command served on this
// thread, or printed to stderr when there is none.
template <int Table, int Position>
void trapEntry() {
    Command::State* s = currentState();
    try {
        // Nothing outside this function would catch an exception from the logging, so it is
        // swallowed here. The log entry may then be lost, but the trap is still reported below.
        Trace t(s, "trap");
        t.arg("table", TrapTableNames[Table]).arg("position", Position);
    } catch (...) {
    }
    if (s) s->trap(TrapTableNames[Table], Position);
    else
        std::fprintf(stderr, "simhost: trap: entry %d of %s called outside any command\n",
                     Position, TrapTableNames[Table]);
}

// Adds First to each index of the sequence: First 4 with indices 0 to 4 gives the entries for
// positions 4 to 8.
template <int Table, int First, int... I>
constexpr std::array<KxReservedFn, sizeof...(I)> trapRange(std::integer_sequence<int, I...>) {
    return {&trapEntry<Table, First + I>...};
}

// Count traps for consecutive positions starting at First. Positions are numbered from 1 over the
// whole table, named entries included, so First must be the slot's place in the table and not its
// index in a reserved array.
template <int Table, int First, int Count>
constexpr std::array<KxReservedFn, Count> traps() {
    return trapRange<Table, First>(std::make_integer_sequence<int, Count>{});
}

// ------------------------------------------------------------- parameters

int32_t toFixed(double v) noexcept {
    // 16.16 fixed point, rounded to nearest: 1.5 becomes 98304. The range is checked while the
    // value is still a double, because converting one that does not fit is undefined. The first
    // test is written negated so that NaN, which fails every comparison, also ends up at the
    // minimum.
    const double f = std::round(v * 65536.0);
    if (!(f >= double(std::numeric_limits<int32_t>::min()))) return std::numeric_limits<int32_t>::min();
    if (f > double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(f);
}

// A zero denominator counts as a factor of 1, so a ratio left at zero does not scale and nothing
// is divided by zero.
double ratio(const Ratio& r) noexcept { return r.den == 0 ? 1.0 : double(r.num) / double(r.den); }

// Looks no further than the array itself, so it can be asked of a record with arbitrary content.
// It has to hold before the name is treated as a C string.
bool nameTerminated(const char (&name)[ParamNameSize]) noexcept {
    return std::memchr(name, 0, ParamNameSize) != nullptr;
}

// Empty when the definition is sound, else what is wrong with it.
std::string definitionProblem(const ParamRecord& p) {
    if (!nameTerminated(p.paramName)) return "name not terminated within 32 bytes";
    if (p.paramName[0] == 0) return "empty name";
    switch (p.paramType) {
    case ParamTypePoint: return {};
    case ParamTypeFixedSlider: {
        const FixedSliderParam& s = p.data.slider;
        if (s.validMin > s.validMax) return "validMin above validMax";
        if (s.sliderMin > s.sliderMax) return "sliderMin above sliderMax";
        // The ranges must nest: with a valid range of 0 to 100, a slider range of -10 to 50 is
        // refused. Both ranges are known to be in order by now, so testing the two outer ends is
        // enough.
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
    case ParamTypeLayer: return "a layer parameter cannot be added";
    default: return "unknown parameter type " + std::to_string(p.paramType);
    }
}

// For messages only. A null record or an unterminated name gives a question mark, so a message
// about a bad record does not read past its name.
std::string paramLabel(const ParamRecord* p) {
    if (!p || !nameTerminated(p->paramName)) return "?";
    return '"' + std::string(p->paramName) + '"';
}

// Fills the caller's record with the parameter's value at the given time and books the checkout
// under the record's address. checkinParam must be given that same address, since it finds the
// checkout by nothing else.
KxErr checkoutParam(KxEffectRef ref, int32_t index, int32_t currentTime, int32_t timeStep,
                    uint32_t timeScale, ParamRecord* param) {
    Command::State* s = stateOf(ref);
    Trace t(s, "checkoutParam");
    t.arg("index", index).arg("time", currentTime).arg("timeStep", timeStep).arg("timeScale", timeScale);
    const KxErr code = guarded(s, "checkoutParam", [&]() -> KxErr {
        if (!s) return ErrHostBadArgument;
        if (const KxErr f = s->injected(Op::CheckoutParam)) {
            // The fault comes before the argument checks, so the record may still be null here. A
            // refused record is remembered, so that giving it back later is counted apart and not
            // taken for a violation.
            std::lock_guard lock(s->mutex);
            if (param) ++s->failedCheckouts[param];
            return f;
        }
        // One more than the added definitions, because index 0 is the layer: with three
        // definitions, 0 to 3 are valid.
        const int32_t count = int32_t(s->host->definitions.size()) + 1;
        if (!param || index < 0 || index >= count || timeScale == 0) {
            s->violation("checkoutParam: " +
                         std::string(!param ? "null record"
                                     : timeScale == 0 ? "time scale 0"
                                                      : "index " + std::to_string(index) +
                                                            " outside 0.." + std::to_string(count - 1)));
            return ErrHostBadArgument;
        }
        writeParamValue(*s, index, currentTime, timeScale, *param);
        std::lock_guard lock(s->mutex);
        // Checking out into the same record again raises its count and replaces the index, so the
        // record needs as many checkins as it had checkouts.
        OpenCheckout& open = s->checkouts[param];
        open.index = index;
        open.record = param;
        ++open.count;
        return 0;
    });
    if (t.on() && code == 0 && param) {
        if (param->paramType == ParamTypeFixedSlider) t.arg("value", param->data.slider.sliderValue);
        else if (param->paramType == ParamTypePoint)
            t.arg("x", param->data.point.xValue).arg("y", param->data.point.yValue);
    }
    t.result(code);
    return code;
}

// Looks for the record first among the open checkouts, then among the refused ones, and reports a
// violation only when neither knows it. An address with both kinds of entry uses up its open
// checkouts first.
KxErr checkinParam(KxEffectRef ref, ParamRecord* param) {
    Command::State* s = stateOf(ref);
    Trace t(s, "checkinParam");
    const KxErr code = guarded(s, "checkinParam", [&]() -> KxErr {
        if (!s) return ErrHostBadArgument;
        // The fault is drawn now but returned only after the books are updated: a checkin that
        // answers with an error still closes its checkout.
        const KxErr f = s->injected(Op::CheckinParam);
        std::lock_guard lock(s->mutex);
        auto it = s->checkouts.find(param);
        if (it != s->checkouts.end()) {
            t.arg("index", it->second.index);
            if (--it->second.count == 0) s->checkouts.erase(it);
            return f;
        }
        auto failed = s->failedCheckouts.find(param);
        if (failed != s->failedCheckouts.end()) {
            // Giving back a refused checkout is harmless.
            if (--failed->second == 0) s->failedCheckouts.erase(failed);
            ++s->checkinsAfterFailure;
            return f;
        }
        // The lock is already held, so the entry goes straight into the list.
        s->violations.push_back("checkinParam: record " + paramLabel(param) +
                                " was not checked out");
        return f ? f : ErrHostNotCheckedOut;
    });
    t.result(code);
    return code;
}

// Accepts a definition during parameter setup only and collects it in the command's own list, in
// call order. The host's definitions, which checkoutParam counts, are not touched here.
KxErr addParam(KxEffectRef ref, int32_t index, const ParamRecord* param) {
    Command::State* s = stateOf(ref);
    Trace t(s, "addParam");
    t.arg("index", index);
    if (param && nameTerminated(param->paramName)) t.arg("name", param->paramName).arg("type", param->paramType);
    const KxErr code = guarded(s, "addParam", [&]() -> KxErr {
        if (!s) return ErrHostBadArgument;
        if (s->commandCode != CmdParamsSetup) {
            s->violation("addParam called outside parameter setup");
            return ErrHostWrongCommand;
        }
        if (const KxErr f = s->injected(Op::AddParam)) return f;
        if (!param) {
            s->violation("addParam: null record");
            return ErrHostBadArgument;
        }
        // New parameters can only be appended, which is what -1 asks for. With any other index the
        // definition itself is not examined, so just one problem is reported per call.
        std::string problem = index != -1 ? "index " + std::to_string(index) + " instead of -1"
                                          : definitionProblem(*param);
        if (!problem.empty()) {
            s->violation("addParam " + paramLabel(param) + ": " + problem);
            return ErrHostBadArgument;
        }
        std::lock_guard lock(s->mutex);
        s->added.push_back(*param); // the effect may reuse its record at once
        return 0;
    });
    t.result(code);
    return code;
}

// --------------------------------------------------------------- utilities

struct Box {
    // 64 bits wide, so that sizes and shifted edges computed from 32-bit rectangles do not
    // overflow. Right and bottom are exclusive.
    int64_t left, top, right, bottom;
    bool empty() const noexcept { return left >= right || top >= bottom; }
};

// A box wholly outside comes back with its edges crossed or touching, not normalised, so callers
// must ask empty() before using its size. For example, 10 to 20 clipped to a width of 8 becomes 10
// to 8.
Box clip(Box b, int64_t width, int64_t height) noexcept {
    b.left = std::max<int64_t>(b.left, 0);
    b.top = std::max<int64_t>(b.top, 0);
    b.right = std::min(b.right, width);
    b.bottom = std::min(b.bottom, height);
    return b;
}

Box boxOf(const Rect& r) noexcept { return Box{r.left, r.top, r.right, r.bottom}; }

// Depth of any world: the host's own know theirs; for others the flags tell 8/16.
Depth depthOfAny(const World* w) noexcept {
    Depth d;
    if (worldDepth(w, d)) return d;
    return (w->worldFlags & WorldFlagDeep) ? Depth::Bits16 : Depth::Bits8;
}

// Writes one value over a box that must already be clipped to the world and not be empty. P has to
// match the world's depth, as nothing here checks it. Bands hold whole rows, so no two of them
// write the same one.
template <class P>
void fillRows(Command::State& s, World& w, const Box& b, const P& value) {
    const P none{};
    // Compares bytes and not channels, because memset may stand in for the fill only when every
    // byte of the pixel is zero.
    const bool zero = std::memcmp(&value, &none, sizeof(P)) == 0;
    auto rows = [&](int64_t first, int64_t end) noexcept {
        for (int64_t y = b.top + first; y < b.top + end; ++y) {
            P* row = reinterpret_cast<P*>(static_cast<unsigned char*>(w.data) + y * w.rowBytes);
            if (zero) std::memset(static_cast<void*>(row + b.left), 0, std::size_t(b.right - b.left) * sizeof(P));
            else std::fill(row + b.left, row + b.right, value);
        }
    };
    forRowBands(s, b.bottom - b.top, (b.right - b.left) * int64_t(sizeof(P)), rows);
}

// Fills a rectangle with an 8-bit colour widened to the world's depth. Without a rectangle the
// whole world is filled, and without a colour it is cleared to zero in all channels. A rectangle
// that misses the world is a success that writes nothing.
KxErr fillWorld(KxEffectRef ref, const Pixel8* color, const Rect* rect, World* world) {
    Command::State* s = stateOf(ref);
    Trace t(s, "fillWorld");
    if (t.on()) {
        try {
            std::string c = "null";
            if (color)
                c = '[' + std::to_string(color->alpha) + ',' + std::to_string(color->red) + ',' +
                    std::to_string(color->green) + ',' + std::to_string(color->blue) + ']';
            t.json("color", std::move(c));
        } catch (...) {
        }
        t.arg("rect", rect).arg("world", static_cast<const World*>(world));
    }
    const KxErr code = guarded(s, "fillWorld", [&]() -> KxErr {
        if (!s) return ErrHostBadArgument;
        if (const KxErr f = s->injected(Op::FillWorld)) return f;
        if (!world) {
            s->violation("fillWorld: null world");
            return ErrHostBadArgument;
        }
        const Box b = clip(rect ? boxOf(*rect) : Box{0, 0, world->width, world->height},
                           world->width, world->height);
        if (b.empty()) return 0;
        const Pixel8 c = color ? *color : Pixel8{0, 0, 0, 0};
        switch (depthOfAny(world)) {
        case Depth::Bits8: fillRows(*s, *world, b, c); break;
        // 255 * 257 = 65535, so multiplying by 257 maps the full 8-bit range onto the full 16-bit
        // range exactly: 0 stays 0 and 128 becomes 32896.
        case Depth::Bits16:
            fillRows(*s, *world, b,
                     Pixel16{uint16_t(c.alpha * 257), uint16_t(c.red * 257),
                             uint16_t(c.green * 257), uint16_t(c.blue * 257)});
            break;
        case Depth::Float:
            fillRows(*s, *world, b,
                     PixelFloat{float(c.alpha / 255.0), float(c.red / 255.0),
                                float(c.green / 255.0), float(c.blue / 255.0)});
            break;
        }
        return 0;
    });
    t.result(code);
    return code;
}

// Copies pixels between worlds of equal depth, without scaling or conversion. A missing source
// rectangle means the whole source; a missing destination rectangle means the same coordinates as
// the source.
KxErr copyWorldRect(KxEffectRef ref, const World* src, World* dst, const Rect* srcRect,
                    const Rect* dstRect) {
    Command::State* s = stateOf(ref);
    Trace t(s, "copyWorldRect");
    t.arg("src", src).arg("dst", static_cast<const World*>(dst)).arg("srcRect", srcRect).arg("dstRect", dstRect);
    const KxErr code = guarded(s, "copyWorldRect", [&]() -> KxErr {
        if (!s) return ErrHostBadArgument;
        if (const KxErr f = s->injected(Op::CopyWorldRect)) return f;
        if (!src || !dst) {
            s->violation("copyWorldRect: null world");
            return ErrHostBadArgument;
        }
        const Depth d = depthOfAny(src);
        if (d != depthOfAny(dst)) {
            s->violation("copyWorldRect: worlds of different depths");
            return ErrHostBadArgument;
        }
        Box from = srcRect ? boxOf(*srcRect) : Box{0, 0, src->width, src->height};
        const Box to = dstRect ? boxOf(*dstRect) : from;
        // Tested before the sizes are compared, so an empty rectangle on either side is a quiet
        // success even when the other one has an area.
        if (from.empty() || to.empty()) return 0;
        if (to.right - to.left != from.right - from.left ||
            to.bottom - to.top != from.bottom - from.top) {
            s->violation("copyWorldRect: source and destination rectangles differ in size");
            return ErrHostBadArgument;
        }
        // Example: from 0..8 to 2..10 gives dx = 2. With a source 6 wide and a destination 5 wide,
        // the source is clipped to 0..6, placed at 2..8, clipped again to 2..5 and carried back to
        // 0..3, so three columns are copied.
        const int64_t dx = to.left - from.left, dy = to.top - from.top;
        // Clip in the source, then in the destination, then carry back: both
        // rectangles stay the same size and inside their worlds.
        from = clip(from, src->width, src->height);
        Box placed = clip(Box{from.left + dx, from.top + dy, from.right + dx, from.bottom + dy},
                          dst->width, dst->height);
        if (placed.empty()) return 0;
        from = Box{placed.left - dx, placed.top - dy, placed.right - dx, placed.bottom - dy};
        const std::size_t ps = pixelSize(d);
        const std::size_t bytes = std::size_t(from.right - from.left) * ps;
        const int64_t rows = from.bottom - from.top;
        const auto* sb = static_cast<const unsigned char*>(src->data);
        auto* db = static_cast<unsigned char*>(dst->data);
        auto copyRow = [&](int64_t r) noexcept {
            std::memmove(db + (placed.top + r) * dst->rowBytes + placed.left * int64_t(ps),
                         sb + (from.top + r) * src->rowBytes + from.left * int64_t(ps), bytes);
        };
        if (src->data == dst->data) {
            // Within one buffer, rows go in the order that keeps unread rows intact.
            const bool upward = dy > 0;
            for (int64_t i = 0; i < rows; ++i) copyRow(upward ? rows - 1 - i : i);
            return 0;
        }
        auto band = [&](int64_t first, int64_t end) noexcept {
            for (int64_t r = first; r < end; ++r) copyRow(r);
        };
        forRowBands(*s, rows, int64_t(bytes), band);
        return 0;
    });
    t.result(code);
    return code;
}

// The maths callbacks receive no effect handle, so they are logged without a command, and no
// faults are injected into them.
double arcTangent2(double y, double x) {
    const double r = hostArcTangent2(y, x);
    Trace t(nullptr, "arcTangent2");
    t.arg("y", y).arg("x", x).resultValue(r);
    return r;
}

double sine(double angle) {
    const double r = hostSine(angle);
    Trace t(nullptr, "sine");
    t.arg("angle", angle).resultValue(r);
    return r;
}

double squareRoot(double value) {
    const double r = std::sqrt(value);
    Trace t(nullptr, "squareRoot");
    t.arg("value", value).resultValue(r);
    return r;
}

// A small formatter that knows %s and %d only. Any other character, a percent sign included, is
// copied as it stands and consumes no argument, so "50%%" keeps both signs. It also works with no
// command on the thread; violations are then not booked.
KxErr formatText(char* dest, const char* format, ...) {
    Command::State* s = currentState();
    Trace t(s, "formatText");
    t.arg("format", format);
    va_list args;
    va_start(args, format);
    const KxErr code = guarded(s, "formatText", [&]() -> KxErr {
        if (s)
            if (const KxErr f = s->injected(Op::FormatText)) return f;
        if (!dest || !format) {
            if (s) s->violation("formatText: null destination or format");
            return ErrHostBadArgument;
        }
        // Composed aside first: an argument may be the destination itself.
        char out[MessageTextSize];
        std::size_t n = 0;
        auto put = [&](char c) {
            // Stops storing one short of the buffer's size to leave room for the terminator.
            // Longer text is cut without an error, though the arguments are still walked to the
            // end.
            if (n < MessageTextSize - 1) out[n++] = c;
        };
        for (const char* p = format; *p; ++p) {
            if (p[0] == '%' && p[1] == 's') {
                const char* text = va_arg(args, const char*);
                if (!text) {
                    if (s) s->violation("formatText: null text for %s");
                    text = "";
                }
                for (; *text; ++text) put(*text);
                ++p;
            } else if (p[0] == '%' && p[1] == 'd') {
                // The longest value, -2147483648, takes 11 characters and the terminator.
                char number[16];
                std::snprintf(number, sizeof number, "%d", int(va_arg(args, int32_t)));
                for (const char* q = number; *q; ++q) put(*q);
                ++p;
            } else {
                put(*p);
            }
        }
        out[n] = 0;
        // Copies just the text and its terminator, so the destination needs room for at most
        // MessageTextSize bytes and the rest of it is left alone.
        std::memcpy(dest, out, n + 1);
        return 0;
    });
    va_end(args);
    if (t.on() && code == 0) t.arg("text", dest);
    t.result(code);
    return code;
}

// ------------------------------------------------------------- suite broker

KxErr getPixelFormat(const World* world, PixelFormat* format) {
    Command::State* s = currentState();
    Trace t(s, "getPixelFormat");
    t.arg("world", world);
    const KxErr code = guarded(s, "getPixelFormat", [&]() -> KxErr {
        if (s)
            if (const KxErr f = s->injected(Op::GetPixelFormat)) return f;
        if (!world || !format) {
            if (s) s->violation("getPixelFormat: null world or format");
            return ErrHostBadArgument;
        }
        // Two planned faults: reporting success while leaving the caller's format untouched, or
        // reporting a format other than the world's real one. If both are planned, the unwritten
        // one wins.
        if (s && s->command->faults.formatUnwritten) return 0;
        if (s && s->command->faults.reportedFormat) *format = *s->command->faults.reportedFormat;
        else *format = pixelFormatOf(depthOfAny(world));
        return 0;
    });
    if (t.on() && code == 0 && format) t.arg("format", int64_t(*format));
    t.result(code);
    return code;
}

struct KnownSuite {
    const char* name;
    int32_t version;
    const void* table;
};

// Positions 1 and 2 are traps; getPixelFormat is the third entry.
const WorldSuite TheWorldSuite = {traps<TrapWorldSuite, 1, 2>()[0],
                                  traps<TrapWorldSuite, 1, 2>()[1], &getPixelFormat};

// Looks up a suite by name and version, then lets the command's fault plan decide what the caller
// gets. Grants are counted per name and version, and releaseSuite counts them down again.
KxErr acquireSuite(const char* name, int32_t version, const void** suite) {
    Command::State* s = currentState();
    Trace t(s, "acquireSuite");
    t.arg("name", name).arg("version", version);
    const KxErr code = guarded(s, "acquireSuite", [&]() -> KxErr {
        if (!s) return ErrHostWrongCommand; // no command is being served on this thread
        if (!name || !suite) {
            s->violation("acquireSuite: null name or table address");
            return ErrHostBadArgument;
        }
        if (const KxErr f = s->injected(Op::AcquireSuite)) return f;
        // An unknown suite is answered before the plan is consulted, so a planned fault cannot
        // make one appear. It is not a violation either: asking for a suite the host may lack is
        // allowed.
        const void* table = findSuite(name, version);
        if (!table) return ErrHostUnknownSuite;
        SuiteMode mode = SuiteMode::Normal;
        KxErr modeCode = 0;
        // There is no early exit, so if the plan names the same suite more than once, the last
        // entry applies.
        for (const SuiteFault& f : s->command->faults.suites)
            if (f.name == name && f.version == version) {
                mode = f.mode;
                modeCode = f.code;
            }
        std::lock_guard lock(s->mutex);
        SuiteBook& book = s->suites[{name, version}];
        switch (mode) {
        case SuiteMode::Normal:
            *suite = table;
            ++book.held;
            return 0;
        case SuiteMode::Refused: return modeCode;
        case SuiteMode::ZeroNoTable: *suite = nullptr; return 0;
        // The caller gets a usable table together with an error code. Such grants are counted
        // apart from the held ones, because a caller may or may not release after an error.
        case SuiteMode::ErrorWithTable:
            *suite = table;
            ++book.grantedWithError;
            return modeCode;
        }
        return ErrInternal;
    });
    if (t.on()) t.arg("table", suite ? *suite : nullptr);
    t.result(code);
    return code;
}

// A normal grant is given back first. Only when none is held does the release count against a
// grant that came with an error, and a release that matches neither is a violation.
KxErr releaseSuite(const char* name, int32_t version) {
    Command::State* s = currentState();
    Trace t(s, "releaseSuite");
    t.arg("name", name).arg("version", version);
    const KxErr code = guarded(s, "releaseSuite", [&]() -> KxErr {
        if (!s) return ErrHostWrongCommand;
        if (!name) {
            s->violation("releaseSuite: null name");
            return ErrHostBadArgument;
        }
        // As with checkinParam, the planned fault changes only the answer: the count goes down
        // even if the release reports an error.
        const KxErr f = s->injected(Op::ReleaseSuite);
        std::lock_guard lock(s->mutex);
        auto it = s->suites.find({name, version});
        if (it != s->suites.end() && it->second.held > 0) {
            --it->second.held;
            return f;
        }
        if (it != s->suites.end() && it->second.grantedWithError > 0) {
            --it->second.grantedWithError;
            ++s->releasesAfterError;
            return f;
        }
        s->violations.push_back("releaseSuite: \"" + std::string(name) + "\" version " +
                                std::to_string(version) + " is not held");
        return f ? f : ErrHostNotCheckedOut;
    });
    t.result(code);
    return code;
}

// ----------------------------------------------------------- smart render

Rect layerBounds(const Command::State& s) noexcept {
    const Image* layer = s.command->layer.get();
    return layer ? Rect{0, 0, layer->width(), layer->height()} : Rect{0, 0, 0, 0};
}

Rect intersect(const Rect& a, const Rect& b) noexcept {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    // Rectangles that do not meet, or only touch, become 0,0,0,0, so callers do not see a negative
    // width or height.
    if (r.left >= r.right || r.top >= r.bottom) return Rect{0, 0, 0, 0};
    return r;
}

// Answers a pre-render request with the part of it that lies inside the layer, plus the layer's
// full bounds. No pixels are handed out yet: the checkout is stored under its id, and
// checkoutLayerPixels looks it up during the smart render.
KxErr checkoutLayer(KxEffectRef ref, int32_t index, int32_t checkoutId, const LayerRequest* request,
                    int32_t currentTime, int32_t timeStep, uint32_t timeScale, LayerResult* result) {
    Command::State* s = stateOf(ref);
    Trace t(s, "checkoutLayer");
    t.arg("index", index).arg("checkoutId", checkoutId);
    if (request) t.arg("rect", &request->rect).arg("requestWord", request->requestWord).arg("requestFlag", request->requestFlag);
    t.arg("time", currentTime).arg("timeStep", timeStep).arg("timeScale", timeScale);
    const KxErr code = guarded(s, "checkoutLayer", [&]() -> KxErr {
        if (!s) return ErrHostBadArgument;
        if (s->commandCode != CmdSmartPreRender) {
            s->violation("checkoutLayer called outside a smart pre-render");
            return ErrHostWrongCommand;
        }
        if (const KxErr f = s->injected(Op::CheckoutLayer)) return f;
        if (!request || !result || index != 0 || timeScale == 0) {
            s->violation(!request || !result ? "checkoutLayer: null request or result"
                         : index != 0       ? "checkoutLayer: index " + std::to_string(index) +
                                               " is not a layer parameter"
                                            : "checkoutLayer: time scale 0");
            return ErrHostBadArgument;
        }
        const Rect bounds = layerBounds(*s);
        LayerResult r{};
        // Asking for -10,-10,50,50 of a 40 x 30 layer yields 0,0,40,30. Without a layer both
        // rectangles come back empty and the call still succeeds.
        r.resultRect = intersect(request->rect, bounds);
        r.maxResultRect = bounds;
        *result = r;
        LayerCheckout c{checkoutId, index, *request, r, currentTime, timeStep, timeScale};
        std::lock_guard lock(s->mutex);
        // Using an id again replaces the earlier checkout under it, while checkoutOrder keeps
        // both, in the order they were made.
        s->command->layerCheckouts[checkoutId] = c;
        s->command->checkoutOrder.push_back(c);
        return 0;
    });
    if (t.on() && code == 0) t.arg("resultRect", &result->resultRect).arg("maxResultRect", &result->maxResultRect);
    t.result(code);
    return code;
}

// Hands over the pixels of an earlier checkoutLayer, found by its id. The world stays the host's:
// it is either the layer itself or a part kept in the command's state, and the caller must not
// free it.
KxErr checkoutLayerPixels(KxEffectRef ref, int32_t checkoutId, World** pixels) {
    Command::State* s = stateOf(ref);
    Trace t(s, "checkoutLayerPixels");
    t.arg("checkoutId", checkoutId);
    const KxErr code = guarded(s, "checkoutLayerPixels", [&]() -> KxErr {
        if (!s) return ErrHostBadArgument;
        if (s->commandCode != CmdSmartRender) {
            s->violation("checkoutLayerPixels called outside a smart render");
            return ErrHostWrongCommand;
        }
        if (const KxErr f = s->injected(Op::CheckoutLayerPixels)) return f;
        if (!pixels) {
            s->violation("checkoutLayerPixels: null world address");
            return ErrHostBadArgument;
        }
        std::lock_guard lock(s->mutex);
        auto it = s->command->layerCheckouts.find(checkoutId);
        // An id with no checkout behind it gets an error code but is not booked as a violation.
        if (it == s->command->layerCheckouts.end()) return ErrHostNotCheckedOut;
        if (s->command->faults.nullLayerPixels) {
            *pixels = nullptr;
            return 0;
        }
        const Rect r = it->second.result.resultRect;
        const Image* layer = s->command->layer.get();
        if (layer && r.left == 0 && r.top == 0 && r.right == layer->width() && r.bottom == layer->height() &&
            layer->originX() == 0 && layer->originY() == 0) {
            // The whole layer: its own pixels, as a host hands over a layer it
            // already holds, with no copy and no memory of its own.
            *pixels = const_cast<World*>(layer->world());
            return 0;
        }
        // Kept per id, so asking again for the same one returns the same world with no second
        // copy, including anything written to it meanwhile.
        std::unique_ptr<Image>& world = s->layerPixels[checkoutId];
        if (!world) {
            // The part of the layer the checkout delivers, placed where it lies.
            const int32_t w = std::max(0, r.right - r.left), h = std::max(0, r.bottom - r.top);
            // Without a layer the result rectangle is empty, so this makes a 0 x 0 image in the
            // project's depth and the copy below is skipped.
            const Depth d = layer ? layer->depth() : s->settings.depth;
            world = std::make_unique<Image>(w, h, d, r.left, r.top, s->settings.rowPadding);
            const std::size_t bytes = std::size_t(w) * pixelSize(d);
            Image& part = *world;
            // For a result of 10,20,30,40 the part is 20 x 20 with its origin at 10,20, and its
            // row 0 comes from layer row 20, starting at pixel 10.
            auto rows = [&](int64_t first, int64_t end) noexcept {
                for (int64_t y = first; y < end; ++y)
                    std::memcpy(part.rowData(int32_t(y)),
                                static_cast<const unsigned char*>(layer->rowData(r.top + int32_t(y))) +
                                    std::size_t(r.left) * pixelSize(d),
                                bytes);
            };
            if (layer) forRowBands(*s, h, int64_t(bytes), rows);
        }
        *pixels = world->world();
        return 0;
    });
    if (t.on()) t.arg("world", pixels ? static_cast<const World*>(*pixels) : nullptr);
    t.result(code);
    return code;
}

KxErr checkoutOutput(KxEffectRef ref, World** output) {
    Command::State* s = stateOf(ref);
    Trace t(s, "checkoutOutput");
    const KxErr code = guarded(s, "checkoutOutput", [&]() -> KxErr {
        if (!s) return ErrHostBadArgument;
        if (s->commandCode != CmdSmartRender) {
            s->violation("checkoutOutput called outside a smart render");
            return ErrHostWrongCommand;
        }
        if (const KxErr f = s->injected(Op::CheckoutOutput)) return f;
        if (!output) {
            s->violation("checkoutOutput: null world address");
            return ErrHostBadArgument;
        }
        // Having no output image and a planned null output look the same to the caller: success
        // with a null world.
        const bool none = s->command->faults.nullOutputWorld || !s->command->outputImage;
        *output = none ? nullptr : s->command->outputImage->world();
        return 0;
    });
    if (t.on()) t.arg("world", output ? static_cast<const World*>(*output) : nullptr);
    t.result(code);
    return code;
}

// ------------------------------------------------------------------ tables

ParamCallbacks makeParamCallbacks() {
    ParamCallbacks c{};
    c.checkoutParam = &checkoutParam;
    c.checkinParam = &checkinParam;
    c.addParam = &addParam;
    // The traps fill all of the reserved array: First and Count here must follow the table's
    // layout, or a trap would report the wrong position.
    const auto t = traps<TrapParamCallbacks, 4, 5>();
    std::copy(t.begin(), t.end(), c.reserved);
    return c;
}

// Builds the table from its runs of traps and the named entries between them. The runs cover 1 to
// 8, 11 to 27, 29 to 38 and 41, which leaves 9, 10, 28, 39, 40 and 42 for the named callbacks.
// Naming another entry means splitting the run it lies in, with matching numbers on both sides.
UtilityTable makeUtilityTable() {
    UtilityTable u{};
    const auto a = traps<TrapUtilityTable, 1, 8>();
    std::copy(a.begin(), a.end(), u.reserved1to8);
    u.copyWorldRect = &copyWorldRect;
    u.fillWorld = &fillWorld;
    const auto b = traps<TrapUtilityTable, 11, 17>();
    std::copy(b.begin(), b.end(), u.reserved11to27);
    u.arcTangent2 = &arcTangent2;
    const auto c = traps<TrapUtilityTable, 29, 10>();
    std::copy(c.begin(), c.end(), u.reserved29to38);
    u.sine = &sine;
    u.squareRoot = &squareRoot;
    u.reserved41 = traps<TrapUtilityTable, 41, 1>()[0];
    u.formatText = &formatText;
    return u;
}

PreRenderCallbacks makePreRenderCallbacks() {
    PreRenderCallbacks p{};
    p.checkoutLayer = &checkoutLayer;
    const auto t = traps<TrapPreRenderCallbacks, 2, 3>();
    std::copy(t.begin(), t.end(), p.reserved);
    return p;
}

const ParamCallbacks TheParamCallbacks = makeParamCallbacks();
const UtilityTable TheUtilityTable = makeUtilityTable();
const SuiteBroker TheSuiteBroker = {&acquireSuite, &releaseSuite};
const PreRenderCallbacks ThePreRenderCallbacks = makePreRenderCallbacks();
const SmartRenderCallbacks TheSmartRenderCallbacks = {
    &checkoutLayerPixels, traps<TrapSmartRenderCallbacks, 2, 1>()[0], &checkoutOutput};

} // namespace

// Lets the sampling suites, which are built elsewhere, use the same traps for their first
// position. Each depth has a table name of its own, so the report tells which suite was called.
KxReservedFn samplingTrap(Depth depth) noexcept {
    switch (depth) {
    case Depth::Bits8: return traps<TrapSampling8, 1, 1>()[0];
    case Depth::Bits16: return traps<TrapSampling16, 1, 1>()[0];
    case Depth::Float: return traps<TrapSamplingFloat, 1, 1>()[0];
    }
    return nullptr;
}

const ParamCallbacks& paramCallbacks() noexcept { return TheParamCallbacks; }
const UtilityTable& utilityTable() noexcept { return TheUtilityTable; }
const SuiteBroker& suiteBroker() noexcept { return TheSuiteBroker; }
const PreRenderCallbacks& preRenderCallbacks() noexcept { return ThePreRenderCallbacks; }
const SmartRenderCallbacks& smartRenderCallbacks() noexcept { return TheSmartRenderCallbacks; }

// The name must not be null, as it goes to strcmp; acquireSuite checks that first. The version has
// to be equal too: a newer or older one is not accepted in its place.
const void* findSuite(const char* name, int32_t version) noexcept {
    const KnownSuite known[] = {
        {KX_WORLD_SUITE, KX_WORLD_SUITE_VERSION, &TheWorldSuite},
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

// Writes the whole record, so nothing the caller left in it survives. The index must already be
// checked against the definitions, because it is used here without a test; a zero scale must be
// ruled out as well.
void writeParamValue(Command::State& s, int32_t index, int32_t time, uint32_t scale,
                     ParamRecord& record) {
    if (index == 0) {
        ParamRecord r{};
        r.paramType = ParamTypeLayer;
        // Copies the world's description and not its pixels, so the record refers to the layer's
        // own buffer. Without a layer the world stays all zero.
        if (const Image* layer = s.command->layer.get()) r.data.layer = *layer->world();
        record = r;
        return;
    }
    const Host::Impl& host = *s.host;
    record = host.definitions[std::size_t(index - 1)];
    // Time is a fraction of the scale: 15 at a scale of 30 is 0.5. Dividing as doubles keeps the
    // part below 1 that integer division would drop.
    const Keyframe v = host.tracks[std::size_t(index - 1)].at(double(time) / double(scale));
    if (record.paramType == ParamTypeFixedSlider) {
        record.data.slider.sliderValue = toFixed(v.x);
    } else if (record.paramType == ParamTypePoint) {
        // Point values reach the effect in buffer pixels at the render's downsample.
        record.data.point.xValue = toFixed(v.x * ratio(s.command->input.downsampleX));
        record.data.point.yValue = toFixed(v.y * ratio(s.command->input.downsampleY));
    }
}

// These two belong to the host and not to the command, so they outlast it and are shared by the
// commands the host serves.
WorkerPool& pool(Command::State& s) noexcept { return s.host->pool; }
AreaTableBuffers& areaTableBuffers(Command::State& s) noexcept { return s.host->areaTableBuffers; }

} // namespace simhost::detail
