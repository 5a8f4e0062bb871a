/*
 * Turns a source and a size into the path of a stored thumbnail, rendering it only when it is
 * absent. Control passes from the visibility check to the name, then to the presence test and last
 * to a renderer: photos are decoded here, other kinds go to the renderers handed in with the
 * services. serve_thumbnail adds the access stamp on top. Each step returns its error at once, so
 * a later step can rely on the earlier ones.
 */
#include "thumbnails/thumbnail_generation.hpp"

#include "library/file_kinds.hpp"
#include "thumbnails/photo_decode.hpp"
#include "thumbnails/preview_cache_gate.hpp"
#include "thumbnails/thumbnail_files.hpp"

#include <fmt/format.h>

namespace kestrova::thumbnails {

Result<std::uint32_t> requested_size(std::optional<std::uint64_t> max_size) {
    if (!max_size) return kDefaultThumbnailSize;
    // Checked at 64 bits, before the narrowing: 4294967808 would otherwise be cut down to a
    // plausible 512.
    if (*max_size < 1 || *max_size > kMaxThumbnailSize)
        return fail(fmt::format("Thumbnail size must be between 1 and {} pixels (got {})", kMaxThumbnailSize,
                                *max_size));
    return static_cast<std::uint32_t>(*max_size);
}

bool is_visible(const VisibilityCheck& visible, const std::filesystem::path& path, bool ancestors_allowed) {
    // An empty std::function would throw when called, so it is tested first and answers false.
    return visible && visible(path, ancestors_allowed);
}

Result<void> render_photo_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                    std::uint32_t size) {
    auto image = decode_photo_fitted(source, size);
    if (!image) return fail(image.error());
    return write_jpeg_atomically(*image, thumb);
}

Result<std::filesystem::path> get_or_create_thumbnail(const std::filesystem::path& thumbs_dir,
                                                      const SourceFile& source, std::uint32_t size,
                                                      const VisibilityCheck& visible,
                                                      const CardServices& services) {
    // Stands before the stat and the presence test, so a hidden source gets the same answer
    // whether or not it exists.
    if (!is_visible(visible, source.path, false)) return fail(kHidden);
    auto thumb = thumbnail_path_for(thumbs_dir, source, size);
    if (!thumb) return thumb;
    const KindRenderers& renderers = services.kind_renderers;
    if (thumbnail_present(*thumb)) {
        // An optional hook for thumbnails already there; the path answered is the same whether or
        // not it is set.
        if (renderers.refresh_present) renderers.refresh_present(source, *thumb, size, services);
        return thumb;
    }
    // RAW files skip the photo decoder, even if they count as analyzable images, and go on to the
    // kind renderers.
    if (is_analyzable_image_file(source.path) && !is_raw_image_file(source.path)) {
        if (auto stored = render_photo_thumbnail(source, *thumb, size); !stored) return fail(stored.error());
        return thumb;
    }
    // Without a renderer a kind is unsupported, never answered with a picture that is not the file's.
    if (!renderers.generate) return fail(kUnsupported);
    // The renderer has to store its picture at exactly *thumb: the path is answered without a
    // second presence test.
    if (auto stored = renderers.generate(source, *thumb, size, services); !stored)
        return fail(stored.error());
    return thumb;
}

Result<std::filesystem::path> serve_thumbnail(const std::filesystem::path& thumbs_dir,
                                              const SourceFile& source, std::uint32_t size,
                                              const VisibilityCheck& visible, const CardServices& services) {
    auto thumb = get_or_create_thumbnail(thumbs_dir, source, size, visible, services);
    if (!thumb) return thumb;
    // A failed stamp fails the request although the thumbnail stays stored; the next request finds
    // it present.
    if (auto stamped = preview_cache::record_access(*thumb); !stamped) return fail(stamped.error());
    return thumb;
}

} // namespace kestrova::thumbnails
