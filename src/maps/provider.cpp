/*
 * Turns an embedded JSON record into the one raster map provider and derives from it the tile key,
 * the tile URL and the outgoing web links. provider() parses the record on first use and keeps it
 * for the rest of the process; get_map_provider checks a requested id against it. tile_key holds
 * the range check for tile coordinates, and tile_url runs it before filling in the template.
 * external_url builds the links, and allowed_external_url judges a position link by rebuilding it
 * through that same function, so a change of link format reaches both.
 */
#include "maps/provider.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>

namespace kestrova::map_tiles {
namespace {

// parse_provider requires each of these keys, and provider() aborts when one is missing or has the
// wrong type. The id is also the prefix of the tile keys, so changing it changes the key of every
// tile.
constexpr const char* kMapProviderJson = R"({
  "id": "osm-standard",
  "name": "OpenStreetMap",
  "tileUrl": "https://tile.openstreetmap.org/{z}/{x}/{y}.png",
  "minZoom": 1,
  "maxZoom": 19,
  "initialZoom": 13,
  "maxLatitude": 85.0511287798,
  "attribution": "© OpenStreetMap contributors",
  "copyrightUrl": "https://www.openstreetmap.org/copyright",
  "privacyUrl": "https://osmfoundation.org/wiki/Privacy_Policy",
  "mapUrl": "https://www.openstreetmap.org/"
})";

// Whatever the provider claims, 2^20 columns is the cap: it keeps 2^z far from overflowing.
constexpr std::uint32_t kZoomCap = 20;

Result<std::string> unavailable() {
    return fail(kMapUnavailable);
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not expanded again. The pattern must not be empty, since find would then match at every
    // position.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// application/x-www-form-urlencoded: unreserved bytes stay, space becomes "+", the rest %XX.
std::string form_encode(std::string_view text) {
    std::string out;
    // The unsigned type matters twice: isalnum is undefined for negative values, and the hex
    // format needs 0 to 255. The UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Returns -1 for a character that is no hex digit, which form_decode uses as its validity test.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Never fails: a "%" without two hex digits behind it stays as text, so "%2" and "%zz" come out
// unchanged. A decoded "%2B" gives a plus that is not turned into a space, because the input is
// read only once.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The query of an absolute URL ("scheme:" then anything), without its fragment; none when it does not parse.
std::optional<std::string_view> url_query(std::string_view link) {
    const auto colon = link.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(link[0])))
        return std::nullopt;
    for (char c : link.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    // The fragment goes first, so a "?" behind "#" is not taken for the start of a query.
    link = link.substr(0, link.find('#'));
    const auto question = link.find('?');
    // An empty view means a URL that parses but has no query, which callers must keep apart from
    // nullopt, a text that is no absolute URL.
    if (question == std::string_view::npos) return std::string_view{};
    return link.substr(question + 1);
}

// The last value of the named pair, form-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    std::optional<std::string> found;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Names are decoded before the comparison, so "ml%61t=1" counts as "mlat". Without "=",
        // the whole pair is the name and its value is empty.
        if (form_decode(pair.substr(0, eq)) != name) continue;
        found = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    }
    return found;
}

std::optional<double> read_double(std::string_view text) {
    // from_chars accepts no leading plus. The whole remaining text must be a number: "+11" gives
    // 11, "11x" gives nothing. "inf" and "nan" do parse here and are turned away by
    // valid_position.
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool valid_position(std::optional<double> latitude, std::optional<double> longitude) {
    return latitude && longitude && std::isfinite(*latitude) && std::isfinite(*longitude) &&
           std::fabs(*latitude) <= 90 && std::fabs(*longitude) <= 180;
}

} // namespace

Result<Provider> parse_provider(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    auto object = json::require_object(*doc, "Provider");
    if (!object) return fail(object.error());
    // A reference into doc, which must therefore outlive all the reads below.
    const Json& o = **object;
    Provider p;
    if (const Json* native = json::optional_field(o, "native")) {
        auto v = json::as_bool(*native);
        if (!v) return fail(v.error());
        p.native = *v;
    }
    auto text_field = [&](std::string_view key, std::string& out) -> Result<void> {
        auto v = json::get_string(o, key);
        if (!v) return fail(v.error());
        out = std::move(*v);
        return {};
    };
    auto zoom_field = [&](std::string_view key, std::uint32_t& out) -> Result<void> {
        auto v = json::get_unsigned(o, key, UINT32_MAX);
        if (!v) return fail(v.error());
        out = static_cast<std::uint32_t>(*v);
        return {};
    };
    // The braced list runs all ten reads in the written order before the loop looks at the
    // results, so with several bad fields the first in this order is reported.
    for (auto r : {text_field("id", p.id), text_field("name", p.name), text_field("tileUrl", p.tileUrl),
                   zoom_field("minZoom", p.minZoom), zoom_field("maxZoom", p.maxZoom),
                   zoom_field("initialZoom", p.initialZoom), text_field("attribution", p.attribution),
                   text_field("copyrightUrl", p.copyrightUrl), text_field("privacyUrl", p.privacyUrl),
                   text_field("mapUrl", p.mapUrl)})
        if (!r) return fail(r.error());
    auto lat = json::get_number(o, "maxLatitude");
    if (!lat) return fail(lat.error());
    p.maxLatitude = *lat;
    return p;
}

const Provider& provider() {
    // A function-local static is initialized once, even when several threads make the first call
    // together.
    static const Provider embedded = [] {
        auto p = parse_provider(kMapProviderJson);
        if (!p) {
            spdlog::critical("bundled map provider");
            std::abort();
        }
        return *p;
    }();
    return embedded;
}

Result<Provider> get_map_provider(const std::optional<std::string>& id) {
    if (!id || *id == provider().id) return provider();
    return fail(kMapUnavailable);
}

Result<std::string> tile_key(const Provider& p, std::uint32_t z, std::uint32_t x, std::uint32_t y) {
    // The cap also guards the shift below when a provider record claims a huge maxZoom. At zoom 3
    // the side is 8, so x and y run from 0 to 7, and x 4, y 2 gives "osm-standard-3-4-2".
    if (z < p.minZoom || z > p.maxZoom || z > kZoomCap) return unavailable();
    const std::uint64_t side = std::uint64_t{1} << z;
    if (x >= side || y >= side) return unavailable();
    return fmt::format("{}-{}-{}-{}", p.id, z, x, y);
}

Result<std::string> tile_url(const Provider& p, std::uint32_t z, std::uint32_t x, std::uint32_t y,
                             std::optional<std::string_view> url_template) {
    // Only the check is wanted here, the key itself is dropped. The inserted values are digits, so
    // they cannot form a new placeholder for the later replacements.
    if (auto key = tile_key(p, z, x, y); !key) return fail(key.error());
    std::string url(url_template.value_or(p.tileUrl));
    url = replace_all(std::move(url), "{z}", std::to_string(z));
    url = replace_all(std::move(url), "{x}", std::to_string(x));
    return replace_all(std::move(url), "{y}", std::to_string(y));
}

std::string plain_decimal(double value) {
    // Fixed notation without a precision is the shortest text that reads back exactly.
    std::array<char, 400> buffer{};
    // Fixed notation of a finite double needs at most 309 digits for huge values and fewer than
    // 330 characters for tiny ones, so the buffer is large enough.
    auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc{}) return "0";
    return std::string(buffer.data(), end);
}

Result<std::string> external_url(const Provider& p, std::string_view action, std::optional<double> latitude,
                                 std::optional<double> longitude) {
    if (action == "privacy") return p.privacyUrl;
    if (action == "copyright") return p.copyrightUrl;
    if (action != "position" || !valid_position(latitude, longitude)) return unavailable();
    if (!url_query(p.mapUrl)) return unavailable();
    const std::string lat = plain_decimal(*latitude), lon = plain_decimal(*longitude);
    // The base loses its own fragment because a "#map=" fragment is appended at the end.
    std::string base = p.mapUrl.substr(0, p.mapUrl.find('#'));
    const std::string pairs = fmt::format("mlat={}&mlon={}", form_encode(lat), form_encode(lon));
    const bool has_query = base.find('?') != std::string::npos;
    // A base without a query gets "?", one ending in "?" gets nothing, any other gets "&". For
    // 48.137154 and 11 the link ends in "?mlat=48.137154&mlon=11#map=13/48.137154/11".
    std::string link = base + (has_query ? (base.ends_with('?') ? "" : "&") : "?") + pairs;
    return link + fmt::format("#map={}/{}/{}", p.initialZoom, lat, lon);
}

Result<std::string> map_link(const std::optional<std::string>& provider_id, std::string_view action,
                             std::optional<double> latitude, std::optional<double> longitude) {
    auto p = get_map_provider(provider_id);
    if (!p) return fail(kMapUnavailable);
    return external_url(*p, action, latitude, longitude);
}

bool allowed_external_url(std::string_view link) {
    const Provider& p = provider();
    if (link == p.copyrightUrl || link == p.privacyUrl) return true;
    auto query = url_query(link);
    if (!query) return false;
    auto number = [&](std::string_view name) -> std::optional<double> {
        auto v = query_value(*query, name);
        return v ? read_double(*v) : std::nullopt;
    };
    // The link must equal the rebuilt text byte for byte, so only the spelling of plain_decimal
    // passes: "mlat=48.10" fails because the rebuilt link says 48.1. Extra or repeated parameters
    // and another zoom fail the same way, and a missing coordinate makes external_url return an
    // error.
    auto built = external_url(p, "position", number("mlat"), number("mlon"));
    return built && *built == link;
}

} // namespace kestrova::map_tiles
