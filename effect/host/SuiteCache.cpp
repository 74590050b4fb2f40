#include "host/SuiteCache.h"

#include "host/Errors.h"

namespace vresk {

SuiteCache::SuiteCache(const SuiteBroker* brokerIn) : broker(brokerIn) {
    slots.fill(nullptr);
    if (broker == nullptr) {
        throwInternalError();
    }
}

SuiteCache::~SuiteCache() {
    for (const SuiteRow& row : SuiteRows) {
        if (slots[row.position - 1] != nullptr) {
            broker->releaseSuite(row.name, row.version);
        }
    }
}

const void* SuiteCache::getSuite(SuiteId id) {
    const SuiteRow& row = suiteRow(id);
    const void*& slot = slots[row.position - 1];
    if (slot != nullptr) {
        return slot;
    }
    const void* table = nullptr;
    const KxErr err = broker->acquireSuite(row.name, row.version, &table);
    // A table that comes with an error code is not ours to keep or release.
    if (err != 0 || table == nullptr) {
        throwInternalError();
    }
    slot = table;
    return table;
}

} // namespace vresk
