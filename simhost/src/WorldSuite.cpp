// The world suite: the pixel format of a world. Its first two entries are traps.
#include "Callback.h"
#include "Traps.h"

namespace simhost::detail {

namespace {

// Answers without a command too: the format of a world needs none.
constexpr CallRule GetPixelFormatRule{"getPixelFormat", Op::GetPixelFormat};

KxErr getPixelFormat(const World* world, PixelFormat* format) {
    auto work = [&](Command::State* s, Trace&) -> KxErr {
        if (!world || !format) {
            if (s) s->violation("getPixelFormat: null world or format");
            return ErrHostBadArgument;
        }
        if (s && s->command->faults.formatUnwritten) return 0;
        if (s && s->command->faults.reportedFormat) *format = *s->command->faults.reportedFormat;
        else *format = pixelFormatOf(depthOfAny(world));
        return 0;
    };
    auto written = [&](Trace& t, KxErr code) noexcept {
        if (t.on() && code == 0 && format) t.arg("format", int64_t(*format));
    };
    return serveAnyThread(GetPixelFormatRule, currentState(), [&](Trace& t) noexcept { t.arg("world", world); },
                          work, written);
}

const WorldSuite TheWorldSuite = {traps<TrapWorldSuite, 1, 2>()[0], traps<TrapWorldSuite, 1, 2>()[1],
                                  &getPixelFormat};

} // namespace

const WorldSuite& worldSuite() noexcept { return TheWorldSuite; }

} // namespace simhost::detail
