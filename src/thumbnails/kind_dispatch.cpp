/*
 * Routes a source file to the thumbnail generator for its kind and looks after 3D pictures that
 * are only substitutes. kind_renderers bundles the two entry points for the general thumbnail
 * code: generate_by_kind for a missing thumbnail and retry_model_substitute for a present one. The
 * 3D branch and the retry share state on disk, a marker file beside the thumbnail whose age
 * decides when the model is tried again. ensure_search_preview sits on top and goes through the
 * general get_or_create_thumbnail path.
 */
#include "thumbnails/kind_dispatch.hpp"

#include <fmt/format.h>

#include "core/console_log.hpp"
#include "library/file_kinds.hpp"
#include "thumbnails/archive_video_font_thumbs.hpp"
#include "thumbnails/card_fallback.hpp"
#include "thumbnails/cards.hpp"
#include "thumbnails/code_preview.hpp"
#include "thumbnails/document_thumbs.hpp"
#include "thumbnails/model_thumbs.hpp"
#include "thumbnails/thumbnail_files.hpp"
#include "thumbnails/thumbnail_generation.hpp"
#include "thumbnails/thumbnail_store.hpp"
#include "thumbnails/worker_budget.hpp"

namespace kestrova::thumbnails {

// The RAW test comes first, as in generate_by_kind, so a file that both tests accept counts as
// RAW.
bool is_photo_rendering(const std::filesystem::path& source) {
    return !is_raw_image_file(source) && is_analyzable_image_file(source);
}

// The marker differs from the thumbnail only in its extension: a/b.jpg gives a/b.model-fallback.
std::filesystem::path model_marker_path(const std::filesystem::path& thumb) {
    std::filesystem::path marker = thumb;
    marker.replace_extension("model-fallback");
    return marker;
}

Result<void> generate_raw_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                    uint32_t requested, const CardServices& services) {
    return representation_or_card(
        source, thumb, requested, false, [&] { return paint_raw_placeholder(requested); }, services);
}

Result<void> generate_by_kind(const SourceFile& source, const std::filesystem::path& thumb,
                              uint32_t requested, const CardServices& services) {
    // The first matching test wins, so the order decides for a file that fits two kinds. Code is
    // asked before document, which matters for names such as CMakeLists.txt.
    if (is_raw_image_file(source.path)) return generate_raw_thumbnail(source, thumb, requested, services);
    if (is_analyzable_image_file(source.path))
        return fail("Unsupported gallery file type"); // the photo path's own kind, never routed here
    if (is_video_file(source.path)) return generate_video_thumbnail(source, thumb, requested, services);
    if (is_model_3d_file(source.path)) {
        // Success has two forms here: true for a real preview and false for the substitute card.
        // The result is recorded after the picture is stored, so a later visit knows whether to
        // retry.
        auto final = generate_model_3d_thumbnail(source, thumb, requested, services);
        if (!final) return fail(final.error());
        remember_model_preview_result(thumb, *final);
        return {};
    }
    if (is_creative_file(source.path)) return generate_creative_thumbnail(source, thumb, requested, services);
    if (is_archive_file(source.path)) return generate_archive_thumbnail(source, thumb, requested, services);
    if (is_font_file(source.path)) return generate_font_thumbnail(source, thumb, requested, services);
    if (is_code_file(source.path)) return generate_code_thumbnail(source, thumb, requested, services);
    if (is_document_file(source.path)) return generate_document_thumbnail(source, thumb, requested, services);
    return fail("Unsupported gallery file type");
}

void retry_model_substitute(const SourceFile& source, const std::filesystem::path& thumb, uint32_t requested,
                            std::filesystem::file_time_type now, const CardServices& services) {
    if (!is_model_3d_file(source.path)) return;
    const std::filesystem::path marker = model_marker_path(thumb);
    std::error_code ec;
    // No marker means there is nothing to retry. A failed lookup also ends here, since the
    // error_code overload answers false instead of throwing.
    if (!std::filesystem::exists(marker, ec)) return;
    // An unreadable time counts as old; a time in the future or younger than the window waits.
    const auto written = std::filesystem::last_write_time(marker, ec);
    // With the window at 300 seconds, a marker 299 seconds old waits and one exactly 300 seconds
    // old is retried.
    if (!ec && (written > now || now - written < kModelRetryAfter)) return;
    auto final = generate_model_3d_thumbnail(source, thumb, requested, services);
    if (final) {
        remember_model_preview_result(thumb, *final);
        return;
    }
    console_log::err().warn("⚠️ 3D-Vorschau-Wiederholung ist fehlgeschlagen: {} ({})", final.error(),
                            source.path.string());
    // Recording the failure as a substitute restarts the waiting time, so a broken model is not
    // rendered again on each visit.
    remember_model_preview_result(thumb, false);
}

KindRenderers kind_renderers() {
    return {
        .generate = generate_by_kind,
        .refresh_present =
            [](const SourceFile& source, const std::filesystem::path& thumb, uint32_t size,
               const CardServices& services) {
                // The clock is read when the renderer is called, not when kind_renderers builds
                // the set.
                retry_model_substitute(source, thumb, size, std::filesystem::file_time_type::clock::now(),
                                       services);
            },
    };
}

Result<std::pair<std::filesystem::path, bool>> ensure_search_preview(const std::filesystem::path& thumbs_dir,
                                                                     const SourceFile& source,
                                                                     const VisibilityCheck& visible,
                                                                     const CardServices& services) {
    constexpr uint32_t kSearchPreviewSize = 512;
    auto thumb = thumbnail_path_for(thumbs_dir, source, kSearchPreviewSize);
    if (!thumb) return fail(thumb.error());
    std::error_code ec;
    // A failed lookup counts as absent and leads to the creation path.
    if (std::filesystem::is_regular_file(*thumb, ec)) return std::pair{*thumb, false};
    // The named object keeps the permit until the function returns; a temporary would end with
    // this statement.
    const ThumbWorkerPermit permit = acquire_worker_permit();
    auto made = get_or_create_thumbnail(thumbs_dir, source, kSearchPreviewSize, visible, services);
    if (!made) return fail(made.error());
    // The flag reports that the check above found no regular file. It is not tested again after
    // the wait for a permit.
    return std::pair{*made, true};
}

} // namespace kestrova::thumbnails
