#pragma once

// 3MF packages as one triangle mesh. The ZIP container is read here, just far enough to pull the model part
// out of a single-disk archive (stored or deflated, size and CRC-32 checked), because every end-record, disk
// and entry check has its own message. The model XML is streamed through the pull tokenizer: mesh objects
// (vertices and triangles as empty elements) and build items; components are not followed and no other part
// of the package is opened.

#include "core/guarded.hpp"
#include "scene3d/model_preview.hpp"
#include "scene3d/ply_preview.hpp"
#include "scene3d/viewer_scene.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>

namespace kestrova::three_mf_preview {

using ply_preview::PreviewMesh;
using viewer_scene::Vec3;

inline constexpr std::uint64_t kMinFileBytes = 64;
inline constexpr std::uint64_t kMaxFileBytes = 536'870'912;
inline constexpr std::size_t kEndSearchBytes = 22 + 65'535;
inline constexpr std::uint32_t kMaxEntries = 4'096;
inline constexpr std::uint32_t kMaxModelBytes = 134'217'728;
inline constexpr std::uint64_t kMaxElements = 12'000'000;
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxObjects = 100'000;
inline constexpr std::size_t kMaxObjectVertices = 2'500'000;
inline constexpr std::size_t kMaxObjectTriangles = 2'000'000;
inline constexpr std::size_t kMaxBuildItems = 100'000;
inline constexpr std::size_t kMaxVertices = 2'500'000;
inline constexpr std::size_t kMaxTriangles = 2'000'000;

// Serialises the whole decode (reading, extraction, XML, assembly); released before rendering.
Guarded<std::monostate>& THREE_MF_PARSE_LOCK();

struct ObjectMesh {
    std::vector<Vec3> vertices;
    std::vector<viewer_scene::Triangle> triangles;
};

// Rows of a 4x3 matrix applied to the row vector (x, y, z, 1): m00 m01 m02 m10 m11 m12 m20 m21 m22 m30 m31
// m32.
using Transform = std::array<float, 12>;
inline constexpr Transform kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

struct BuildItem {
    Transform transform = kIdentity;
    std::uint32_t object_id = 0;
};

struct Model {
    std::unordered_map<std::uint32_t, ObjectMesh> objects;
    std::vector<BuildItem> items;
};

Result<std::uint16_t> read_u16(std::span<const std::uint8_t> bytes, std::uint64_t offset);
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset);

Result<std::vector<std::uint8_t>> extract_model_xml(std::span<const std::uint8_t> bytes);
Result<Model> parse_model_xml(std::span<const std::uint8_t> xml);
Result<Transform> parse_transform(std::optional<std::string_view> text);
Result<PreviewMesh> assemble_mesh(const Model& model);

Result<PreviewMesh> decode_3mf(const std::filesystem::path& path);
Result<model_preview::RgbImage> render_3mf_thumbnail(const std::filesystem::path& path, std::uint32_t side);
Result<viewer_scene::ViewerScene> load_3mf_viewer_scene(const std::filesystem::path& path);

} // namespace kestrova::three_mf_preview
