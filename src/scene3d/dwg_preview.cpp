/*
 * Finds the picture stored inside a DWG drawing and turns it into an RGB image of the requested
 * size. render_dwg_stored_preview drives the steps in order: the header yields the table's
 * address, the table yields one entry, and the entry's bytes are decoded and fitted. Each step
 * validates the numbers that the next one uses as an offset or a length, so the order of the calls
 * matters. No state is shared between calls; errors travel up as Result with German messages.
 */
#include "scene3d/dwg_preview.hpp"

#include "core/byte_order.hpp"
#include "scene3d/bmp_decode.hpp"
#include "scene3d/dwg_bits.hpp"
#include "scene3d/stored_picture.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace kestrova::dwg_preview {

namespace {

constexpr std::uint64_t kMinBytes = 128;
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 31;
// 93 bytes: 16 of sentinel, four that are not read, the entry count at byte 20, then eight entries
// of nine bytes. select_entry refuses a higher count, so a table of this length is enough for what
// it accepts.
constexpr std::size_t kTableBytes = 21 + 8 * 9;
constexpr std::uint64_t kMaxPictureBytes = 4 * 1024 * 1024;
constexpr std::uint32_t kMaxSide = 4096;
constexpr std::uint64_t kPngAllocation = 536'870'912;
constexpr std::array<std::uint8_t, 16> kSentinel{0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                                 0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// This list is wider than the one dwg_reader::read accepts, since a preview needs just the header
// address and the table, not the object format of the version.
constexpr std::string_view kVersions[] = {"AC1012", "AC1014", "AC1015", "AC1018",
                                          "AC1021", "AC1024", "AC1027", "AC1032"};
const std::string kUndecodable = "DWG-Vorschau kann nicht dekodiert werden: ";

Result<vips_images::Image> decode_png(std::span<const std::uint8_t> b) {
    if (b.size() < 8 || !std::equal(kPngSignature.begin(), kPngSignature.end(), b.begin()))
        return fail("DWG-PNG-Vorschau besitzt keine PNG-Signatur.");
    vips_images::ensure_vips_started();
    vips_images::Image image;
    // libvips reads from the caller's buffer without copying it and may decode later, so the bytes
    // must outlive the returned image. "fail_on" turns a damaged picture into an error instead of
    // a partly filled image.
    if (vips_pngload_buffer(const_cast<std::uint8_t*>(b.data()), b.size(), image.out(), "fail_on",
                            VIPS_FAIL_ON_ERROR, nullptr) != 0)
        return fail(kUndecodable + vips_images::vips_error_text());
    const auto width = static_cast<std::uint64_t>(vips_image_get_width(image.get()));
    const auto height = static_cast<std::uint64_t>(vips_image_get_height(image.get()));
    // Bounding both sides first keeps the product below within 64 bits.
    if (width > kMaxSide || height > kMaxSide)
        return fail("DWG-Vorschau überschreitet das sichere Bildlimit.");
    const auto pixel = static_cast<std::uint64_t>(vips_image_get_bands(image.get())) *
                       vips_format_sizeof(vips_image_get_format(image.get()));
    // At 4096 x 4096 this allows exactly 32 bytes per pixel: 16,777,216 * 32 is 536,870,912, which
    // still passes.
    if (width * height * pixel > kPngAllocation)
        return fail(kUndecodable + "Speichergrenze des Decoders überschritten");
    return image;
}

Result<vips_images::Image> decode_bmp(std::span<const std::uint8_t> b) {
    const std::uint64_t n = b.size();
    // The length is tested in stages (4, 12, 36) just ahead of the fields that need it, so a short
    // buffer is never read past its end and the error fits the first field that is wrong.
    if (n < 4) return fail("DWG-BMP-Kopf ist abgeschnitten.");
    const std::uint32_t header = load_le32(b.data());
    if (header < 40 || header > 124) return fail("DWG-BMP besitzt einen unbekannten Bildkopf.");
    if (n < 12) return fail("DWG-BMP-Kopf ist abgeschnitten.");
    const std::uint32_t width = load_le32(b.data() + 4);
    const std::int64_t height = static_cast<std::int32_t>(load_le32(b.data() + 8));
    // The height is widened to 64 bits before the sign is dropped, because -2147483648 has no
    // positive 32-bit counterpart. A negative height is accepted; just its size is limited.
    const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
    if (width < 1 || width > kMaxSide || rows < 1 || rows > kMaxSide)
        return fail("DWG-BMP überschreitet das sichere Bildlimit.");
    if (n < 36) return fail("DWG-BMP-Kopf ist abgeschnitten.");
    const std::uint32_t bits = load_le16(b.data() + 14);
    const std::uint32_t used = load_le32(b.data() + 32);
    if (used > 256) return fail("DWG-BMP besitzt eine ungültige Farbpalette.");
    // Zero used colours means the full palette of the depth: 2, 16 or 256 entries of four bytes.
    // At other depths it means no palette.
    const std::uint32_t palette = used != 0 ? used : bits == 1 ? 2 : bits == 4 ? 16 : bits == 8 ? 256 : 0;
    // The limit is 2^32 - 14, so the size still fits 32 bits once the 14 bytes of a BMP file
    // header are counted in.
    if (n >= 4'294'967'282ull) return fail("DWG-BMP ist zu groß.");
    // For a 40-byte header at 8 bits with no colour count this gives 40 + 4 * 256 = 1064.
    std::uint64_t offset = std::uint64_t{header} + 4ull * palette;
    // Bit-field masks behind a 40-byte header come before the pixels, as a file header's offset would say.
    if (header == 40 && n >= 20 && load_le32(b.data() + 16) == 3) offset += 12;
    // At least one byte has to remain behind the header, masks and palette.
    if (offset + 14 >= n + 14) return fail("DWG-BMP enthält keine Bilddaten.");
    auto decoded = bmp_decode::decode(b, offset);
    if (!decoded) return fail(kUndecodable + decoded.error());
    vips_images::ensure_vips_started();
    // The pixels are copied because `decoded` is destroyed on return. Unlike a PNG, the resulting
    // image therefore does not depend on the caller's bytes.
    vips_images::Image image(vips_image_new_from_memory_copy(
        decoded->pixels.data(), decoded->pixels.size(), static_cast<int>(decoded->width),
        static_cast<int>(decoded->height), 4, VIPS_FORMAT_UCHAR));
    if (!image) return fail(kUndecodable + vips_images::vips_error_text());
    return image;
}

} // namespace

Result<std::vector<std::uint8_t>> read_exact_at(scene3d::ModelFile& file, std::uint64_t offset,
                                                std::size_t count) {
    if (auto sought = file.seek(offset); !sought)
        return fail("DWG-Vorschau kann nicht angesprungen werden: " + sought.error());
    // The buffer is allocated before anything is read, so callers must bound `count` themselves.
    // Here it is 128, at most 93, or at most 4 MiB.
    std::vector<std::uint8_t> bytes(count, 0);
    auto read = file.read_exact(bytes.data(), count);
    if (!read) return fail("DWG-Vorschau kann nicht gelesen werden: " + read.error());
    // A successful result holding false means that the file ended early; it carries no error text,
    // unlike the failure above.
    if (!*read) return fail(std::string("DWG-Vorschau kann nicht gelesen werden: Unerwartetes Dateiende"));
    return bytes;
}

Result<std::uint32_t> preview_address(std::span<const std::uint8_t> h) {
    if (h.size() < 6) return fail("DWG-Dateikopf ist abgeschnitten.");
    const std::string_view version(reinterpret_cast<const char*>(h.data()), 6);
    if (std::find(std::begin(kVersions), std::end(kVersions), version) == std::end(kVersions))
        return fail("Datei besitzt keinen unterstützten DWG-Dateikopf.");
    // The address takes bytes 13 to 16. The version is tested first, so a short file of another
    // kind is reported as unsupported rather than as lacking an address.
    if (h.size() < 17) return fail("DWG-Vorschauadresse fehlt.");
    const std::uint32_t address = load_le32(h.data() + 13);
    if (address == 0) return fail("DWG-Datei enthält keine gespeicherte Vorschau.");
    return address;
}

Result<PreviewEntry> select_entry(std::span<const std::uint8_t> t, std::uint64_t file_size) {
    const std::size_t n = t.size();
    if (n < 16 || !std::equal(kSentinel.begin(), kSentinel.end(), t.begin()))
        return fail("DWG-Vorschau besitzt keine gültige Kennung.");
    if (n <= 20) return fail("DWG-Vorschautabelle ist abgeschnitten.");
    const unsigned count = t[20];
    if (count > 8) return fail("DWG-Vorschautabelle überschreitet das sichere Limit.");
    std::optional<PreviewEntry> png, bmp;
    for (unsigned i = 0; i < count; ++i) {
        // Entry 0 starts at byte 21 and entry 1 at byte 30. The table may be shorter than the
        // count promises when the file ends early, hence the check on each pass.
        const std::size_t o = 21 + 9 * std::size_t{i};
        if (o + 9 > n) return fail("DWG-Vorschaueintrag ist abgeschnitten.");
        const std::uint8_t type = t[o];
        // Other entry types are passed over before their range is checked, so a bad range there
        // does not reject the file.
        if (type != 2 && type != 6) continue;
        // 64-bit sum: a start near 4 GiB must not wrap round into the file.
        const PreviewEntry entry{load_le32(t.data() + o + 1), load_le32(t.data() + o + 5),
                                 type == 6 ? PreviewKind::Png : PreviewKind::Bmp};
        if (entry.size < 1 || entry.size > kMaxPictureBytes || entry.start + entry.size > file_size)
            return fail("DWG-Vorschau liegt außerhalb des sicheren Bereichs.");
        // A later entry of the same kind is still range-checked but does not replace the first.
        // The choice waits until the loop ends because a PNG may follow a BMP.
        auto& first = type == 6 ? png : bmp;
        if (!first) first = entry;
    }
    if (png) return *png;
    if (bmp) return *bmp;
    return fail("DWG-Datei enthält keine BMP- oder PNG-Vorschau.");
}

Result<vips_images::Image> decode_preview(PreviewKind kind, std::span<const std::uint8_t> bytes) {
    return kind == PreviewKind::Png ? decode_png(bytes) : decode_bmp(bytes);
}

Result<model_preview::RgbImage> render_dwg_stored_preview(const scene3d::ModelSource& source,
                                                          std::uint32_t side) {
    if (!scene3d::has_extension(source.path, "dwg")) return fail("Der DWG-Previewpfad unterstützt nur DWG.");
    auto file = scene3d::open_model_file(source);
    if (!file) return fail("DWG-Datei kann nicht geöffnet werden: " + file.error());
    const std::uint64_t size = file->size();
    // The lower bound also guarantees that the 128-byte header read below stays within the file.
    if (size < kMinBytes || size > kMaxBytes)
        return fail("DWG-Dateigröße liegt außerhalb des sicheren Bereichs.");
    auto header = read_exact_at(*file, 0, 128);
    if (!header) return fail(header.error());
    auto address = preview_address(*header);
    if (!address) return fail(address.error());
    // The sum is 64-bit, so it cannot wrap. It ensures that the subtraction below does not go
    // negative and that the table read reaches its count byte.
    if (std::uint64_t{*address} + 21 > size) return fail("DWG-Vorschauadresse liegt außerhalb der Datei.");
    auto table = read_exact_at(
        *file, *address, static_cast<std::size_t>(std::min<std::uint64_t>(size - *address, kTableBytes)));
    if (!table) return fail(table.error());
    auto entry = select_entry(*table, size);
    if (!entry) return fail(entry.error());
    auto bytes = read_exact_at(*file, entry->start, static_cast<std::size_t>(entry->size));
    if (!bytes) return fail(bytes.error());
    auto image = decode_preview(entry->kind, *bytes);
    if (!image) return fail(image.error());
    // `bytes` must still be alive here, since a PNG image may read from it while being fitted.
    auto picture =
        stored_picture::fit_and_flatten(image->get(), model_preview::effective_side(side), {0, 0, 0});
    if (!picture) return fail(kUndecodable + picture.error());
    return picture;
}

} // namespace kestrova::dwg_preview
