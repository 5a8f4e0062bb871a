// Command bodies of the 3D viewer, and the model thumbnail renderers handed to the thumbnail subsystem.

#include "core/thread_pool.hpp"
#include "library/access.hpp"
#include "library/file_kinds.hpp"
#include "library/path_checks.hpp"
#include "scene3d/blend_preview.hpp"
#include "scene3d/c4d_preview.hpp"
#include "scene3d/dwg_geometry.hpp"
#include "scene3d/dwg_preview.hpp"
#include "scene3d/dxf_preview.hpp"
#include "scene3d/fbx_preview.hpp"
#include "scene3d/gltf_preview.hpp"
#include "scene3d/gsm_preview.hpp"
#include "scene3d/kavra_preview.hpp"
#include "scene3d/legacy_mesh_preview.hpp"
#include "scene3d/mesh_preview.hpp"
#include "scene3d/mesh_preview_dae.hpp"
#include "scene3d/ply_preview.hpp"
#include "scene3d/scene_load.hpp"
#include "scene3d/three_mf_preview.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/command.hpp"
#include "thumbnails/model_thumbs.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrova::shell {
namespace {

// Limits for the number of primitives that the page may ask for. The upper one also serves as the
// default when it asks for none.
constexpr std::uint64_t kMinBudget = 50'000;
constexpr std::uint64_t kMaxBudget = 5'000'000;

// Settles path, extension and budget first and starts the costly load only when all of them hold.
// The scene leaves as one block of bytes, not as JSON.
Result<Reply> load_model_viewer_scene(const Call& c) {
    auto root = path_checks::require_authorized_library_root(access::shared_manager(), c.str("basePath"));
    if (!root) return fail(root.error());
    // The image path is resolved under the authorised root, and every later step uses this
    // resolved file instead of the page's text.
    auto file = path_checks::resolve_gallery_file_under_root(*root, c.str("imagePath"));
    if (!file) return fail(file.error());
    const auto extension = lowercase_extension(*file);
    // A file without an extension and one with an unsupported extension get different messages, so
    // the optional has to be tested before it is read.
    if (!extension) return fail(viewer_scene::kNoSupportedExtension);
    if (!viewer_scene::supports_extension(*extension))
        return fail(viewer_scene::unsupported_extension_message(*extension));
    // Out-of-range wishes are moved to the nearest limit and not refused: 10 becomes 50,000 and
    // 9,000,000 becomes 5,000,000. A missing value starts at the maximum and stays there.
    const std::size_t budget =
        std::clamp(c.opt_uint("primitiveBudget").value_or(kMaxBudget), kMinBudget, kMaxBudget);
    // Compares an optional with true, so a missing "coarse" counts like false and leaves quadric
    // on; only an explicit true turns it off.
    const bool quadric = c.opt_boolean("coarse") != true;

    auto blob = run_blocking("3D-Viewer-Task fehlgeschlagen: ", [&]() -> Result<std::vector<std::uint8_t>> {
        // Declared outside the block so that it outlives the guard. The empty failure is just a
        // starting value, which the load overwrites; if the load throws, the body is left before
        // it is read.
        Result<viewer_scene::ViewerScene> scene = fail("");
        {
            // The encoder runs with the thread's earlier settings again.
            viewer_scene::BudgetGuard guard(std::max<std::size_t>(budget, 1), quadric);
            // Must stay inside the guard's block, because the budget and the quadric choice reach
            // the loader through the guard and not as arguments.
            scene = viewer_scene::load(*file, *root);
        }
        if (!scene) return fail(scene.error());
        return viewer_scene::into_ipc_bytes(std::move(*scene));
    });
    if (!blob) return fail(blob.error());
    return Reply{std::move(*blob)};
}

// Width and height are copied and the pixel buffer is moved, so the image handed in must not be
// used afterwards.
thumbnails::RgbCanvas as_canvas(model_preview::RgbImage&& image) {
    thumbnails::RgbCanvas canvas;
    canvas.width = image.width;
    canvas.height = image.height;
    canvas.pixels = std::move(image.pixels);
    return canvas;
}

// The renderers' RGB pictures become the thumbnail subsystem's canvases without a copy.
thumbnails::ModelRenderer
canvas_renderer(Result<model_preview::RgbImage> (*render)(const std::filesystem::path&, std::uint32_t)) {
    // Captures a plain function pointer by value, so the renderer can be stored in the context and
    // called long after bind_scene3d has returned.
    return [render](const std::filesystem::path& source,
                    std::uint32_t requested) -> Result<thumbnails::RgbCanvas> {
        auto image = render(source, requested);
        if (!image) return fail(image.error());
        return as_canvas(std::move(*image));
    };
}

// Pairs the path with the descriptor that the caller already has; nothing is opened here.
scene3d::ModelSource model_source(const thumbnails::SourceFile& source) {
    return {source.path, source.fd};
}

// The DWG and GSM readers read the generator's descriptor, not a second open of the name.
thumbnails::SourceRenderer
source_renderer(Result<model_preview::RgbImage> (*render)(const scene3d::ModelSource&, std::uint32_t)) {
    // Does the same as canvas_renderer for readers that take a ModelSource, with errors passed on
    // unchanged and pixels moved.
    return [render](const thumbnails::SourceFile& source,
                    std::uint32_t requested) -> Result<thumbnails::RgbCanvas> {
        auto image = render(model_source(source), requested);
        if (!image) return fail(image.error());
        return as_canvas(std::move(*image));
    };
}

// The size the generator checked is the size of the descriptor the reader is given.
Result<thumbnails::RgbCanvas> dwg_stored_preview(const thumbnails::SourceFile& source, std::uint64_t,
                                                 std::uint32_t side) {
    // The size parameter stays unnamed because the reader works from the descriptor; it is there
    // to fit the signature of the slot.
    auto image = dwg_preview::render_dwg_stored_preview(model_source(source), side);
    if (!image) return fail(image.error());
    return as_canvas(std::move(*image));
}

// Works the other way round from the renderers: the text is not returned but lent to draw, and
// what draw returns becomes the card.
Result<thumbnails::RgbCanvas> gsm_source_card(const thumbnails::SourceFile& source,
                                              const thumbnails::ModelPreviewReaders::SourceDrawer& draw) {
    return gsm_preview::with_source_text(model_source(source), draw);
}

} // namespace

void bind_scene3d(CommandTable& table, AppContext& context) {
    // Replaces the whole set of readers at once. The table is keyed by lower-case extension
    // without a dot. DWG and GSM are missing from it because they have slots of their own below,
    // with a stored preview and a second way each: drawn lines for DWG, source text for GSM. A new
    // format that needs just a path and a size belongs in the table.
    context.card_services.model_readers = {
        .renderers =
            {
                {"stl", canvas_renderer(&mesh_preview::render_stl_thumbnail)},
                {"obj", canvas_renderer(&legacy_mesh_preview::render_obj_thumbnail)},
                {"3ds", canvas_renderer(&legacy_mesh_preview::render_3ds_thumbnail)},
                {"ply", canvas_renderer(&ply_preview::render_ply_thumbnail)},
                {"dxf", canvas_renderer(&dxf_preview::render_dxf_thumbnail)},
                {"dae", canvas_renderer(&mesh_preview::render_dae_thumbnail)},
                {"3mf", canvas_renderer(&three_mf_preview::render_3mf_thumbnail)},
                {"glb", canvas_renderer(&model_preview::render_glb_thumbnail)},
                {"gltf", canvas_renderer(&model_preview::render_gltf_thumbnail)},
                {"fbx", canvas_renderer(&fbx_preview::render_fbx_thumbnail)},
                {"c4d", canvas_renderer(&c4d_preview::render_c4d_thumbnail)},
                {"blend", canvas_renderer(&blend_preview::render_blend_thumbnail)},
                {"kavra", canvas_renderer(&kavra_preview::render_kavra_thumbnail)},
            },
        .dwg_stored_preview = &dwg_stored_preview,
        .dwg_line_preview = source_renderer(&dwg_geometry::render_dwg_thumbnail),
        .gsm_stored_preview = source_renderer(&gsm_preview::render_gsm_thumbnail),
        .gsm_source_text = &gsm_source_card};
    bind(table, "load_model_viewer_scene", [](Call& c) { return load_model_viewer_scene(c); });
}

} // namespace kestrova::shell
