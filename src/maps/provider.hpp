#pragma once

// The two online map providers and the naming rules shared by the tile command and the cache: the tile key,
// the tile URL and the external links (copyright, privacy, a position on the provider's web map). The raster
// provider comes from the embedded "map-provider.json"; the native provider is built in code.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::map_tiles {

inline constexpr const char* kMapUnavailable = "map_unavailable";
inline constexpr const char* kOsmProviderId = "osm-standard";
inline constexpr const char* kAppleProviderId = "apple";

struct Provider {
    bool native = false;
    std::string id;
    std::string name;
    std::string tileUrl;
    std::uint32_t minZoom = 0;
    std::uint32_t maxZoom = 0;
    std::uint32_t initialZoom = 0;
    double maxLatitude = 0;
    std::string attribution;
    std::string copyrightUrl;
    std::string privacyUrl;
    std::string mapUrl;
};
KESTROVA_JSON_RECORD(Provider, native, id, name, tileUrl, minZoom, maxZoom, initialZoom, maxLatitude,
                     attribution, copyrightUrl, privacyUrl, mapUrl)

// The reader of the embedded document: `native` optional, the other eleven keys required, others ignored.
Result<Provider> parse_provider(std::string_view text);

// The embedded raster provider, parsed once; a document that does not parse stops the process.
const Provider& provider();

// Absent or "osm-standard": the raster provider; anything else "map_unavailable". "apple" included: Linux has
// no system map, so its record would offer the page a provider nothing can draw.
Result<Provider> get_map_provider(const std::optional<std::string>& id);

// "{id}-{z}-{x}-{y}" when minZoom <= z <= min(maxZoom, 20) and x, y < 2^z; else "map_unavailable".
Result<std::string> tile_key(const Provider& provider, std::uint32_t z, std::uint32_t x, std::uint32_t y);
// The provider's template with {z}, {x}, {y} replaced (after the tile_key check). `url_template` replaces
// the provider's own where the test host swapped it.
Result<std::string> tile_url(const Provider& provider, std::uint32_t z, std::uint32_t x, std::uint32_t y,
                             std::optional<std::string_view> url_template = std::nullopt);

// "privacy", "copyright" or "position" (with both coordinates) as a link text; else "map_unavailable".
Result<std::string> external_url(const Provider& provider, std::string_view action,
                                 std::optional<double> latitude, std::optional<double> longitude);
// The link open_map_link hands to the opener: provider and link in one step.
Result<std::string> map_link(const std::optional<std::string>& provider_id, std::string_view action,
                             std::optional<double> latitude, std::optional<double> longitude);
// Yes only for the raster provider's copyright and privacy pages and the exact position link this module
// builds for the coordinates it carries.
bool allowed_external_url(std::string_view link);

// The shortest text that reads back as the same double, in plain notation (48.137154, 11, -0.5, 0.0001).
std::string plain_decimal(double value);

} // namespace kestrova::map_tiles
