#include "metadata/native_metadata.hpp"

#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "metadata/container_writers.hpp"
#include "metadata/exif_reader.hpp"
#include "metadata/image_access.hpp"
#include "metadata/original_writes.hpp"
#include "platform/native_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::native_metadata {
namespace {

thread_local FolderSyncBatch* g_folder_batch = nullptr;

namespace fs = std::filesystem;
using metadata::NativeImageMetadata;
using metadata::NativeMetadataViewerEntry;
using metadata::ReadDepth;

constexpr std::array<std::string_view, 6> kContentKeys = {"keywords", "description", "altText",
                                                          "ocrText",  "persons",     "rating"};

constexpr const char* kCannotOpen = "Exiv2 konnte die Bilddatei nicht öffnen.";
constexpr const char* kUnknownFormat = "Exiv2 erkennt das Bildformat nicht.";
constexpr const char* kCannotWrite = "Exiv2 kann für dieses Bildformat keine Metadaten schreiben.";
constexpr const char* kCopyFailed = "Exiv2 konnte die Bilddaten nicht verlustfrei kopieren.";
constexpr const char* kReplaceFailed = "Die Bilddatei konnte nicht sicher ersetzt werden.";
constexpr const char* kXmpFailed = "Exiv2 konnte die Metadaten nicht als XMP serialisieren.";
constexpr std::size_t kMaxValueUnits = 4096;

// ---- reading --------------------------------------------------------------------------------------------

Exiv2::Image::AutoPtr open_image(std::string_view bytes) {
    metadata::init_exiv2_once();
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                           static_cast<long>(bytes.size()));
    if (!image.get() || !image->good()) throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed);
    return image;
}

// At most 4096 UTF-16 units; a longer text keeps 4093 and gets "…".
std::string bounded_value(std::string text, bool& truncated) {
    if (!text::is_valid_utf8(text)) text = text::lossy_utf8(text);
    if (text::count_utf16_units(text) <= kMaxValueUnits) return text;
    truncated = true;
    std::size_t units = 0, at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t u = len == 4 ? 2 : 1;
        if (units + u > kMaxValueUnits - 3) break;
        units += u;
        at += len;
    }
    text.resize(at);
    return text + "…";
}

std::vector<std::string> non_empty_strings(const Exiv2::Value& value) {
    std::vector<std::string> out;
    if (value.typeId() == Exiv2::langAlt) {
        for (const auto& [lang, s] : static_cast<const Exiv2::LangAltValue&>(value).value_)
            if (!s.empty()) out.push_back(s);
        return out;
    }
    for (long i = 0; i < value.count(); ++i)
        if (auto s = value.toString(i); !s.empty()) out.push_back(std::move(s));
    return out;
}

const Exiv2::Xmpdatum* find_xmp(const Exiv2::XmpData& xmp, const char* key) {
    auto it = xmp.findKey(Exiv2::XmpKey(key));
    return it == xmp.end() ? nullptr : &*it;
}

// The x-default alternative of a language alternative, else its first; the text of a simple property.
std::optional<std::string> xmp_string(const Exiv2::XmpData& xmp, const char* key) {
    const Exiv2::Xmpdatum* d = find_xmp(xmp, key);
    if (!d) return std::nullopt;
    if (d->value().typeId() == Exiv2::langAlt) {
        const auto& alts = static_cast<const Exiv2::LangAltValue&>(d->value()).value_;
        if (auto it = alts.find("x-default"); it != alts.end()) return it->second;
        if (!alts.empty()) return alts.begin()->second;
        return std::nullopt;
    }
    if (d->value().typeId() != Exiv2::xmpText) return std::nullopt;
    return d->value().toString();
}

std::vector<std::string> xmp_list(const Exiv2::XmpData& xmp, const char* key) {
    const Exiv2::Xmpdatum* d = find_xmp(xmp, key);
    return d ? non_empty_strings(d->value()) : std::vector<std::string>{};
}

std::vector<std::string> iptc_keywords(const Exiv2::IptcData& iptc) {
    std::vector<std::string> out;
    for (const auto& d : iptc)
        if (d.key() == "Iptc.Application2.Keywords")
            if (auto s = d.value().toString(); !s.empty()) out.push_back(s);
    return out;
}

std::optional<std::uint8_t> rating_of(const Exiv2::XmpData& xmp) {
    auto text = xmp_string(xmp, "Xmp.xmp.Rating");
    if (!text) return std::nullopt;
    const std::string_view t = text::trim(*text);
    long value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // A rejected photo (-1) or a value outside a byte counts as no rating.
    if (ec != std::errc() || end != t.data() + t.size() || value < 0 || value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::vector<std::string> finder_tags(const fs::path& file) {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::getxattr(file.c_str(), "user.xdg.tags", buffer.data(), buffer.size());
    std::vector<std::string> tags;
    if (n <= 0) return tags;
    std::string_view all(buffer.data(), static_cast<std::size_t>(n));
    while (!all.empty()) {
        const auto comma = all.find(',');
        const std::string_view tag = text::trim(all.substr(0, comma));
        if (!tag.empty()) tags.push_back(text::lossy_utf8(tag));
        if (comma == std::string_view::npos) break;
        all.remove_prefix(comma + 1);
    }
    return tags;
}

// The display text of one XMP property; containers of structures and arrays are counted from the entries
// that follow them, as exiv2 lists members right after their container.
std::string xmp_value_text(const Exiv2::XmpData& xmp, Exiv2::XmpData::const_iterator it) {
    const Exiv2::Value& v = it->value();
    const auto type = v.typeId();
    if (type == Exiv2::langAlt || type == Exiv2::xmpBag || type == Exiv2::xmpSeq || type == Exiv2::xmpAlt) {
        auto strings = non_empty_strings(v);
        if (!strings.empty()) {
            std::string joined;
            for (const auto& s : strings)
                joined += (joined.empty() ? "" : ", ") + s;
            return joined;
        }
        return fmt::format("<{} Werte>", v.count());
    }
    const auto& xv = static_cast<const Exiv2::XmpValue&>(v);
    const bool is_struct = xv.xmpStruct() == Exiv2::XmpValue::xsStruct;
    const bool is_array = xv.xmpArrayType() != Exiv2::XmpValue::xaNone;
    if (!is_struct && !is_array) return v.toString();
    const std::string key = it->key();
    std::size_t members = 0;
    for (auto next = std::next(it); next != xmp.end(); ++next) {
        const std::string k = next->key();
        if (!k.starts_with(key) || k.size() <= key.size()) break;
        const std::string_view rest = std::string_view(k).substr(key.size());
        if (is_struct && rest.starts_with('/') && rest.find_first_of("/[", 1) == std::string_view::npos)
            ++members;
        if (is_array && rest.starts_with('[') && rest.find(']') == rest.size() - 1) ++members;
        if (!rest.starts_with('/') && !rest.starts_with('[')) break;
    }
    return is_struct ? fmt::format("<{} Felder>", members) : fmt::format("<{} Werte>", members);
}

void raw_entries(const Exiv2::Image& image, NativeImageMetadata& out) {
    const auto add = [&](NativeMetadataViewerEntry entry) {
        if (out.rawEntries.size() >= metadata::kMaxRawEntries) {
            out.rawEntriesTruncated = true;
            return false;
        }
        entry.value = bounded_value(std::move(entry.value), out.rawEntriesTruncated);
        out.rawEntries.push_back(std::move(entry));
        return true;
    };
    const Exiv2::XmpData& xmp = image.xmpData();
    for (auto it = xmp.begin(); it != xmp.end(); ++it) {
        std::string ns;
        try {
            ns = Exiv2::XmpProperties::ns(it->groupName());
        } catch (const std::exception&) {
        }
        if (!add({.path = it->groupName() + ":" + it->tagName(),
                  .namespace_ = ns,
                  .prefix = it->groupName(),
                  .name = it->tagName(),
                  .value = xmp_value_text(xmp, it)}))
            return;
    }
    for (const auto& d : image.iptcData())
        if (!add({.path = d.key(),
                  .namespace_ = "",
                  .prefix = "Iptc." + d.recordName(),
                  .name = d.tagName(),
                  .value = d.value().toString()}))
            return;
}

// The caption and OCR text as XMP holds them, before any fallback to EXIF.
struct XmpTexts {
    std::optional<std::string> caption;
    std::optional<std::string> ocr;
};

// The content fields XMP gives (keywords from its subject, persons, alt text, rating); the caption and OCR
// text come back unset where XMP has none, for the caller's fallbacks.
XmpTexts read_xmp_fields(const Exiv2::XmpData& xmp, NativeImageMetadata& out) {
    out.keywords = xmp_list(xmp, "Xmp.dc.subject");
    out.persons = xmp_list(xmp, "Xmp.iptcExt.PersonInImage");
    if (const Exiv2::Xmpdatum* alt = find_xmp(xmp, "Xmp.iptc.AltTextAccessibility");
        alt && alt->value().typeId() == Exiv2::langAlt) {
        const auto& alts = static_cast<const Exiv2::LangAltValue&>(alt->value()).value_;
        const auto get = [&](const char* lang) -> std::optional<std::string> {
            auto it = alts.find(lang);
            return it == alts.end() ? std::nullopt : std::optional(it->second);
        };
        auto x_default = get("x-default");
        AccessibilityAltText text{.xDefault = "", .de = get("de"), .en = get("en")};
        if (x_default || text.de || text.en) {
            text.xDefault = x_default ? *x_default : text.de ? *text.de : text.en ? *text.en : "";
            out.altText = std::move(text);
        }
    }
    out.rating = rating_of(xmp);
    XmpTexts texts{.caption = xmp_string(xmp, "Xmp.dc.description"),
                   .ocr = xmp_string(xmp, "Xmp.Kestrova.OCRText")};
    if (!texts.ocr) texts.ocr = xmp_string(xmp, "Xmp.exif.UserComment");
    return texts;
}

void set_texts(XmpTexts texts, NativeImageMetadata& out) {
    if (texts.caption && !texts.caption->empty()) out.caption = std::move(texts.caption);
    if (texts.ocr && !texts.ocr->empty()) out.ocrText = text::lossy_utf8(*texts.ocr);
}

NativeImageMetadata read_from(Exiv2::Image& image, const fs::path& file, ReadDepth depth) {
    NativeImageMetadata out;
    const Exiv2::XmpData& xmp = image.xmpData();
    const Exiv2::ExifData& exif = image.exifData();
    XmpTexts texts = read_xmp_fields(xmp, out);
    out.iptcKeywords = iptc_keywords(image.iptcData());
    // A write mirrors keywords into IPTC; keywords only IPTC holds must not get lost by it.
    if (!find_xmp(xmp, "Xmp.dc.subject")) out.keywords = out.iptcKeywords;

    if (!texts.caption) {
        auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.ImageDescription"));
        if (it != exif.end()) texts.caption = it->value().toString();
    }
    if (!texts.caption && image.imageType() == Exiv2::ImageType::png && !image.comment().empty())
        texts.caption = image.comment();
    if (!texts.ocr) {
        auto it = exif.findKey(Exiv2::ExifKey("Exif.Photo.UserComment"));
        if (it != exif.end()) {
            if (const auto* comment = dynamic_cast<const Exiv2::CommentValue*>(&it->value()))
                texts.ocr = comment->comment();
            else
                texts.ocr = it->value().toString();
        }
    }
    set_texts(std::move(texts), out);

    if (depth == ReadDepth::Content) return out;
    out.finderTags = finder_tags(file);
    out.formatIdentifier = image.mimeType();
    out.pixelWidth = static_cast<std::uint32_t>(std::max(0, image.pixelWidth()));
    out.pixelHeight = static_cast<std::uint32_t>(std::max(0, image.pixelHeight()));
    raw_entries(image, out);
    return out;
}

// ---- updating -------------------------------------------------------------------------------------------

struct Update {
    std::optional<std::uint16_t> orientation;
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> description;
    std::optional<AccessibilityAltText> altText;
    std::optional<std::string> ocrText;
    std::optional<std::vector<std::string>> persons;
    std::optional<std::int64_t> rating;
    bool content = false;
};

// The non-empty strings of an array; nothing for a value of another type.
std::optional<std::vector<std::string>> string_array(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const Json& v : value)
        if (v.is_string() && !v.get_ref<const std::string&>().empty()) out.push_back(v.get<std::string>());
    return out;
}

Result<Update> parse_update(std::string_view text) {
    if (!text::is_valid_utf8(text)) return fail("Metadaten-Update ist kein gültiges UTF-8.");
    auto value = json::parse(text);
    if (!value) return fail(value.error());
    if (!value->is_object()) return fail("Metadaten-Update ist kein Objekt.");
    const Json& u = *value;
    const Json* orientation = json::optional_field(u, "orientation");
    Update update;
    for (std::string_view key : kContentKeys)
        update.content = update.content || u.contains(key);
    if (update.content && orientation)
        return fail("Ausrichtung und Inhaltsmetadaten müssen getrennt geschrieben werden.");
    if (orientation) {
        // EXIF knows eight orientations; anything else would leave a file that readers disagree on.
        auto v = json::as_integer(*orientation, 1, 8, "an orientation from 1 to 8");
        if (!v) return fail("Ausrichtung ist ungültig.");
        update.orientation = static_cast<std::uint16_t>(*v);
        return update;
    }
    if (u.contains("keywords")) {
        update.keywords = string_array(u["keywords"]);
        if (!update.keywords) return fail("Stichwörter sind ungültig.");
    }
    if (u.contains("description")) {
        if (!u["description"].is_string()) return fail("Bildbeschreibung ist ungültig.");
        update.description = u["description"].get<std::string>();
    }
    if (u.contains("altText")) {
        const Json& a = u["altText"];
        if (!a.is_object()) return fail("Alternativtext ist ungültig.");
        constexpr const char* kAltFailed =
            "Alternativtext konnte nicht als IPTC/XMP-Barrierefreiheitsfeld geschrieben werden.";
        if (!a.contains("xDefault") || !a["xDefault"].is_string()) return fail(kAltFailed);
        AccessibilityAltText alt{.xDefault = a["xDefault"].get<std::string>(), .de = {}, .en = {}};
        for (auto [key, target] : {std::pair{"de", &alt.de}, std::pair{"en", &alt.en}}) {
            if (!a.contains(key)) continue;
            if (!a[key].is_string()) return fail(kAltFailed);
            *target = a[key].get<std::string>();
        }
        update.altText = std::move(alt);
    }
    if (u.contains("ocrText")) {
        if (!u["ocrText"].is_string()) return fail("OCR-Metadatum ist ungültig.");
        update.ocrText = u["ocrText"].get<std::string>();
    }
    if (u.contains("persons")) {
        update.persons = string_array(u["persons"]);
        if (!update.persons) return fail("Personenmetadaten sind ungültig.");
    }
    if (u.contains("rating")) {
        if (!u["rating"].is_number()) return fail("Bewertung ist ungültig.");
        const double r = std::trunc(u["rating"].get<double>());
        if (!std::isfinite(r)) return fail("Bewertung konnte nicht gesetzt werden.");
        update.rating = std::min<std::int64_t>(static_cast<std::int64_t>(std::max(r, -1e15)), 5);
    }
    return update;
}

// Removes a property with its members.
void erase_xmp(Exiv2::XmpData& xmp, const std::string& key) {
    for (auto it = xmp.begin(); it != xmp.end();) {
        const std::string k = it->key();
        if (k == key || k.starts_with(key + "[") || k.starts_with(key + "/"))
            it = xmp.erase(it);
        else
            ++it;
    }
}

void set_bag(Exiv2::XmpData& xmp, const std::string& key, const std::vector<std::string>& values) {
    erase_xmp(xmp, key);
    Exiv2::XmpArrayValue bag(Exiv2::xmpBag);
    for (const auto& v : values)
        bag.read(v);
    xmp.add(Exiv2::XmpKey(key), &bag);
}

void set_lang_alt(Exiv2::XmpData& xmp, const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& values, bool keep_others) {
    Exiv2::LangAltValue alt;
    if (const Exiv2::Xmpdatum* old = find_xmp(xmp, key.c_str());
        keep_others && old && old->value().typeId() == Exiv2::langAlt)
        alt.value_ = static_cast<const Exiv2::LangAltValue&>(old->value()).value_;
    for (const auto& [lang, text] : values)
        alt.value_[lang] = text;
    erase_xmp(xmp, key);
    xmp.add(Exiv2::XmpKey(key), &alt);
}

void set_text(Exiv2::XmpData& xmp, const std::string& key, const std::string& text) {
    erase_xmp(xmp, key);
    Exiv2::XmpTextValue value(text);
    xmp.add(Exiv2::XmpKey(key), &value);
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// IPTC keywords are written only where the block is (or becomes) UTF-8: another declared charset would turn
// them into mojibake for readers that honour it.
void mirror_iptc_keywords(Exiv2::IptcData& iptc, const std::vector<std::string>& keywords) {
    constexpr const char* kUtf8 = "\x1b%G";
    auto charset = iptc.findKey(Exiv2::IptcKey("Iptc.Envelope.CharacterSet"));
    if (charset != iptc.end() && charset->value().toString() != kUtf8) return;
    for (auto it = iptc.begin(); it != iptc.end();)
        it = it->key() == "Iptc.Application2.Keywords" ? iptc.erase(it) : std::next(it);
    if (charset == iptc.end() && !keywords.empty()) iptc["Iptc.Envelope.CharacterSet"] = kUtf8;
    for (const auto& k : keywords) {
        Exiv2::StringValue v(k);
        iptc.add(Exiv2::IptcKey("Iptc.Application2.Keywords"), &v);
    }
}

void apply_content(Exiv2::Image& image, const Update& u, bool jpeg) {
    Exiv2::XmpData& xmp = image.xmpData();
    if (u.keywords) {
        set_bag(xmp, "Xmp.dc.subject", *u.keywords);
        if (jpeg) mirror_iptc_keywords(image.iptcData(), *u.keywords);
    }
    if (u.description) set_lang_alt(xmp, "Xmp.dc.description", {{"x-default", *u.description}}, true);
    if (u.altText) {
        // The whole list is replaced: an old alternative kept beside a new one would read back unequal.
        std::vector<std::pair<std::string, std::string>> alts = {{"x-default", u.altText->xDefault}};
        if (u.altText->de) alts.emplace_back("de", *u.altText->de);
        if (u.altText->en) alts.emplace_back("en", *u.altText->en);
        set_lang_alt(xmp, "Xmp.iptc.AltTextAccessibility", alts, false);
    }
    if (u.ocrText) {
        set_text(xmp, "Xmp.Kestrova.OCRText", *u.ocrText);
        if (!jpeg)
            set_lang_alt(xmp, "Xmp.exif.UserComment", {{"x-default", *u.ocrText}}, true);
        else if (is_ascii(*u.ocrText))
            image.exifData()["Exif.Photo.UserComment"] = "charset=Ascii " + *u.ocrText;
    }
    if (u.persons) set_bag(xmp, "Xmp.iptcExt.PersonInImage", *u.persons);
    if (u.rating) set_text(xmp, "Xmp.xmp.Rating", std::to_string(*u.rating));
}

// The rewritten file as pieces in file order: one, or for JPEG the new head and the original's own picture
// data.
using Pieces = std::vector<std::string_view>;
using BytesSink = std::function<Result<void>(const Pieces&)>;

std::string joined(const Pieces& pieces) {
    std::string out;
    for (std::string_view p : pieces)
        out.append(p);
    return out;
}

// Hands the rewritten file to the sink straight from exiv2's buffer: a copy of it would add one more file's
// worth to the peak. With `picture` (a JPEG's picture data from its start of scan), exiv2 was given the head
// only and must have rewritten it up to that same start of scan.
Result<void> pass_io_bytes(Exiv2::Image& image, std::string_view picture, const BytesSink& sink) {
    Exiv2::BasicIo& io = image.io();
    if (io.open() != 0) return fail(kCopyFailed);
    const long size = io.size();
    if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxImageBytes + (16u << 20)) {
        io.close();
        return fail(kCopyFailed);
    }
    const Exiv2::byte* data = io.mmap(false);
    if (data == nullptr) {
        io.close();
        return fail(kCopyFailed);
    }
    const std::string_view out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    Result<void> passed;
    if (picture.empty()) {
        passed = sink({out});
    } else {
        constexpr std::size_t kScanStart = 4; // the start-of-scan marker and its length field
        const auto head = metadata::metadata_regions(out);
        if (!head || head->front().size() + kScanStart != out.size() ||
            out.substr(out.size() - kScanStart) != picture.substr(0, kScanStart))
            passed = fail(kCopyFailed);
        else
            passed = sink({out.substr(0, out.size() - kScanStart), picture});
    }
    io.munmap();
    io.close();
    return passed;
}

// The form exiv2's JPEG segment writer encodes XMP in.
constexpr std::uint16_t kJpegXmpFormat =
    Exiv2::XmpParser::useCompactFormat | Exiv2::XmpParser::omitAllFormatting;

Result<std::string> xmp_packet(const Exiv2::XmpData& xmp) {
    std::string packet;
    if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) != 0)
        return fail(kXmpFailed);
    return packet;
}

// The update to write: given, or made from the file's current content metadata (`file` names it).
struct UpdateSource {
    const Update* fixed = nullptr;
    const UpdateFromCurrent* from_current = nullptr;
    const fs::path* file = nullptr;
};

Result<void> writable_as(int type, const Update& update) {
    if (type == Exiv2::ImageType::webp && !update.content)
        return fail("WebP unterstützt in Kestrova nur Inhaltsmetadaten.");
    if (type != Exiv2::ImageType::jpeg &&
        (update.orientation || (type != Exiv2::ImageType::png && type != Exiv2::ImageType::webp)))
        return fail(kCannotWrite);
    return {};
}

Result<void> rewritten_bytes(std::string_view original, const UpdateSource& source, const BytesSink& sink) {
    // JPEG: exiv2 gets the head up to the start of scan only and the picture data is written from the
    // original's own bytes, so the rewrite holds a new head beside the original, not a second whole file.
    std::string_view parsed = original;
    std::string_view picture;
    if (metadata::picture_format(original) == metadata::PictureFormat::Jpeg) {
        const auto regions = metadata::metadata_regions(original);
        if (regions && regions->front().size() + 4 <= original.size()) {
            parsed = original.substr(0, regions->front().size() + 4);
            picture = original.substr(regions->front().size());
        }
    }
    Exiv2::Image::AutoPtr image;
    try {
        image = open_image(parsed);
    } catch (const std::exception&) {
        return fail(kUnknownFormat);
    }
    if (!picture.empty() && image->imageType() != Exiv2::ImageType::jpeg) {
        // Not what exiv2 takes for a JPEG: it gets the whole file, as every other format does.
        picture = {};
        try {
            image = open_image(original);
        } catch (const std::exception&) {
            return fail(kUnknownFormat);
        }
    }
    const auto type = image->imageType();
    const bool jpeg = type == Exiv2::ImageType::jpeg;
    // A made update holds content keys only.
    if (auto ok = writable_as(type, source.fixed ? *source.fixed : Update{.content = true}); !ok) return ok;
    try {
        image->readMetadata();
    } catch (const std::exception&) {
        return fail(kCannotOpen);
    }
    Update made;
    if (!source.fixed) {
        Result<std::string> text = fail(kCannotOpen);
        try {
            text = (*source.from_current)(read_from(*image, *source.file, ReadDepth::Content));
        } catch (const std::exception& e) {
            return fail(e.what()[0] ? e.what() : kCannotOpen);
        }
        if (!text) return fail(text.error());
        auto parsed = parse_update(*text);
        if (!parsed) return fail(parsed.error());
        if (auto ok = writable_as(type, *parsed); !ok) return ok;
        made = std::move(*parsed);
    }
    const Update& update = source.fixed ? *source.fixed : made;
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
        } else if (update.content) {
            apply_content(*image, update, jpeg);
        } else {
            image->writeXmpFromPacket(true);
        }
        if (!jpeg) {
            auto packet = xmp_packet(image->xmpData());
            if (!packet) return fail(packet.error());
            auto bytes = type == Exiv2::ImageType::png ? metadata::write_png_xmp(original, *packet)
                                                       : metadata::write_webp_xmp(original, *packet);
            if (!bytes) return fail(bytes.error());
            return sink({*bytes});
        }
        if (update.content) {
            // Encoded once, in the segment writer's own form: the size checked is the size written, and the
            // writer takes this packet instead of encoding the same data a second time.
            std::string& packet = image->xmpPacket();
            packet.clear();
            if (Exiv2::XmpParser::encode(packet, image->xmpData(), kJpegXmpFormat) != 0)
                return fail(kXmpFailed);
            if (packet.size() > kMaxJpegXmpBytes)
                return fail(fmt::format("Die XMP-Metadaten wären mit {} Bytes zu groß für eine JPEG-Datei "
                                        "(höchstens 65.504 Bytes, Extended XMP wird nicht geschrieben). Die "
                                        "Datei wurde nicht verändert.",
                                        packet.size()));
            image->writeXmpFromPacket(true);
        }
        image->writeMetadata();
        return pass_io_bytes(*image, picture, sink);
    } catch (const std::exception& e) {
        return fail(e.what()[0] ? e.what() : kCopyFailed);
    }
}

} // namespace

fs::path temporary_sibling(const fs::path& file) {
    fs::path name = "." + file.filename().native() + ".kestrova-" + text::ascii_upper(ids::new_uuid_v4());
    return file.parent_path() / name;
}

Result<NativeImageMetadata> read_image_metadata(std::string_view bytes, const fs::path& file,
                                                ReadDepth depth) {
    using native_framework_lock::Family;
    return native_framework_lock::with(Family::Metadata, [&]() -> Result<NativeImageMetadata> {
        if (auto p = native_bridge::path_argument(file, "Metadaten-Quelldateipfad"); !p)
            return fail(p.error());
        Exiv2::Image::AutoPtr image;
        try {
            image = open_image(bytes);
            image->readMetadata();
        } catch (const std::exception&) {
            return fail(kCannotOpen);
        }
        try {
            return read_from(*image, file, depth);
        } catch (const std::exception& e) {
            return fail(e.what()[0] ? e.what() : kCannotOpen);
        }
    });
}

namespace {

// The packet decoded last and what it gave. A batch giving many files the same fields writes the same packet
// into each of them, and the same bytes decode to the same fields: the read-back of each copy then compares
// the packet instead of decoding it again. Touched only under the imaging lock.
struct DecodedPacket {
    std::string packet;
    Result<NativeImageMetadata> fields;
};
std::optional<DecodedPacket> g_last_decoded;

Result<NativeImageMetadata> decode_xmp_content(const std::string& packet) {
    metadata::init_exiv2_once();
    try {
        Exiv2::XmpData xmp;
        if (Exiv2::XmpParser::decode(xmp, packet) != 0) return fail(kCannotOpen);
        // Without a subject the full read takes the IPTC keywords, which this read does not see.
        if (!find_xmp(xmp, "Xmp.dc.subject")) return fail(kCannotOpen);
        NativeImageMetadata out;
        set_texts(read_xmp_fields(xmp, out), out);
        return out;
    } catch (const std::exception&) {
        return fail(kCannotOpen);
    }
}

} // namespace

Result<NativeImageMetadata> read_jpeg_xmp_content(std::string_view bytes) {
    using native_framework_lock::Family;
    const auto packet = metadata::jpeg_xmp_packet(bytes);
    if (!packet) return fail(kCannotOpen);
    return native_framework_lock::with(Family::Metadata, [&]() -> Result<NativeImageMetadata> {
        if (g_last_decoded && g_last_decoded->packet == *packet) return g_last_decoded->fields;
        std::string text(*packet);
        auto fields = decode_xmp_content(text);
        g_last_decoded = DecodedPacket{std::move(text), fields};
        return fields;
    });
}

namespace {

// The sink sees the rewritten file only when its picture data is the original's byte for byte.
Result<void> with_updated_bytes(std::string_view original, const UpdateSource& source,
                                const BytesSink& sink) {
    return rewritten_bytes(original, source, [&](const Pieces& pieces) -> Result<void> {
        // The picture itself must come through untouched, whatever the segment writer did. A JPEG's new head
        // comes with the original's own picture data, checked where the head was made.
        if (pieces.size() == 1 && !metadata::same_picture_data(original, pieces.front()))
            return fail(kCopyFailed);
        if (pieces.size() == 2 &&
            pieces.back().data() + pieces.back().size() != original.data() + original.size())
            return fail(kCopyFailed);
        return sink(pieces);
    });
}

Result<void> with_updated_bytes(std::string_view original, std::string_view update_text,
                                const BytesSink& sink) {
    auto update = parse_update(update_text);
    if (!update) return fail(update.error());
    return with_updated_bytes(original, UpdateSource{.fixed = &*update}, sink);
}

} // namespace

Result<std::string> updated_bytes(std::string_view original, std::string_view update_text) {
    std::string out;
    auto made = with_updated_bytes(original, update_text, [&](const Pieces& pieces) -> Result<void> {
        out = joined(pieces);
        return {};
    });
    if (!made) return fail(made.error());
    return out;
}

namespace {

// A file in no library root (a test's or a tool's own file) is written by name.
template <typename Source> Result<void> update_by_name(const fs::path& file, const Source& update_text) {
    auto original = metadata::read_image_file({}, file, kMaxImageBytes);
    if (!original) return fail(kCannotOpen);
    const fs::path temporary = temporary_sibling(file);
    std::error_code ec;
    const auto discard = [&] { fs::remove(temporary, ec); };
    auto written = with_updated_bytes(*original, update_text, [&](const Pieces& pieces) -> Result<void> {
        if (auto synced = file_ops::write_file_synced(temporary, joined(pieces)); !synced)
            return fail(
                fmt::format("Die geänderte Bilddatei konnte nicht geschrieben werden: {}", synced.error()));
        return {};
    });
    if (!written) {
        discard();
        return fail(written.error());
    }
    metadata::report_write_step("temporary");
    if (auto replaced = file_ops::replace_keeping_attributes(temporary, file); !replaced) {
        discard();
        return fail(fmt::format("{} {}", kReplaceFailed, replaced.error()));
    }
    metadata::report_write_step("rename");
    return {};
}

} // namespace

namespace {

// The replace through the original's folder, held beneath the root; `update_text` is the update's text or
// an UpdateSource making it from the file's current metadata.
template <typename Source>
Result<void> update_beneath(const fs::path& file, const Source& update_text, const fs::path& root) {
    // The original's folder is opened once beneath the held root; the read, the temporary and the rename
    // all go through it, so a folder swapped for a link meanwhile cannot take the write elsewhere.
    auto image = metadata::open_image(root, file, kMaxImageBytes);
    if (!image) return fail(kCannotOpen);
    auto original = file_access::read_all(image->file, kMaxImageBytes);
    if (!original) return fail(kCannotOpen);
    const int dir = image->place.folder.fd.get();
    const std::string temporary = temporary_sibling(image->place.name).native();
    const auto discard = [&] { ::unlinkat(dir, temporary.c_str(), 0); };
    auto written = with_updated_bytes(*original, update_text, [&](const Pieces& pieces) -> Result<void> {
        const auto failed = [](std::string text) {
            return fail(fmt::format("Die geänderte Bilddatei konnte nicht geschrieben werden: {}", text));
        };
        auto out = file_access::create_in(image->place, temporary);
        if (!out) return failed(out.error().text);
        for (std::string_view bytes : pieces)
            if (auto all = file_access::write_all(out->get(), bytes); !all) return failed(all.error());
        // Who may read the file stays as it was: mode and user attributes come from the original.
        if (auto kept = file_ops::copy_mode_and_user_xattrs(image->file.fd.get(), out->get()); !kept)
            return fail(fmt::format("{} {}", kReplaceFailed, kept.error()));
        if (::fsync(out->get()) != 0) return failed(file_ops::os_error_text(errno));
        if (const int error = out->close(); error != 0) return failed(file_ops::os_error_text(error));
        return {};
    });
    if (!written) {
        discard();
        return fail(written.error());
    }
    metadata::report_write_step("temporary");
    if (::renameat(dir, temporary.c_str(), dir, image->place.name.c_str()) != 0) {
        const int error = errno;
        discard();
        return fail(fmt::format("{} {}", kReplaceFailed, file_ops::os_error_text(error)));
    }
    FolderSyncBatch::sync_folder(dir);
    metadata::report_write_step("rename");
    return {};
}

} // namespace

Result<void> update_image_metadata(const fs::path& file, std::string_view update_text, const fs::path& root) {
    using native_framework_lock::Family;
    return native_framework_lock::with(Family::Metadata, [&]() -> Result<void> {
        if (auto p = native_bridge::path_argument(file, "Metadaten-Quelldateipfad"); !p)
            return fail(p.error());
        if (auto t = native_bridge::text_argument(update_text,
                                                  "Metadaten-Update enthält ein ungültiges Nullzeichen.");
            !t)
            return fail(t.error());
        if (root.empty()) return update_by_name(file, update_text);
        return update_beneath(file, update_text, root);
    });
}

Result<void> update_image_metadata_from(const fs::path& file, const UpdateFromCurrent& make_update,
                                        const fs::path& root) {
    using native_framework_lock::Family;
    return native_framework_lock::with(Family::Metadata, [&]() -> Result<void> {
        if (auto p = native_bridge::path_argument(file, "Metadaten-Quelldateipfad"); !p)
            return fail(p.error());
        const UpdateSource source{.from_current = &make_update, .file = &file};
        if (root.empty()) return update_by_name(file, source);
        return update_beneath(file, source, root);
    });
}

namespace {

// A new file `name` in the place's folder holding the pieces, its write-back started.
Result<void> write_new_file(const file_access::Place& place, const std::string& name, mode_t mode,
                            const Pieces& pieces, Fd& out) {
    const auto failed = [](std::string text) {
        return fail(fmt::format("Die geänderte Bilddatei konnte nicht geschrieben werden: {}", text));
    };
    auto created = file_access::create_in(place, name, mode);
    if (!created) return failed(created.error().text);
    out = std::move(*created);
    for (std::string_view bytes : pieces)
        if (auto all = file_access::write_all(out.get(), bytes); !all) return failed(all.error());
    // Started now, so the batch's sync later mostly waits for the journal.
    (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
}

bool inside(std::string_view piece, std::string_view whole) {
    return piece.data() >= whole.data() && piece.data() + piece.size() <= whole.data() + whole.size();
}

// New bytes up to this size are copied out of the imaging call, so the file is written after the lock is
// given back: a JPEG's head, while its picture data is the original's own. A larger rewrite (PNG, WebP) is
// written under the lock rather than held twice.
constexpr std::size_t kMaxCopiedOut = 1u << 20;

} // namespace

Result<Fd> write_updated_copy(std::string_view original, const fs::path& file,
                              const UpdateFromCurrent& make_update, const file_access::Place& place,
                              const std::string& name, mode_t mode) {
    using native_framework_lock::Family;
    Fd out;
    std::vector<std::string> copied;
    Pieces pieces;
    bool written = false;
    auto made = native_framework_lock::with(Family::Metadata, [&]() -> Result<void> {
        if (auto p = native_bridge::path_argument(file, "Metadaten-Quelldateipfad"); !p)
            return fail(p.error());
        return with_updated_bytes(
            original, UpdateSource{.from_current = &make_update, .file = &file},
            [&](const Pieces& made_pieces) -> Result<void> {
                std::size_t fresh = 0;
                for (std::string_view piece : made_pieces)
                    if (!inside(piece, original)) fresh += piece.size();
                if (fresh > kMaxCopiedOut) {
                    written = true;
                    return write_new_file(place, name, mode, made_pieces, out);
                }
                copied.reserve(made_pieces.size());
                for (std::string_view piece : made_pieces)
                    pieces.push_back(inside(piece, original) ? piece
                                                             : std::string_view(copied.emplace_back(piece)));
                return {};
            });
    });
    if (made && !written) made = write_new_file(place, name, mode, pieces, out);
    if (!made) {
        if (out) ::unlinkat(place.folder.fd.get(), name.c_str(), 0);
        return fail(made.error());
    }
    return out;
}

Result<Fd> write_unnamed_update(std::string_view original, const fs::path& file,
                                const UpdateFromCurrent& make_update, const file_access::Place& place,
                                int attributes_from) {
    using native_framework_lock::Family;
    return native_framework_lock::with(Family::Metadata, [&]() -> Result<Fd> {
        if (auto p = native_bridge::path_argument(file, "Metadaten-Quelldateipfad"); !p)
            return fail(p.error());
        const auto failed = [](std::string text) {
            return fail(fmt::format("Die geänderte Bilddatei konnte nicht geschrieben werden: {}", text));
        };
        Fd out;
        bool unsupported = false;
        auto written = with_updated_bytes(
            original, UpdateSource{.from_current = &make_update, .file = &file},
            [&](const Pieces& pieces) -> Result<void> {
                out = Fd(::openat(place.folder.fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
                if (!out) {
                    unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
                    return failed(file_ops::os_error_text(errno));
                }
                for (std::string_view bytes : pieces)
                    if (auto all = file_access::write_all(out.get(), bytes); !all) return failed(all.error());
                if (auto kept = file_ops::copy_mode_and_user_xattrs(attributes_from, out.get()); !kept)
                    return fail(fmt::format("{} {}", kReplaceFailed, kept.error()));
                // Started now, so the batch's sync later mostly waits for the journal.
                (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
                return {};
            });
        if (unsupported) return Fd();
        if (!written) return fail(written.error());
        return out;
    });
}

FolderSyncBatch::FolderSyncBatch() : outer_(g_folder_batch) {
    g_folder_batch = this;
}

FolderSyncBatch::~FolderSyncBatch() {
    g_folder_batch = outer_;
    for (const auto& [id, fd] : folders_)
        (void)::fsync(fd.get()); // some file systems refuse fsync on a directory; the renames stand
}

void FolderSyncBatch::sync_folder(int folder_fd) {
    // some file systems refuse fsync on a directory; the rename itself stands
    if (g_folder_batch == nullptr || !g_folder_batch->add(folder_fd)) (void)::fsync(folder_fd);
}

bool FolderSyncBatch::add(int folder_fd) {
    struct stat st {};
    if (::fstat(folder_fd, &st) != 0) return false;
    const std::pair key{st.st_dev, st.st_ino};
    if (folders_.contains(key)) return true;
    // Bounded so a batch over many folders never runs out of descriptors; the rest sync as they go.
    if (folders_.size() >= 256) return false;
    Fd copy(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return false;
    folders_.emplace(key, std::move(copy));
    return true;
}

} // namespace kestrova::native_metadata
