#pragma once

// Our own DWG reading component: the object map and the objects the line walk draws (lines, curves,
// polylines with their vertices, splines, dimensions, solids, faces, inserts, leaders, block headers, blocks,
// layers); every other object is skipped by its size. Every count read from the file is checked against the
// remaining data before anything is allocated. Strict mode fails on the first damaged object; tolerant mode
// skips objects whose CRC, size or decoding fails and keeps the rest.

#include "core/result.hpp"
#include "scene3d/dwg_geometry.hpp"

#include <cstdint>
#include <span>

namespace kestrova::dwg_reader {

// Decompressed or section data above this is refused before allocation.
inline constexpr std::uint64_t kMaxSectionBytes = 512ull << 20;

Result<dwg_geometry::MemoryDocument> read(std::span<const std::uint8_t> bytes, bool tolerant);

} // namespace kestrova::dwg_reader
