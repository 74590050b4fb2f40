// The utility table: filling and copying world rectangles, the math entries and
// formatText. Every other entry of the table is a trap.
#include "Callback.h"
#include "HostMath.h"
#include "RowBands.h"
#include "Traps.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace simhost::detail {

namespace {

// Edges are held in 64 bits, so shifting a box or multiplying a row by rowBytes is 64-bit
// arithmetic. Right and bottom are exclusive, and an inverted box counts as empty.
struct Box {
    int64_t left, top, right, bottom;
    bool empty() const noexcept { return left >= right || top >= bottom; }
};

// Only raises left and top and lowers right and bottom, so a box wholly outside comes back empty,
// often inverted: left 120, right 150 in a width of 100 gives 120 and 100. Callers must test
// empty() before they use its size.
Box clip(Box b, int64_t width, int64_t height) noexcept {
    b.left = std::max<int64_t>(b.left, 0);
    b.top = std::max<int64_t>(b.top, 0);
    b.right = std::min(b.right, width);
    b.bottom = std::min(b.bottom, height);
    return b;
}

Box boxOf(const Rect& r) noexcept { return Box{r.left, r.top, r.right, r.bottom}; }

template <class P>
void fillRows(Command::State& s, World& w, const Box& b, const P& value) {
    const P none{};
    const bool zero = std::memcmp(&value, &none, sizeof(P)) == 0;
    auto rows = [&](int64_t first, int64_t end) noexcept {
        for (int64_t y = b.top + first; y < b.top + end; ++y) {
            // Rows lie rowBytes apart and only the box's columns are written, so pixels beside the
            // box and row padding keep their contents.
            P* row = reinterpret_cast<P*>(static_cast<unsigned char*>(w.data) + y * w.rowBytes);
            if (zero) std::memset(static_cast<void*>(row + b.left), 0, std::size_t(b.right - b.left) * sizeof(P));
            else std::fill(row + b.left, row + b.right, value);
        }
    };
    forRowBands(s, b.bottom - b.top, (b.right - b.left) * int64_t(sizeof(P)), rows);
}

constexpr CallRule FillWorldRule{"fillWorld", Op::FillWorld};

KxErr fillWorld(KxEffectRef ref, const Pixel8* color, const Rect* rect, World* world) {
    auto args = [&](Trace& t) noexcept {
        if (!t.on()) return;
        // The lambda is noexcept, so a failed allocation while the text is built has to be
        // swallowed here; the record then goes without its color.
        try {
            std::string c = "null";
            if (color)
                c = '[' + std::to_string(color->alpha) + ',' + std::to_string(color->red) + ',' +
                    std::to_string(color->green) + ',' + std::to_string(color->blue) + ']';
            t.json("color", std::move(c));
        } catch (...) {
        }
        t.arg("rect", rect).arg("world", static_cast<const World*>(world));
    };
    auto work = [&](Command::State& s, Trace&) -> KxErr {
        if (!world) {
            s.violation("fillWorld: null world");
            return ErrHostBadArgument;
        }
        // A null rect means the whole world. A rect reaching outside is trimmed without a
        // violation, and one that leaves nothing to fill is a success.
        const Box b = clip(rect ? boxOf(*rect) : Box{0, 0, world->width, world->height},
                           world->width, world->height);
        if (b.empty()) return 0;
        // A null color fills with zero in every channel, alpha included.
        const Pixel8 c = color ? *color : Pixel8{0, 0, 0, 0};
        switch (depthOfAny(world)) {
        case Depth::Bits8: fillRows(s, *world, b, c); break;
        case Depth::Bits16:
            // Multiplying by 257 spreads 0..255 exactly over 0..65535: 128 becomes 32896 and 255
            // becomes 65535. The float case divides by 255 instead, so 255 becomes 1.0.
            fillRows(s, *world, b,
                     Pixel16{uint16_t(c.alpha * 257), uint16_t(c.red * 257),
                             uint16_t(c.green * 257), uint16_t(c.blue * 257)});
            break;
        case Depth::Float:
            fillRows(s, *world, b,
                     PixelFloat{float(c.alpha / 255.0), float(c.red / 255.0),
                                float(c.green / 255.0), float(c.blue / 255.0)});
            break;
        }
        return 0;
    };
    return serve(FillWorldRule, stateOf(ref), args, work);
}

constexpr CallRule CopyWorldRectRule{"copyWorldRect", Op::CopyWorldRect};

KxErr copyWorldRect(KxEffectRef ref, const World* src, World* dst, const Rect* srcRect,
                    const Rect* dstRect) {
    auto args = [&](Trace& t) noexcept {
        t.arg("src", src).arg("dst", static_cast<const World*>(dst)).arg("srcRect", srcRect).arg("dstRect", dstRect);
    };
    auto work = [&](Command::State& s, Trace&) -> KxErr {
        if (!src || !dst) {
            s.violation("copyWorldRect: null world");
            return ErrHostBadArgument;
        }
        const Depth d = depthOfAny(src);
        if (d != depthOfAny(dst)) {
            s.violation("copyWorldRect: worlds of different depths");
            return ErrHostBadArgument;
        }
        Box from = srcRect ? boxOf(*srcRect) : Box{0, 0, src->width, src->height};
        const Box to = dstRect ? boxOf(*dstRect) : from;
        // Tested before the sizes are compared, so an empty rectangle on either side is a
        // successful no-op even when the other has a different size.
        if (from.empty() || to.empty()) return 0;
        if (to.right - to.left != from.right - from.left ||
            to.bottom - to.top != from.bottom - from.top) {
            s.violation("copyWorldRect: source and destination rectangles differ in size");
            return ErrHostBadArgument;
        }
        // Taken from the unclipped rectangles, so trimming does not change which source pixel
        // lands on which destination pixel.
        const int64_t dx = to.left - from.left, dy = to.top - from.top;
        // Clip in the source, then in the destination, then carry back: both
        // rectangles stay the same size and inside their worlds.
        from = clip(from, src->width, src->height);
        Box placed = clip(Box{from.left + dx, from.top + dy, from.right + dx, from.bottom + dy},
                          dst->width, dst->height);
        // One test covers both clips, because a box emptied by the first stays empty through the
        // shift and the second. As an example, source columns -10..20 go to 0..30, so dx is 10:
        // the source clip leaves 0..20, placed at 10..30, a destination 25 wide cuts that to
        // 10..25, and carrying back gives 0..15.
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
            // With dy = 2 and 5 rows the order is 4, 3, 2, 1, 0, so each row lands on one already
            // read or outside the source. This needs a fixed order, hence no bands here; memmove
            // covers the sideways overlap when dy is 0.
            for (int64_t i = 0; i < rows; ++i) copyRow(upward ? rows - 1 - i : i);
            return 0;
        }
        auto band = [&](int64_t first, int64_t end) noexcept {
            for (int64_t r = first; r < end; ++r) copyRow(r);
        };
        forRowBands(s, rows, int64_t(bytes), band);
        return 0;
    };
    return serve(CopyWorldRectRule, stateOf(ref), args, work);
}

// The math entries cannot fail and check nothing: logged, never refused.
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

constexpr CallRule FormatTextRule{"formatText", Op::FormatText};

// Takes no effect handle, so the state comes from the calling thread and may be null; violations
// are booked only when there is one. The destination must have room for MessageTextSize bytes, the
// longest result with its terminator.
KxErr formatText(char* dest, const char* format, ...) {
    Command::State* const state = currentState();
    va_list args;
    va_start(args, format);
    auto work = [&](Command::State* s, Trace&) -> KxErr {
        if (!dest || !format) {
            if (s) s->violation("formatText: null destination or format");
            return ErrHostBadArgument;
        }
        // Composed aside first: an argument may be the destination itself.
        char out[MessageTextSize];
        std::size_t n = 0;
        // Drops what does not fit and keeps the last byte for the terminator, so long text is cut
        // short and the call still succeeds.
        auto put = [&](char c) {
            if (n < MessageTextSize - 1) out[n++] = c;
        };
        // Only %s and %d take an argument; other characters are copied as they stand. "%s=%d" with
        // "w" and 12 gives "w=12".
        for (const char* p = format; *p; ++p) {
            if (p[0] == '%' && p[1] == 's') {
                const char* text = va_arg(args, const char*);
                // A null text is booked but does not fail the call; it is replaced because the
                // loop below would read through it.
                if (!text) {
                    if (s) s->violation("formatText: null text for %s");
                    text = "";
                }
                for (; *text; ++text) put(*text);
                ++p;
            } else if (p[0] == '%' && p[1] == 'd') {
                // The longest value, -2147483648, needs 11 characters and a terminator.
                char number[16];
                std::snprintf(number, sizeof number, "%d", int(va_arg(args, int32_t)));
                for (const char* q = number; *q; ++q) put(*q);
                ++p;
            } else {
                put(*p);
            }
        }
        out[n] = 0;
        std::memcpy(dest, out, n + 1);
        return 0;
    };
    auto text = [&](Trace& t, KxErr code) noexcept {
        // On an error code the destination may be null or unwritten, so it is read for the log
        // only after success.
        if (t.on() && code == 0) t.arg("text", dest);
    };
    const KxErr code =
        serveAnyThread(FormatTextRule, state, [&](Trace& t) noexcept { t.arg("format", format); }, work, text);
    // The work lambda reads args by reference, so the list can end only after it has been served.
    // Each va_arg moves the list on, so the lambda must not run twice for one call.
    va_end(args);
    return code;
}

// The numbers given to traps are the first position, counted from 1, and how many follow. Named
// entries take 9, 10, 28, 39, 40 and 42, so 11 with 17 covers 11..27 and 29 with 10 covers 29..38.
// A wrong start would book calls under the wrong position, and a count above the member's size
// would write past it.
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

const UtilityTable TheUtilityTable = makeUtilityTable();

} // namespace

const UtilityTable& utilityTable() noexcept { return TheUtilityTable; }

} // namespace simhost::detail
