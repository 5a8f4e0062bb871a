#pragma once

// The difference hash of a search preview: the picture in grey, squeezed to 9 x 8, each bit telling
// whether a pixel is darker than its right neighbour (row 0, columns 0/1 in bit 63).

#include "core/result.hpp"
#include "duplicates/grouping.hpp"

#include <filesystem>
#include <string_view>

namespace kestrova::duplicates {

// "Vorschau konnte nicht geöffnet werden: {}", "… gelesen werden: {}", "… dekodiert werden: {}".
Result<Fingerprint> fingerprint_preview(const std::filesystem::path& preview);

// The same over encoded bytes; the extension only helps when the signature is unknown.
Result<Fingerprint> fingerprint_bytes(std::string_view bytes, const std::filesystem::path& name_hint);

// The fingerprint of the drawn RAW placeholder at the search preview's size, computed once per process;
// nothing when it cannot be computed.
const std::optional<Fingerprint>& placeholder_fingerprint();

} // namespace kestrova::duplicates
