// The host's math utilities, computed the same to the bit on every platform: a C
// runtime's sin and atan2 differ between systems in the last bit, and the effect's
// output bounds follow from them. Accurate to well under one unit in the last place.
#pragma once

namespace simhost::detail {

// The two-argument arc tangent with the C library's special values.
double hostArcTangent2(double y, double x) noexcept;
// The sine, for any finite argument; NaN for infinities and NaN.
double hostSine(double angle) noexcept;

} // namespace simhost::detail
