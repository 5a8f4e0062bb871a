#pragma once

// glTF 2.0 documents for previews: a GLB container or a .gltf file with its one buffer, read into one
// GlbDocument the flattening, accessor and material code read alike. Every stage has a hard size limit;
// only one buffer is read, never from the network, and a .gltf buffer file must lie in the model's folder
// and be visible under the folder-visibility rules.
//
// The JSON is an untyped nlohmann tree with sorted objects (key lookups stay logarithmic on hostile files),
// at most 128 levels deep; a duplicate key keeps its last value. Number rule of every accessor here: any
// JSON number converted to a 32-bit float that must be finite. An "unsigned integer" is a non-negative
// integer literal without fraction or exponent (3.0 and 1e2 are not).

#include "core/result.hpp"
#include "scene3d/model_file.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::model_preview {

inline constexpr std::uint64_t kMaxGlbBytes = 536'870'912;
inline constexpr std::uint64_t kMaxGltfJsonBytes = 33'554'432;
inline constexpr std::size_t kMaxJsonDepth = 128;

// A .gltf buffer is held whole in `bytes`. A GLB's BIN chunk stays in its open file and is read by range as
// it is decoded: a large model then never has a full copy of the file in fresh memory beside its mesh lists
// (filling fresh pages was most of a large load). The file is read, never mapped: a file truncated under us
// gives a short read and "GLB-Daten sind abgeschnitten.", not a fault.
struct GlbDocument {
    std::unique_ptr<std::uint8_t[]> bytes;          // the .gltf buffer; none for a GLB
    std::shared_ptr<const scene3d::ModelFile> file; // the GLB; none for a .gltf
    std::size_t size = 0;                           // of bytes, or of the GLB file
    nlohmann::json json;
    std::size_t offset = 0; // of the buffer inside bytes or the file
    std::size_t length = 0; // the buffer's byteLength; offset + length <= size

    // Bytes [from, from + count) of the buffer: a view of the held bytes, or read from the file into
    // `scratch` (the view then points into it). A range past `length` fails; nothing beyond it is read.
    Result<std::span<const std::uint8_t>> range(std::size_t from, std::size_t count,
                                                std::vector<std::uint8_t>& scratch) const;
};

Result<GlbDocument> parse_glb(const std::filesystem::path& path);
Result<GlbDocument> parse_gltf(const std::filesystem::path& path);

// Little-endian u32 at offset, or "GLB-Daten sind abgeschnitten.".
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

// The parsed JSON of a text, with the depth limit; the error is the reader's own text.
Result<nlohmann::json> parse_json_text(std::string_view text);

// A valid number by the number rule, as a 32-bit float.
std::optional<float> json_number(const nlohmann::json* value);
// The value as an unsigned integer when it is one.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json* value);
// A member of an object, or null when the value is no object or lacks it.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);

Result<std::uint64_t> json_usize(const nlohmann::json* value, std::string_view label);
// Element `index` of the root's array `key` ("bufferViews" for json_index).
Result<const nlohmann::json*> json_element(const nlohmann::json& root, std::string_view key,
                                           std::uint64_t index);
Result<const nlohmann::json*> json_index(const nlohmann::json& root, std::uint64_t index);
Result<std::array<float, 3>> json_vec(const nlohmann::json& object, std::string_view key,
                                      std::array<float, 3> fallback);
Result<std::array<float, 4>> finite_factor(const nlohmann::json* value, std::array<float, 4> fallback);

} // namespace kestrova::model_preview
