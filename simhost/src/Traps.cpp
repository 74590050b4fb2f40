/*
 * Serves a call to an unnamed host table entry: the table and position are logged, then booked
 * with the command this thread is serving, or printed to stderr when there is none.
 */
#include "Traps.h"

#include <cstdio>

namespace simhost::detail {

namespace {
// Indexed by TrapTable, so the names must stay in the enum's order.
constexpr const char* TrapTableNames[] = {
    "ParamCallbacks",       "UtilityTable", "PreRenderCallbacks",   "SmartRenderCallbacks",
    "PF World Suite",       "PF Sampling8 Suite", "PF Sampling16 Suite", "PF SamplingFloat Suite"};
} // namespace

void trapCalled(TrapTable table, int position) noexcept {
    const char* name = TrapTableNames[table];
    Command::State* s = currentState();
    try {
        Trace t(s, "trap");
        t.arg("table", name).arg("position", position);
    } catch (...) {
    }
    // Outside the try block, so a failed log record does not lose the booking.
    if (s) s->trap(name, position);
    else
        std::fprintf(stderr, "simhost: trap: entry %d of %s called outside any command\n", position, name);
}

KxReservedFn samplingTrap(Depth depth) noexcept {
    switch (depth) {
    case Depth::Bits8: return traps<TrapSampling8, 1, 1>()[0];
    case Depth::Bits16: return traps<TrapSampling16, 1, 1>()[0];
    case Depth::Float: return traps<TrapSamplingFloat, 1, 1>()[0];
    }
    return nullptr;
}

} // namespace simhost::detail
