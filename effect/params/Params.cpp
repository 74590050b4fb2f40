/*
 * Defines the effect's controls for the host and reads their values back as doubles. Setup turns
 * each constant definition into a cleared record and passes it to the host at once, so the order
 * of those calls must match the parameter indices in the header. Reading goes the other way: a
 * record is checked out at the current time, the wanted field is converted from 16.16, and the
 * record is checked in before the next one is taken. No state is kept between calls.
 */
#include "params/Params.h"

#include <cstring>

namespace vresk {
namespace {

// 2^-16: exact, so the product equals the division by 65536.
constexpr double FixedToDouble = 1.0 / 65536.0;

struct PointDefinition {
    int32_t id;
    const char* name;
    KxFixed x;
    KxFixed y;
};

struct SliderDefinition {
    int32_t id;
    const char* name;
    KxFixed validMin;
    KxFixed validMax;
    KxFixed sliderMin;
    KxFixed sliderMax;
    KxFixed defaultValue;
};

// Coordinates are 16.16 fixed point: From defaults to (50.0, 50.0) and To to (75.0, 25.0).
constexpr PointDefinition PointFrom{1, "From", 0x00320000, 0x00320000};
constexpr PointDefinition PointTo{2, "To", 0x004B0000, 0x00190000};
// Reach accepts -1000.0 to 1000.0 while its slider spans 0 to 100.0. The negative bound is written
// as an unsigned bit pattern, so it needs the cast to fit the signed field.
constexpr SliderDefinition SliderReach{3, "Reach", static_cast<KxFixed>(0xFC180000u),
                                       0x03E80000, 0, 0x00640000, 0x00640000};
constexpr SliderDefinition SliderRadius{4, "Radius", 0, 0x0FA00000, 0, 0x01F40000,
                                        0x00500000};

// Copies at most ParamNameSize bytes and always ends the name within them.
void setName(ParamRecord& record, const char* name) {
    std::size_t length = 0;
    while (length < ParamNameSize && name[length] != '\0') {
        ++length;
    }
    // The terminator of a shorter name is not copied; it comes from the caller's memset, so the
    // record must be cleared before this runs.
    std::memcpy(record.paramName, name, length);
    record.paramName[ParamNameSize - 1] = '\0';
}

void definePoint(ParamRecord& record, const PointDefinition& def) {
    std::memset(&record, 0, sizeof record);
    record.paramType = ParamTypePoint;
    setName(record, def.name);
    record.data.point.xValue = def.x;
    record.data.point.yValue = def.y;
    record.data.point.pointOption = 0;
    record.data.point.xDefault = def.x;
    record.data.point.yDefault = def.y;
    record.paramId = def.id;
}

void defineSlider(ParamRecord& record, const SliderDefinition& def) {
    // Clearing first matters because setup reuses one record: without it, fields of the previous
    // definition would show through the union.
    std::memset(&record, 0, sizeof record);
    record.paramType = ParamTypeFixedSlider;
    setName(record, def.name);
    FixedSliderParam& slider = record.data.slider;
    slider.valueText[0] = '\0';
    slider.unitText[0] = '\0';
    slider.validMin = def.validMin;
    slider.validMax = def.validMax;
    slider.sliderMin = def.sliderMin;
    slider.sliderMax = def.sliderMax;
    slider.defaultValue = def.defaultValue;
    slider.sliderValue = def.defaultValue;
    slider.precision = 1;
    record.paramId = def.id;
}

// One checkout and its check-in; the record starts cleared so that a refused
// checkout leaves zeros behind. Statuses are deliberately not examined.
template <typename Take>
auto readParam(const HostInput* in, int32_t index, Take take) {
    ParamRecord record;
    std::memset(&record, 0, sizeof record);
    in->callbacks.checkoutParam(in->effectRef, index, in->currentTime, in->timeStep,
                                in->timeScale, &record);
    // The value is taken out before the check-in, after which the record's contents are no longer
    // relied on.
    const auto value = take(record);
    in->callbacks.checkinParam(in->effectRef, &record);
    return value;
}

} // namespace

KxErr setupParams(HostInput* in, HostOutput* out, ParamRecord** /*params*/) {
    // One record serves every definition: the host copies it during addParam.
    ParamRecord record;
    const auto add = [&]() { return in->callbacks.addParam(in->effectRef, -1, &record); };
    const auto addPoint = [&](const PointDefinition& def) {
        definePoint(record, def);
        return add();
    };
    const auto addSlider = [&](const SliderDefinition& def) {
        defineSlider(record, def);
        return add();
    };
    // In the order of the indices; the first refusal ends the setup.
    KxErr err = addPoint(PointFrom);
    if (err == 0) err = addPoint(PointTo);
    if (err == 0) err = addSlider(SliderReach);
    if (err == 0) err = addSlider(SliderRadius);
    if (err != 0) {
        return err;
    }
    // Written only after all four additions succeed; the fifth parameter is the input layer, which
    // is not added here.
    out->paramCount = ParamCount;
    return 0;
}

double readSliderValue(const HostInput* in, int32_t index) {
    return readParam(in, index, [](const ParamRecord& record) {
        // For example, a stored 0x00640000 is 6553600, which becomes 100.0. Every 32-bit value
        // fits a double exactly, so nothing is rounded.
        return static_cast<double>(record.data.slider.sliderValue) * FixedToDouble;
    });
}

PointValue readPointValue(const HostInput* in, int32_t index) {
    return readParam(in, index, [](const ParamRecord& record) {
        return PointValue{static_cast<double>(record.data.point.xValue) * FixedToDouble,
                          static_cast<double>(record.data.point.yValue) * FixedToDouble};
    });
}

WarpParams readWarpParams(const HostInput* in) {
    WarpParams params{};
    params.reach = readSliderValue(in, ParamIndexReach);
    params.radius = readSliderValue(in, ParamIndexRadius);
    params.from = readPointValue(in, ParamIndexFrom);
    params.to = readPointValue(in, ParamIndexTo);
    return params;
}

} // namespace vresk
