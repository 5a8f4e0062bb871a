/*
 * Reads an image's orientation through an opened descriptor and turns it by stepping through a
 * lookup table, leaving the rewrite to write_native_metadata. A rotation reads the current value,
 * computes the target, writes it and reads the file again to compare. Because reading folds every
 * failure into 1, the rotation first checks separately that the image file is there.
 */
#include "metadata/orientation.hpp"

#include "core/json.hpp"
#include "metadata/exif_reader.hpp"
#include "metadata/image_access.hpp"
#include "metadata/metadata_write.hpp"
#include "metadata/tiff_reader.hpp"

#include <fmt/format.h>

#include <array>

namespace kestrova::metadata {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;

std::optional<std::uint32_t> orientation_field(const std::filesystem::path& root,
                                               const std::filesystem::path& file) {
    const tiff::Wanted wanted{.image = {kOrientationTag}, .exif = {}, .gps = {}};
    // Must stay in scope through both readers: the descriptor number and its /proc/self/fd path
    // are valid only while this holds the file open.
    auto opened = open_for_reading(root, file);
    if (!opened) return std::nullopt;
    tiff::FileReading reading = tiff::read_opened(opened->fd.get(), wanted);
    // exiv2 reopens the descriptor's own /proc entry, not the name.
    if (reading.container == tiff::Container::Unknown)
        reading.fields = read_fields_with_exiv2(fmt::format("/proc/self/fd/{}", opened->fd.get()), wanted);
    if (!reading.fields) return std::nullopt;
    return reading.fields->first_unsigned(tiff::Dir::Image, kOrientationTag);
}

} // namespace

std::uint8_t read_exif_orientation(const std::filesystem::path& file, const std::filesystem::path& root) {
    try {
        const auto value = orientation_field(root, file);
        // Checked on the 32-bit value before narrowing: 262 cast to eight bits would pass as 6.
        if (!value || *value < 1 || *value > 8) return 1;
        return static_cast<std::uint8_t>(*value);
    } catch (...) {
        return 1;
    }
}

std::uint8_t turned_orientation(std::uint8_t orientation, unsigned quarter_turns) {
    // One clockwise quarter turn, indexed by the orientation before it.
    static constexpr std::array<std::uint8_t, 9> kQuarterTurn = {0, 6, 7, 8, 5, 2, 3, 4, 1};
    // Keeps the index within 1 to 8, which the table maps onto itself, so slot 0 is never reached.
    // Orientation 6 with 5 turns takes one step and gives 3.
    std::uint8_t value = orientation >= 1 && orientation <= 8 ? orientation : 1;
    for (unsigned i = 0; i < quarter_turns % 4; ++i)
        value = kQuarterTurn[value];
    return value;
}

Result<std::uint8_t> rotate_orientation_in_image(const std::filesystem::path& file, unsigned quarter_turns,
                                                 const std::filesystem::path& root) {
    if (auto found = require_image_file(root, file); !found) return fail(found.error());
    const std::uint8_t current = read_exif_orientation(file, root);
    // Four turns, for example, return the value just read, so a file without the field answers 1
    // and does not gain one.
    if (quarter_turns % 4 == 0) return current;
    const std::uint8_t target = turned_orientation(current, quarter_turns);
    if (auto written = write_native_metadata(file, Json{{"orientation", target}}, root); !written)
        return fail(written.error());
    if (read_exif_orientation(file, root) != target)
        return fail("Die gespeicherte EXIF-Ausrichtung konnte nicht bestätigt werden.");
    return target;
}

} // namespace kestrova::metadata
