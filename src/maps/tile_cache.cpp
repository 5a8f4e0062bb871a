/*
 * Keeps map tiles on disk as JSON files and works out from HTTP headers how long a tile may be
 * reused. read_cache takes the file through parse_cached_tile and base64 to a full PNG decode, and
 * treats a failure at any step as a miss. write_cache holds a process-wide lock while it trims the
 * oldest files and writes the new one. cache_policy combines Cache-Control, Age, Date and Expires
 * into a store flag and an absolute expiry, and response_cache_headers fills in cached header
 * values that a response lacks. siphash13 is a separate hash over bytes.
 */
#include "maps/tile_cache.hpp"

#include "core/byte_order.hpp"
#include "core/file_ops.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "maps/map_files.hpp"
#include "maps/provider.hpp"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

namespace kestrova::map_tiles {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// An optional "+", then digits only, without overflow.
std::optional<std::uint64_t> read_u64(std::string_view s) {
    // from_chars takes no plus itself, so exactly one is removed: "+60" reads as 60, while "++60"
    // and "-60" are refused.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
    // The comparison is arranged so that it cannot overflow itself. A sum too large sticks at the
    // maximum, so a huge max-age means a very late expiry and not one wrapped round into the past.
    return b > kU64Max - a ? kU64Max : a + b;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count to the previous year, so the year starts in March and a leap day
    // is its last day. That keeps the month lengths in the formula below regular.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days, and 719468 moves the zero to 1970-01-01. For that date
    // the shifted year is 1969, era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 =
    // 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `count` ASCII digits, with no sign or space allowed, and returns nothing when the
// text ends too early. The date parsers rely on this for their bounds checks.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
    if (at + count > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

std::optional<unsigned> month_of(std::string_view s) {
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (s == kMonths[i]) return i + 1;
    return std::nullopt;
}

// "HH:MM:SS" at `at`.
std::optional<std::int64_t> clock_at(std::string_view s, std::size_t at) {
    auto h = digits(s, at, 2), mi = digits(s, at + 3, 2), se = digits(s, at + 6, 2);
    // The size test must stand before the two separator reads, which index the text directly.
    if (!h || !mi || !se || s.size() < at + 8 || s[at + 2] != ':' || s[at + 5] != ':') return std::nullopt;
    if (*h > 23 || *mi > 59 || *se > 59) return std::nullopt;
    return *h * 3600 + *mi * 60 + *se;
}

// Expects a month from 1 to 12, since it indexes the length table, and a weekday counted from
// Monday as 0. A weekday that does not fit the date makes the whole date invalid.
std::optional<std::uint64_t> assemble(int weekday, int year, unsigned month, int day, std::int64_t seconds) {
    static constexpr int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int length = month == 2 && leap ? 29 : kLength[month - 1];
    if (day < 1 || day > length) return std::nullopt;
    // For 1994-11-06 this gives 9075, and 9075 % 7 is 3, so the check below yields (3 + 7 + 3) % 7
    // = 6, a Sunday. Adding 7 there keeps the remainder positive for days before 1970.
    const std::int64_t days = days_from_civil(year, month, static_cast<unsigned>(day));
    // 1970-01-01 was a Thursday (index 3 from Monday).
    if (((days % 7 + 7 + 3) % 7) != weekday) return std::nullopt;
    const std::int64_t t = days * 86400 + seconds;
    // The result is unsigned, so a moment before 1970 is refused instead of turning into a huge
    // number.
    if (t < 0) return std::nullopt;
    return static_cast<std::uint64_t>(t);
}

int weekday_index(std::string_view name, const std::array<std::string_view, 7>& names) {
    for (int i = 0; i < 7; ++i)
        if (name == names[static_cast<std::size_t>(i)]) return i;
    return -1;
}

// Absent and null both succeed with an empty optional; only a value of another type is an error.
// The outer Result and the inner optional must therefore be tested separately.
Result<std::optional<std::string>> optional_text(const Json& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
    return std::optional<std::string>{it->get<std::string>()};
}

// The views point into `headers`, which must stay alive and unchanged while they are used.
std::vector<std::string_view> all_headers(const Headers& headers, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) out.push_back(v);
    return out;
}

bool has_header(const Headers& headers, std::string_view name) {
    return first_header(headers, name).has_value();
}

// A header value may not carry control bytes other than the tab.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

// Shared by all write_cache calls, whatever their folder, so that two writers in this process do
// not list and trim at the same time. read_cache does not take it.
std::mutex& write_lock() {
    static std::mutex lock;
    return lock;
}

std::uint64_t rotl(std::uint64_t x, int b) {
    // `b` must lie between 1 and 63, because a shift by the full 64 bits is undefined.
    return (x << b) | (x >> (64 - b));
}

} // namespace

Result<CachedTile> parse_cached_tile(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    auto object = json::require_object(*doc, "CachedTile");
    if (!object) return fail(object.error());
    const Json& o = **object;
    CachedTile t;
    auto expires = json::get_unsigned(o, "expires", kU64Max);
    if (!expires) return fail(expires.error());
    t.expires = *expires;
    auto data = json::get_string(o, "data");
    if (!data) return fail(data.error());
    t.data = std::move(*data);
    // The three optional texts share one loop through pointers to their members. `expires` and
    // `data` above are required, and a failed field discards the whole record.
    for (auto [key, out] : {std::pair{"etag", &t.etag}, std::pair{"modified", &t.modified},
                            std::pair{"expires_header", &t.expires_header}}) {
        auto v = optional_text(o, key);
        if (!v) return fail(v.error());
        *out = std::move(*v);
    }
    if (auto it = o.find("cache_control"); it != o.end()) {
        auto list = json::as_string_list(*it);
        if (!list) return fail(list.error());
        t.cache_control = std::move(*list);
    }
    return t;
}

// Header names compare without regard to case and the first match wins. The returned view points
// into `headers`.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b <= 0x7E) || b == '\t';
    });
}

// Chooses among three date forms by length and separators, and only then reads the fields. Once a
// form matches, a bad field ends the parse without trying the next one. The first example below
// gives 9075 days and 31777 seconds, or 784111777.
std::optional<std::uint64_t> parse_http_date(std::string_view s) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (s.size() == 29 && s.substr(3, 2) == ", " && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
        s.substr(25) == " GMT") {
        const int wd = weekday_index(s.substr(0, 3), kDays);
        auto day = digits(s, 5, 2), year = digits(s, 12, 4);
        auto month = month_of(s.substr(8, 3));
        auto clock = clock_at(s, 17);
        if (wd < 0 || !day || !year || !month || !clock) return std::nullopt;
        return assemble(wd, *year, *month, *day, *clock);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
        const int wd = weekday_index(s.substr(0, 3), kDays);
        auto month = month_of(s.substr(4, 3));
        // This form pads a one-digit day with a space, so the position of the digits depends on
        // the first character.
        std::optional<int> day = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
        auto clock = clock_at(s, 11);
        auto year = digits(s, 20, 4);
        if (wd < 0 || !month || !day || !clock || !year) return std::nullopt;
        return assemble(wd, *year, *month, *day, *clock);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    const auto comma = s.find(", ");
    if (comma == std::string_view::npos) return std::nullopt;
    const int wd = weekday_index(s.substr(0, comma), kLongDays);
    // Full weekday names differ in length, so the offsets count from behind the comma, where
    // exactly 22 characters must follow.
    std::string_view rest = s.substr(comma + 2);
    if (wd < 0 || rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' ||
        rest.substr(18) != " GMT")
        return std::nullopt;
    auto day = digits(rest, 0, 2), yy = digits(rest, 7, 2);
    auto month = month_of(rest.substr(3, 3));
    auto clock = clock_at(rest, 10);
    if (!day || !yy || !month || !clock) return std::nullopt;
    // Two-digit years split at 70: 69 becomes 2069, 70 becomes 1970 and 94 becomes 1994.
    const int year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
    return assemble(wd, year, *month, *day, *clock);
}

// `now` must be in Unix seconds, as it is compared with parsed dates. The returned expiry is a
// moment in time, not a duration.
CachePolicy cache_policy(const Headers& headers, std::uint64_t now) {
    bool store = true, no_cache = false;
    std::optional<std::uint64_t> max_age;
    for (std::string_view value : all_headers(headers, "Cache-Control")) {
        // A value with other bytes is emptied, so none of its directives count, while further
        // Cache-Control headers are still read.
        if (!visible_ascii(value)) value = {};
        while (true) {
            const auto comma = value.find(',');
            const std::string_view part = trim_ows(value.substr(0, comma));
            if (text::ascii_iequals(part, "no-store")) store = false;
            if (text::ascii_iequals(part, "no-cache")) no_cache = true;
            if (const auto eq = part.find('=');
                eq != std::string_view::npos && text::ascii_iequals(part.substr(0, eq), "max-age")) {
                std::string_view v = part.substr(eq + 1);
                // Quotes round the number are dropped, so max-age="600" reads as 600.
                while (v.starts_with('"'))
                    v.remove_prefix(1);
                while (v.ends_with('"'))
                    v.remove_suffix(1);
                // The last max-age wins. One that is not a number clears an earlier one, and the
                // lifetime then comes from Expires or the default.
                max_age = read_u64(v);
            }
            if (comma == std::string_view::npos) break;
            value = value.substr(comma + 1);
        }
    }
    std::uint64_t age = 0;
    if (auto a = first_header(headers, "Age"))
        if (auto v = read_u64(*a)) age = *v;
    if (auto d = first_header(headers, "Date"); d && visible_ascii(*d))
        if (auto date = parse_http_date(*d)) age = std::max(age, now > *date ? now - *date : 0);

    std::uint64_t expires = 0;
    if (max_age) {
        // Time already spent on the way is taken off: max-age 600 with an age of 100 expires 500
        // seconds from now. An age beyond max-age gives `now` itself.
        expires = add_capped(now, *max_age > age ? *max_age - age : 0);
    } else {
        auto e = first_header(headers, "Expires");
        auto date = e && visible_ascii(*e) ? parse_http_date(*e) : std::nullopt;
        expires = date ? *date : add_capped(now, kDefaultLifetime);
    }
    // Comes last so that it overrides every lifetime found above. The store flag is untouched: a
    // no-cache tile may be stored but is expired from the start.
    if (no_cache) expires = 0;
    return {store, expires};
}

Headers response_cache_headers(const Headers& headers, const CachedTile* cached) {
    Headers out = headers;
    if (cached == nullptr) return out;
    // The response's own header takes precedence over the cached ones, decided for each name
    // separately. Cached values come from a file, so those with control bytes are left out.
    if (!has_header(headers, "Cache-Control"))
        for (const std::string& v : cached->cache_control)
            if (valid_header_value(v)) out.emplace_back("Cache-Control", v);
    if (!has_header(headers, "Expires") && cached->expires_header &&
        valid_header_value(*cached->expires_header))
        out.emplace_back("Expires", *cached->expires_header);
    return out;
}

// Accepts only a 256 by 256 PNG that decodes completely. The cheap checks of size and header come
// first, so libpng sees only data that claims the right dimensions.
bool png_check(std::string_view bytes) {
    static constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // 24 bytes reach just to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk
    // type, then 4 each for width and height. All the fixed offsets below depend on this.
    if (bytes.size() < 24 || bytes.size() > kMaxTileBytes) return false;
    if (std::memcmp(bytes.data(), kSignature, 8) != 0 || bytes.substr(12, 4) != "IHDR") return false;
    auto be32 = [&](std::size_t at) {
        return load_be32(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
    };
    if (be32(16) != 256 || be32(20) != 256) return false;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
    image.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE depends on the format, so that must be set before. With the dimensions
    // checked above, the buffer is 256 * 256 * 4 = 262144 bytes.
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    // Only the error bit counts, so an image that decodes with a mere warning is accepted.
    return ok && (image.warning_or_error & PNG_IMAGE_ERROR) == 0;
}

std::optional<CachedTile> read_cache(const std::filesystem::path& path) {
    auto bytes = map_files::read_bounded(path, kMaxCacheFileBytes);
    if (!bytes || !*bytes) return std::nullopt;
    auto tile = parse_cached_tile(**bytes);
    if (!tile) return std::nullopt;
    auto png = ids::base64_decode(tile->data);
    // The decoded image serves only as a check; the returned record still carries its data as
    // base64.
    if (!png || !png_check(*png)) return std::nullopt;
    return std::move(*tile);
}

Result<void> write_cache(const std::filesystem::path& path, const CachedTile& tile) {
    std::lock_guard lock(write_lock());
    const auto folder = path.parent_path();
    // A bare file name has no parent folder to create or trim.
    if (folder.empty()) return fail(kMapUnavailable);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(kMapUnavailable);
    struct stat st;
    // lstat does not follow links, so a cache folder that is itself a symbolic link is refused,
    // although create_directories accepts a link to a directory.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(kMapUnavailable);

    struct Entry {
        std::filesystem::path path;
        std::filesystem::file_time_type modified;
    };
    std::vector<Entry> files;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return fail(kMapUnavailable);
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        // is_regular_file follows links, so the second test is needed to keep symbolic links out
        // of the count and the trimming.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        if (it->path().extension() != ".json") continue;
        auto modified = it->last_write_time(entry_ec);
        files.push_back({it->path(), entry_ec ? std::filesystem::file_time_type{} : modified});
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    // Trims to one below the limit to leave room for the new file: at exactly the limit one file
    // goes, at two above it three go, oldest first. The condition also keeps the unsigned
    // subtraction from wrapping. A failed removal does not stop the write.
    if (files.size() >= kMaxCacheFiles)
        for (std::size_t i = 0; i < files.size() - (kMaxCacheFiles - 1); ++i)
            std::filesystem::remove(files[i].path, ec);

    // Through a synced temporary sibling and a rename: a reader sees the old file or the new one, never a
    // part, and nothing is deleted before the rename.
    auto written = file_ops::write_atomically(path, json::compact(to_json(tile)), {.fallback_name = "tile"});
    if (!written) return fail(kMapUnavailable);
    return {};
}

// SipHash with one round per 8-byte word and three at the end. Changing a constant, a rotation or
// the byte order changes every hash.
std::uint64_t siphash13(std::string_view bytes) {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // Assembles the word with its first byte lowest, whatever the byte order of the machine.
        for (int b = 7; b >= 0; --b)
            m = (m << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(b)]);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The top byte holds the length modulo 256 and the 0 to 7 leftover bytes fill the places below
    // it, so they never overlap. "abc" gives 0x0300000000636261.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t b = 0; i + b < n; ++b)
        last |= std::uint64_t{static_cast<unsigned char>(bytes[i + b])} << (8 * b);
    v3 ^= last;
    round();
    v0 ^= last;
    // Marks the change from input to the final rounds, and must come after the last word is mixed
    // in.
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace kestrova::map_tiles
