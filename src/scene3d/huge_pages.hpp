#pragma once

// Large buffers that a reader fills front to back. Asking for 2 MiB pages turns 512 page faults, each
// zeroing and charging one 4 KiB page, into one; the kernel only honours the advice where it can.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kestrova::scene3d {

// Advises the whole 2 MiB pages inside [data, data + bytes); smaller buffers are left alone.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace kestrova::scene3d
