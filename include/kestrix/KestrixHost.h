/*
 * The Kestrix host interface: every record, function table and code that passes
 * between the host and an effect module. It is plain C so that both sides, built
 * by any compiler, agree on the layout; it depends on nothing but <stdint.h>.
 *
 * Conventions used throughout:
 *  - Every operation that returns a KxErr returns 0 on success, otherwise a host
 *    error code.
 *  - Fixed-point values (KxFixed) are signed 16.16: 65536 is 1.0.
 *  - Rectangles are half-open: left and top lie inside, right and bottom lie
 *    outside. A rectangle is empty when left >= right or top >= bottom.
 *  - (0,0) of a world is the centre of its first pixel, not its corner.
 *  - Table entries are listed in the host's order. Positions the host fills with
 *    services an effect of this kind never uses are placeholders (KxReservedFn);
 *    calling one is a contract violation that the host may trap.
 */
#ifndef KESTRIX_HOST_H
#define KESTRIX_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- basics */

typedef int32_t KxErr;
typedef int32_t KxFixed;

/* The host's handle for one effect instance; opaque to the effect. */
typedef struct KxEffectInstance* KxEffectRef;

/* Placeholder for a table position whose service this interface does not name. */
typedef void (*KxReservedFn)(void);

enum {
    ErrNone = 0,
    ErrOutOfMemory = 4,
    ErrInternal = 516
};

/* Commands sent through MainEntry. Every other value is a command the effect ignores. */
enum {
    CmdAbout = 0,
    CmdGlobalSetup = 1,
    CmdParamsSetup = 4,
    CmdRender = 11,
    CmdSmartPreRender = 23,
    CmdSmartRender = 24
};

/* Half-open rectangle, see above. */
typedef struct Rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} Rect;

/* A rational factor: downsample or pixel aspect ratio. */
typedef struct Ratio {
    int32_t num;
    uint32_t den;
} Ratio;

/* --------------------------------------------------------------- pixels */

/* Channels lie in memory in the order alpha, red, green, blue; colour is
 * premultiplied by alpha. 8-bit channels run 0..255, 16-bit 0..65535 (the full
 * 16-bit range), float 0.0..1.0 nominal. */
typedef struct Pixel8 {
    uint8_t alpha;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
} Pixel8;

typedef struct Pixel16 {
    uint16_t alpha;
    uint16_t red;
    uint16_t green;
    uint16_t blue;
} Pixel16;

typedef struct PixelFloat {
    float alpha;
    float red;
    float green;
    float blue;
} PixelFloat;

/* A pixel format is a four-character code whose letters lie in memory in the
 * order written: value = c0 + c1 * 2^8 + c2 * 2^16 + c3 * 2^24. */
typedef uint32_t PixelFormat;

enum {
    FormatArgb8 = 0x62677261u,     /* "argb" */
    FormatArgb16 = 0x3631786Bu,    /* "kx16" */
    FormatArgbFloat = 0x3233786Bu, /* "kx32" */
    FormatUnknown = 0x66646162u    /* "badf": not yet determined */
};

/* ---------------------------------------------------------------- worlds */

enum {
    WorldFlagDeep = 1 /* bit 0: 16 bits per channel */
};

/* A buffer of pixels, owned by the host. The effect never frees or gives back a
 * world. Pixel (x, y) of the buffer lies at data + y * rowBytes + x * pixel size;
 * rowBytes may be larger than width * pixel size. */
typedef struct World {
    int32_t worldFlags;
    int32_t width;
    int32_t height;
    Rect extentRect;  /* the valid pixels, in the world's own coordinates */
    int32_t originX;  /* layer x of the buffer's column 0 */
    int32_t originY;  /* layer y of the buffer's row 0 */
    /* The host's own fields. */
    int32_t rowBytes;
    void* data;
    void* hostData;   /* host bookkeeping; the effect never reads it */
} World;

/* ------------------------------------------------------------ parameters */

enum {
    ParamTypeLayer = 0,
    ParamTypeFixedSlider = 2,
    ParamTypePoint = 6
};

enum {
    ParamNameSize = 32,
    ParamTextSize = 32,
    MessageTextSize = 256
};

typedef struct PointParam {
    KxFixed xValue;
    KxFixed yValue;
    uint8_t reserved[3];
    uint8_t pointOption;
    KxFixed xDefault;
    KxFixed yDefault;
} PointParam;

typedef struct FixedSliderParam {
    KxFixed sliderValue;
    char valueText[ParamTextSize];
    char unitText[ParamTextSize];
    KxFixed validMin;
    KxFixed validMax;
    KxFixed sliderMin;
    KxFixed sliderMax;
    KxFixed defaultValue;
    int16_t precision;
    int16_t displayFlags;
} FixedSliderParam;

/* One parameter. In a checkout the type-specific part begins with the current
 * value; in parameter 0 it holds the input layer's World itself. */
typedef struct ParamRecord {
    int32_t paramId;
    int32_t paramType;
    char paramName[ParamNameSize]; /* zero-terminated within its 32 bytes */
    union {
        World layer;
        PointParam point;
        FixedSliderParam slider;
    } data;
} ParamRecord;

/* ---------------------------------------------------------- host tables */

typedef struct UtilityTable UtilityTable;
typedef struct SuiteBroker SuiteBroker;

/* The parameter callbacks with which HostInput begins. */
typedef struct ParamCallbacks {
    /* Writes the value of parameter `index` at the given time into `param`
     * (sliderValue for a slider, xValue and yValue for a point). Every checkout
     * must be given back with checkinParam. */
    KxErr (*checkoutParam)(KxEffectRef effectRef, int32_t index, int32_t currentTime,
                           int32_t timeStep, uint32_t timeScale, ParamRecord* param);
    /* Gives back what the checkout into `param` lent. */
    KxErr (*checkinParam)(KxEffectRef effectRef, ParamRecord* param);
    /* Only during CmdParamsSetup: appends a copy of `param` at the next index;
     * `index` must be -1. The host copies the record during the call. */
    KxErr (*addParam)(KxEffectRef effectRef, int32_t index, const ParamRecord* param);
    KxReservedFn reserved[5];
} ParamCallbacks;

/* The host's per-call input record. */
typedef struct HostInput {
    ParamCallbacks callbacks;
    const UtilityTable* utils;
    KxEffectRef effectRef;
    int32_t quality;          /* 1: high quality; anything else: normal */
    int32_t currentTime;
    int32_t timeStep;
    int32_t totalTime;
    uint32_t timeScale;       /* time units per second */
    Ratio downsampleX;        /* 1/1 at full resolution, 1/2 at half, ... */
    Ratio downsampleY;
    Ratio pixelAspectRatio;   /* pixel width over height; 1/1 for square */
    const SuiteBroker* suiteBroker;
} HostInput;

/* The host's per-call output record. */
typedef struct HostOutput {
    uint32_t effectVersion;
    int32_t paramCount;
    uint32_t capabilityFlags;
    char messageText[MessageTextSize];
    uint32_t capabilityFlags2;
} HostOutput;

/* Host utility operations. Entries 9, 10, 28, 39, 40 and 42 are named; the
 * others are placeholders. */
struct UtilityTable {
    KxReservedFn reserved1to8[8];
    /* 9: copies the pixels of srcRect of src unchanged into dstRect of dst. Both
     * worlds have the same depth. Rectangles are clipped consistently to both
     * worlds; nothing outside either is touched. */
    KxErr (*copyWorldRect)(KxEffectRef effectRef, const World* src, World* dst,
                           const Rect* srcRect, const Rect* dstRect);
    /* 10: fills `rect` of `world` (the whole world when null) with `color`
     * (every channel zero when null; an 8-bit colour scaled to the world's depth). */
    KxErr (*fillWorld)(KxEffectRef effectRef, const Pixel8* color, const Rect* rect,
                       World* world);
    KxReservedFn reserved11to27[17];
    /* 28: atan2(y, x) in radians, -pi..pi; 0 for (0, 0). */
    double (*arcTangent2)(double y, double x);
    KxReservedFn reserved29to38[10];
    /* 39: sine of an angle in radians. */
    double (*sine)(double angle);
    /* 40: square root. */
    double (*squareRoot)(double value);
    KxReservedFn reserved41;
    /* 42: writes the text `format` describes into `dest`, zero-terminated and cut
     * to MessageTextSize - 1 characters: "%s" inserts a zero-terminated text,
     * "%d" a signed 32-bit integer in decimal, every other character is copied. */
    KxErr (*formatText)(char* dest, const char* format, ...);
};

/* Named, versioned function tables. A name and version the host does not know
 * exactly (case included) is refused. */
struct SuiteBroker {
    /* Stores the table for `name` at `version` into *suite. Repeated calls with
     * the same name and version return the same table; each success must be
     * matched by one releaseSuite. */
    KxErr (*acquireSuite)(const char* name, int32_t version, const void** suite);
    /* Gives back one acquisition of `name` at `version`. */
    KxErr (*releaseSuite)(const char* name, int32_t version);
};

#define KX_WORLD_SUITE "PF World Suite"
#define KX_WORLD_SUITE_VERSION 2

/* "PF World Suite", version 2. */
typedef struct WorldSuite {
    KxReservedFn reserved1;
    KxReservedFn reserved2;
    /* 3: writes the world's pixel format. */
    KxErr (*getPixelFormat)(const World* world, PixelFormat* format);
} WorldSuite;

/* ------------------------------------------------------------- sampling */

/* What a sampler samples and over which box. */
typedef struct SampleBlock {
    KxFixed xRadius;     /* half-width of the box in x, buffer pixels */
    KxFixed yRadius;     /* half-width of the box in y */
    KxFixed area;        /* 4 * xRadius * yRadius, square buffer pixels */
    const World* sourceWorld;
    int32_t reserved[4]; /* zero */
} SampleBlock;

/* Per-depth suites. They differ only in the pixel type.
 *
 * IterateSuite, entry 1 iterateWorld(input, progressStart, progressEnd, src, area,
 *   refcon, kernel, dst): calls `kernel` once for every pixel of `area` (clipped to
 *   dst) with `refcon`, the pixel's column and row in dst's own coordinates, the
 *   matching pixel of `src` (null when src is null) and the pixel of dst, which
 *   holds its current value. Calls may run on several threads at once. Returns 0,
 *   or the first non-zero code a kernel returned.
 *
 * SamplingSuite, entry 2 subpixelSample(effectRef, x, y, block, out): writes into
 *   `out` the block's sourceWorld interpolated at (x, y), 16.16 buffer
 *   coordinates. Entry 3 areaSample: the same over the box that the block's
 *   xRadius, yRadius and area describe. Neither changes the block. */
#define KX_DEFINE_DEPTH_SUITES(PIXEL, SUFFIX)                                         \
    typedef KxErr (*IterateKernel##SUFFIX)(void* refcon, int32_t x, int32_t y,         \
                                           PIXEL* in, PIXEL* out);                     \
    typedef struct IterateSuite##SUFFIX {                                              \
        KxErr (*iterateWorld)(HostInput* input, int32_t progressStart,                 \
                              int32_t progressEnd, const World* src, const Rect* area, \
                              void* refcon, IterateKernel##SUFFIX kernel, World* dst); \
    } IterateSuite##SUFFIX;                                                            \
    typedef struct SamplingSuite##SUFFIX {                                             \
        KxReservedFn reserved1;                                                        \
        KxErr (*subpixelSample)(KxEffectRef effectRef, KxFixed x, KxFixed y,           \
                                const SampleBlock* block, PIXEL* out);                 \
        KxErr (*areaSample)(KxEffectRef effectRef, KxFixed x, KxFixed y,               \
                            const SampleBlock* block, PIXEL* out);                     \
    } SamplingSuite##SUFFIX;

KX_DEFINE_DEPTH_SUITES(Pixel8, 8)
KX_DEFINE_DEPTH_SUITES(Pixel16, 16)
KX_DEFINE_DEPTH_SUITES(PixelFloat, Float)

#undef KX_DEFINE_DEPTH_SUITES

/* Suite names and versions, exactly as the host knows them (note the lower-case
 * first letter of the second word in the 16-bit and float iterate suites). */
#define KX_SAMPLING8_SUITE "PF Sampling8 Suite"
#define KX_SAMPLING16_SUITE "PF Sampling16 Suite"
#define KX_SAMPLINGFLOAT_SUITE "PF SamplingFloat Suite"
#define KX_ITERATE8_SUITE "PF Iterate8 Suite"
#define KX_ITERATE16_SUITE "PF iterate16 Suite"
#define KX_ITERATEFLOAT_SUITE "PF iterateFloat Suite"
#define KX_PIXEL_SUITE_VERSION 1

/* ------------------------------------------------------ smart rendering */

/* A request for (part of) a layer. */
typedef struct LayerRequest {
    Rect rect;
    int32_t requestWord;
    uint32_t channelMask;
    uint8_t requestFlag;
    uint8_t reservedBytes[3];
    int32_t reserved[4];
} LayerRequest;

/* What a layer checkout can deliver. */
typedef struct LayerResult {
    Rect resultRect;
    Rect maxResultRect;
    int32_t solid;
    int32_t reserved[3];
} LayerResult;

/* What the effect answers to a smart pre-render. */
typedef struct PreRenderOutput {
    Rect resultRect;
    Rect maxResultRect;
    int32_t solid;
    int32_t flags;
    void* preRenderData;
} PreRenderOutput;

typedef struct PreRenderCallbacks {
    /* 1: checks out layer parameter `index` under `checkoutId` for `request`, at
     * the given time; fills `result`. The checkout under a given id is what the
     * smart render's checkoutLayerPixels of that id later delivers. */
    KxErr (*checkoutLayer)(KxEffectRef effectRef, int32_t index, int32_t checkoutId,
                           const LayerRequest* request, int32_t currentTime,
                           int32_t timeStep, uint32_t timeScale, LayerResult* result);
    KxReservedFn reserved[3];
} PreRenderCallbacks;

/* The extra record of CmdSmartPreRender. */
typedef struct PreRenderCall {
    const LayerRequest* request;
    PreRenderOutput* output;
    const PreRenderCallbacks* callbacks;
} PreRenderCall;

typedef struct SmartRenderCallbacks {
    /* 1: the pixels of what was checked out under `checkoutId` at pre-render, as
     * a world whose origin is its place in the layer; *pixels may be null. */
    KxErr (*checkoutLayerPixels)(KxEffectRef effectRef, int32_t checkoutId, World** pixels);
    /* 2: never called by an effect of this kind. */
    KxReservedFn reserved2;
    /* 3: the world to render into; *output may be null. */
    KxErr (*checkoutOutput)(KxEffectRef effectRef, World** output);
} SmartRenderCallbacks;

/* The extra record of CmdSmartRender. */
typedef struct SmartRenderCall {
    const LayerRequest* request;
    const SmartRenderCallbacks* callbacks;
} SmartRenderCall;

/* ----------------------------------------------------------- the module */

/* The callback handed to PluginDataEntryFunction2. */
typedef KxErr (*RegisterEffectFn)(void* hostPtr, const char* displayName,
                                  const char* matchName, const char* category,
                                  const char* entryName, int32_t kind, int32_t versionA,
                                  int32_t versionB, int32_t registerFlags,
                                  const char* supportUrl);

/* The two exports a module offers, by these names. */
#define KX_MAIN_ENTRY_NAME "MainEntry"
#define KX_REGISTRATION_ENTRY_NAME "PluginDataEntryFunction2"

/* MainEntry(command, input, output, params, outputWorld, extra): params holds one
 * pointer per parameter (index 0: the layer the effect is applied to);
 * outputWorld is read only for CmdRender; extra is a PreRenderCall for
 * CmdSmartPreRender and a SmartRenderCall for CmdSmartRender. */
typedef KxErr (*MainEntryFn)(int32_t command, HostInput* input, HostOutput* output,
                             ParamRecord** params, World* outputWorld, void* extra);

/* PluginDataEntryFunction2(hostPtr, registerEffect, hostApiMajor, hostApiMinor):
 * calls registerEffect once and returns its result. */
typedef KxErr (*RegistrationEntryFn)(void* hostPtr, RegisterEffectFn registerEffect,
                                     int32_t hostApiMajor, int32_t hostApiMinor);

/* The property list: a resource of type "PIPL", id 16000, language 0x0409 in a
 * Windows module; the section named below in an ELF module. */
#define KX_PIPL_RESOURCE_TYPE "PIPL"
#define KX_PIPL_RESOURCE_ID 16000
#define KX_PIPL_RESOURCE_LANGUAGE 0x0409
#define KX_PIPL_ELF_SECTION ".kxpipl"

/* Modules carry this file extension on every platform. */
#define KX_MODULE_EXTENSION ".kxfx"

/* How a module marks its two exports. */
#if defined(_WIN32)
#define KX_MODULE_EXPORT __declspec(dllexport)
#else
#define KX_MODULE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_HOST_H */
