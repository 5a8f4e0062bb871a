/*
 * Turns a file name into a viewer scene by looking its extension up in one fixed table of reader
 * functions. Both the yes/no question and the actual load go through the same lookup, so an
 * extension answered as supported is one that load can dispatch. The path and the library root
 * pass through unchanged to the reader found, and its scene or error comes back as it is. FBX is
 * the one entry that chains two readers, the second taking over when the first fails.
 */
#include "scene3d/scene_load.hpp"

#include "core/console_log.hpp"
#include "core/text.hpp"
#include "scene3d/dwg_geometry.hpp"
#include "scene3d/dxf_preview.hpp"
#include "scene3d/fbx_material_viewer.hpp"
#include "scene3d/fbx_preview.hpp"
#include "scene3d/gltf_preview.hpp"
#include "scene3d/ifc_preview.hpp"
#include "scene3d/kavra_preview.hpp"
#include "scene3d/legacy_mesh_preview.hpp"
#include "scene3d/mesh_preview.hpp"
#include "scene3d/mesh_preview_dae.hpp"
#include "scene3d/ply_preview.hpp"
#include "scene3d/three_mf_preview.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <optional>

namespace kestrova::viewer_scene {

namespace {

namespace fs = std::filesystem;
using Reader = std::function<Result<ViewerScene>(const fs::path& path, const fs::path& root)>;

// FBX tries the material viewer first and falls back to the neutral preview.
Reader fbx_reader(Reader material_viewer, Reader neutral) {
    // Both readers are captured by value, since the returned function lives on in the table after
    // these parameters are gone.
    return [material_viewer, neutral](const fs::path& path, const fs::path& root) -> Result<ViewerScene> {
        auto scene = material_viewer(path, root);
        // A failure of any kind leads to the second attempt, not just missing materials. The first
        // error ends up in the log alone; the caller sees the neutral reader's scene or error.
        if (scene) return scene;
        console_log::err().warn("FBX-Materialansicht nicht verfügbar, neutrale Vorschau wird verwendet: {}",
                                scene.error());
        return neutral(path, root);
    };
}

// The extension is a view of a string literal, so it needs no owner. It must be lower case and
// without the full stop, because find() compares it exactly with an already lowered name.
struct Entry {
    std::string_view extension;
    Reader reader;
};

const std::vector<Entry>& readers() {
    // Built on the first call and never changed afterwards, so several threads may look things up
    // without a lock and pointers to entries stay valid.
    static const std::vector<Entry> table = {
        {"fbx", fbx_reader(&fbx_material_viewer::load_fbx_material_viewer_scene,
                           [](const fs::path& path, const fs::path&) {
                               // The root is dropped here as in the other plain readers; the FBX
                               // material viewer is the one reader that receives it.
                               return fbx_preview::load_fbx_viewer_scene(path);
                           })},
        {"glb",
         [](const fs::path& path, const fs::path&) { return model_preview::load_model_viewer_scene(path); }},
        {"obj", [](const fs::path& path,
                   const fs::path&) { return legacy_mesh_preview::load_obj_viewer_scene(path); }},
        {"stl",
         [](const fs::path& path, const fs::path&) { return mesh_preview::load_stl_viewer_scene(path); }},
        {"dae",
         [](const fs::path& path, const fs::path&) { return mesh_preview::load_dae_viewer_scene(path); }},
        {"ply",
         [](const fs::path& path, const fs::path&) { return ply_preview::load_ply_viewer_scene(path); }},
        {"3ds", [](const fs::path& path,
                   const fs::path&) { return legacy_mesh_preview::load_3ds_viewer_scene(path); }},
        {"3mf",
         [](const fs::path& path, const fs::path&) { return three_mf_preview::load_3mf_viewer_scene(path); }},
        {"dxf",
         [](const fs::path& path, const fs::path&) { return dxf_preview::load_dxf_viewer_scene(path); }},
        {"dwg",
         [](const fs::path& path, const fs::path&) { return dwg_geometry::load_dwg_viewer_scene(path); }},
        {"ifc",
         [](const fs::path& path, const fs::path&) { return ifc_preview::load_ifc_viewer_scene(path); }},
        {"gltf",
         [](const fs::path& path, const fs::path&) { return model_preview::load_model_viewer_scene(path); }},
        {"kavra",
         [](const fs::path& path, const fs::path&) { return kavra_preview::load_kavra_viewer_scene(path); }},
        {"kavra-native",
         [](const fs::path& path, const fs::path&) { return kavra_preview::load_kavra_viewer_scene(path); }},
    };
    return table;
}

// Expects lower-case input and answers null when nothing matches. A linear scan is enough for a
// table this short.
const Entry* find(std::string_view lower) {
    for (const auto& e : readers())
        if (e.extension == lower) return &e;
    return nullptr;
}

// The bytes after the last full stop of the file name; none without one or when it is the first byte.
std::optional<std::string> file_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    // "part.v2.STL" gives "STL", ".ply" gives none, and "model." gives an empty extension, which
    // matches no table entry.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

} // namespace

std::string unsupported_extension_message(std::string_view extension) {
    return fmt::format("{} kann noch nicht im integrierten 3D-Viewer geöffnet werden.",
                       text::ascii_upper(extension));
}

bool supports_extension(std::string_view extension) {
    return !extension.empty() && find(text::ascii_lower(extension)) != nullptr;
}

Result<ViewerScene> load(const fs::path& path, const fs::path& root) {
    const auto extension = file_extension(path);
    // The bytes of a file name need not be UTF-8. Testing them here keeps malformed text out of
    // the message built below.
    if (!extension || !text::is_valid_utf8(*extension)) return fail(kNoSupportedExtension);
    const Entry* entry = find(text::ascii_lower(*extension));
    if (entry == nullptr) return fail(unsupported_extension_message(*extension));
    return entry->reader(path, root);
}

} // namespace kestrova::viewer_scene
