// Host suites acquired on first use and released, once each, when the cache ends.
#pragma once

#include "kestrix/KestrixHost.h"

#include <array>
#include <cstdint>

namespace vresk {

// The suites this effect takes through a cache.
enum class SuiteId : uint8_t {
    Sampling8,
    Sampling16,
    Iterate8,
    Iterate16,
    IterateFloat,
    SamplingFloat
};

struct SuiteRow {
    int position; // slot position, counted from 1 in the host's slot order
    const char* name;
    int32_t version;
};

inline constexpr int SuiteSlotCount = 147;

// Indexed by SuiteId, in slot order (which is also the release order).
inline constexpr std::array<SuiteRow, 6> SuiteRows{{
    {82, KX_SAMPLING8_SUITE, KX_PIXEL_SUITE_VERSION},
    {83, KX_SAMPLING16_SUITE, KX_PIXEL_SUITE_VERSION},
    {84, KX_ITERATE8_SUITE, KX_PIXEL_SUITE_VERSION},
    {85, KX_ITERATE16_SUITE, KX_PIXEL_SUITE_VERSION},
    {86, KX_ITERATEFLOAT_SUITE, KX_PIXEL_SUITE_VERSION},
    {134, KX_SAMPLINGFLOAT_SUITE, KX_PIXEL_SUITE_VERSION},
}};

constexpr const SuiteRow& suiteRow(SuiteId id) noexcept {
    return SuiteRows[static_cast<std::size_t>(id)];
}

class SuiteCache {
public:
    // Raises ErrInternal when there is no broker; no host call is made.
    explicit SuiteCache(const SuiteBroker* broker);
    // Releases every filled slot, ignoring the host's answers; never raises.
    ~SuiteCache();

    SuiteCache(const SuiteCache&) = delete;
    SuiteCache& operator=(const SuiteCache&) = delete;

    // The row's table, acquired on first use; raises ErrInternal when the host
    // refuses it or answers success without a table.
    const void* getSuite(SuiteId id);

    template <typename Table>
    const Table* getSuite(SuiteId id) {
        return static_cast<const Table*>(getSuite(id));
    }

    // The slot at a position counted from 1; null while empty.
    const void* slotAt(int position) const noexcept { return slots[position - 1]; }

private:
    const SuiteBroker* broker;
    std::array<const void*, SuiteSlotCount> slots;
};

} // namespace vresk
