/*
 * Pins the rules of three map-related namespaces by feeding them literal input and comparing exact
 * answers. `map_tiles` is covered from link and tile key building through cache lifetime, date and
 * image checks to the cache folder on disk; `map_names` and `map_settings` are covered for day
 * keys, place matching and JSON text. Most tests are plain value in, value out; the cache file
 * test works in a temporary folder and depends on the order in which its files are dated before
 * the write. Limits are tested on both sides, so a changed constant or comparison shows up as a
 * failure.
 */
#include "core/ids.hpp"
#include "core/json.hpp"
#include "fixtures/temp_dir.hpp"
#include "maps/map_names.hpp"
#include "maps/map_settings.hpp"
#include "maps/provider.hpp"
#include "maps/tile_cache.hpp"
#include "tile_double/tile_double.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kestrova {
namespace {

using map_tiles::Headers;

// The builder and the checker are tested as a pair: a link built by `external_url` must pass
// `allowed_external_url`, and near copies of it must not. Changing the link's format in one of
// them alone breaks this test.
TEST(MapLinks, PositionLinkAndTheRuleThatAdmitsOnlyIt) {
    const auto& p = map_tiles::provider();
    auto link = map_tiles::external_url(p, "position", 48.137154, 11.576124);
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, p.mapUrl + "?mlat=48.137154&mlon=11.576124#map=13/48.137154/11.576124");
    EXPECT_TRUE(map_tiles::allowed_external_url(*link));
    // Both limits belong to the range: latitude 90 with longitude -180 gives a link, while
    // 90.000001 gives none. A missing longitude is refused too and not read as 0.
    EXPECT_TRUE(map_tiles::external_url(p, "position", 90, -180));
    EXPECT_FALSE(map_tiles::external_url(p, "position", 90.000001, 11));
    EXPECT_FALSE(map_tiles::external_url(p, "position", 48, std::nullopt));
    EXPECT_FALSE(map_tiles::external_url(p, "route", 48, 11));
    EXPECT_TRUE(map_tiles::allowed_external_url(p.copyrightUrl));
    EXPECT_TRUE(map_tiles::allowed_external_url(p.privacyUrl));

    // Numbers are written in their shortest form, so 11 stays `11` and 48.1 gains no zeros. The
    // text of the link depends on this, since the checker compares form as well as value.
    auto short_link = map_tiles::external_url(p, "position", 48.1, 11);
    ASSERT_TRUE(short_link);
    EXPECT_EQ(*short_link, p.mapUrl + "?mlat=48.1&mlon=11#map=13/48.1/11");
    // Each entry differs from an accepted link in one respect: a parameter after the fragment or
    // before it, a trailing zero, another zoom, another host, a longer path. 48.10 equals 48.1 as
    // a number and is still refused, so parsing the coordinates and checking their range would not
    // be enough.
    const std::string refused[] = {
        *short_link + "&x=1",
        p.mapUrl + "?mlat=48.1&mlon=11&x=1#map=13/48.1/11",
        p.mapUrl + "?mlat=48.10&mlon=11#map=13/48.10/11",
        p.mapUrl + "?mlat=48.1&mlon=11#map=14/48.1/11",
        "https://evil.example/?mlat=48.1&mlon=11#map=13/48.1/11",
        "https://www.openstreetmap.org/copyright/x",
    };
    for (const auto& r : refused)
        EXPECT_FALSE(map_tiles::allowed_external_url(r)) << r;
}

TEST(MapLinks, ProviderAndTileKeys) {
    // No id at all selects the default provider. An empty string is not the same as no id: it is
    // looked up like any other text and ends in `map_unavailable`, as does the right id in
    // capitals.
    EXPECT_TRUE(map_tiles::get_map_provider(std::nullopt));
    EXPECT_TRUE(map_tiles::get_map_provider("osm-standard"));
    for (const char* id : {"apple", "OSM-STANDARD", ""})
        EXPECT_EQ(map_tiles::get_map_provider(id).error(), "map_unavailable") << id;
    EXPECT_FALSE(map_tiles::get_map_provider(std::nullopt)->native);

    const auto& p = map_tiles::provider();
    EXPECT_EQ(*map_tiles::tile_key(p, 13, 4400, 2687), "osm-standard-13-4400-2687");
    // Zoom 13 has 2^13 = 8192 tiles per axis, numbered 0 to 8191, so this is the last tile in both
    // directions.
    EXPECT_TRUE(map_tiles::tile_key(p, 13, 8191, 8191));
    struct Case {
        std::uint32_t z, x, y;
    };
    // Zoom 0 and zoom 20 lie outside this provider's range, and 8192 is one past the last index on
    // either axis at zoom 13. The huge zooms matter because the tile count is a power of two:
    // shifting a 32-bit number by 32 or more is undefined in C++, so the zoom has to be checked
    // before the count is worked out.
    for (Case c : {Case{0, 0, 0}, Case{20, 0, 0}, Case{13, 8192, 0}, Case{13, 0, 8192}, Case{31, 0, 0},
                   Case{4000000000u, 0, 0}})
        EXPECT_FALSE(map_tiles::tile_key(p, c.z, c.x, c.y)) << c.z << "/" << c.x;
    // A copy is widened, which leaves the shared provider unchanged for the other tests.
    map_tiles::Provider wide = p;
    wide.maxZoom = 40;
    EXPECT_FALSE(map_tiles::tile_key(wide, 21, 0, 0)); // the fixed cap, whatever the provider says
    // Zoom 20 is within the cap here, so this refusal comes from the index alone: the last valid x
    // is 2^20 - 1.
    EXPECT_FALSE(map_tiles::tile_key(wide, 20, 1u << 20, 0));
    EXPECT_EQ(*map_tiles::tile_url(p, 3, 1, 2), "https://tile.openstreetmap.org/3/1/2.png");
}

TEST(MapTileCache, CachePolicyTable) {
    // A small fixed clock keeps the sums readable: `max-age=600` gives 1,000,600. It also leaves
    // room to subtract 200 seconds without going below zero.
    const std::uint64_t now = 1'000'000;
    // Writes the date form used in HTTP headers, always in UTC. `gmtime_r` rather than
    // `localtime_r` keeps the results the same in every time zone.
    auto date = [](std::uint64_t t) {
        char buf[64];
        std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm;
        gmtime_r(&tt, &tm);
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(buf);
    };
    // `expected` holds whether the tile may be stored, then the second at which it expires.
    struct Case {
        const char* what;
        Headers headers;
        map_tiles::CachePolicy expected;
    };
    // 604800 seconds, seven days, is the fallback when no lifetime can be read. Time already spent
    // is taken off: with `Date` 200 seconds back, 600 becomes 400, while a `Date` in the future
    // takes off nothing. An age of 100 against a lifetime of 60 ends at `now`, where plain
    // unsigned subtraction would wrap to a huge value. One unreadable `max-age` discards the
    // readable one before it. `no-cache` still stores but expires at 0, `no-store` counts only
    // without a value, and the largest `max-age` stays at the maximum instead of wrapping to
    // 999,999.
    const Case cases[] = {
        {"nothing", {}, {true, now + 604800}},
        {"max-age", {{"Cache-Control", "max-age=600"}}, {true, now + 600}},
        {"quoted", {{"Cache-Control", "max-age=\"600\""}}, {true, now + 600}},
        {"capitals", {{"cache-control", "MAX-AGE=600"}}, {true, now + 600}},
        {"space before =", {{"Cache-Control", "max-age =600"}}, {true, now + 604800}},
        {"age", {{"Cache-Control", "max-age=600"}, {"Age", "100"}}, {true, now + 500}},
        {"date past", {{"Cache-Control", "max-age=600"}, {"Date", date(now - 200)}}, {true, now + 400}},
        {"date future", {{"Cache-Control", "max-age=600"}, {"Date", date(now + 200)}}, {true, now + 600}},
        {"age over max-age", {{"Cache-Control", "max-age=60"}, {"Age", "100"}}, {true, now}},
        {"max-age 0", {{"Cache-Control", "max-age=0"}}, {true, now}},
        {"later max-age unreadable", {{"Cache-Control", "max-age=600, max-age=x"}}, {true, now + 604800}},
        {"two values", {{"Cache-Control", "public"}, {"Cache-Control", "max-age=60"}}, {true, now + 60}},
        {"expires", {{"Expires", date(now + 50)}}, {true, now + 50}},
        {"expires past", {{"Expires", date(now - 50)}}, {true, now - 50}},
        {"expires garbage", {{"Expires", "0"}}, {true, now + 604800}},
        {"no-cache", {{"Cache-Control", "no-cache, max-age=600"}}, {true, 0}},
        {"no-store", {{"Cache-Control", "No-Store"}}, {false, now + 604800}},
        {"no-store with value", {{"Cache-Control", "no-store=1"}}, {true, now + 604800}},
        {"overflow", {{"Cache-Control", "max-age=18446744073709551615"}}, {true, UINT64_MAX}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(map_tiles::cache_policy(c.headers, now), c.expected) << c.what;
}

TEST(MapTileCache, HttpDatesOfTheThreeForms) {
    // All three spellings name the same second. The second has a two-digit year that must become
    // 1994, and the third pads the day with a space instead of a zero.
    EXPECT_EQ(map_tiles::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777u);
    EXPECT_EQ(map_tiles::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777u);
    EXPECT_EQ(map_tiles::parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777u);
    // The parser is strict about meaning as well as shape: 6 November 1994 was a Sunday, so `Mon`
    // is refused, and so are a 31 November, hour 24 and a moment before 1970. Leading blanks are
    // not skipped.
    for (const char* bad :
         {"Mon, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
          "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Wed, 31 Dec 1969 23:59:59 GMT",
          "784111777", " Sun, 06 Nov 1994 08:49:37 GMT"})
        EXPECT_FALSE(map_tiles::parse_http_date(bad)) << bad;
}

TEST(MapTileCache, PngCheck) {
    EXPECT_TRUE(map_tiles::png_check(test::make_png()));
    // The size limit is inclusive: 524288 passes here and 524289 is among the refused ones below.
    EXPECT_TRUE(map_tiles::png_check(test::make_png(256, 256, 524288)));
    std::string moved = test::make_png();
    // The first chunk's type starts at byte 12, after the 8-byte signature and the 4-byte length.
    // Width and height fill bytes 16 to 23, which is why the 23-byte prefix below, one byte short
    // of the height, must fail.
    moved.replace(12, 4, "IHDX");
    std::string truncated = test::make_png();
    truncated.resize(truncated.size() - 40);
    const std::string bad[] = {test::make_png(256, 255), moved, test::make_png().substr(0, 23), truncated,
                               test::make_png(256, 256, 524289)};
    for (const auto& b : bad)
        EXPECT_FALSE(map_tiles::png_check(b)) << b.size();
}

TEST(MapTileCache, CacheFileBoundAndEviction) {
    test::TempDir tmp;
    const auto folder = tmp / "map-tiles-v1";
    map_tiles::CachedTile tile{.expires = 5, .data = ids::base64_encode(test::make_png())};
    const std::string text = json::compact(map_tiles::to_json(tile));
    EXPECT_EQ(text.substr(0, 30), R"({"expires":5,"etag":null,"modi)");
    // Spaces after a JSON document are allowed, so padding changes the size and nothing else.
    // Exactly 1048576 bytes are read, one more is refused.
    auto file = tmp.write("exact.json", text + std::string(1048576 - text.size(), ' '));
    EXPECT_TRUE(map_tiles::read_cache(file));
    file = tmp.write("over.json", text + std::string(1048577 - text.size(), ' '));
    EXPECT_FALSE(map_tiles::read_cache(file));
    // The target was just read successfully, so only its being a link can explain the refusal.
    std::filesystem::create_symlink(tmp / "exact.json", tmp / "link.json");
    EXPECT_FALSE(map_tiles::read_cache(tmp / "link.json"));

    std::filesystem::create_directories(folder);
    // Starting an hour back keeps even t255, dated 255 seconds later, older than the file written
    // below. Explicit times also fix the order, which files created in quick succession might not
    // have.
    const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 256; ++i) {
        auto p = folder / ("t" + std::to_string(i) + ".json");
        std::ofstream(p) << "{}";
        std::filesystem::last_write_time(p, base + std::chrono::seconds(i));
    }
    std::ofstream(folder / "old.JSON") << "{}";
    std::ofstream(folder / "left.tmp") << "{}";
    // Dated before t0, this file would be the first to go if its extension were matched without
    // regard to case.
    std::filesystem::last_write_time(folder / "old.JSON", base - std::chrono::hours(1));
    // The new tile is the 257th `.json` file, so exactly one has to go: t0, the oldest, while t1
    // stays.
    ASSERT_TRUE(map_tiles::write_cache(folder / "new.json", tile));
    EXPECT_FALSE(std::filesystem::exists(folder / "t0.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "t1.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "old.JSON"));
    EXPECT_TRUE(std::filesystem::exists(folder / "left.tmp"));
    EXPECT_EQ(map_tiles::read_cache(folder / "new.json")->expires, 5u);
}

TEST(MapNames, DayKeys) {
    // Covers the leap year rule: 2000 is divisible by 400 and has a 29 February, whereas 1900
    // below is divisible by 100 only and has none.
    for (const char* good : {"2024-02-29", "2000-02-29", "9999-12-31", "2024-04-30"})
        EXPECT_TRUE(map_names::valid_day_key(good)) << good;
    for (const char* bad :
         {"2023-02-29", "1900-02-29", "0000-01-01", "2024-13-01", "2024-00-10", "2024-04-31", "2024-04-00",
          "2024-4-01", "2024/04/01", " 2024-04-01", "2024-04-01T10:00"})
        EXPECT_FALSE(map_names::valid_day_key(bad)) << bad;
}

TEST(MapNames, MatchingPicksTheNearestAndTheEarlierOnTies) {
    map_names::MapNames n;
    // B and C share coordinates and radius, so their distances are exactly equal and only their
    // order in the list can decide.
    n.places = {{"A", 48.0, 11.0, 100}, {"B", 48.0, 11.004, 100}, {"C", 48.0, 11.004, 100}};
    // A point 0.003° east: A is ~223 m away, B and C ~75 m: B, the earlier of the two.
    EXPECT_EQ(n.place_index(48.0, 11.003), 1u);
    // Radius 100 still reaches 500 m.
    EXPECT_EQ(n.place_index(48.0, 10.995), 0u);
    // A tenth of a degree of latitude is about 11 km, far beyond the reach of these places, so no
    // index comes back.
    EXPECT_FALSE(n.place_index(48.1, 11.0));
}

// The page reads these answers and the profile keeps them as files: key order, nulls and number forms stay
// exactly as written before.
TEST(MapRecords, AnswersAndStoredDocumentsKeepTheirExactText) {
    map_names::MapNames names;
    // The quotes in the name must come out escaped, and the whole number 250 must be written as
    // `250.0`.
    names.places = {{"Zuhause \"Mitte\"", 48.1375, 11.575, 250}};
    names.trips = {{"Alpen", 47.5, 10.25, 1200.5, "2024-07-01"}};
    names.token = "t-1";
    map_names::MapNames empty;
    empty.token = "t-2";

    // `provider` and `autoLibrary` are left alone, so the expected text also pins their defaults.
    map_settings::Settings settings;
    settings.onlineAllowed = true;
    settings.autoPhoto = true;
    settings.token = "t-3";

    map_tiles::Provider provider{.native = false,
                                 .id = "osm-standard",
                                 .name = "OpenStreetMap",
                                 .tileUrl = "https://tile.example/{z}/{x}/{y}.png",
                                 .minZoom = 1,
                                 .maxZoom = 19,
                                 .initialZoom = 3,
                                 .maxLatitude = 85.0511287798,
                                 .attribution = "© OSM",
                                 .copyrightUrl = "https://c.example",
                                 .privacyUrl = "https://p.example",
                                 .mapUrl = "https://m.example"};

    map_tiles::CachedTile fresh{.expires = 1700000000,
                                .etag = "\"abc\"",
                                .modified = std::nullopt,
                                .data = "iVBORw==",
                                .cache_control = {"max-age=60", "public"},
                                .expires_header = "Wed, 21 Oct 2015 07:28:00 GMT"};
    // With only `data` set, unset optional fields must appear as `null` and the empty list as
    // `[]`; leaving the keys out would change the stored form.
    map_tiles::CachedTile bare{.data = "AA=="};

    // Compares text rather than parsed JSON, because parsing would hide a changed key order or
    // number form.
    const std::pair<std::string, std::string_view> cases[] = {
        {json::compact(map_names::to_json(names)),
         R"({"places":[{"name":"Zuhause \"Mitte\"","latitude":48.1375,"longitude":11.575,"radiusMeters":250.0}],)"
         R"("trips":[{"name":"Alpen","latitude":47.5,"longitude":10.25,"radiusMeters":1200.5,"startDay":"2024-07-01"}],)"
         R"("token":"t-1"})"},
        {json::compact(map_names::to_json(empty)), R"({"places":[],"trips":[],"token":"t-2"})"},
        {json::compact(map_settings::to_json(settings)),
         R"({"onlineAllowed":true,"provider":"osm-standard","autoLibrary":false,"autoPhoto":true,"token":"t-3"})"},
        {json::compact(map_tiles::to_json(provider)),
         R"({"native":false,"id":"osm-standard","name":"OpenStreetMap","tileUrl":"https://tile.example/{z}/{x}/{y}.png",)"
         R"("minZoom":1,"maxZoom":19,"initialZoom":3,"maxLatitude":85.0511287798,"attribution":"© OSM",)"
         R"("copyrightUrl":"https://c.example","privacyUrl":"https://p.example","mapUrl":"https://m.example"})"},
        {json::compact(map_tiles::to_json(fresh)),
         R"({"expires":1700000000,"etag":"\"abc\"","modified":null,"data":"iVBORw==",)"
         R"("cache_control":["max-age=60","public"],"expires_header":"Wed, 21 Oct 2015 07:28:00 GMT"})"},
        {json::compact(map_tiles::to_json(bare)),
         R"({"expires":0,"etag":null,"modified":null,"data":"AA==","cache_control":[],"expires_header":null})"},
    };
    for (const auto& [written, expected] : cases)
        EXPECT_EQ(written, expected);
}

} // namespace
} // namespace kestrova
