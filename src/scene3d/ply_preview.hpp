#pragma once

// PLY 1.0 files in all three encodings (ascii, binary_little_endian, binary_big_endian) as a triangle mesh:
// positions from the "vertex" element, fan-triangulated polygons from the "face" element; every other element
// and property is read past. The file is read whole (at most 512 MiB) and every count that drives a loop is
// capped before the loop runs.

#include "core/guarded.hpp"
#include "scene3d/model_preview.hpp"
#include "scene3d/viewer_scene.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <variant>

namespace kestrova::ply_preview {

using viewer_scene::Triangle;
using viewer_scene::Vec3;

inline constexpr std::uint64_t kMinFileBytes = 32;
inline constexpr std::uint64_t kMaxFileBytes = 536'870'912;
inline constexpr std::size_t kMaxHeaderBytes = 1'048'576;
inline constexpr std::size_t kMaxElements = 64;
inline constexpr std::size_t kMaxProperties = 128;
inline constexpr std::uint64_t kMaxRows = 5'000'000;
inline constexpr std::uint64_t kMaxListItems = 100'000;
inline constexpr std::size_t kMaxPositions = 2'500'000;
inline constexpr std::size_t kMaxTriangles = 2'000'000;

// Serialises PLY decoding; rasterising and scene building run after it is released.
Guarded<std::monostate>& PLY_PARSE_LOCK();

// The mesh the PLY and COLLADA readers answer.
struct PreviewMesh {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;

    // (p0, pj, pj+1) for j = 1 .. k-2, skipping triangles with a repeated index; k < 3 adds nothing.
    Result<void> push_triangle_fan(std::span<const std::size_t> polygon);
};

enum class ScalarType { Int8, Uint8, Int16, Uint16, Int32, Uint32, Float32, Float64 };
std::optional<ScalarType> parse_scalar_type(std::string_view name);
std::size_t scalar_size(ScalarType type);

enum class Encoding { Ascii, BinaryLittleEndian, BinaryBigEndian };

struct Property {
    std::string name;
    ScalarType type = ScalarType::Float32; // the item type of a list
    std::optional<ScalarType> count_type;  // set for lists
};

struct Element {
    std::string name;
    std::uint64_t rows = 0;
    std::vector<Property> properties;
};

struct Header {
    std::vector<Element> elements;
    Encoding encoding = Encoding::Ascii;
    std::size_t body_offset = 0;
};

Result<Header> parse_header(std::span<const std::uint8_t> bytes);
Result<PreviewMesh> parse_ascii(std::span<const std::uint8_t> bytes, const Header& header);
Result<PreviewMesh> parse_binary(std::span<const std::uint8_t> bytes, const Header& header,
                                 bool little_endian);
Result<double> read_scalar(std::span<const std::uint8_t> bytes, std::size_t& cursor, ScalarType type,
                           bool little_endian);
Result<std::uint64_t> integer_from_ascii(std::string_view token);
Result<float> float_from_ascii(std::string_view token);

Result<PreviewMesh> decode_ply(const std::filesystem::path& path);
Result<model_preview::RgbImage> render_ply_thumbnail(const std::filesystem::path& path, std::uint32_t side);
Result<viewer_scene::ViewerScene> load_ply_viewer_scene(const std::filesystem::path& path);

} // namespace kestrova::ply_preview
