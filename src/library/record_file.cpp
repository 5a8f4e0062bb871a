/*
 * Keeps the image records of one folder in a JSON file. Loading parses the text in the current
 * layout, falls back to the older key-to-tags layout if that fails, and normalises the keys last.
 * Saving normalises the keys first, finishes the whole text in memory and only then writes. Both
 * directions prefer a held library root and go by plain file name without one. A change to the
 * records needs load_cache_for_update and save_cache under one hold of the gate. The same field
 * readers also decode the metadata entries sent by the page.
 */
#include "library/record_file.hpp"

#include "core/console_log.hpp"
#include "core/file_access.hpp"

#include "core/file_ops.hpp"
#include "core/text.hpp"
#include "library/access.hpp"
#include "library/atomic_write.hpp"
#include "library/relative_path.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace kestrova {

// No function below locks this. The caller holds it from the load to the end of the save; a
// std::mutex is not recursive, so locking it in here as well would break a caller that already
// holds it.
std::mutex CACHE_FILE_GATE;

namespace {

// Bounds what a damaged or hostile record file can make the reader allocate.
// A record is a few hundred bytes; 256 MiB holds a million files. Checked on fstat before any read.
constexpr std::uint64_t kMaxRecordFileBytes = 256ull << 20;

Result<std::vector<std::pair<std::string, Json>>> read_members(std::string_view text) {
    auto document = json::parse(text);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail(json::invalid_type(*document, "a map"));
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(document->size());
    for (auto& [key, value] : document->items())
        members.emplace_back(key, std::move(value));
    return members;
}

// This and the three readers below share one scheme: null is a success that holds nothing, a value
// of the right type is a success that holds it, and anything else is an error. Callers need the
// three apart, since an absent field is fine but a wrong one fails the entry.
Result<std::optional<std::string>> read_opt_string(const Json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = json::as_string(v);
    if (!s) return fail(s.error());
    return std::optional<std::string>(std::move(*s));
}

// T's maximum is passed as the bound, so the cast cannot lose bits: for std::uint8_t 255 is read,
// and 256 is an error instead of wrapping to 0.
template <class T> Result<std::optional<T>> read_opt_unsigned(const Json& v, std::string_view expected) {
    if (v.is_null()) return std::optional<T>{};
    auto n = json::as_unsigned(v, std::numeric_limits<T>::max(), expected);
    if (!n) return fail(n.error());
    return std::optional<T>(static_cast<T>(*n));
}

Result<std::optional<double>> read_opt_number(const Json& v) {
    if (v.is_null()) return std::optional<double>{};
    auto n = json::as_number(v);
    if (!n) return fail(n.error());
    return std::optional<double>(*n);
}

// Tests only the outer kind. The members inside are copied as they are, so content this code knows
// nothing of survives a load and save.
Result<std::optional<Json>> read_opt_object(const Json& v, std::string_view what) {
    if (v.is_null()) return std::optional<Json>{};
    if (!v.is_object()) return fail(json::invalid_type(v, what));
    return std::optional<Json>(v);
}

// The position is the contract: set_entry_field switches on it and the positional array form
// follows it. `rating` stands at 5 and is handled by case 5; a key put in before it would move it
// to 6 and send its values to taken_at. The spelling must also match what to_json writes, as a key
// not found here is ignored on reading.
constexpr std::string_view kEntryKeys[] = {"tags",
                                           "description",
                                           "text",
                                           "marketing",
                                           "analysisDraft",
                                           "rating",
                                           "taken_at",
                                           "geo_indexed",
                                           "latitude",
                                           "longitude",
                                           "exif_indexed_modified_at",
                                           "camera_make",
                                           "camera_model",
                                           "lens_make",
                                           "lens_model",
                                           "focal_length_mm",
                                           "focal_length_35mm",
                                           "exposure_time_seconds",
                                           "f_number",
                                           "iso"};

// Stores a field's read value, or answers the reader's error.
template <class T, class R> Result<void> assign(T& target, R result) {
    if (!result) return fail(result.error());
    target = std::move(*result);
    return {};
}

// Sets field `index` (table order) of the entry from a value.
Result<void> set_entry_field(CacheEntry& e, std::size_t index, const Json& v) {
    switch (index) {
    case 0:
        return assign(e.tags, json::as_string_list(v));
    case 1:
        return assign(e.description, read_opt_string(v));
    case 2:
        return assign(e.text, read_opt_string(v));
    case 3:
        // Null is taken as absent before the converter sees it. An error from the converter fails
        // the entry, and through convert_members the whole document.
        if (v.is_null()) return assign(e.marketing, Result<std::optional<MarketingContent>>{});
        return assign(e.marketing, marketing_content_from_json(v));
    case 4:
        return assign(e.analysisDraft, read_opt_object(v, "struct AnalysisDraft"));
    case 5:
        return assign(e.rating, read_opt_unsigned<std::uint8_t>(v, "u8"));
    case 6:
        return assign(e.taken_at, read_opt_unsigned<std::uint64_t>(v, "u64"));
    case 7:
        return assign(e.geo_indexed, json::as_bool(v));
    case 8:
        return assign(e.latitude, read_opt_number(v));
    case 9:
        return assign(e.longitude, read_opt_number(v));
    case 10:
        return assign(e.exif_indexed_modified_at, read_opt_unsigned<std::uint64_t>(v, "u64"));
    case 11:
        return assign(e.camera_make, read_opt_string(v));
    case 12:
        return assign(e.camera_model, read_opt_string(v));
    case 13:
        return assign(e.lens_make, read_opt_string(v));
    case 14:
        return assign(e.lens_model, read_opt_string(v));
    case 15:
        return assign(e.focal_length_mm, read_opt_number(v));
    case 16:
        return assign(e.focal_length_35mm, read_opt_unsigned<std::uint32_t>(v, "u32"));
    case 17:
        return assign(e.exposure_time_seconds, read_opt_number(v));
    case 18:
        return assign(e.f_number, read_opt_number(v));
    case 19:
        return assign(e.iso, read_opt_unsigned<std::uint32_t>(v, "u32"));
    // The table has 20 keys and indexes 0 to 19 have their cases. A key added to the table without
    // a case would land here and be dropped without an error.
    default:
        return {};
    }
}

// One bad key costs only its own record: it is logged and skipped, whereas save_cache refuses a
// map that holds one.
CacheMap normalize_loaded_cache(std::vector<std::pair<std::string, CacheEntry>> records) {
    CacheMap map;
    map.reserve(records.size());
    for (auto& [key, entry] : records) {
        auto normal = relative_path::normalize(key);
        if (!normal) {
            console_log::err().warn("Ignoring invalid relative cache path {}: {}", text::debug_str(key),
                                    normal.error());
            continue;
        }
        // Two spellings can meet in one key, as `a\b.jpg` and `a/b.jpg` both normalise to
        // `a/b.jpg`; the later record in the vector then replaces the earlier.
        map.insert_or_assign(std::move(*normal), std::move(entry));
    }
    return map;
}

void say(spdlog::logger& console, const std::string& line) {
    console.info("{}", line);
}

// The held root of an open library that covers the folder, and the record file's place beneath it. A folder
// outside every open root (the tests of this module, documents of no library) is read and written by name.
struct HeldPlace {
    std::shared_ptr<const file_access::Root> root;
    std::filesystem::path relative;
};
// Empty when no held root covers the folder or no remainder below the root can be formed; load and
// save_cache then go by file name. For a root /photos and the folder /photos/2024 the relative
// part is 2024 with the record file's name appended. The shared pointer in the result keeps the
// root alive during the read or write.
std::optional<HeldPlace> held_place(const std::filesystem::path& folder) {
    auto root = access::shared_manager().held_root_for(folder);
    if (!root) return std::nullopt;
    auto rest = file_access::remainder(root->path(), folder);
    if (!rest) return std::nullopt;
    return HeldPlace{std::move(root), *rest / kCacheFileName};
}

enum class LoadProblem { Missing, Unreadable, Unparsable };
// The shared load: answers the map, or the problem with the text of its log line.
Result<CacheMap> load(const std::filesystem::path& folder, LoadProblem& problem, std::string& detail) {
    const auto file = cache_file_path(folder);
    // Never through a link, FIFO or device in its place, and never more than the bound.
    const auto held = held_place(folder);
    auto read = held ? file_access::read_document_beneath(*held->root, held->relative, kMaxRecordFileBytes)
                     : file_access::read_document(file, kMaxRecordFileBytes);
    // The result has two layers: an error means the file could not be read, a success holding
    // nothing means there is none. Both cases must return before `**read` below, which needs both
    // layers filled.
    if (read && !*read) {
        problem = LoadProblem::Missing;
        detail = std::strerror(ENOENT);
        say(console_log::out(), "📂 No cache file found");
        return fail("");
    }
    if (!read) {
        problem = LoadProblem::Unreadable;
        detail = read.error();
        say(console_log::err(), "⚠️ Failed to read cache file: " + detail);
        return fail("");
    }
    const std::string text = std::move(**read);
    // Checked before parsing so that a wrong encoding is reported as Unreadable together with its
    // reason; a failed parse ends as Unparsable, which carries no detail.
    if (!text::is_valid_utf8(text)) {
        problem = LoadProblem::Unreadable;
        detail = "stream did not contain valid UTF-8";
        say(console_log::err(), "⚠️ Failed to read cache file: " + detail);
        return fail("");
    }
    // The layouts are told apart by trying them. `{"a.jpg": {"tags": ["x"]}}` passes here;
    // `{"a.jpg": ["x"]}` fails here, as one element is too short for the positional form, and
    // passes the older parse below. An empty object passes here with 0 entries.
    if (auto records = parse_cache_document(text)) {
        CacheMap map = normalize_loaded_cache(std::move(*records));
        say(console_log::out(), fmt::format("✅ Loaded {} cached entries (new format)", map.size()));
        return map;
    }
    if (auto old = parse_old_cache_document(text)) {
        say(console_log::out(),
            fmt::format("✅ Loaded {} cached tags (old format, converting...)", old->size()));
        return normalize_loaded_cache(std::move(*old));
    }
    problem = LoadProblem::Unparsable;
    say(console_log::err(), "⚠️ Failed to parse cache file");
    return fail("");
}

} // namespace

// Absent optionals are left out instead of being written as null; both read back the same. `tags`
// is written even when empty because cache_entry_from_json fails without it. The draft goes out as
// `analysisDraft` whichever spelling it was read from.
Json to_json(const CacheEntry& e) {
    Json j = Json::object();
    j["tags"] = e.tags;
    if (e.description) j["description"] = *e.description;
    if (e.text) j["text"] = *e.text;
    if (e.marketing) j["marketing"] = to_json(*e.marketing);
    if (e.analysisDraft) j["analysisDraft"] = *e.analysisDraft;
    if (e.rating) j["rating"] = *e.rating;
    if (e.taken_at) j["taken_at"] = *e.taken_at;
    j["geo_indexed"] = e.geo_indexed;
    if (e.latitude) j["latitude"] = *e.latitude;
    if (e.longitude) j["longitude"] = *e.longitude;
    if (e.exif_indexed_modified_at) j["exif_indexed_modified_at"] = *e.exif_indexed_modified_at;
    if (e.camera_make) j["camera_make"] = *e.camera_make;
    if (e.camera_model) j["camera_model"] = *e.camera_model;
    if (e.lens_make) j["lens_make"] = *e.lens_make;
    if (e.lens_model) j["lens_model"] = *e.lens_model;
    if (e.focal_length_mm) j["focal_length_mm"] = *e.focal_length_mm;
    if (e.focal_length_35mm) j["focal_length_35mm"] = *e.focal_length_35mm;
    if (e.exposure_time_seconds) j["exposure_time_seconds"] = *e.exposure_time_seconds;
    if (e.f_number) j["f_number"] = *e.f_number;
    if (e.iso) j["iso"] = *e.iso;
    return j;
}

Result<CacheEntry> cache_entry_from_json(const Json& value) {
    auto object = json::record_object(value, "CacheEntry", kEntryKeys, 3);
    if (!object) return fail(object.error());
    CacheEntry e;
    bool has_tags = false, has_draft = false;
    for (auto it = object->begin(); it != object->end(); ++it) {
        std::string_view key = it.key();
        if (key == "analysis_draft") key = "analysisDraft";
        const auto found = std::find(std::begin(kEntryKeys), std::end(kEntryKeys), key);
        // An unknown key does not fail the entry, but the entry has no place for it, so it is gone
        // once the entry is saved again.
        if (found == std::end(kEntryKeys)) continue;
        const auto index = static_cast<std::size_t>(found - std::begin(kEntryKeys));
        if (index == 4) {
            // The old spelling names the same field: both together are one field given twice.
            if (has_draft) return fail("duplicate field `analysisDraft`");
            has_draft = true;
        }
        if (index == 0) has_tags = true;
        if (auto ok = set_entry_field(e, index, it.value()); !ok) return fail(ok.error());
    }
    if (!has_tags) return fail("missing field `tags`");
    return e;
}

// No field is required, and a missing member ends up the same as a null one. The first member of a
// wrong type fails the whole entry.
Result<MetadataEntry> metadata_entry_from_json(const Json& v) {
    MetadataEntry m;
    const auto alt_text = [](const Json& a) -> Result<std::optional<AccessibilityAltText>> {
        if (a.is_null()) return std::optional<AccessibilityAltText>{};
        auto object = json::require_object(a, "AccessibilityAltText");
        if (!object) return fail(object.error());
        AccessibilityAltText t;
        auto x_default = json::get_string(**object, "xDefault");
        if (!x_default) return fail(x_default.error());
        t.xDefault = std::move(*x_default);
        for (auto [key, target] : {std::pair{"de", &t.de}, std::pair{"en", &t.en}}) {
            // A missing language is handed on as a null value, so it takes the same path as an
            // explicit null. `xDefault` above has no such allowance.
            auto s = read_opt_string(json::optional_field(**object, key) ? (**object)[key] : Json());
            if (!s) return fail(s.error());
            *target = std::move(*s);
        }
        return std::optional<AccessibilityAltText>(std::move(t));
    };
    const auto opt_strings = [](const Json& a) -> Result<std::optional<std::vector<std::string>>> {
        if (a.is_null()) return std::optional<std::vector<std::string>>{};
        auto s = json::as_string_list(a);
        if (!s) return fail(s.error());
        return std::optional<std::vector<std::string>>(std::move(*s));
    };
    // The index is the position in kKeys below, so both have to change together. Index 5 reaches
    // the default branch, and so would a seventh key without its own case, overwriting persons.
    const auto set = [&](std::size_t index, const Json& a) -> Result<void> {
        switch (index) {
        case 0:
            return assign(m.tags, opt_strings(a));
        case 1:
            return assign(m.description, read_opt_string(a));
        case 2:
            return assign(m.altText, alt_text(a));
        case 3:
            return assign(m.text, read_opt_string(a));
        case 4:
            return assign(m.rating, read_opt_unsigned<std::uint8_t>(a, "u8"));
        default:
            return assign(m.persons, opt_strings(a));
        }
    };
    static constexpr std::string_view kKeys[] = {"tags", "description", "altText",
                                                 "text", "rating",      "persons"};
    auto object = json::record_object(v, "MetadataEntry", kKeys, 4);
    if (!object) return fail(object.error());
    for (auto it = object->begin(); it != object->end(); ++it) {
        const auto found = std::find(std::begin(kKeys), std::end(kKeys), it.key());
        if (found == std::end(kKeys)) continue;
        if (auto ok = set(static_cast<std::size_t>(found - std::begin(kKeys)), it.value()); !ok)
            return fail(ok.error());
    }
    return m;
}

namespace {

// All or nothing: the first value that `convert` rejects fails the document and throws away the
// entries read so far. load relies on that to tell the layouts apart and to avoid presenting part
// of a damaged file as the whole.
template <class Convert>
Result<std::vector<std::pair<std::string, CacheEntry>>> convert_members(std::string_view text,
                                                                        Convert convert) {
    auto members = read_members(text);
    if (!members) return fail(members.error());
    std::vector<std::pair<std::string, CacheEntry>> out;
    out.reserve(members->size());
    for (auto& [key, value] : *members) {
        Result<CacheEntry> entry = convert(value);
        if (!entry) return fail(entry.error());
        out.emplace_back(std::move(key), std::move(*entry));
    }
    return out;
}

} // namespace

Result<std::vector<std::pair<std::string, CacheEntry>>> parse_cache_document(std::string_view text) {
    return convert_members(text, cache_entry_from_json);
}

// Fills only the tags: `{"a.jpg": ["x", "y"]}` gives one entry with two tags, geo_indexed false
// and no rating.
Result<std::vector<std::pair<std::string, CacheEntry>>> parse_old_cache_document(std::string_view text) {
    return convert_members(text, [](const Json& value) -> Result<CacheEntry> {
        auto tags = json::as_string_list(value);
        if (!tags) return fail(tags.error());
        CacheEntry fresh;
        fresh.tags = std::move(*tags);
        return fresh;
    });
}

std::filesystem::path cache_file_path(const std::filesystem::path& folder) {
    return folder / kCacheFileName;
}

CacheMap load_cache(const std::filesystem::path& folder) {
    LoadProblem problem{};
    std::string detail;
    auto map = load(folder, problem, detail);
    return map ? std::move(*map) : CacheMap{};
}

Result<CacheMap> load_cache_for_update(const std::filesystem::path& folder) {
    // The start value equals Missing, the one case answered with an empty map. So a failing path
    // in load has to set problem before it returns; if it did not, the caller would take the
    // failure for an absent file and could save over the records.
    LoadProblem problem{};
    std::string detail;
    auto map = load(folder, problem, detail);
    if (map) return map;
    const std::string file = cache_file_path(folder).string();
    switch (problem) {
    case LoadProblem::Missing:
        return CacheMap{};
    case LoadProblem::Unreadable:
        return fail(fmt::format(
            "Die Datensatzdatei „{}“ konnte nicht gelesen werden und wird nicht überschrieben: {}", file,
            detail));
    case LoadProblem::Unparsable:
    default:
        return fail(
            fmt::format("Die Datensatzdatei „{}“ ist beschädigt und wird nicht überschrieben.", file));
    }
}

// The steps that can fail on the data come before the write, so a bad key or an entry that cannot
// be serialised leaves the file on disk as it was.
Result<void> save_cache(const std::filesystem::path& folder, const CacheMap& records) {
    std::vector<std::pair<std::string, const CacheEntry*>> normalized;
    normalized.reserve(records.size());
    std::unordered_set<std::string> seen;
    for (const auto& [key, entry] : records) {
        auto normal = relative_path::normalize(key);
        if (!normal) return fail(normal.error());
        if (!seen.insert(*normal).second) continue; // two spellings of one key: one record stays
        normalized.emplace_back(std::move(*normal), &entry);
    }
    std::string text;
    try {
        // Written member by member: an insertion-ordered document of many records would be quadratic.
        text.reserve(128);
        text += "{";
        bool first = true;
        for (const auto& [key, entry] : normalized) {
            // Each entry is built as its own small document, and two spaces after each line break
            // shift it one level in. Line breaks inside strings are escaped in JSON, so only
            // layout is touched.
            std::string value = json::pretty(to_json(*entry));
            std::string indented;
            indented.reserve(value.size() + 64);
            for (char c : value) {
                indented.push_back(c);
                if (c == '\n') indented += "  ";
            }
            text += first ? "\n  " : ",\n  ";
            // Dumping the key as a JSON value supplies quotes and escapes. Non-ASCII characters
            // stay as they are, and invalid UTF-8, which normalize does not look for, throws and
            // ends in the catch below.
            text += Json(key).dump(-1, ' ', false, Json::error_handler_t::strict);
            text += ": ";
            text += indented;
            first = false;
        }
        text += normalized.empty() ? "}" : "\n}";
    } catch (const std::exception& e) {
        return fail(fmt::format("Failed to serialize cache: {}", e.what()));
    }
    const auto held = held_place(folder);
    auto written = held ? profiles::atomic_write_beneath(*held->root, held->relative, text)
                        : profiles::atomic_write(cache_file_path(folder), text);
    if (!written) return written;
    say(console_log::out(), fmt::format("💾 Saved {} entries to cache", records.size()));
    return {};
}

} // namespace kestrova
