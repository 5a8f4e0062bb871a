#include "scene3d/fbx_preview.hpp"

#include "scene3d/triangle_scene.hpp"

namespace kestrova::fbx_preview {

namespace fs = std::filesystem;

Guarded<std::monostate>& FBX_PREVIEW_LOCK() {
    static Guarded<std::monostate> lock("FBX-Vorschau ist nicht verfügbar.");
    return lock;
}

Result<model_preview::RgbImage> render_fbx_thumbnail(const fs::path& path, std::uint32_t side) {
    // The lock is kept while rasterising, so a huge file never has two decoded copies in memory.
    auto drawn = FBX_PREVIEW_LOCK().with([&](std::monostate&) -> Result<model_preview::RgbImage> {
        auto geometry = decode_fbx_with_scene(path, false);
        if (!geometry) return fail(geometry.error());
        return model_preview::render_indexed_triangle_mesh(std::move(geometry->positions),
                                                           std::move(geometry->triangles), side);
    });
    if (!drawn) return fail("FBX-Vorschau-Renderer ist nicht verfügbar.");
    return std::move(*drawn);
}

Result<viewer_scene::ViewerScene> load_fbx_viewer_scene(const fs::path& path) {
    auto scene = FBX_PREVIEW_LOCK().with([&](std::monostate&) -> Result<viewer_scene::ViewerScene> {
        auto geometry = decode_fbx_with_scene(path, true);
        if (!geometry) return fail(geometry.error());
        // The FBX budget is fixed, whatever the viewer command asked for; reduction is by grid clustering.
        viewer_scene::BudgetGuard budget(kViewerTriangles, false);
        const std::uint64_t count = geometry->triangles.size();
        return viewer_scene::triangle_scene("fbx", std::move(geometry->positions),
                                            std::move(geometry->triangles), count);
    });
    if (!scene) return fail("FBX-Viewer ist nicht verfügbar.");
    return std::move(*scene);
}

} // namespace kestrova::fbx_preview
