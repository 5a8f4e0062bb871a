/*
 * Finds the first JPEG near the start of a Cinema 4D file and renders it as a thumbnail.
 * render_c4d_thumbnail() checks extension and size, then under the lock reads the head of the
 * file, has extract_preview() locate the JPEG, and passes that byte range to libvips for decoding
 * and stored_picture for scaling and flattening. extract_preview() walks the JPEG markers itself,
 * so the dimensions are bounded before a decoder sees the data.
 */
#include "scene3d/c4d_preview.hpp"

#include "core/byte_order.hpp"
#include "platform/vips_image.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/stored_picture.hpp"

#include <algorithm>
#include <cstring>

namespace kestrova::c4d_preview {

namespace {

constexpr std::uint64_t kMinBytes = 48;
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 32;
// Upper bound on the bytes held in memory. A preview has to end within them, whatever the size of
// the file.
constexpr std::size_t kReadLimit = 16 * 1024 * 1024;
// The preview is written right behind the header; a JPEG further in belongs to the scene, not to us.
constexpr std::size_t kSearchWindow = 65'536;
constexpr stored_picture::Rgb kBackground{246, 244, 239};

bool start_of_frame(std::uint8_t m) {
    // The gaps at C4, C8 and CC are deliberate: those codes lie in the same range but carry no
    // frame header with dimensions.
    return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
           (m >= 0xCD && m <= 0xCF);
}

// From the start of scan on, the first FF D9 outside stuffed bytes and restart markers.
std::optional<std::size_t> end_of_image(std::span<const std::uint8_t> d, std::size_t from) {
    std::size_t i = from;
    while (i + 1 < d.size()) {
        if (d[i] != 0xFF) {
            ++i;
            continue;
        }
        const std::uint8_t next = d[i + 1];
        if (next == 0xD9) return i;
        // In scan data FF 00 stands for a literal FF and D0 to D7 are restart markers, so the pair
        // is stepped over and the search goes on.
        if (next == 0x00 || next == 0xFF || (next >= 0xD0 && next <= 0xD7))
            i += 2;
        else
            ++i;
    }
    return std::nullopt;
}

} // namespace

Guarded<std::monostate>& C4D_PREVIEW_LOCK() {
    static Guarded<std::monostate> lock("Die Cinema-4D-Vorschausperre ist beschädigt.");
    return lock;
}

Result<std::pair<std::size_t, std::size_t>> extract_preview(std::span<const std::uint8_t> d) {
    const std::size_t n = d.size();
    if (n < 4 || std::memcmp(d.data(), "QC4D", 4) != 0)
        return fail("Datei besitzt keinen gültigen Cinema-4D-Header.");
    const std::size_t window = std::min(n, kSearchWindow);
    std::optional<std::size_t> start;
    // The three start bytes must lie inside the window, but the JPEG may run on beyond it.
    for (std::size_t j = 0; j + 3 <= window; ++j)
        if (d[j] == 0xFF && d[j + 1] == 0xD8 && d[j + 2] == 0xFF) {
            start = j;
            break;
        }
    if (!start) return fail("Cinema-4D-Datei enthält keine gespeicherte Dokumentvorschau.");
    const std::size_t J = *start;
    if (J + 3 >= n) return fail("Cinema-4D-JPEG ist unvollständig.");
    bool dimensions = false;
    // Position of the FF that opens the first marker after the two start bytes. Each turn of the
    // loop begins on such an FF.
    std::size_t p = J + 2;
    // Every successful exit passes through here, so a JPEG that ends without a frame header is
    // refused. `end` is exclusive.
    const auto finish = [&](std::size_t end) -> Result<std::pair<std::size_t, std::size_t>> {
        if (!dimensions) return fail("Cinema-4D-JPEG enthält keine Bildabmessungen.");
        return std::pair{J, end};
    };
    for (;;) {
        if (p >= n || d[p] != 0xFF) return fail("Cinema-4D-JPEG enthält einen ungültigen Marker.");
        // A marker may be preceded by any number of FF fill bytes; afterwards p is on the marker
        // code.
        while (p < n && d[p] == 0xFF)
            ++p;
        if (p >= n) return fail("Cinema-4D-JPEG ist hinter einem Marker abgeschnitten.");
        const std::uint8_t m = d[p];
        // These markers have no length field, so the next marker follows directly.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            if (p + 2 >= n) return fail("Cinema-4D-JPEG ist unvollständig.");
            p += 1;
            continue;
        }
        if (m == 0xD9) return finish(p + 1);
        if (m == 0xDA) {
            // Scan data has no length, so the end is searched for byte by byte. Later segments
            // between scans are not parsed.
            const auto k = p + 2 >= n ? std::nullopt : end_of_image(d, p + 1);
            if (!k) return fail("Cinema-4D-JPEG besitzt keinen Abschlussmarker.");
            return finish(*k + 2);
        }
        if (p + 3 > n) return fail("Cinema-4D-JPEG-Segment ist abgeschnitten.");
        const std::uint32_t L = load_be16(d.data() + p + 1);
        if (L < 2) return fail("Cinema-4D-JPEG besitzt eine ungültige Segmentlänge.");
        // The length counts its own two bytes but not the marker: with p = 10 and L = 16 the next
        // marker starts at 27.
        const std::size_t end = p + 1 + L;
        if (end > n) return fail("Cinema-4D-JPEG-Segment reicht über den sicheren Dateivorlauf hinaus.");
        if (start_of_frame(m)) {
            if (p + 8 > n) return fail("Cinema-4D-JPEG-Abmessungen fehlen.");
            // Behind the code come two length bytes and one precision byte, then height before
            // width, both big-endian.
            const std::uint64_t height = load_be16(d.data() + p + 4), width = load_be16(d.data() + p + 6);
            // The area limit equals 8192 by 4096, so a picture with both sides at the maximum is
            // refused.
            if (height < 1 || height > 8192 || width < 1 || width > 8192 || width * height > 33'554'432)
                return fail("Cinema-4D-Vorschau überschreitet das sichere Bildlimit.");
            dimensions = true;
        }
        // At least two bytes, the next marker, must follow the segment.
        if (p + L + 2 >= n) return fail("Cinema-4D-JPEG ist unvollständig.");
        p = end;
    }
}

Result<model_preview::RgbImage> render_c4d_thumbnail(const std::filesystem::path& path, std::uint32_t side) {
    if (!scene3d::has_extension(path, "c4d")) return fail("Der Cinema-4D-Previewpfad unterstützt nur C4D.");
    auto file = scene3d::open_model_file(path);
    if (!file) return fail("Cinema-4D-Datei kann nicht gelesen werden: " + file.error());
    if (file->size() < kMinBytes || file->size() > kMaxBytes)
        return fail("Cinema-4D-Dateigröße liegt außerhalb des sicheren Bereichs.");
    auto locked = C4D_PREVIEW_LOCK().with([&](std::monostate&) -> Result<model_preview::RgbImage> {
        std::vector<std::uint8_t> head(
            static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kReadLimit)));
        std::size_t filled = 0;
        // A read may deliver less than requested, so it is repeated until the buffer is full or
        // the file ends.
        while (filled < head.size()) {
            auto n = file->read_some(head.data() + filled, head.size() - filled);
            if (!n) return fail("Cinema-4D-Dateivorschau kann nicht gelesen werden: " + n.error());
            if (*n == 0) break;
            filled += *n;
        }
        // Cuts off the unread zero bytes so that the marker walk sees only file content.
        head.resize(filled);
        auto range = extract_preview(head);
        if (!range) return fail(range.error());
        vips_images::ensure_vips_started();
        vips_images::Image decoded;
        // libvips reads from this buffer without copying it, so `head` must outlive `decoded`; it
        // is declared first for that reason.
        if (vips_jpegload_buffer(head.data() + range->first, range->second - range->first, decoded.out(),
                                 nullptr) != 0)
            return fail("Cinema-4D-Dokumentvorschau kann nicht dekodiert werden: " +
                        vips_images::vips_error_text());
        auto picture =
            stored_picture::fit_and_flatten(decoded.get(), model_preview::effective_side(side), kBackground);
        if (!picture)
            return fail("Cinema-4D-Dokumentvorschau kann nicht dekodiert werden: " + picture.error());
        return picture;
    });
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

} // namespace kestrova::c4d_preview
