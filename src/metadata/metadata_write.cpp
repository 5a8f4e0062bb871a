#include "metadata/metadata_write.hpp"

#include "core/text.hpp"
#include "metadata/native_metadata.hpp"

#include <fmt/format.h>

namespace kestrova::metadata {

Result<void> write_native_metadata(const std::filesystem::path& image, const Json& update) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(image, ec))
        return fail(fmt::format("Bilddatei nicht gefunden: {}", text::debug_path(image)));
    return native_metadata::update_image_metadata(image, json::compact(update));
}

} // namespace kestrova::metadata
