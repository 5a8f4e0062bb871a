/*
 * Makes thumbnails for archives, videos and fonts by handing each request to
 * representation_or_card, together with a function that paints the matching card. The archive call
 * alone sets the flag to true, and only the font card is painted from the source path.
 */
#include "thumbnails/archive_video_font_thumbs.hpp"

#include "thumbnails/card_fallback.hpp"
#include "thumbnails/cards.hpp"

namespace kestrova::thumbnails {

Result<void> generate_archive_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                        uint32_t requested, const CardServices& services) {
    return representation_or_card(
        source, thumb, requested, true, [&] { return paint_archive_card(requested); }, services);
}

Result<void> generate_video_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                      uint32_t requested, const CardServices& services) {
    return representation_or_card(
        source, thumb, requested, false, [&] { return paint_video_card(requested); }, services);
}

Result<void> generate_font_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                     uint32_t requested, const CardServices& services) {
    // The painter captures its arguments by reference, so it may run only until this function
    // returns.
    return representation_or_card(
        source, thumb, requested, false, [&] { return paint_font_card(source.path, requested); }, services);
}

} // namespace kestrova::thumbnails
