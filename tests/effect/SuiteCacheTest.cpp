/*
 * Checks when a SuiteCache calls the host's broker and what it does with the answers. A recording
 * broker writes each acquire and release to a shared log, and the tests compare that log after the
 * cache has gone out of scope, since its destructor does the releasing. The log is global, so
 * SetUp resets it before each test and the loops over cases reset it again. Together the tests
 * require that a suite is acquired on first use, kept in its slot, and released once if the
 * acquisition succeeded.
 */
#include "host/SuiteCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vresk {
namespace {

// The broker table carries no context, so the recording broker is file-local.
struct BrokerLog {
    std::vector<std::string> calls;
    KxErr acquireCode = 0;
    // Independent of acquireCode, so that the broker can also report success without a table or an
    // error with one.
    bool giveTable = true;
};
BrokerLog brokerLog;
// Only its address matters: the tests compare the pointer and never read through it.
const int fakeTable[4] = {};

// Writes the table before returning the code, even when the code is an error. With giveTable off,
// the caller's pointer is left untouched.
KxErr acquire(const char* name, int32_t version, const void** suite) {
    brokerLog.calls.push_back("acquire " + std::string(name) + " " + std::to_string(version));
    if (brokerLog.giveTable) {
        *suite = fakeTable;
    }
    return brokerLog.acquireCode;
}

// Returns a nonzero code on purpose, so the teardown tests also show that a failing release does
// not disturb the cache.
KxErr release(const char* name, int32_t version) {
    brokerLog.calls.push_back("release " + std::string(name) + " " + std::to_string(version));
    return 3; // never examined
}

const SuiteBroker recordingBroker{&acquire, &release};

class SuiteCacheTest : public testing::Test {
protected:
    void SetUp() override { brokerLog = BrokerLog{}; }
};

TEST_F(SuiteCacheTest, UnusedCacheMakesNoHostCall) {
    { SuiteCache cache(&recordingBroker); }
    EXPECT_TRUE(brokerLog.calls.empty());
}

TEST_F(SuiteCacheTest, EachRowAcquiresOnceAndReleasesOnceByItsOwnName) {
    struct Case {
        SuiteId id;
        // The slot number that slotAt() takes, counted from 1. SamplingFloat sits at 134, well
        // apart from the other five.
        int position;
        const char* name;
    };
    const Case cases[] = {
        {SuiteId::Sampling8, 82, "PF Sampling8 Suite"},
        {SuiteId::Sampling16, 83, "PF Sampling16 Suite"},
        {SuiteId::Iterate8, 84, "PF Iterate8 Suite"},
        {SuiteId::Iterate16, 85, "PF iterate16 Suite"},
        {SuiteId::IterateFloat, 86, "PF iterateFloat Suite"},
        {SuiteId::SamplingFloat, 134, "PF SamplingFloat Suite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brokerLog = BrokerLog{};
        {
            SuiteCache cache(&recordingBroker);
            EXPECT_EQ(cache.getSuite(c.id), fakeTable);
            // The second request must be answered from the slot; the expected log below has room
            // for one acquisition.
            EXPECT_EQ(cache.getSuite(c.id), fakeTable);
            EXPECT_EQ(cache.slotAt(c.position), fakeTable);
            // Looks through the remaining slots to show that just one was filled. Reading a slot
            // must not acquire anything, or these calls would appear in the log.
            for (int p = 1; p <= SuiteSlotCount; ++p) {
                if (p != c.position) {
                    EXPECT_EQ(cache.slotAt(p), nullptr) << p;
                }
            }
        }
        const std::vector<std::string> expected = {"acquire " + std::string(c.name) + " 1",
                                                   "release " + std::string(c.name) + " 1"};
        EXPECT_EQ(brokerLog.calls, expected);
    }
}

// Slots are released in slot order whatever order they were filled in: neither
// the reverse of slot order nor the order of acquisition.
TEST_F(SuiteCacheTest, FilledSlotsAreReleasedInSlotOrder) {
    struct Case {
        const char* name;
        std::vector<SuiteId> acquired;
        std::vector<std::string> released;
    };
    // The first case alone could not tell slot order from acquisition order. In the second, slot
    // 134 is filled before slot 82, yet 82 is released first. The third does the same with the
    // adjacent slots 84 and 85.
    const Case cases[] = {
        {"filled in slot order",
         {SuiteId::Sampling8, SuiteId::SamplingFloat},
         {"release PF Sampling8 Suite 1", "release PF SamplingFloat Suite 1"}},
        {"filled in the reverse of slot order",
         {SuiteId::SamplingFloat, SuiteId::Sampling8},
         {"release PF Sampling8 Suite 1", "release PF SamplingFloat Suite 1"}},
        {"neighbouring slots, filled backwards",
         {SuiteId::Iterate16, SuiteId::Iterate8},
         {"release PF Iterate8 Suite 1", "release PF iterate16 Suite 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brokerLog = BrokerLog{};
        {
            SuiteCache cache(&recordingBroker);
            for (SuiteId id : c.acquired) {
                cache.getSuite(id);
            }
            brokerLog.calls.clear(); // the acquisitions are not the point here
        }
        EXPECT_EQ(brokerLog.calls, c.released);
    }
}

// An acquisition counts as successful only with code 0 and a table together; each of the other
// three combinations must raise ErrInternal.
TEST_F(SuiteCacheTest, RefusedSuiteRaisesAndIsNeverReleased) {
    struct Case {
        const char* name;
        KxErr code;
        bool table;
    };
    const Case cases[] = {{"success without a table", 0, false},
                          {"error with a table", 12, true},
                          {"error without a table", 12, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brokerLog = BrokerLog{};
        brokerLog.acquireCode = c.code;
        brokerLog.giveTable = c.table;
        {
            SuiteCache cache(&recordingBroker);
            try {
                cache.getSuite(SuiteId::Sampling8);
                ADD_FAILURE() << "no exception";
            } catch (KxErr err) {
                EXPECT_EQ(err, ErrInternal);
            }
            // The slot stays empty even when the broker supplied a table along with its error,
            // which is why the destructor finds nothing to release.
            EXPECT_EQ(cache.slotAt(82), nullptr);
        }
        ASSERT_EQ(brokerLog.calls.size(), 1u); // the acquisition only
    }
}

TEST_F(SuiteCacheTest, NoBrokerRaisesBeforeAnyHostCall) {
    try {
        // The constructor itself must raise, before getSuite() could reach for the missing broker.
        SuiteCache cache(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (KxErr err) {
        EXPECT_EQ(err, ErrInternal);
    }
    EXPECT_TRUE(brokerLog.calls.empty());
}

TEST_F(SuiteCacheTest, TeardownRunsWhenAnExceptionLeavesTheOwner) {
    try {
        SuiteCache cache(&recordingBroker);
        cache.getSuite(SuiteId::IterateFloat);
        // The handler below matters: C++ guarantees that locals are destroyed during unwinding
        // only if the exception is caught somewhere.
        throw 77;
    } catch (int) {
    }
    const std::vector<std::string> expected = {"acquire PF iterateFloat Suite 1",
                                               "release PF iterateFloat Suite 1"};
    EXPECT_EQ(brokerLog.calls, expected);
}

} // namespace
} // namespace vresk
