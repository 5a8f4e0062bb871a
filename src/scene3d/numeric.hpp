#pragma once

// Float-to-integer conversion that never is undefined: the scene code turns computed floats into cell
// numbers, resolutions, pixel boxes and colour bytes, where a NaN or an out-of-range value must not trap.

#include <cmath>
#include <concepts>
#include <limits>

namespace kestrova::scene3d {

// Truncates toward zero; NaN gives 0; values beyond the type's range give its minimum or maximum.
template <std::integral T, std::floating_point F> constexpr T saturating_cast(F value) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<F>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (value >= static_cast<F>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

} // namespace kestrova::scene3d
