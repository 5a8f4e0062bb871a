#include "library/record_file.hpp"

#include "library/interim_paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <unordered_set>

namespace kestrova {

std::mutex CACHE_FILE_GATE;

namespace {

// Reads one JSON object whose members are collected in file order, refusing a key given twice in any
// object. The members of the outer object are kept in a list: a document of tens of thousands of records
// would make an insertion-ordered map quadratic.
class DocumentReader final : public nlohmann::json_sax<Json> {
public:
    std::vector<std::pair<std::string, Json>> members;
    std::string error;
    bool root_is_object = false;

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool v) override { return add(Json(v)); }
    bool number_integer(number_integer_t v) override { return add(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
    bool string(string_t& v) override { return add(Json(std::move(v))); }
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }
    bool start_object(std::size_t) override {
        if (frames_.empty() && depth_ == 0) root_is_object = true;
        frames_.push_back(Frame{Json::object(), {}, {}});
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        if (!f.keys.insert(k).second) return fail_with(fmt::format("duplicate field `{}`", k));
        f.key = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        frames_.push_back(Frame{Json::array(), {}, {}});
        ++depth_;
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail_with(e.what());
    }

private:
    struct Frame {
        Json value;
        std::string key;
        std::unordered_set<std::string> keys;
    };

    bool fail_with(std::string message) {
        if (error.empty()) error = std::move(message);
        return false;
    }

    bool add(Json v) {
        if (frames_.empty()) return fail_with("expected an object");
        Frame& f = frames_.back();
        if (frames_.size() == 1 && f.value.is_object()) {
            members.emplace_back(std::move(f.key), std::move(v));
            return true;
        }
        if (f.value.is_object()) {
            f.value.emplace(std::move(f.key), std::move(v));
        } else {
            f.value.push_back(std::move(v));
        }
        return true;
    }

    bool close() {
        Json v = std::move(frames_.back().value);
        frames_.pop_back();
        --depth_;
        if (frames_.empty()) return root_is_object ? true : fail_with("expected an object");
        return add(std::move(v));
    }

    std::vector<Frame> frames_;
    int depth_ = 0;
};

Result<std::vector<std::pair<std::string, Json>>> read_members(std::string_view text) {
    DocumentReader reader;
    const bool ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
    if (!ok || !reader.root_is_object) return fail(reader.error.empty() ? "expected an object" : reader.error);
    return std::move(reader.members);
}

// The reader's description of a value in type errors.
std::string describe(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

std::string type_error(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return fail(type_error(v, "a string"));
    return v.get<std::string>();
}

Result<std::optional<std::string>> read_opt_string(const Json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = read_string(v);
    if (!s) return fail(s.error());
    return std::optional<std::string>(std::move(*s));
}

Result<std::vector<std::string>> read_strings(const Json& v) {
    if (!v.is_array()) return fail(type_error(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto s = read_string(item);
        if (!s) return fail(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

template <class T>
Result<std::optional<T>> read_opt_unsigned(const Json& v, std::string_view expected) {
    if (v.is_null()) return std::optional<T>{};
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<T>::max())
            return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
        return std::optional<T>(static_cast<T>(n));
    }
    if (v.is_number_integer())
        return fail(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), expected));
    return fail(type_error(v, expected));
}

Result<std::optional<double>> read_opt_number(const Json& v) {
    if (v.is_null()) return std::optional<double>{};
    if (!v.is_number()) return fail(type_error(v, "f64"));
    return std::optional<double>(v.get<double>());
}

Result<std::optional<Json>> read_opt_object(const Json& v, std::string_view what) {
    if (v.is_null()) return std::optional<Json>{};
    if (!v.is_object()) return fail(type_error(v, what));
    return std::optional<Json>(v);
}

Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return fail(type_error(v, "a boolean"));
    return v.get<bool>();
}

constexpr std::string_view kEntryKeys[] = {"tags", "description", "text", "marketing", "analysisDraft",
                                           "rating", "taken_at", "geo_indexed", "latitude", "longitude",
                                           "exif_indexed_modified_at", "camera_make", "camera_model",
                                           "lens_make", "lens_model", "focal_length_mm", "focal_length_35mm",
                                           "exposure_time_seconds", "f_number", "iso"};

// Sets field `index` (table order) of the entry from a value.
Result<void> set_entry_field(CacheEntry& e, std::size_t index, const Json& v) {
    const auto assign = [](auto& target, auto result) -> Result<void> {
        if (!result) return fail(result.error());
        target = std::move(*result);
        return {};
    };
    switch (index) {
    case 0: return assign(e.tags, read_strings(v));
    case 1: return assign(e.description, read_opt_string(v));
    case 2: return assign(e.text, read_opt_string(v));
    case 3: return assign(e.marketing, read_opt_object(v, "struct MarketingContent"));
    case 4: return assign(e.analysisDraft, read_opt_object(v, "struct AnalysisDraft"));
    case 5: return assign(e.rating, read_opt_unsigned<std::uint8_t>(v, "u8"));
    case 6: return assign(e.taken_at, read_opt_unsigned<std::uint64_t>(v, "u64"));
    case 7: return assign(e.geo_indexed, read_bool(v));
    case 8: return assign(e.latitude, read_opt_number(v));
    case 9: return assign(e.longitude, read_opt_number(v));
    case 10: return assign(e.exif_indexed_modified_at, read_opt_unsigned<std::uint64_t>(v, "u64"));
    case 11: return assign(e.camera_make, read_opt_string(v));
    case 12: return assign(e.camera_model, read_opt_string(v));
    case 13: return assign(e.lens_make, read_opt_string(v));
    case 14: return assign(e.lens_model, read_opt_string(v));
    case 15: return assign(e.focal_length_mm, read_opt_number(v));
    case 16: return assign(e.focal_length_35mm, read_opt_unsigned<std::uint32_t>(v, "u32"));
    case 17: return assign(e.exposure_time_seconds, read_opt_number(v));
    case 18: return assign(e.f_number, read_opt_number(v));
    case 19: return assign(e.iso, read_opt_unsigned<std::uint32_t>(v, "u32"));
    default: return {};
    }
}

// Rust-style debug quoting of a key for the log line.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

CacheMap normalize_loaded_cache(std::vector<std::pair<std::string, CacheEntry>> records) {
    CacheMap map;
    map.reserve(records.size());
    for (auto& [key, entry] : records) {
        auto normal = interim::normalize_relative(key);
        if (!normal) {
            std::fputs(fmt::format("Ignoring invalid relative cache path {}: {}\n", debug_quoted(key), normal.error()).c_str(),
                       stderr);
            continue;
        }
        map.insert_or_assign(std::move(*normal), std::move(entry));
    }
    return map;
}

Result<void> read_whole(const std::filesystem::path& file, std::string& out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(std::strerror(err));
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

void say(std::FILE* stream, const std::string& line) {
    std::fputs((line + "\n").c_str(), stream);
    std::fflush(stream);
}

enum class LoadProblem { Missing, Unreadable, Unparsable };
// The shared load: answers the map, or the problem with the text of its log line.
Result<CacheMap> load(const std::filesystem::path& folder, LoadProblem& problem, std::string& detail) {
    const auto file = cache_file_path(folder);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        problem = errno == ENOENT ? LoadProblem::Missing : LoadProblem::Unreadable;
        detail = std::strerror(errno);
        say(stdout, "📂 No cache file found");
        return fail("");
    }
    std::string text;
    if (auto read = read_whole(file, text); !read) {
        problem = LoadProblem::Unreadable;
        detail = read.error();
        say(stderr, "⚠️ Failed to read cache file: " + detail);
        return fail("");
    }
    if (!interim::valid_utf8(text)) {
        problem = LoadProblem::Unreadable;
        detail = "stream did not contain valid UTF-8";
        say(stderr, "⚠️ Failed to read cache file: " + detail);
        return fail("");
    }
    if (auto records = parse_cache_document(text)) {
        CacheMap map = normalize_loaded_cache(std::move(*records));
        say(stdout, fmt::format("✅ Loaded {} cached entries (new format)", map.size()));
        return map;
    }
    if (auto old = parse_old_cache_document(text)) {
        say(stdout, fmt::format("✅ Loaded {} cached tags (old format, converting...)", old->size()));
        return normalize_loaded_cache(std::move(*old));
    }
    problem = LoadProblem::Unparsable;
    say(stderr, "⚠️ Failed to parse cache file");
    return fail("");
}

} // namespace

Json to_json(const CacheEntry& e) {
    Json j = Json::object();
    j["tags"] = e.tags;
    if (e.description) j["description"] = *e.description;
    if (e.text) j["text"] = *e.text;
    if (e.marketing) j["marketing"] = *e.marketing;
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

Result<CacheEntry> cache_entry_from_json(const Json& v) {
    CacheEntry e;
    if (v.is_array()) {
        if (v.size() < 3) return fail(fmt::format("invalid length {}, expected struct CacheEntry with 20 elements", v.size()));
        if (v.size() > 20) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto ok = set_entry_field(e, i, v[i]); !ok) return fail(ok.error());
        return e;
    }
    if (!v.is_object()) return fail(type_error(v, "struct CacheEntry"));
    bool has_tags = false, has_draft = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::string_view key = it.key();
        if (key == "analysis_draft") key = "analysisDraft";
        const auto found = std::find(std::begin(kEntryKeys), std::end(kEntryKeys), key);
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

Result<MetadataEntry> metadata_entry_from_json(const Json& v) {
    MetadataEntry m;
    const auto alt_text = [](const Json& a) -> Result<std::optional<AccessibilityAltText>> {
        if (a.is_null()) return std::optional<AccessibilityAltText>{};
        if (!a.is_object()) return fail(type_error(a, "struct AccessibilityAltText"));
        AccessibilityAltText t;
        bool has_default = false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            if (it.key() == "xDefault") {
                auto s = read_string(it.value());
                if (!s) return fail(s.error());
                t.xDefault = std::move(*s);
                has_default = true;
            } else if (it.key() == "de" || it.key() == "en") {
                auto s = read_opt_string(it.value());
                if (!s) return fail(s.error());
                (it.key() == "de" ? t.de : t.en) = std::move(*s);
            }
        }
        if (!has_default) return fail("missing field `xDefault`");
        return std::optional<AccessibilityAltText>(std::move(t));
    };
    const auto opt_strings = [](const Json& a) -> Result<std::optional<std::vector<std::string>>> {
        if (a.is_null()) return std::optional<std::vector<std::string>>{};
        auto s = read_strings(a);
        if (!s) return fail(s.error());
        return std::optional<std::vector<std::string>>(std::move(*s));
    };
    const auto set = [&](std::size_t index, const Json& a) -> Result<void> {
        const auto assign = [](auto& target, auto result) -> Result<void> {
            if (!result) return fail(result.error());
            target = std::move(*result);
            return {};
        };
        switch (index) {
        case 0: return assign(m.tags, opt_strings(a));
        case 1: return assign(m.description, read_opt_string(a));
        case 2: return assign(m.altText, alt_text(a));
        case 3: return assign(m.text, read_opt_string(a));
        case 4: return assign(m.rating, read_opt_unsigned<std::uint8_t>(a, "u8"));
        default: return assign(m.persons, opt_strings(a));
        }
    };
    constexpr std::string_view kKeys[] = {"tags", "description", "altText", "text", "rating", "persons"};
    if (v.is_array()) {
        if (v.size() < 4) return fail(fmt::format("invalid length {}, expected struct MetadataEntry with 6 elements", v.size()));
        if (v.size() > 6) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto ok = set(i, v[i]); !ok) return fail(ok.error());
        return m;
    }
    if (!v.is_object()) return fail(type_error(v, "struct MetadataEntry"));
    for (auto it = v.begin(); it != v.end(); ++it) {
        const auto found = std::find(std::begin(kKeys), std::end(kKeys), it.key());
        if (found == std::end(kKeys)) continue;
        if (auto ok = set(static_cast<std::size_t>(found - std::begin(kKeys)), it.value()); !ok) return fail(ok.error());
    }
    return m;
}

Result<std::vector<std::pair<std::string, CacheEntry>>> parse_cache_document(std::string_view text) {
    auto members = read_members(text);
    if (!members) return fail(members.error());
    std::vector<std::pair<std::string, CacheEntry>> out;
    out.reserve(members->size());
    for (auto& [key, value] : *members) {
        auto entry = cache_entry_from_json(value);
        if (!entry) return fail(entry.error());
        out.emplace_back(std::move(key), std::move(*entry));
    }
    return out;
}

Result<std::vector<std::pair<std::string, CacheEntry>>> parse_old_cache_document(std::string_view text) {
    auto members = read_members(text);
    if (!members) return fail(members.error());
    std::vector<std::pair<std::string, CacheEntry>> out;
    out.reserve(members->size());
    for (auto& [key, value] : *members) {
        auto tags = read_strings(value);
        if (!tags) return fail(tags.error());
        CacheEntry fresh;
        fresh.tags = std::move(*tags);
        out.emplace_back(std::move(key), std::move(fresh));
    }
    return out;
}

std::filesystem::path cache_file_path(const std::filesystem::path& folder) { return folder / kCacheFileName; }

CacheMap load_cache(const std::filesystem::path& folder) {
    LoadProblem problem{};
    std::string detail;
    auto map = load(folder, problem, detail);
    return map ? std::move(*map) : CacheMap{};
}

Result<CacheMap> load_cache_for_update(const std::filesystem::path& folder) {
    LoadProblem problem{};
    std::string detail;
    auto map = load(folder, problem, detail);
    if (map) return map;
    const std::string file = cache_file_path(folder).string();
    switch (problem) {
    case LoadProblem::Missing: return CacheMap{};
    case LoadProblem::Unreadable:
        return fail(fmt::format("Die Datensatzdatei „{}“ konnte nicht gelesen werden und wird nicht überschrieben: {}",
                                file, detail));
    case LoadProblem::Unparsable:
    default: return fail(fmt::format("Die Datensatzdatei „{}“ ist beschädigt und wird nicht überschrieben.", file));
    }
}

Result<void> save_cache(const std::filesystem::path& folder, const CacheMap& records) {
    std::vector<std::pair<std::string, const CacheEntry*>> normalized;
    normalized.reserve(records.size());
    std::unordered_set<std::string> seen;
    for (const auto& [key, entry] : records) {
        auto normal = interim::normalize_relative(key);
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
            std::string value = json::pretty(to_json(*entry));
            std::string indented;
            indented.reserve(value.size() + 64);
            for (char c : value) {
                indented.push_back(c);
                if (c == '\n') indented += "  ";
            }
            text += first ? "\n  " : ",\n  ";
            text += Json(key).dump(-1, ' ', false, Json::error_handler_t::strict);
            text += ": ";
            text += indented;
            first = false;
        }
        text += normalized.empty() ? "}" : "\n}";
    } catch (const std::exception& e) {
        return fail(fmt::format("Failed to serialize cache: {}", e.what()));
    }
    if (auto written = interim::atomic_write(cache_file_path(folder), text); !written) return written;
    say(stdout, fmt::format("💾 Saved {} entries to cache", records.size()));
    return {};
}

} // namespace kestrova
