#pragma once

// The line breaks of a buffer, one after another. Model text has many short lines: one memchr per line
// pays its setup on a few dozen bytes, while this looks at each 64-byte block once and then answers every
// break in it from a bit mask.

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova::scene3d {

class LineFeeds {
public:
    LineFeeds(const char* from, const char* end) : block_(from), end_(end) { mask_ = scan(block_); }

    // The next '\n' in [from, end), or nullptr once there is none.
    const char* next() {
        while (mask_ == 0) {
            if (end_ - block_ <= 64) return nullptr;
            block_ += 64;
            mask_ = scan(block_);
        }
        const char* at = block_ + std::countr_zero(mask_);
        mask_ &= mask_ - 1;
        return at;
    }

private:
    std::uint64_t scan(const char* block) const {
        const auto left = static_cast<std::size_t>(end_ - block);
        std::uint64_t mask = 0;
        if (left < 64) {
            for (std::size_t k = 0; k < left; ++k)
                mask |= std::uint64_t{block[k] == '\n'} << k;
            return mask;
        }
#if defined(__SSE2__)
        const __m128i lf = _mm_set1_epi8('\n');
        for (int k = 0; k < 4; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
            const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
            mask |= std::uint64_t{bits} << (16 * k);
        }
#else
        for (int k = 0; k < 64; ++k)
            mask |= std::uint64_t{block[k] == '\n'} << k;
#endif
        return mask;
    }

    const char* block_;
    const char* end_;
    std::uint64_t mask_ = 0;
};

} // namespace kestrova::scene3d
