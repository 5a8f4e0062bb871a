#pragma once

// The user's names for places and trips ("map-names-v1.json" per profile): circles on the earth, matched by
// great-circle distance with a reach of at least 500 m. Every change replaces the document and its token and
// must present the token of the document it changes.

#include "core/guarded.hpp"
#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::map_names {

inline constexpr const char* kNamesUnavailable = "map_names_unavailable";
inline constexpr const char* kNamesFile = "map-names-v1.json";
inline constexpr std::uint64_t kMaxNamesBytes = 16 * 1024 * 1024;

struct PlaceName {
    std::string name;
    double latitude = 0;
    double longitude = 0;
    double radiusMeters = 0;
};
KESTROVA_JSON_RECORD(PlaceName, name, latitude, longitude, radiusMeters)

struct TripName {
    std::string name;
    double latitude = 0;
    double longitude = 0;
    double radiusMeters = 0;
    std::string startDay;
};
KESTROVA_JSON_RECORD(TripName, name, latitude, longitude, radiusMeters, startDay)

struct MapNames {
    std::vector<PlaceName> places;
    std::vector<TripName> trips;
    std::string token;

    static MapNames make_default();

    std::optional<std::size_t> place_index(double latitude, double longitude) const;
    std::optional<std::size_t> trip_index(std::string_view start_day, double latitude,
                                          double longitude) const;
    void set_place(PlaceName place);
    void set_trip(TripName trip);
    void remove_place(double latitude, double longitude);
    void remove_trip(std::string_view start_day, double latitude, double longitude);
};
KESTROVA_JSON_RECORD(MapNames, places, trips, token)

// Only `places` and `trips` are read (missing: empty); values are used as stored. A fresh token.
Result<MapNames> from_json(const Json& value);

// Haversine distance in kilometres on a sphere of 6371 km.
double distance_km(double from_latitude, double from_longitude, double to_latitude, double to_longitude);

// YYYY-MM-DD with a year above 0 and a day the month has.
bool valid_day_key(std::string_view text);

using Table = std::map<std::string, MapNames, std::less<>>;
Guarded<Table>& values();

Result<void> load(const App& app, const std::string& profile_id, Table& table);
Result<void> persist(const App& app, const std::string& profile_id, const MapNames& names);

// The five commands. Changes test their arguments before anything is read.
Result<MapNames> get_map_names(const App& app, const std::string& window, const std::string& profile_id);
Result<MapNames> set_place_name(const App& app, const std::string& window, const std::string& profile_id,
                                const std::string& expected_token, std::string_view name, double latitude,
                                double longitude, double radius_meters);
Result<MapNames> remove_place_name(const App& app, const std::string& window, const std::string& profile_id,
                                   const std::string& expected_token, double latitude, double longitude);
Result<MapNames> set_trip_name(const App& app, const std::string& window, const std::string& profile_id,
                               const std::string& expected_token, std::string_view name, double latitude,
                               double longitude, double radius_meters, const std::string& start_day);
Result<MapNames> remove_trip_name(const App& app, const std::string& window, const std::string& profile_id,
                                  const std::string& expected_token, double latitude, double longitude,
                                  const std::string& start_day);

} // namespace kestrova::map_names
