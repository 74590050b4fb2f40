// The traps: every entry of a host table that the interface leaves unnamed points
// at one of these. A call is logged and booked against the command as a trap, so a
// module that calls a service the host never offered is caught, not crashed.
#pragma once

#include "State.h"

#include <array>
#include <utility>

namespace simhost::detail {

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

// Logs and books a call of entry `position` (counted from 1) of `table`.
void trapCalled(TrapTable table, int position) noexcept;

template <int Table, int Position>
void trapEntry() {
    trapCalled(TrapTable(Table), Position);
}

template <int Table, int First, int... I>
constexpr std::array<KxReservedFn, sizeof...(I)> trapRange(std::integer_sequence<int, I...>) {
    return {&trapEntry<Table, First + I>...};
}

// Traps for entries First .. First + Count - 1 of Table, one function each so that
// the book names the entry called.
template <int Table, int First, int Count>
constexpr std::array<KxReservedFn, Count> traps() {
    return trapRange<Table, First>(std::make_integer_sequence<int, Count>{});
}

} // namespace simhost::detail
