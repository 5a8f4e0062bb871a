#pragma once

// The scene every model reader ends in, and the "KVS1" blob the page's 3D viewer reads.
//
// A reader produces positions and triangles (or line segments) in its own units, hands them to one of the
// builders (triangle_scene.hpp, line_scene.hpp, textured_scene.hpp), and the builder validates, reduces the
// mesh to the thread's primitive budget, normalises it into the box [-1, 1] and encodes it as a ViewerScene.
// The model viewer command turns that scene into the blob with into_ipc_bytes.
//
// Blob: "KVS1", u32 header length L, L bytes of compact JSON header, zero fill to a multiple of 4, the vertex
// floats, the u32 indices; all little-endian.

#include "core/result.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::viewer_scene {

using Vec3 = std::array<float, 3>;
using Vec2 = std::array<float, 2>;
using Triangle32 = std::array<std::uint32_t, 3>;
using Triangle = std::array<std::size_t, 3>;
using Segment = std::array<std::size_t, 2>;

// Lengths and extents at or below this count as zero everywhere in the 3D code.
inline constexpr float kEpsilon = 1.1920929e-7f;

// A triangle's cross product (its normal weighted by twice its area); nothing when too short to count.
inline std::optional<Vec3> area_normal(const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Vec3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    if (!(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) > kEpsilon)) return std::nullopt;
    return n;
}

// Per-thread budget settings: the model viewer command sets them for one load (BudgetGuard); builders and
// readers that reduce while reading read them directly.
inline thread_local std::size_t PRIMITIVE_BUDGET = 300'000;
inline thread_local bool QUADRIC_DECIMATION = true;

// Sets both cells and puts the previous values back when it goes out of scope, also by unwinding.
class BudgetGuard {
public:
    BudgetGuard(std::size_t budget, bool quadric);
    ~BudgetGuard();
    BudgetGuard(const BudgetGuard&) = delete;
    BudgetGuard& operator=(const BudgetGuard&) = delete;

private:
    std::size_t previous_budget_;
    bool previous_quadric_;
};

struct ViewerTexture {
    std::string mimeType;
    std::string dataBase64;
};

// A metallic-roughness material as glTF defines it.
struct ViewerMaterial {
    std::array<float, 4> baseColorFactor{1, 1, 1, 1};
    float metallicFactor = 1;
    float roughnessFactor = 1;
    float normalScale = 1;
    bool doubleSided = false;
    std::string alphaMode = "OPAQUE";
    float alphaCutoff = 0.5f;
    std::optional<ViewerTexture> baseColorTexture;
    std::optional<ViewerTexture> normalTexture;
    std::optional<ViewerTexture> metallicRoughnessTexture;
};

struct ViewerDrawRange {
    std::uint64_t materialIndex = 0;
    std::uint64_t firstIndex = 0; // counted in indices
    std::uint64_t indexCount = 0;
};

// Header fields in JSON key order, then the two data lists.
struct ViewerScene {
    std::string format;        // the reader's label, lower case
    std::string primitiveMode; // "triangles" or "lines"
    std::uint64_t vertexCount = 0;
    std::uint64_t primitiveCount = 0;
    std::uint64_t sourcePrimitiveCount = 0;
    bool sampled = false;
    std::uint64_t vertexStrideFloats = 6; // 6: position, normal; 8: position, normal, uv
    std::string sourceUpAxis = "y";
    std::optional<ViewerMaterial> material;
    std::vector<ViewerMaterial> materials;
    std::vector<ViewerDrawRange> drawRanges;
    std::vector<float> vertices; // vertexCount * vertexStrideFloats
    std::vector<std::uint32_t> indices;
};

// The blob of a scene (consumed in every case).
Result<std::vector<std::uint8_t>> into_ipc_bytes(ViewerScene&& scene);

// The compact JSON header of a scene with the two byte lengths, as into_ipc_bytes writes it.
std::string header_json(const ViewerScene& scene);

// The label in ASCII upper case (messages) and lower case (`format`).
std::string label_upper(std::string_view label);
std::string label_lower(std::string_view label);

// Interleaves positions with unit normals (normals given as sums; a too short one becomes (0, 1, 0)).
Result<ViewerScene> encode_scene(std::string_view label, std::string_view primitive_mode,
                                 std::vector<Vec3>&& positions, std::vector<Vec3>&& normals,
                                 std::vector<std::uint32_t>&& indices, std::size_t indices_per_primitive,
                                 std::uint64_t source_primitive_count, bool sampled);

// encode_scene of triangles with the normals smooth_normals gives, summed in the interleaved list itself: no
// list of normals, and a corner's position and sum share a cache line.
Result<ViewerScene> encode_smooth_triangle_scene(std::string_view label, std::vector<Vec3>&& positions,
                                                 std::vector<std::uint32_t>&& indices,
                                                 std::uint64_t source_primitive_count, bool sampled);
// The same on up to `threads` threads (the bits do not depend on it; the plain one chooses by the mesh's
// size).
Result<ViewerScene> encode_smooth_triangle_scene(std::string_view label, std::vector<Vec3>&& positions,
                                                 std::vector<std::uint32_t>&& indices,
                                                 std::uint64_t source_primitive_count, bool sampled,
                                                 unsigned threads);

// Stride-8 scenes: one material, or several with one draw range per material that has triangles.
Result<ViewerScene> encode_textured_scene(std::string_view label, std::vector<Vec3>&& positions,
                                          std::vector<Vec3>&& normals, std::vector<Vec2>&& uvs,
                                          std::vector<std::uint32_t>&& indices,
                                          std::uint64_t source_primitive_count, bool sampled,
                                          ViewerMaterial&& material);
Result<ViewerScene> encode_multi_material_scene(std::string_view label, std::vector<Vec3>&& positions,
                                                std::vector<Vec3>&& normals, std::vector<Vec2>&& uvs,
                                                std::vector<std::uint32_t>&& indices,
                                                std::vector<std::size_t>&& triangle_materials,
                                                std::uint64_t source_primitive_count, bool sampled,
                                                std::vector<ViewerMaterial>&& materials);

} // namespace kestrova::viewer_scene
