#include "metadata/native_metadata.hpp"

#include "core/file_ops.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "metadata/exif_reader.hpp"
#include "platform/native_lock.hpp"

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <fmt/format.h>

#include <array>
#include <optional>

namespace kestrova::native_metadata {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kContentKeys = {"keywords", "description", "altText",
                                                          "ocrText",  "persons",     "rating"};

constexpr const char* kCannotOpen = "Exiv2 konnte die Bilddatei nicht öffnen.";
constexpr const char* kUnknownFormat = "Exiv2 erkennt das Bildformat nicht.";
constexpr const char* kCannotWrite = "Exiv2 kann für dieses Bildformat keine Metadaten schreiben.";
constexpr const char* kCopyFailed = "Exiv2 konnte die Bilddaten nicht verlustfrei kopieren.";
constexpr const char* kReplaceFailed = "Die Bilddatei konnte nicht sicher ersetzt werden.";

struct Update {
    std::optional<std::uint16_t> orientation;
};

Result<Update> parse_update(std::string_view text) {
    if (!text::is_valid_utf8(text)) return fail("Metadaten-Update ist kein gültiges UTF-8.");
    auto value = json::parse(text);
    if (!value) return fail(value.error());
    if (!value->is_object()) return fail("Metadaten-Update ist kein Objekt.");
    const Json* orientation = json::optional_field(*value, "orientation");
    for (std::string_view key : kContentKeys) {
        if (!value->contains(key)) continue;
        if (orientation) return fail("Ausrichtung und Inhaltsmetadaten müssen getrennt geschrieben werden.");
        return fail("Inhaltsmetadaten können noch nicht in Bilddateien geschrieben werden.");
    }
    Update update;
    if (orientation) {
        // EXIF knows eight orientations; anything else would leave a file that readers disagree on.
        auto v = json::as_integer(*orientation, 1, 8, "an orientation from 1 to 8");
        if (!v) return fail("Ausrichtung ist ungültig.");
        update.orientation = static_cast<std::uint16_t>(*v);
    }
    return update;
}

// The file's bytes with the update applied by exiv2; the pixel data is copied through unchanged.
Result<std::string> rewritten_bytes(const std::string& original, const Update& update) {
    metadata::init_exiv2_once();
    Exiv2::Image::AutoPtr image;
    try {
        image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(original.data()),
                                          static_cast<long>(original.size()));
    } catch (const std::exception&) {
        return fail(kUnknownFormat);
    }
    if (!image.get() || !image->good()) return fail(kUnknownFormat);
    if (image->imageType() == Exiv2::ImageType::webp)
        return fail("WebP unterstützt in Kestrova nur Inhaltsmetadaten.");
    // exiv2 keeps PNG EXIF in a text chunk that other readers ignore; only JPEG is written for now.
    if (image->imageType() != Exiv2::ImageType::jpeg) return fail(kCannotWrite);
    try {
        image->readMetadata();
    } catch (const std::exception&) {
        return fail(kCannotOpen);
    }
    try {
        if (update.orientation) {
            image->exifData()["Exif.Image.Orientation"] = *update.orientation;
            // A stale XMP orientation would contradict the EXIF one in readers that prefer XMP.
            Exiv2::XmpData& xmp = image->xmpData();
            auto it = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
            if (it != xmp.end())
                it->setValue(std::to_string(*update.orientation));
            else
                image->writeXmpFromPacket(true);
        } else {
            image->writeXmpFromPacket(true);
        }
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        if (io.open() != 0) return fail(kCopyFailed);
        const long size = io.size();
        if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxImageBytes + (16u << 20))
            return fail(kCopyFailed);
        std::string out(static_cast<std::size_t>(size), '\0');
        io.seek(0, Exiv2::BasicIo::beg);
        const long got = io.read(reinterpret_cast<Exiv2::byte*>(out.data()), size);
        io.close();
        if (got != size) return fail(kCopyFailed);
        return out;
    } catch (const std::exception& e) {
        return fail(e.what()[0] ? e.what() : kCopyFailed);
    }
}

} // namespace

fs::path temporary_sibling(const fs::path& file) {
    fs::path name = "." + file.filename().native() + ".kestrova-" + text::ascii_upper(ids::new_uuid_v4());
    return file.parent_path() / name;
}

Result<void> update_image_metadata(const fs::path& file, std::string_view update_text) {
    using native_framework_lock::Family;
    return native_framework_lock::with(Family::Metadata, [&]() -> Result<void> {
        if (auto p = native_bridge::path_argument(file, "Metadaten-Quelldateipfad"); !p)
            return fail(p.error());
        if (auto t = native_bridge::text_argument(update_text,
                                                  "Metadaten-Update enthält ein ungültiges Nullzeichen.");
            !t)
            return fail(t.error());
        auto update = parse_update(update_text);
        if (!update) return fail(update.error());

        auto original = file_ops::read_file_if_exists(file, kMaxImageBytes);
        if (!original || !*original) return fail(kCannotOpen);
        auto bytes = rewritten_bytes(**original, *update);
        if (!bytes) return fail(bytes.error());

        const fs::path temporary = temporary_sibling(file);
        std::error_code ec;
        const auto discard = [&] { fs::remove(temporary, ec); };
        if (auto written = file_ops::write_file_synced(temporary, *bytes); !written) {
            discard();
            return fail(
                fmt::format("Die geänderte Bilddatei konnte nicht geschrieben werden: {}", written.error()));
        }
        if (auto replaced = file_ops::replace_keeping_attributes(temporary, file); !replaced) {
            discard();
            return fail(fmt::format("{} {}", kReplaceFailed, replaced.error()));
        }
        return {};
    });
}

} // namespace kestrova::native_metadata
