#pragma once

// FBX materials as viewer materials, and their base-colour textures: embedded images first, then image files
// next to the model. Texture files must lie inside both the model's folder and the library root and pass
// the folder-visibility rules; they are read beneath the root's held descriptor. Only image headers are
// decoded, under a per-load budget.

#include "scene3d/viewer_scene.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrova::fbx_material_viewer {

using viewer_scene::ViewerMaterial;
using viewer_scene::ViewerTexture;

inline constexpr std::size_t kMaxMaterials = 64;
inline constexpr std::size_t kMaxTextures = 32;
inline constexpr std::uint64_t kMaxTextureBytes = 16'777'216;
inline constexpr std::uint64_t kMaxBudgetBytes = 67'108'864;
inline constexpr std::uint64_t kMaxBudgetPixels = 67'108'864;
inline constexpr std::uint32_t kMaxTextureSide = 4'096;
inline constexpr std::size_t kMaxListing = 4'096;

struct TextureBudget {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t pixels = 0;
};

// A value the file may or may not give: up to four components.
struct MaterialValue {
    std::vector<double> components; // empty: the file gave no value
    bool present() const { return !components.empty(); }
};

// One texture as the importer names it: embedded images and candidate file names, in the order tried.
struct TextureSource {
    std::vector<std::vector<std::uint8_t>> embedded;
    std::vector<std::string> names;
};

// The inputs of one material. PBR values are present only where the file holds a PBR set.
struct MaterialInputs {
    MaterialValue pbr_base_color, pbr_base_factor, pbr_metalness, pbr_roughness, pbr_opacity;
    MaterialValue diffuse_color, diffuse_factor, transparency_factor;
    std::optional<std::uint32_t> pbr_texture;     // index into the texture list
    std::optional<std::uint32_t> diffuse_texture; // used when the PBR map has no texture
};

ViewerMaterial neutral_material();
// Colour, alpha, metallic and roughness of one material, without its texture.
ViewerMaterial material_factors(const MaterialInputs& inputs);

// A PNG or JPEG within the size limits and the budget; the budget grows only when it accepts.
std::optional<ViewerTexture> bounded_texture(std::span<const std::uint8_t> bytes, TextureBudget& budget);
// The canonical path of an existing regular file inside both folders that the visibility rules show.
std::optional<std::filesystem::path> canonical_allowed_texture(const std::filesystem::path& candidate,
                                                               const std::filesystem::path& model_folder,
                                                               const std::filesystem::path& root);
// Composed, lower-cased, accents on a e i o u dropped, "ß" as "ss": names match across case and composition.
std::string filename_match_key(std::string_view name);

struct ImportedMaterials {
    std::vector<ViewerMaterial> materials;
    std::unordered_map<std::uint32_t, std::size_t> map; // material key -> list index
};

Result<ImportedMaterials> import_materials(const std::vector<MaterialInputs>& materials,
                                           const std::vector<TextureSource>& textures,
                                           const std::filesystem::path& model_path,
                                           const std::filesystem::path& root);

} // namespace kestrova::fbx_material_viewer
