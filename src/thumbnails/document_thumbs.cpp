/*
 * Pairs the document and creative kinds with their own card painters and leaves the choice between
 * a content picture and the card to representation_or_card.
 */
#include "thumbnails/document_thumbs.hpp"

#include "thumbnails/card_fallback.hpp"
#include "thumbnails/cards.hpp"

namespace kestrova::thumbnails {

Result<void> generate_document_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                         uint32_t requested, const CardServices& services) {
    // The painter captures by reference, so it has to run before this call returns.
    return representation_or_card(
        source, thumb, requested, false, [&] { return paint_document_card(source.path, requested); },
        services);
}

Result<void> generate_creative_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                         uint32_t requested, const CardServices& services) {
    return representation_or_card(
        source, thumb, requested, false, [&] { return paint_creative_card(source.path, requested); },
        services);
}

} // namespace kestrova::thumbnails
