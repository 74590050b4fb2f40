// Modules that the validator must reject, built once per FAULT_VARIANT. Each one
// is the real effect behind a thin shim that breaks one rule on purpose: the shim
// opens the real module file, forwards both exports to it and misbehaves at the
// boundary, so every check is seen to fire on an effect that is otherwise sound.
// The Faithful variant forwards unchanged and must pass at every strictness.
#include "kestrix/KestrixHost.h"

#include "identity/PropertyListData.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <iterator>
#include <thread>

#ifndef FAULT_VARIANT
#define FAULT_VARIANT "faithful"
#endif

namespace {

enum Variant {
    Faithful,
    LeakSuite,       // keeps the world suite after every render-type command
    SkipCheckin,     // never gives a parameter checkout back
    WritePastRow,    // writes one byte past the last pixel of the output
    ReturnsNan,      // leaves a NaN in float output
    NameMismatch,    // registers another name than its property list states
    IgnoresFailure,  // reports success when a render-type command failed
    LeaksOnFailure,  // keeps a suite on the way out of a failed command
    GlobalState,     // passes its output through one scratch buffer shared by all commands
    SoakLeak,        // keeps a suite once in every 1500 commands
    AboutOverflow,   // writes the about text past its field
    VersionMismatch, // global setup reports another version than the property list
    ExtremeValue,    // writes past the output when a slider sits at its valid maximum
    SmartDiffers,    // the smart render shows one pixel other than the plain render
    Crashes,         // dereferences a null pointer in a high-quality render
    HidesRefusal,    // answers success when the host refuses its registration
    UrlMismatch,     // registers another support address than its property list states
    ParamsWriteVersion, // parameter setup also writes the version word
    AnswersUnknown,  // writes its output record for a command it does not handle
    ThinWorldOverrun, // writes past the output of a world one pixel wide or high
    NearPointOverrun, // writes past the output when From lies just left of the layer
    TrustsErrorTable, // takes a suite handed over with an error code as granted
    WritesWhenFailing, // touches the output of a render it reports as failed
    OwnCodes,        // not a fault: fails with a code of its own where Vresk gives ErrInternal
};

// The build names its variant (FAULT_VARIANT="leak_suite"); an unknown name stops
// the build.
struct Named {
    const char* name;
    Variant variant;
};
constexpr Named Variants[] = {
    {"faithful", Faithful},
    {"leak_suite", LeakSuite},
    {"skip_checkin", SkipCheckin},
    {"write_past_row", WritePastRow},
    {"returns_nan", ReturnsNan},
    {"name_mismatch", NameMismatch},
    {"ignores_failure", IgnoresFailure},
    {"leaks_on_failure", LeaksOnFailure},
    {"global_state", GlobalState},
    {"soak_leak", SoakLeak},
    {"about_overflow", AboutOverflow},
    {"version_mismatch", VersionMismatch},
    {"extreme_value", ExtremeValue},
    {"smart_differs", SmartDiffers},
    {"crashes", Crashes},
    {"hides_refusal", HidesRefusal},
    {"url_mismatch", UrlMismatch},
    {"params_write_version", ParamsWriteVersion},
    {"answers_unknown", AnswersUnknown},
    {"thin_world_overrun", ThinWorldOverrun},
    {"near_point_overrun", NearPointOverrun},
    {"trusts_error_table", TrustsErrorTable},
    {"writes_when_failing", WritesWhenFailing},
    {"own_codes", OwnCodes},
};

constexpr bool sameName(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr Variant variantNamed(const char* name) {
    for (const Named& n : Variants)
        if (sameName(n.name, name)) return n.variant;
    throw "FAULT_VARIANT names no variant"; // at compile time: the build stops here
}

constexpr Variant variant = variantNamed(FAULT_VARIANT);

} // namespace

#if defined(__clang__)
[[clang::no_sanitize("address")]] // no redzone padding the section past the list
#endif
[[gnu::used, gnu::retain, gnu::section(KX_PIPL_ELF_SECTION)]]
constinit const std::array<uint8_t, vresk::identity::piplSize> faultyPipl = vresk::identity::piplBytes;

namespace {

struct Real {
    MainEntryFn mainEntry = nullptr;
    RegistrationEntryFn registration = nullptr;
};

// The real module, opened once; it stays open for the life of the process.
const Real& real() {
    static const Real r = [] {
        Real x;
        if (void* lib = dlopen(VRESK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
            x.mainEntry = reinterpret_cast<MainEntryFn>(dlsym(lib, KX_MAIN_ENTRY_NAME));
            x.registration = reinterpret_cast<RegistrationEntryFn>(dlsym(lib, KX_REGISTRATION_ENTRY_NAME));
        }
        return x;
    }();
    return r;
}

// --------------------------------------------------------------- helpers

bool renderType(int32_t command) {
    return command == CmdRender || command == CmdSmartPreRender || command == CmdSmartRender;
}

void holdWorldSuite(HostInput* in) {
    const void* table = nullptr;
    if (in && in->suiteBroker) in->suiteBroker->acquireSuite(KX_WORLD_SUITE, KX_WORLD_SUITE_VERSION, &table);
}

PixelFormat formatOf(HostInput* in, const World* w) {
    PixelFormat f = FormatUnknown;
    const void* table = nullptr;
    if (in->suiteBroker->acquireSuite(KX_WORLD_SUITE, KX_WORLD_SUITE_VERSION, &table) == 0 && table) {
        static_cast<const WorldSuite*>(table)->getPixelFormat(w, &f);
        in->suiteBroker->releaseSuite(KX_WORLD_SUITE, KX_WORLD_SUITE_VERSION);
    }
    return f;
}

std::size_t pixelBytes(PixelFormat f) {
    return f == FormatArgbFloat ? sizeof(PixelFloat) : f == FormatArgb16 ? sizeof(Pixel16) : sizeof(Pixel8);
}

// The smart render's output world, seen as the host hands it to the effect, so
// that the shim makes no host call of its own that a validator would count.
thread_local World* smartOutput = nullptr;
thread_local KxErr (*hostCheckoutOutput)(KxEffectRef, World**) = nullptr;

KxErr watchCheckoutOutput(KxEffectRef ref, World** output) {
    const KxErr code = hostCheckoutOutput(ref, output);
    if (code == 0 && output) smartOutput = *output;
    return code;
}

// The world a render-type command rendered into.
World* outputOf(int32_t command, World* outputWorld) {
    if (command == CmdRender) return outputWorld;
    return command == CmdSmartRender ? smartOutput : nullptr;
}

unsigned char* firstPixel(World* w) {
    if (!w || w->width <= 0 || w->height <= 0) return nullptr;
    const Rect& e = w->extentRect;
    if (e.left < 0 || e.top < 0 || e.left >= w->width || e.top >= w->height) return nullptr;
    return static_cast<unsigned char*>(w->data) + std::ptrdiff_t(e.top) * w->rowBytes;
}

// ------------------------------------------------------ host callbacks

KxErr skipCheckin(KxEffectRef, ParamRecord*) { return 0; }

thread_local bool sawValidMax = false;
thread_local bool sawNearPoint = false;
thread_local KxErr (*hostCheckout)(KxEffectRef, int32_t, int32_t, int32_t, uint32_t, ParamRecord*) = nullptr;

KxErr watchCheckout(KxEffectRef ref, int32_t index, int32_t time, int32_t step, uint32_t scale,
                    ParamRecord* p) {
    const KxErr code = hostCheckout(ref, index, time, step, scale, p);
    if (code == 0 && p && p->paramType == ParamTypeFixedSlider && p->data.slider.validMax != 0 &&
        p->data.slider.sliderValue == p->data.slider.validMax)
        sawValidMax = true;
    // From (parameter 1) less than 1000 pixels left of the layer: only random
    // values put it there; the extremes put it 20000 pixels out or inside.
    if (code == 0 && p && index == 1 && p->paramType == ParamTypePoint && p->data.point.xValue < 0 &&
        p->data.point.xValue > -1000 * 65536)
        sawNearPoint = true;
    return code;
}

// The suite broker as the TrustsErrorTable variant sees it.
thread_local const SuiteBroker* hostBroker = nullptr;

KxErr trustingAcquire(const char* name, int32_t version, const void** suite) {
    const KxErr code = hostBroker->acquireSuite(name, version, suite);
    return code != 0 && suite && *suite ? 0 : code;
}

KxErr trustingRelease(const char* name, int32_t version) { return hostBroker->releaseSuite(name, version); }

const SuiteBroker trustingBroker{&trustingAcquire, &trustingRelease};

bool handled(int32_t command) {
    return command == CmdAbout || command == CmdGlobalSetup || command == CmdParamsSetup || renderType(command);
}

thread_local RegisterEffectFn hostRegister = nullptr;

KxErr renameRegistration(void* hostPtr, const char* displayName, const char* matchName,
                         const char* category, const char* entryName, int32_t kind, int32_t a,
                         int32_t b, int32_t flags, const char* url) {
    (void)displayName;
    return hostRegister(hostPtr, "QN Vresk Pro", matchName, category, entryName, kind, a, b, flags, url);
}

KxErr readdressRegistration(void* hostPtr, const char* displayName, const char* matchName,
                            const char* category, const char* entryName, int32_t kind, int32_t a,
                            int32_t b, int32_t flags, const char* url) {
    (void)url;
    return hostRegister(hostPtr, displayName, matchName, category, entryName, kind, a, b, flags,
                        "https://faulty.invalid/support");
}

std::atomic<uint32_t> commandsSeen{0};
volatile uintptr_t crashAddress = 0; // read at run time, so the compiler cannot see the null
std::atomic<uint32_t> scratch[8192];

KxErr entry(int32_t command, HostInput* in, HostOutput* out, ParamRecord** params, World* outputWorld,
            void* extra) {
    const Real& r = real();
    if (!r.mainEntry) return ErrInternal;
    const uint32_t seen = commandsSeen.fetch_add(1) + 1;

    if (variant == SkipCheckin && in) in->callbacks.checkinParam = &skipCheckin;
    if ((variant == ExtremeValue || variant == NearPointOverrun) && in && renderType(command)) {
        sawValidMax = false;
        sawNearPoint = false;
        hostCheckout = in->callbacks.checkoutParam;
        in->callbacks.checkoutParam = &watchCheckout;
    }
    const SuiteBroker* givenBroker = in ? in->suiteBroker : nullptr;
    if (variant == TrustsErrorTable && givenBroker) {
        hostBroker = givenBroker;
        in->suiteBroker = &trustingBroker;
    }

    SmartRenderCallbacks watched{};
    SmartRenderCall* smart = command == CmdSmartRender ? static_cast<SmartRenderCall*>(extra) : nullptr;
    const SmartRenderCallbacks* hostCallbacks = smart ? smart->callbacks : nullptr;
    smartOutput = nullptr;
    if (hostCallbacks) {
        watched = *hostCallbacks;
        hostCheckoutOutput = hostCallbacks->checkoutOutput;
        watched.checkoutOutput = &watchCheckoutOutput;
        smart->callbacks = &watched;
    }

    if (variant == Crashes && command == CmdRender && in && in->quality == 1) {
        *reinterpret_cast<volatile int*>(crashAddress) = 1;
    }

    KxErr code = r.mainEntry(command, in, out, params, outputWorld, extra);
    if (hostCallbacks) smart->callbacks = hostCallbacks;
    if (variant == TrustsErrorTable && givenBroker) in->suiteBroker = givenBroker;

    switch (variant) {
    case LeakSuite:
        if (renderType(command)) holdWorldSuite(in);
        break;
    case WritePastRow:
    case ExtremeValue:
    case ThinWorldOverrun:
    case NearPointOverrun:
        if (code == 0 && (variant == WritePastRow || (variant == ExtremeValue && sawValidMax) ||
                          (variant == NearPointOverrun && sawNearPoint) || variant == ThinWorldOverrun)) {
            if (World* w = outputOf(command, outputWorld);
                w && w->width > 0 && w->height > 0 &&
                (variant != ThinWorldOverrun || w->width == 1 || w->height == 1)) {
                auto* end = static_cast<unsigned char*>(w->data) + std::ptrdiff_t(w->height - 1) * w->rowBytes +
                            std::ptrdiff_t(w->width) * std::ptrdiff_t(pixelBytes(formatOf(in, w)));
                *end ^= 0xFF;
            }
        }
        break;
    case ReturnsNan:
        if (code == 0)
            if (World* w = outputOf(command, outputWorld); w && formatOf(in, w) == FormatArgbFloat)
                if (unsigned char* px = firstPixel(w))
                    reinterpret_cast<PixelFloat*>(px)[w->extentRect.left].red = std::numeric_limits<float>::quiet_NaN();
        break;
    case IgnoresFailure:
        if (renderType(command)) code = 0;
        break;
    case LeaksOnFailure:
        if (code != 0) holdWorldSuite(in);
        break;
    case GlobalState:
        // Alone, the round trip gives the pixels back unchanged; two renders at once
        // hand each other theirs. Atomic words: a logic race, not a data race.
        if (code == 0)
            if (World* w = outputOf(command, outputWorld); w && w->width > 0 && w->height > 0 && w->data) {
                // Four bytes a pixel is a prefix of every row's pixels at any depth;
                // the padding stays out of it.
                auto word = [&](std::size_t i) {
                    const std::size_t perRow = std::size_t(w->width);
                    return static_cast<unsigned char*>(w->data) + (i / perRow) * std::size_t(w->rowBytes) +
                           4 * (i % perRow);
                };
                const std::size_t n =
                    std::min<std::size_t>(std::size(scratch), std::size_t(w->width) * std::size_t(w->height));
                for (std::size_t i = 0; i < n; ++i) {
                    uint32_t v;
                    std::memcpy(&v, word(i), 4);
                    scratch[i].store(v, std::memory_order_relaxed);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                for (std::size_t i = 0; i < n; ++i) {
                    const uint32_t v = scratch[i].load(std::memory_order_relaxed);
                    std::memcpy(word(i), &v, 4);
                }
            }
        break;
    case SmartDiffers:
        if (code == 0 && command == CmdSmartRender)
            if (unsigned char* px = firstPixel(smartOutput); px && (px[0] | px[1] | px[2] | px[3])) px[0] ^= 1;
        break;
    case SoakLeak:
        if (seen % 1500 == 0) holdWorldSuite(in);
        break;
    case AboutOverflow:
        if (command == CmdAbout && out) {
            // The whole rest of the record, as if the field ran on.
            auto* text = reinterpret_cast<unsigned char*>(out) + offsetof(HostOutput, messageText);
            std::memset(text, 'x', sizeof(HostOutput) - offsetof(HostOutput, messageText));
        }
        break;
    case VersionMismatch:
        if (command == CmdGlobalSetup && out) out->effectVersion += 1u << 15;
        break;
    case ParamsWriteVersion:
        if (command == CmdParamsSetup && out) out->effectVersion ^= 1;
        break;
    case AnswersUnknown:
        if (!handled(command) && out) out->paramCount = 1;
        break;
    case OwnCodes:
        if (code == ErrInternal) code = 1234;
        break;
    case WritesWhenFailing:
        // A finite change at every depth: the low byte of the first channel.
        if (code != 0 && renderType(command))
            if (unsigned char* px = firstPixel(outputOf(command, outputWorld))) px[0] ^= 1;
        break;
    default: break;
    }
    return code;
}

} // namespace

extern "C" {

KX_MODULE_EXPORT KxErr PluginDataEntryFunction2(void* hostPtr, RegisterEffectFn registerEffect, int32_t major,
                                                int32_t minor) {
    const Real& r = real();
    if (!r.registration) return ErrInternal;
    if (variant == NameMismatch || variant == UrlMismatch) {
        hostRegister = registerEffect;
        return r.registration(hostPtr, variant == NameMismatch ? &renameRegistration : &readdressRegistration,
                              major, minor);
    }
    const KxErr code = r.registration(hostPtr, registerEffect, major, minor);
    return variant == HidesRefusal ? 0 : code;
}

KX_MODULE_EXPORT KxErr MainEntry(int32_t command, HostInput* in, HostOutput* out, ParamRecord** params,
                                 World* outputWorld, void* extra) {
    return entry(command, in, out, params, outputWorld, extra);
}

} // extern "C"
