// Double-double arithmetic (about 106 bits) on plain IEEE doubles: only +, -, *, /
// and exact power-of-two scaling, with no fused multiply-add, so every compiler
// and C runtime gives the same bits. Tables: floor(2^1280 * 2/pi) and the
// coefficients below, each the nearest double pair to the exact value.
#include "HostMath.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace simhost::detail {

namespace {

struct Dd {
    double hi, lo;
};

// |a| >= |b| or a == 0.
Dd quickTwoSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

Dd twoSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// Dekker's split and exact product; operands here are far from overflow.
Dd split(double a) {
    const double t = 134217729.0 * a; // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}

Dd twoProd(double a, double b) {
    const double p = a * b;
    const Dd x = split(a), y = split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

Dd ddAdd(Dd x, Dd y) {
    Dd s = twoSum(x.hi, y.hi);
    const Dd t = twoSum(x.lo, y.lo);
    s = quickTwoSum(s.hi, s.lo + t.hi);
    return quickTwoSum(s.hi, s.lo + t.lo);
}

Dd ddNeg(Dd x) { return {-x.hi, -x.lo}; }

Dd ddMul(Dd x, Dd y) {
    const Dd p = twoProd(x.hi, y.hi);
    return quickTwoSum(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

Dd ddDiv(Dd x, Dd y) {
    const double q1 = x.hi / y.hi;
    Dd r = ddAdd(x, ddNeg(ddMul(y, {q1, 0.0})));
    const double q2 = r.hi / y.hi;
    r = ddAdd(r, ddNeg(ddMul(y, {q2, 0.0})));
    const double q3 = r.hi / y.hi;
    return ddAdd(quickTwoSum(q1, q2), {q3, 0.0});
}

constexpr Dd PiDd{0x1.921fb54442d18p+1, 0x1.1a62633145c07p-53};
constexpr Dd HalfPiDd{0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};

// ------------------------------------------------------------------ sine

// 2/pi in 32-bit words, most significant first: word i holds the bits at 2^-(32i+1)
// to 2^-(32i+32). Enough for the reduction of the largest double.
constexpr uint32_t TwoOverPi[] = {
    0xA2F9836E, 0x4E441529, 0xFC2757D1, 0xF534DDC0, 0xDB629599, 0x3C439041,
    0xFE5163AB, 0xDEBBC561, 0xB7246E3A, 0x424DD2E0, 0x06492EEA, 0x09D1921C,
    0xFE1DEB1C, 0xB129A73E, 0xE88235F5, 0x2EBB4484, 0xE99C7026, 0xB45F7E41,
    0x3991D639, 0x835339F4, 0x9C845F8B, 0xBDF9283B, 0x1FF897FF, 0xDE05980F,
    0xEF2F118B, 0x5A0A6D1F, 0x6D367ECF, 0x27CB09B7, 0x4F463F66, 0x9E5FEA2D,
    0x7527BAC7, 0xEBE5F17B, 0x3D0739F7, 0x8A5292EA, 0x6BFB5FB1, 0x1F8D5D08,
    0x56033046, 0xFC7B6BAB, 0xF0CFBC20, 0x9AF4361D,
};
constexpr int TwoOverPiBits = 32 * int(sizeof TwoOverPi / sizeof TwoOverPi[0]);

// The 32 bits of 2/pi at 2^-(pos) to 2^-(pos+31); bits before the binary point are 0.
uint32_t twoOverPiBits(int pos) {
    uint32_t out = 0;
    for (int i = 0; i < 32; ++i) {
        const int p = pos + i;
        uint32_t bit = 0;
        if (p >= 1 && p <= TwoOverPiBits) bit = (TwoOverPi[(p - 1) / 32] >> (31 - (p - 1) % 32)) & 1u;
        out = out << 1 | bit;
    }
    return out;
}

constexpr int WindowLimbs = 8; // 256 bits of 2/pi per reduction

struct Reduced {
    unsigned quadrant; // x = (quadrant + 4k) * pi/2 + r
    Dd r;              // |r| <= pi/4
};

// Payne-Hanek: x * 2/pi modulo 4 from the bits of 2/pi that matter at x's
// exponent, in exact integer arithmetic. For x > 0, finite.
Reduced reduce(double x) {
    int e = 0;
    const double m = std::frexp(x, &e);
    // x = M * 2^E with M a 53-bit integer.
    const uint64_t M = uint64_t(std::ldexp(m, 53));
    const int E = e - 53;
    // Bits of 2/pi at 2^-i for i <= E - 2 give multiples of 4: start after them.
    const int first = E - 1;
    uint32_t w[WindowLimbs]; // most significant first
    for (int i = 0; i < WindowLimbs; ++i) w[i] = twoOverPiBits(first + 32 * i);
    // P = M * W modulo 2^256, little-endian limbs; x * 2/pi = P * 2^-254 (mod 4).
    const uint64_t mLimb[2] = {M & 0xFFFFFFFFu, M >> 32};
    uint32_t p[WindowLimbs] = {};
    for (int j = 0; j < 2; ++j) {
        uint64_t carry = 0;
        for (int i = 0; i + j < WindowLimbs; ++i) {
            const uint64_t wi = w[WindowLimbs - 1 - i];
            const uint64_t t = mLimb[j] * wi + p[i + j] + carry;
            p[i + j] = uint32_t(t);
            carry = t >> 32;
        }
    }
    Reduced out{};
    out.quadrant = p[WindowLimbs - 1] >> 30;
    p[WindowLimbs - 1] &= 0x3FFFFFFFu;
    // Round to the nearest quadrant: a fraction of one half or more counts from
    // the next one, as 1 minus the fraction with the sign turned.
    const bool upper = (p[WindowLimbs - 1] >> 29) != 0;
    if (upper) {
        out.quadrant = (out.quadrant + 1) & 3u;
        uint64_t borrow = 0;
        for (int i = 0; i < WindowLimbs; ++i) {
            const uint64_t t = uint64_t(0) - p[i] - borrow;
            p[i] = uint32_t(t);
            borrow = (t >> 32) & 1u;
        }
        p[WindowLimbs - 1] &= 0x3FFFFFFFu;
    }
    // The fraction (p * 2^-254) as a double pair from its leading 106 bits.
    int top = WindowLimbs - 1;
    while (top >= 0 && p[top] == 0) --top;
    if (top < 0) return out;
    auto bitsFrom = [&](int bit, int count) {
        uint64_t v = 0;
        for (int k = 0; k < count; ++k) {
            const int b = bit - k;
            v <<= 1;
            if (b >= 0) v |= (p[b / 32] >> (b % 32)) & 1u;
        }
        return v;
    };
    int lead = 31;
    while (((p[top] >> lead) & 1u) == 0) --lead;
    const int leadBit = top * 32 + lead;
    const double hi = std::ldexp(double(bitsFrom(leadBit, 53)), leadBit - 52 - 254);
    const double lo = std::ldexp(double(bitsFrom(leadBit - 53, 53)), leadBit - 105 - 254);
    Dd frac = quickTwoSum(hi, lo);
    if (upper) frac = ddNeg(frac);
    out.r = ddMul(frac, HalfPiDd);
    return out;
}

// (-1)^k / (2k+1)! and (-1)^k / (2k)!: Taylor terms past |r|^29 / 29! are below
// 2^-110 of the result for |r| <= pi/4.
constexpr Dd SinTerms[] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {-0x1.5555555555555p-3, -0x1.5555555555555p-57},
    {0x1.1111111111111p-7, 0x1.1111111111111p-63},
    {-0x1.a01a01a01a01ap-13, -0x1.a01a01a01a01ap-73},
    {0x1.71de3a556c734p-19, -0x1.c154f8ddc6c00p-73},
    {-0x1.ae64567f544e4p-26, 0x1.c062e06d1f209p-80},
    {0x1.6124613a86d09p-33, 0x1.f28e0cc748ebep-87},
    {-0x1.ae7f3e733b81fp-41, -0x1.1d8656b0ee8cbp-97},
    {0x1.952c77030ad4ap-49, 0x1.ac981465ddc6cp-103},
    {-0x1.2f49b46814157p-57, -0x1.2650f61dbdcb4p-112},
    {0x1.71b8ef6dcf572p-66, -0x1.d043ae40c4647p-120},
    {-0x1.761b41316381ap-75, 0x1.3423c7d91404fp-130},
    {0x1.3f3ccdd165fa9p-84, -0x1.58ddadf344487p-139},
    {-0x1.d1ab1c2dccea3p-94, -0x1.054d0c78aea14p-149},
    {0x1.259f98b4358adp-103, 0x1.eaf8c39dd9bc5p-157},
};
constexpr Dd CosTerms[] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {-0x1.0000000000000p-1, 0x0.0p+0},
    {0x1.5555555555555p-5, 0x1.5555555555555p-59},
    {-0x1.6c16c16c16c17p-10, 0x1.f49f49f49f49fp-65},
    {0x1.a01a01a01a01ap-16, 0x1.a01a01a01a01ap-76},
    {-0x1.27e4fb7789f5cp-22, -0x1.cbbc05b4fa99ap-76},
    {0x1.1eed8eff8d898p-29, -0x1.2aec959e14c06p-83},
    {-0x1.93974a8c07c9dp-37, -0x1.05d6f8a2efd1fp-92},
    {0x1.ae7f3e733b81fp-45, 0x1.1d8656b0ee8cbp-101},
    {-0x1.6827863b97d97p-53, -0x1.eec01221a8b0bp-107},
    {0x1.e542ba4020225p-62, 0x1.ea72b4afe3c2fp-120},
    {-0x1.0ce396db7f853p-70, 0x1.aebcdbd20331cp-124},
    {0x1.f2cf01972f578p-80, -0x1.9ada5fcc1ab14p-135},
    {-0x1.88e85fc6a4e5ap-89, 0x1.71c37ebd16540p-143},
    {0x1.0a18a2635085dp-98, 0x1.b9e2e28e1aa54p-153},
    {-0x1.3932c5047d60ep-108, -0x1.832b7b530a627p-162},
};

template <std::size_t N>
Dd horner(const Dd (&terms)[N], Dd z) {
    Dd acc = terms[N - 1];
    for (std::size_t k = N - 1; k-- > 0;) acc = ddAdd(ddMul(acc, z), terms[k]);
    return acc;
}

Dd sinKernel(Dd r) { return ddMul(r, horner(SinTerms, ddMul(r, r))); }
Dd cosKernel(Dd r) { return horner(CosTerms, ddMul(r, r)); }

// ------------------------------------------------------------ arc tangent

// atan(k/8) for k = 0..8.
constexpr Dd AtanEighths[] = {
    {0x0.0p+0, 0x0.0p+0},
    {0x1.fd5ba9aac2f6ep-4, -0x1.cd37686760c17p-59},
    {0x1.f5b75f92c80ddp-3, 0x1.8ab6e3cf7afbdp-57},
    {0x1.6f61941e4def1p-2, -0x1.c63aae6f6e918p-56},
    {0x1.dac670561bb4fp-2, 0x1.a2b7f222f65e2p-56},
    {0x1.1e00babdefeb4p-1, -0x1.928df287a668fp-58},
    {0x1.4978fa3269ee1p-1, 0x1.2419a87f2a458p-56},
    {0x1.700a7c5784634p-1, -0x1.8c34d25aadef6p-56},
    {0x1.921fb54442d18p-1, 0x1.1a62633145c07p-55},
};
// (-1)^k / (2k+1): terms past u^29 are below 2^-110 of the result for |u| <= 1/16.
constexpr Dd AtanTerms[] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {-0x1.5555555555555p-2, -0x1.5555555555555p-56},
    {0x1.999999999999ap-3, -0x1.999999999999ap-57},
    {-0x1.2492492492492p-3, -0x1.2492492492492p-57},
    {0x1.c71c71c71c71cp-4, 0x1.c71c71c71c71cp-58},
    {-0x1.745d1745d1746p-4, 0x1.745d1745d1746p-59},
    {0x1.3b13b13b13b14p-4, -0x1.3b13b13b13b14p-58},
    {-0x1.1111111111111p-4, -0x1.1111111111111p-60},
    {0x1.e1e1e1e1e1e1ep-5, 0x1.e1e1e1e1e1e1ep-61},
    {-0x1.af286bca1af28p-5, -0x1.af286bca1af28p-59},
    {0x1.8618618618618p-5, 0x1.8618618618618p-59},
    {-0x1.642c8590b2164p-5, -0x1.642c8590b2164p-60},
    {0x1.47ae147ae147bp-5, -0x1.eb851eb851eb8p-61},
    {-0x1.2f684bda12f68p-5, -0x1.2f684bda12f68p-59},
    {0x1.1a7b9611a7b96p-5, 0x1.1a7b9611a7b96p-61},
};

// atan(num / den) for 0 < num <= den, finite: in [0, pi/4].
Dd atanRatio(double num, double den) {
    // Below 2^-60 the ratio is its own arc tangent to far beyond double precision,
    // and scaling it up could leave the normal range.
    if (num < std::ldexp(den, -60)) return {num / den, 0.0};
    int e = 0;
    std::frexp(den, &e);
    const Dd t = ddDiv({std::ldexp(num, -e), 0.0}, {std::ldexp(den, -e), 0.0});
    // atan(t) = atan(c) + atan((t - c) / (1 + t c)) with c the nearest eighth.
    const int k = int(std::floor(t.hi * 8.0 + 0.5));
    const double c = double(k) / 8.0;
    const Dd u = ddDiv(ddAdd(t, {-c, 0.0}), ddAdd({1.0, 0.0}, ddMul(t, {c, 0.0})));
    return ddAdd(AtanEighths[k], ddMul(u, horner(AtanTerms, ddMul(u, u))));
}

} // namespace

double hostSine(double angle) noexcept {
    if (!std::isfinite(angle)) return std::numeric_limits<double>::quiet_NaN();
    const double a = std::fabs(angle);
    // sin x = x to double precision (keeps -0 and subnormals).
    if (a < 0x1p-27) return angle;
    Reduced red{0, {a, 0.0}};
    if (a > 0x1.921fb54442d18p-1) red = reduce(a); // beyond pi/4
    const Dd v = (red.quadrant & 1u) ? cosKernel(red.r) : sinKernel(red.r);
    const double s = v.hi;
    const bool negative = (red.quadrant >= 2) != (angle < 0);
    return negative ? -s : s;
}

double hostArcTangent2(double y, double x) noexcept {
    if (std::isnan(x) || std::isnan(y)) return x + y;
    const double ax = std::fabs(x), ay = std::fabs(y);
    const bool xNegative = std::signbit(x);
    const double pi = PiDd.hi, halfPi = HalfPiDd.hi;
    if (ay == 0.0) return xNegative ? std::copysign(pi, y) : y;
    if (std::isinf(ay)) {
        if (std::isinf(ax)) return std::copysign(xNegative ? 0x1.2d97c7f3321d2p+1 : 0x1.921fb54442d18p-1, y);
        return std::copysign(halfPi, y);
    }
    if (std::isinf(ax)) return xNegative ? std::copysign(pi, y) : std::copysign(0.0, y);
    if (ax == 0.0) return std::copysign(halfPi, y);
    // Angle of (|x|, |y|) in [0, pi/2], then folded into its quadrant.
    Dd a = ay <= ax ? atanRatio(ay, ax) : ddAdd(HalfPiDd, ddNeg(atanRatio(ax, ay)));
    if (xNegative) a = ddAdd(PiDd, ddNeg(a));
    return std::copysign(a.hi, y);
}

} // namespace simhost::detail
