/*
 * Checks how parameters are defined at setup and read back during a render, against a small host
 * that records what it is asked. The code under test gets only a HostInput, whose effect handle
 * leads the static callbacks back to the ParamHost that owns it. Setup tests compare the recorded
 * definitions byte for byte and make chosen additions fail. Read tests set raw 16.16 values, then
 * check the doubles returned and that each checkout is paired with a checkin, even a refused one.
 */
#include "entry/Handlers.h"
#include "params/Params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vresk {
namespace {

// A host that records parameter calls; reached through the effect handle.
struct ParamHost {
    // Holds a copy of the record, so it can be compared after setupParams has returned.
    struct Added {
        int32_t index;
        ParamRecord record;
    };
    std::vector<Added> added;
    // The default -1 matches no call, since calls count from 0.
    int failAddAt = -1; // 0-based call that fails
    KxErr failCode = 0;

    struct Checkout {
        int32_t index, time, step;
        uint32_t scale;
        // Kept for its address only, to match a checkin with its checkout; the record may be gone
        // by the time a test looks.
        ParamRecord* record;
    };
    std::vector<std::string> log;
    std::vector<Checkout> checkouts;
    std::vector<ParamRecord*> checkins;
    KxFixed sliderValue = 0;
    KxFixed pointX = 0;
    KxFixed pointY = 0;
    bool refuse = false;
    // Turns false at the first checkout that receives a record with a non-zero byte, and stays
    // false.
    bool recordWasClear = true;

    HostInput in{};

    // The handle stores this object's own address, which is why copying is deleted: a copy's input
    // would still lead to the original.
    ParamHost() {
        in.effectRef = reinterpret_cast<KxEffectRef>(this);
        in.callbacks.addParam = &addParam;
        in.callbacks.checkoutParam = &checkoutParam;
        in.callbacks.checkinParam = &checkinParam;
        in.currentTime = 120;
        in.timeStep = 4;
        in.timeScale = 30;
    }
    ParamHost(const ParamHost&) = delete;
    ParamHost& operator=(const ParamHost&) = delete;

    static ParamHost& of(KxEffectRef ref) { return *reinterpret_cast<ParamHost*>(ref); }

    static KxErr addParam(KxEffectRef ref, int32_t index, const ParamRecord* param) {
        ParamHost& h = of(ref);
        const int call = static_cast<int>(h.added.size());
        // Recorded before the result is chosen, so the failing call counts: with failAddAt 2,
        // added ends with 3 entries.
        h.added.push_back({index, *param});
        return call == h.failAddAt ? h.failCode : 0;
    }

    static KxErr checkoutParam(KxEffectRef ref, int32_t index, int32_t time, int32_t step,
                               uint32_t scale, ParamRecord* param) {
        ParamHost& h = of(ref);
        ParamRecord zero;
        std::memset(&zero, 0, sizeof zero);
        h.recordWasClear = h.recordWasClear && std::memcmp(param, &zero, sizeof zero) == 0;
        h.checkouts.push_back({index, time, step, scale, param});
        h.log.push_back("checkout " + std::to_string(index));
        // A refusal writes nothing, so what the reader then returns comes from the record as it
        // prepared it.
        if (h.refuse) {
            return 7;
        }
        // Written for each index; for points the coordinates come after it, so they hold even if
        // the two share storage.
        param->data.slider.sliderValue = h.sliderValue;
        if (index == ParamIndexFrom || index == ParamIndexTo) {
            param->data.point.xValue = h.pointX;
            param->data.point.yValue = h.pointY;
        }
        return 0;
    }

    static KxErr checkinParam(KxEffectRef ref, ParamRecord* param) {
        ParamHost& h = of(ref);
        h.checkins.push_back(param);
        h.log.push_back("checkin");
        return 9; // never examined
    }
};

// Clears the whole record, padding included, because the setup test compares it with memcmp. The
// name is copied unchecked and must fit its field with the ending zero.
ParamRecord definition(int32_t id, int32_t type, const char* name) {
    ParamRecord r;
    std::memset(&r, 0, sizeof r);
    r.paramId = id;
    r.paramType = type;
    std::strcpy(r.paramName, name);
    return r;
}

ParamRecord pointDefinition(int32_t id, const char* name, KxFixed x, KxFixed y) {
    ParamRecord r = definition(id, ParamTypePoint, name);
    r.data.point.xValue = x;
    r.data.point.yValue = y;
    r.data.point.xDefault = x;
    r.data.point.yDefault = y;
    return r;
}

// The valid range and the slider's range are separate: Reach accepts -1000 to 1000 while its
// slider shows 0 to 100. The lower slider end is 0 for both sliders, and the value doubles as the
// default.
ParamRecord sliderDefinition(int32_t id, const char* name, KxFixed validMin, KxFixed validMax,
                             KxFixed sliderMax, KxFixed value) {
    ParamRecord r = definition(id, ParamTypeFixedSlider, name);
    r.data.slider.sliderValue = value;
    r.data.slider.validMin = validMin;
    r.data.slider.validMax = validMax;
    r.data.slider.sliderMin = 0;
    r.data.slider.sliderMax = sliderMax;
    r.data.slider.defaultValue = value;
    r.data.slider.precision = 1;
    return r;
}

TEST(SetupParams, DefinesTheFourControlsInOrder) {
    ParamHost host;
    HostOutput out{};
    // An odd starting count shows that setup assigns 5 and does not add to what was there.
    out.paramCount = -3;
    EXPECT_EQ(setupParams(&host.in, &out, nullptr), 0);
    EXPECT_EQ(out.paramCount, 5);

    // The high 16 bits are the whole part: From is (50, 50) and To (75, 25). Reach starts at 100;
    // Radius is valid from 0 to 4000, slides to 500 and starts at 80.
    const ParamRecord expected[] = {
        pointDefinition(1, "From", 0x00320000, 0x00320000),
        pointDefinition(2, "To", 0x004B0000, 0x00190000),
        sliderDefinition(3, "Reach", static_cast<KxFixed>(0xFC180000u), 0x03E80000, 0x00640000,
                         0x00640000),
        sliderDefinition(4, "Radius", 0, 0x0FA00000, 0x01F40000, 0x00500000),
    };
    // Must stop the test on a mismatch, since the loop indexes four entries.
    ASSERT_EQ(host.added.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].paramName);
        EXPECT_EQ(host.added[i].index, -1);
        // Byte for byte: every field not named is zero, the name ends in its 32 bytes.
        EXPECT_EQ(std::memcmp(&host.added[i].record, &expected[i], sizeof(ParamRecord)), 0);
        EXPECT_EQ(host.added[i].record.paramName[ParamNameSize - 1], '\0');
    }
}

TEST(SetupParams, StopsAtTheFirstFailingAddition) {
    struct Case {
        int failAt;
        KxErr code;
        std::size_t calls;
    };
    // The calls expected are failAt + 1, as nothing is added after the failure. The last case
    // fails on the final addition, and even then the count must stay unwritten.
    const Case cases[] = {{0, 4, 1}, {2, ErrOutOfMemory, 3}, {3, -25, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAt);
        ParamHost host;
        host.failAddAt = c.failAt;
        host.failCode = c.code;
        HostOutput out{};
        out.paramCount = 42;
        EXPECT_EQ(setupParams(&host.in, &out, nullptr), c.code);
        EXPECT_EQ(host.added.size(), c.calls);
        EXPECT_EQ(out.paramCount, 42); // untouched
    }
}

TEST(ReadSliderValue, SixteenSixteenToDouble) {
    struct Case {
        KxFixed raw;
        double expected;
    };
    // Each expected value is the raw number divided by 65536, which a double holds exactly, so the
    // comparison is exact: 0x00640000 is 6553600, giving 100, and the smallest step is 1/65536.
    // The last two are the ends of the signed range.
    const Case cases[] = {
        {0x00640000, 100.0},
        {static_cast<KxFixed>(0xFC180000u), -1000.0},
        {0x00000001, 0.0000152587890625},
        {static_cast<KxFixed>(0x80000000u), -32768.0},
        {0x7FFFFFFF, 32767.9999847412109375},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        ParamHost host;
        host.sliderValue = c.raw;
        EXPECT_EQ(readSliderValue(&host.in, ParamIndexReach), c.expected);
        ASSERT_EQ(host.checkouts.size(), 1u);
        EXPECT_EQ(host.checkouts[0].index, ParamIndexReach);
        // Time, step and scale must be those ParamHost put in its input.
        EXPECT_EQ(host.checkouts[0].time, 120);
        EXPECT_EQ(host.checkouts[0].step, 4);
        EXPECT_EQ(host.checkouts[0].scale, 30u);
        ASSERT_EQ(host.checkins.size(), 1u);
        EXPECT_EQ(host.checkins[0], host.checkouts[0].record);
    }
}

TEST(ReadPointValue, DefaultTo) {
    ParamHost host;
    host.pointX = 0x004B0000;
    host.pointY = 0x00190000;
    const PointValue p = readPointValue(&host.in, ParamIndexTo);
    EXPECT_EQ(p.x, 75.0);
    EXPECT_EQ(p.y, 25.0);
    EXPECT_EQ(host.checkins.size(), 1u);
}

// The host holds non-zero values but refuses with code 7, so zeros can come only from a record
// cleared before the checkout.
TEST(ReadParams, RefusedCheckoutReadsAsZeroAndIsStillCheckedIn) {
    ParamHost host;
    host.refuse = true;
    host.sliderValue = 0x00640000;
    host.pointX = host.pointY = 0x10000;
    EXPECT_EQ(readSliderValue(&host.in, ParamIndexRadius), 0.0);
    const PointValue p = readPointValue(&host.in, ParamIndexFrom);
    EXPECT_EQ(p.x, 0.0);
    EXPECT_EQ(p.y, 0.0);
    EXPECT_EQ(host.checkins.size(), 2u);
    EXPECT_TRUE(host.recordWasClear);
}

TEST(ReadParams, WarpParamsReadInOrderEachCheckedInAtOnce) {
    ParamHost host;
    host.sliderValue = 0x00320000;
    host.pointX = 0x00010000;
    host.pointY = 0x00020000;
    const WarpParams p = readWarpParams(&host.in);
    // Sliders are read before points: Reach, Radius, From, To. Strict alternation shows that no
    // two records are out at once.
    const std::vector<std::string> order = {"checkout 3", "checkin", "checkout 4", "checkin",
                                            "checkout 1", "checkin", "checkout 2", "checkin"};
    EXPECT_EQ(host.log, order);
    EXPECT_TRUE(host.recordWasClear);
    EXPECT_EQ(p.reach, 50.0);
    EXPECT_EQ(p.radius, 50.0);
    EXPECT_EQ(p.from.x, 1.0);
    EXPECT_EQ(p.to.y, 2.0);
}

} // namespace
} // namespace vresk
