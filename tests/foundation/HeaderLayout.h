/* Sizes and offsets compared between the C and the C++ compiler. */
#ifndef VRESK_TEST_HEADER_LAYOUT_H
#define VRESK_TEST_HEADER_LAYOUT_H

#include <stddef.h>

/* Expands to a bare comma-separated list, so the same text can initialise a C array and a C++
   vector. Both sides then hold the values in the same order, and an entry added here is compared
   without further changes. */
#define KX_HEADER_LAYOUT                                                                     \
    sizeof(HostInput), offsetof(HostInput, utils), offsetof(HostInput, suiteBroker),         \
        sizeof(HostOutput), offsetof(HostOutput, messageText),                               \
        offsetof(HostOutput, capabilityFlags2), sizeof(World), offsetof(World, data),        \
        sizeof(ParamRecord), offsetof(ParamRecord, data), sizeof(UtilityTable),              \
        offsetof(UtilityTable, copyWorldRect), offsetof(UtilityTable, formatText),           \
        sizeof(SampleBlock), sizeof(LayerRequest), offsetof(LayerRequest, requestFlag),      \
        sizeof(PreRenderOutput), sizeof(SmartRenderCallbacks),                               \
        offsetof(SmartRenderCallbacks, checkoutOutput), sizeof(PointParam),                  \
        sizeof(FixedSliderParam), sizeof(SamplingSuite16), offsetof(SamplingSuiteFloat, areaSample)

#ifdef __cplusplus
/* C linkage lets the C++ test link to the definition compiled as C. The function returns the full
   count even when capacity is smaller and fewer values were written. */
extern "C"
#endif
    size_t
    kxLayoutFromC(size_t* out, size_t capacity);

#endif
