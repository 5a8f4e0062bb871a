#pragma once

// A glTF scene flattened into one world-space preview mesh: roots from the default scene (or every node that
// is nobody's child), a depth-first walk composing node transforms (depth 128, 100,000 visits, cycles
// refused), and every reached mesh's triangle primitives read through checked accessors.
//
// Accessors are validated against their view and the document's buffer range for their own count; nothing
// is read beyond either. A NORMAL or TEXCOORD_0 accessor shorter than POSITION gives the vertices past its
// count (0, 1, 0) and (0, 0) and clears the single-material flag.

#include "scene3d/gltf_document.hpp"
#include "scene3d/model_preview.hpp"

#include <unordered_set>
#include <vector>

namespace kestrova::model_preview {

inline constexpr unsigned kMaxNodeDepth = 128;
inline constexpr std::size_t kMaxNodeVisits = 100'000;
inline constexpr std::uint64_t kMaxAccessorStride = 4'096;

// Column-major: element k is column k / 4, row k % 4.
using Matrix4 = std::array<float, 16>;
inline constexpr Matrix4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct AccessorLayout {
    std::size_t start = 0; // inside GlbDocument::bin
    std::size_t count = 0;
    std::size_t stride = 0;
    std::uint32_t component_type = 0;
};

Result<AccessorLayout> accessor_layout(const GlbDocument& document, std::uint64_t index,
                                       std::string_view element_type,
                                       std::initializer_list<std::uint32_t> allowed);
Result<void> append_mesh(const GlbDocument& document, std::uint64_t index, const Matrix4& world, Mesh& mesh);
Result<void> append_node(const GlbDocument& document, std::uint64_t index, const Matrix4& parent, Mesh& mesh,
                         std::unordered_set<std::uint64_t>& active, unsigned depth, std::size_t& visits);
Result<Mesh> decode_mesh(const GlbDocument& document);

} // namespace kestrova::model_preview
