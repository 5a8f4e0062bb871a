#pragma once

// glTF and GLB for the viewer and the gallery: one metallic-roughness material with its embedded PNG or
// JPEG textures (never an outside image; sizes from the image header only, within one shared budget), the
// viewer scene (textured when the whole model uses that material, else plain) and the thumbnails.
//
// MODEL_RENDER_LOCK is held across reading, flattening and the builder or rasterizer.

#include "scene3d/gltf_mesh.hpp"
#include "scene3d/viewer_scene.hpp"

#include <filesystem>
#include <optional>

namespace kestrova::model_preview {

inline constexpr std::uint64_t kTextureBudget = 50'331'648;
inline constexpr std::uint32_t kMaxTextureSide = 4'096;

struct TextureBudget {
    std::uint64_t bytes = 0;
    std::uint64_t pixels = 0;
};

float bounded_unit_factor(const nlohmann::json* value);
Result<void> reserve_texture_bytes(std::uint64_t& counter, std::uint64_t size);
Result<std::optional<viewer_scene::ViewerTexture>>
embedded_texture(const GlbDocument& document, const nlohmann::json* info, TextureBudget& budget);
Result<std::optional<viewer_scene::ViewerMaterial>> extract_viewer_material(const GlbDocument& document,
                                                                            const Mesh& mesh);

Result<viewer_scene::ViewerScene> load_model_viewer_scene(const std::filesystem::path& path);
Result<RgbImage> render_glb_thumbnail(const std::filesystem::path& path, std::uint32_t side);
Result<RgbImage> render_gltf_thumbnail(const std::filesystem::path& path, std::uint32_t side);

} // namespace kestrova::model_preview
