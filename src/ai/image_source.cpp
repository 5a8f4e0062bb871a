/*
 * Reads an image for the local AI: the path is reduced to its part below the root, opened there,
 * size-checked and copied out as bytes, with a German message for each refusal.
 */
#include "ai/image_source.hpp"

#include <fmt/format.h>

namespace kestrova::vision {

Result<std::vector<std::uint8_t>> read_image_for_ai(const file_access::Root& root,
                                                    const std::filesystem::path& file) {
    auto relative = file_access::remainder(root.path(), file);
    if (!relative || relative->empty()) return fail("Bild liegt außerhalb des Bibliotheksordners.");
    auto opened = file_access::open_beneath(root, *relative);
    if (!opened) return fail(fmt::format("Die Datei konnte nicht gelesen werden: {}", opened.error().text));
    const auto size = static_cast<std::uint64_t>(opened->st.st_size);
    // Rounds up to whole MB, so one byte over 64 MB is reported as 65.
    if (size > kMaxImageBytesForAi)
        return fail(
            fmt::format("Die Datei ist mit {} MB zu groß für die lokale KI.", (size + (1u << 20) - 1) >> 20));
    // The limit applies again in case the file grew.
    auto bytes = file_access::read_all(*opened, kMaxImageBytesForAi);
    if (!bytes) return fail(bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

} // namespace kestrova::vision
