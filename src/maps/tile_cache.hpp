#pragma once

// The tile cache: one compact JSON file per tile in "map-tiles-v1" under the application cache folder, kept
// fresh by the provider's HTTP caching headers (7 days where they say nothing), at most 256 files. Everything
// read from disk or the network must prove to be a 256 x 256 PNG before it is used.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::map_tiles {

inline constexpr const char* kCacheFolder = "map-tiles-v1";
inline constexpr std::size_t kMaxTileBytes = 524288;
inline constexpr std::uint64_t kMaxCacheFileBytes = 1048576;
inline constexpr std::size_t kMaxCacheFiles = 256;
inline constexpr std::uint64_t kDefaultLifetime = 604800;

struct CachedTile {
    std::uint64_t expires = 0; // fresh while now < expires; 0: revalidate every time
    std::optional<std::string> etag;
    std::optional<std::string> modified;
    std::string data; // the PNG in standard base64
    std::vector<std::string> cache_control;
    std::optional<std::string> expires_header;
};
// The cache file's keys are the members' own names.
KESTROVA_JSON_RECORD(CachedTile, expires, etag, modified, data, cache_control, expires_header)

Result<CachedTile> parse_cached_tile(std::string_view text);

// Response headers in arrival order; names compare without ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

// Bytes 0x20..0x7E and the tab only.
bool visible_ascii(std::string_view text);

// IMF-fixdate, the obsolete RFC 850 form and the asctime form, GMT only, in seconds since the epoch; nothing
// for anything else (and for dates before the epoch).
std::optional<std::uint64_t> parse_http_date(std::string_view text);

struct CachePolicy {
    bool store = true;
    std::uint64_t expires = 0;
    bool operator==(const CachePolicy&) const = default;
};
CachePolicy cache_policy(const Headers& headers, std::uint64_t now);

// A 304's headers completed from the stored tile: its Cache-Control values when the answer has none, its
// Expires when the answer has none.
Headers response_cache_headers(const Headers& headers, const CachedTile* cached);

// 24..524,288 bytes, the PNG signature, IHDR at byte 12, 256 x 256, and a full decode without error.
bool png_check(std::string_view bytes);

// A valid cached tile or nothing (missing, a link, not a regular file, over 1 MiB, bad JSON, bad base64, not
// a tile PNG). Blocking.
std::optional<CachedTile> read_cache(const std::filesystem::path& path);
// Evicts the oldest ".json" files down to 255, then replaces the tile's file whole. "map_unavailable" on any
// failure. Blocking; serialised by one process-wide lock.
Result<void> write_cache(const std::filesystem::path& path, const CachedTile& tile);

// SipHash-1-3 with zero keys; the cache path's stripe is its low four bits.
std::uint64_t siphash13(std::string_view bytes);
inline std::size_t stripe_of(const std::filesystem::path& path) {
    return static_cast<std::size_t>(siphash13(path.native()) & 15);
}

} // namespace kestrova::map_tiles
