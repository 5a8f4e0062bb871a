/*
 * Puts a drawn card behind the representation step, so a failed representation costs a warning
 * instead of the thumbnail.
 */
#include "thumbnails/card_fallback.hpp"

#include <fmt/format.h>

#include "core/console_log.hpp"
#include "thumbnails/representation.hpp"
#include "thumbnails/thumbnail_store.hpp"

namespace kestrova::thumbnails {

Result<void> representation_or_card(const SourceFile& source, const std::filesystem::path& thumb,
                                    uint32_t requested, bool icon, const std::function<RgbCanvas()>& card,
                                    const CardServices& services) {
    auto represented = generate_quicklook_representation(source, thumb, requested, icon, services);
    if (represented) return represented;
    console_log::err().warn("⚠️ {} ({})", represented.error(), source.path.string());
    // The card is painted only on this path, so a successful representation never pays for the
    // drawing.
    return store_thumbnail(card(), thumb, services);
}

} // namespace kestrova::thumbnails
