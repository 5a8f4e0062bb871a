/*
 * Reads two things out of a GSM container: its stored preview picture, turned into a thumbnail,
 * and its source text. Both routes open the file with validate_gsm_source, look up one section
 * with find_section and load it with read_section_prefix, in that order, because the later steps
 * rely on bounds the lookup has checked. render_gsm_thumbnail takes GSM_PREVIEW_LOCK for its whole
 * run, while read_source_text expects its caller to hold it. Failures come back as German messages
 * in the Result.
 */
#include "scene3d/gsm_preview.hpp"

#include "core/byte_order.hpp"
#include "core/text.hpp"
#include "platform/vips_image.hpp"
#include "scene3d/stored_picture.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrova::gsm_preview {

namespace {

constexpr std::uint64_t kMinBytes = 128;
// Section offsets and sizes are stored in 32 bits, so this is the largest 32-bit number. The lower
// bound above is the length of the fixed header that find_section reads first.
constexpr std::uint64_t kMaxBytes = 4'294'967'295ull;
// The two section limits bound what a table entry can make read_section_prefix allocate. An entry
// above its limit fails the lookup; it is not shortened.
constexpr std::uint64_t kMaxPreviewSection = 64 * 1024 * 1024;
constexpr std::uint64_t kMaxSourceSection = 16 * 1024 * 1024;
constexpr std::uint64_t kSourceLimit = 65'536;
constexpr std::uint64_t kMaxSide = 8192;
constexpr std::uint64_t kMaxAllocation = 134'217'728;
constexpr stored_picture::Rgb kBackground{246, 244, 239};
constexpr SectionId kPreviewId{'F', 'F', 'I', 'G'};
// Order matters: find_section tries the ids from left to right, so a file holding both CSD2 and
// CSD1 yields CSD2.
constexpr SectionId kSourceIds[] = {{'C', 'S', 'D', '3'}, {'C', 'S', 'D', '2'}, {'S', 'R', 'C', 'M'},
                                    {'C', 'S', 'R', 'P'}, {'C', 'S', 'D', '1'}, {'C', 'S', 'I', 'U'},
                                    {'C', 'S', 'L', 'V'}};
const std::string kUndecodable = "GSM-Preview kann nicht dekodiert werden: ";

// The length test comes first so that memcmp stays inside a short buffer. A prefix given as a
// literal ends at its first zero byte, and none of the signatures used here contains one.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// The read has three outcomes: an error, false when the file ends early, and true. The first two
// become failures, so a caller gets a completely filled buffer or none. The buffer is allocated
// before reading, so callers bound the count first.
Result<std::vector<std::uint8_t>> read_exact(scene3d::ModelFile& file, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    auto read = file.read_exact(bytes.data(), count);
    if (!read) return fail(read.error());
    if (!*read) return fail(std::string("Unerwartetes Dateiende"));
    return bytes;
}

} // namespace

// The function-local static is created on first use, which C++ makes thread-safe, and both routes
// share this one object.
Guarded<std::monostate>& GSM_PREVIEW_LOCK() {
    static Guarded<std::monostate> lock("Die GSM-Vorschausperre ist beschädigt.");
    return lock;
}

Result<scene3d::ModelFile> validate_gsm_source(const scene3d::ModelSource& source) {
    if (!scene3d::has_extension(source.path, "gsm"))
        return fail("Der GSM-Previewpfad unterstützt nur GSM-Dateien.");
    auto file = scene3d::open_model_file(source);
    // The checked open refuses folders, devices and FIFOs by this text.
    if (!file && file.error() == "Not a regular file") return fail("GSM-Quelle ist keine reguläre Datei.");
    if (!file) return fail("GSM-Datei kann nicht gelesen werden: " + file.error());
    return file;
}

Result<std::optional<Section>> find_section(scene3d::ModelFile& file, std::span<const SectionId> wanted,
                                            std::uint64_t largest) {
    const std::uint64_t file_size = file.size();
    if (file_size < kMinBytes || file_size > kMaxBytes)
        return fail("GSM-Dateigröße liegt außerhalb des sicheren Bereichs.");
    if (auto start = file.seek(0); !start)
        return fail("GSM-Dateikopf kann nicht gelesen werden: " + start.error());
    auto header = read_exact(file, 128);
    if (!header) return fail("GSM-Dateikopf kann nicht gelesen werden: " + header.error());
    if (std::memcmp(header->data() + 40, "MYSG", 4) != 0)
        return fail("Datei besitzt keinen unterstützten GSM-Kopf.");
    const std::uint32_t count = load_le32(header->data() + 36);
    if (count < 1 || count > 4096) return fail("GSM-Abschnittszahl liegt außerhalb des sicheren Bereichs.");
    // The count is at most 4096, so the table takes at most 65,536 bytes. Three entries, for
    // example, end at 128 + 48 = 176, and a section may not start before that.
    const std::uint64_t table_end = 128 + 16ull * count;
    if (table_end > file_size) return fail("GSM-Abschnittstabelle reicht über das Dateiende hinaus.");
    auto table = read_exact(file, 16 * std::size_t{count});
    if (!table) return fail("GSM-Abschnittstabelle kann nicht gelesen werden: " + table.error());
    // The outer loop runs over the ids and not over the table, so preference beats table order. If
    // an id occurs twice, its first entry counts.
    for (const SectionId& id : wanted)
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* e = table->data() + 16 * std::size_t{i};
            if (std::memcmp(e, id.data(), 4) != 0) continue;
            const Section found{load_le32(e + 4), load_le32(e + 8), id};
            // Both values come from 32 bits, so their 64-bit sum cannot wrap. At least 16 bytes
            // are demanded because the readers skip a 16-byte section header. A bad entry ends the
            // search with an error; less preferred ids are not tried after it.
            if (found.offset < table_end || found.size < 16 || found.size > largest ||
                found.offset + found.size > file_size)
                return fail("GSM-Abschnitt liegt außerhalb der sicheren Grenzen.");
            return std::optional<Section>(found);
        }
    return std::optional<Section>();
}

Result<std::vector<std::uint8_t>> read_section_prefix(scene3d::ModelFile& file, const Section& section,
                                                      std::uint64_t limit) {
    if (auto sought = file.seek(section.offset); !sought)
        return fail("GSM-Abschnitt kann nicht angesteuert werden: " + sought.error());
    // The limit counts payload, so the 16 header bytes are added unless that sum would overflow.
    // With a limit of 65,536, a section of 100,000 bytes gives 65,552 bytes and one of 5,000 gives
    // all 5,000.
    const std::uint64_t wanted = limit > std::numeric_limits<std::uint64_t>::max() - 16
                                     ? section.size
                                     : std::min(limit + 16, section.size);
    auto bytes = read_exact(file, static_cast<std::size_t>(wanted));
    if (!bytes) return fail("GSM-Abschnitt kann nicht gelesen werden: " + bytes.error());
    if (std::memcmp(bytes->data(), section.id.data(), 4) != 0)
        return fail("GSM-Abschnitt besitzt keinen passenden Kopf.");
    return bytes;
}

Result<model_preview::RgbImage> decode_preview(std::span<const std::uint8_t> s, std::uint32_t side) {
    if (s.size() < 16 || !starts_with(s, "FFIG"))
        return fail("GSM-Preview-Abschnitt besitzt keinen gültigen Kopf.");
    // The MIME type is a zero-terminated string within the first 64 bytes after the header, and
    // the picture follows the zero directly. For image/png, nine characters, the picture starts at
    // 16 + 9 + 1 = 26.
    const auto mime_area = s.subspan(16, std::min<std::size_t>(s.size() - 16, 64));
    const auto nul = std::find(mime_area.begin(), mime_area.end(), std::uint8_t{0});
    if (nul == mime_area.end()) return fail("GSM-Preview enthält keinen begrenzten MIME-Typ.");
    const std::string_view mime_raw(reinterpret_cast<const char*>(mime_area.data()),
                                    static_cast<std::size_t>(nul - mime_area.begin()));
    if (!text::is_valid_utf8(mime_raw)) return fail("GSM-Preview-MIME-Typ ist ungültig.");
    const std::string mime = text::ascii_lower(mime_raw);
    const auto picture = s.subspan(16 + mime_raw.size() + 1);

    vips_images::ensure_vips_started();
    vips_images::Image image;
    // libvips takes a non-const pointer but does not copy the buffer, so the section bytes must
    // outlive the image, whose pixels are decoded later.
    void* data = const_cast<std::uint8_t*>(picture.data());
    int status = 0;
    // The declared type and the leading signature must agree, so a loader runs only on data that
    // at least begins in its format.
    if (mime == "image/png" && starts_with(picture, "\x89PNG\r\n\x1A\n"))
        status = vips_pngload_buffer(data, picture.size(), image.out(), nullptr);
    else if (mime == "image/gif" && (starts_with(picture, "GIF87a") || starts_with(picture, "GIF89a")))
        status = vips_gifload_buffer(data, picture.size(), image.out(), nullptr);
    else if ((mime == "image/jpg" || mime == "image/jpeg") && starts_with(picture, "\xFF\xD8\xFF"))
        status = vips_jpegload_buffer(data, picture.size(), image.out(), nullptr);
    else
        return fail("GSM-Preview verwendet kein unterstütztes PNG-, GIF- oder JPEG-Bild.");
    if (status != 0 || !image) return fail(kUndecodable + vips_images::vips_error_text());
    // The loaders read the header lazily: sides and memory are bounded before a pixel is decoded.
    const auto width = static_cast<std::uint64_t>(vips_image_get_width(image.get()));
    const auto height = static_cast<std::uint64_t>(vips_image_get_height(image.get()));
    if (width > kMaxSide || height > kMaxSide)
        return fail(kUndecodable + "Bild überschreitet 8192 Pixel je Seite");
    const auto pixel = static_cast<std::uint64_t>(vips_image_get_bands(image.get())) *
                       vips_format_sizeof(vips_image_get_format(image.get()));
    // The side check alone is not enough: 8192 by 8192 pixels of three bytes need 201,326,592
    // bytes and are refused, while 8192 by 5461 need 134,209,536 and still fit.
    if (width * height * pixel > kMaxAllocation)
        return fail(kUndecodable + "Speichergrenze des Decoders überschritten");
    auto fitted =
        stored_picture::fit_and_flatten(image.get(), model_preview::effective_side(side), kBackground);
    if (!fitted) return fail(kUndecodable + fitted.error());
    return fitted;
}

Result<model_preview::RgbImage> render_gsm_thumbnail(const scene3d::ModelSource& source, std::uint32_t side) {
    // Opening, reading and decoding happen inside the locked call, and the file object is local to
    // it, so it is closed before the lock is released.
    auto locked = GSM_PREVIEW_LOCK().with([&](std::monostate&) -> Result<model_preview::RgbImage> {
        auto file = validate_gsm_source(source);
        if (!file) return fail(file.error());
        const SectionId ids[] = {kPreviewId};
        auto section = find_section(*file, ids, kMaxPreviewSection);
        if (!section) return fail(section.error());
        if (!*section) return fail("GSM-Objekt enthält keine gespeicherte Preview Picture.");
        // Passing the section's own size as the limit loads it whole, since the smaller of size +
        // 16 and size is size.
        auto bytes = read_section_prefix(*file, **section, (*section)->size);
        if (!bytes) return fail(bytes.error());
        return decode_preview(*bytes, side);
    });
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

Result<std::string> read_source_text(const scene3d::ModelSource& source) {
    auto file = validate_gsm_source(source);
    if (!file) return fail(file.error());
    auto section = find_section(*file, kSourceIds, kMaxSourceSection);
    if (!section) return fail(section.error());
    if (!*section) return fail("GSM-Objekt enthält keinen unterstützten GDL-Quelltextabschnitt.");
    auto bytes = read_section_prefix(*file, **section, kSourceLimit);
    if (!bytes) return fail(bytes.error());
    // The lookup refused sections under 16 bytes, so this cut is valid. The text ends at the first
    // zero byte or, without one, at the end of what was loaded, where the limit may have split a
    // multi-byte character.
    const auto body = std::span<const std::uint8_t>(*bytes).subspan(16);
    const auto end = std::find(body.begin(), body.end(), std::uint8_t{0});
    std::string_view raw(reinterpret_cast<const char*>(body.data()),
                         static_cast<std::size_t>(end - body.begin()));
    std::string decoded = text::lossy_utf8(raw);
    if (decoded.starts_with("\xEF\xBB\xBF")) decoded.erase(0, 3);
    return decoded;
}

} // namespace kestrova::gsm_preview
