/*
 * Keeps each profile's names for places and trips in a guarded table that is filled from disk on
 * first use. A command first checks that the window belongs to the profile; the changing commands
 * then validate their arguments and go through change, which loads, compares the token, edits a
 * copy, writes the file and updates the table under one lock. Edits find their entry by distance,
 * so naming a spot inside an existing circle replaces that entry instead of adding a second one.
 */
#include "maps/map_names.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/window_registry.hpp"
#include "library/atomic_write.hpp"
#include "library/profiles.hpp"
#include "maps/map_files.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

namespace kestrova::map_names {
namespace {

// Counted after trimming, in Unicode scalars and not bytes.
constexpr std::size_t kMaxNameScalars = 120;

// Metres in, kilometres out, with a floor of half a kilometre. A radius of 200 m reaches 0.5 km
// and one of 3000 m reaches 3 km. The floor also covers a zero or negative radius from a stored
// file, since reading does not check the range.
double reach_km(double radius_meters) {
    return std::max(radius_meters / 1000.0, 0.5);
}

// The nearest matching entry; equal distances keep the earlier one. A NaN distance never matches.
template <class Entries, class Take>
std::optional<std::size_t> nearest(const Entries& entries, double latitude, double longitude, Take take) {
    std::optional<std::size_t> best;
    double best_distance = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // The filter runs before the distance, so a refused entry can never hide a matching one
        // that is farther away.
        if (!take(e)) continue;
        const double d = distance_km(e.latitude, e.longitude, latitude, longitude);
        // Written as a negated "within reach" because a NaN fails every comparison: the test d >
        // reach would let it through.
        if (!(d <= reach_km(e.radiusMeters))) continue;
        // Only the distance to the centre decides between circles that both cover the point. With
        // a 200 m circle 0.4 km away and a 5000 m circle 0.3 km away, the second wins.
        if (!best || std::strong_order(d, best_distance) < 0) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

// The pointer leads into `object` and is valid only while that lives. A key holding null counts as
// present.
const Json* present(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The four circle keys of an entry, all required.
Result<PlaceName> read_circle(const Json& value) {
    auto object = json::require_object(value, "PlaceName");
    if (!object) return fail(object.error());
    const Json& o = **object;
    PlaceName p;
    auto name = json::get_string(o, "name");
    if (!name) return fail(name.error());
    p.name = std::move(*name);
    // Pairs each key with the member it fills, so the first bad key in this order supplies the
    // error. Ranges are not checked here; only the commands do that.
    for (auto [key, out] : {std::pair{"latitude", &p.latitude}, std::pair{"longitude", &p.longitude},
                            std::pair{"radiusMeters", &p.radiusMeters}}) {
        auto v = json::get_number(o, key);
        if (!v) return fail(v.error());
        *out = *v;
    }
    return p;
}

// A null pointer as the successful result means the key is missing, which from_json treats as an
// empty list. A present null is not an array and is an error.
Result<const Json*> list_field(const Json& object, std::string_view key) {
    const Json* v = present(object, key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) return fail(json::invalid_type(*v, "a sequence"));
    return v;
}

// The window decides the profile; the id in the request only has to agree with it. A window
// therefore cannot read or change the names of another profile.
Result<std::string> own_profile(const App& app, const std::string& window, const std::string& profile_id) {
    auto profile = profiles::window_profile_id(app, window);
    if (!profile) return fail(profile.error());
    if (*profile != profile_id) return fail(kNamesUnavailable);
    return *profile;
}

// The limits themselves are valid: latitude 90 and longitude -180 pass, latitude 90.1 does not.
bool valid_position(double latitude, double longitude) {
    return std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= 90 &&
           std::fabs(longitude) <= 180;
}

// Trimming comes first, so a name of blanks alone is refused as empty and outer blanks do not
// count toward the limit. The result is a copy because the trimmed view only points into the
// caller's text.
Result<std::string> valid_name(std::string_view name) {
    const std::string_view trimmed = text::trim(name);
    if (trimmed.empty() || text::count_scalars(trimmed) > kMaxNameScalars) return fail(kNamesUnavailable);
    return std::string(trimmed);
}

// In metres, both ends included. A radius of 50 m is accepted and stored as 50, though matching
// still reaches 500 m.
bool valid_radius(double radius) {
    return std::isfinite(radius) && radius >= 50 && radius <= 100000;
}

// Load, compare the token, change a copy, persist it with a new token, then replace the entry.
template <class Change>
Result<MapNames> change(const App& app, const std::string& profile, const std::string& expected_token,
                        Change apply) {
    // The whole sequence stays under the table lock. Of two changes presenting the same token, the
    // second finds the token already replaced and is refused, so it cannot overwrite the first
    // unseen.
    auto r = values().with([&](Table& table) -> Result<MapNames> {
        if (auto loaded = load(app, profile, table); !loaded) return fail(loaded.error());
        const MapNames& current = table.at(profile);
        if (current.token != expected_token) return fail(kNamesUnavailable);
        // Work is done on a copy, so a failed write leaves the table entry and its token as they
        // were.
        MapNames next = current;
        apply(next);
        // The token changes even when `apply` altered nothing, as when a removal finds no entry.
        next.token = ids::new_uuid_v4();
        // The file is written before the table is updated; in the other order a failed write would
        // leave memory showing names that are not on disk.
        if (auto written = persist(app, profile, next); !written) return fail(written.error());
        table.insert_or_assign(profile, next);
        return next;
    });
    // The outer result fails only when the table step itself could not run. The inner result
    // carries the errors from the steps above and is passed on unchanged.
    if (!r) return fail(kNamesUnavailable);
    return std::move(*r);
}

} // namespace

MapNames MapNames::make_default() {
    MapNames n;
    n.token = ids::new_uuid_v4();
    return n;
}

std::optional<std::size_t> MapNames::place_index(double latitude, double longitude) const {
    return nearest(places, latitude, longitude, [](const PlaceName&) { return true; });
}

std::optional<std::size_t> MapNames::trip_index(std::string_view start_day, double latitude,
                                                double longitude) const {
    // The day is compared as exact text, so trips to the same spot that start on different days
    // are separate entries.
    return nearest(trips, latitude, longitude, [&](const TripName& t) { return t.startDay == start_day; });
}

// The search uses the stored entry's radius, not the new one. With a stored radius of 2000 m, a
// new centre 1.5 km away replaces that entry, centre and radius included, while one 2.5 km away is
// appended.
void MapNames::set_place(PlaceName place) {
    if (auto i = place_index(place.latitude, place.longitude))
        places[*i] = std::move(place);
    else
        places.push_back(std::move(place));
}

void MapNames::set_trip(TripName trip) {
    if (auto i = trip_index(trip.startDay, trip.latitude, trip.longitude))
        trips[*i] = std::move(trip);
    else
        trips.push_back(std::move(trip));
}

// Removes at most one entry, the nearest whose reach covers the point. Without a match the list
// stays as it is and no error arises.
void MapNames::remove_place(double latitude, double longitude) {
    if (auto i = place_index(latitude, longitude)) places.erase(places.begin() + static_cast<long>(*i));
}

void MapNames::remove_trip(std::string_view start_day, double latitude, double longitude) {
    if (auto i = trip_index(start_day, latitude, longitude))
        trips.erase(trips.begin() + static_cast<long>(*i));
}

// One malformed entry fails the whole document, so a partly read list is never returned. The token
// comes from make_default and not from the value, so a token handed out before a restart no longer
// matches after it.
Result<MapNames> from_json(const Json& value) {
    auto object = json::require_object(value, "MapNames");
    if (!object) return fail(object.error());
    MapNames n = MapNames::make_default();
    auto places = list_field(**object, "places");
    if (!places) return fail(places.error());
    if (*places)
        for (const Json& item : **places) {
            auto p = read_circle(item);
            if (!p) return fail(p.error());
            n.places.push_back(std::move(*p));
        }
    auto trips = list_field(**object, "trips");
    if (!trips) return fail(trips.error());
    if (*trips)
        for (const Json& item : **trips) {
            // A trip has the same four circle keys as a place, so the place reader serves both.
            // Its success also proves that `item` is an object before startDay is looked up.
            auto p = read_circle(item);
            if (!p) return fail(p.error());
            auto day = json::get_string(item, "startDay");
            if (!day) return fail(day.error());
            n.trips.push_back(
                {std::move(p->name), p->latitude, p->longitude, p->radiusMeters, std::move(*day)});
        }
    return n;
}

double distance_km(double from_latitude, double from_longitude, double to_latitude, double to_longitude) {
    constexpr double r = 0.017453292519943295;
    // Half the difference in radians. The sine is squared below, so crossing the 180 degree
    // meridian needs no special case: longitudes 179.9 and -179.9 on the equator come out about 22
    // km apart.
    const double dlat = std::sin((to_latitude - from_latitude) * r * 0.5);
    const double dlon = std::sin((to_longitude - from_longitude) * r * 0.5);
    double h = dlat * dlat + std::cos(to_latitude * r) * std::cos(from_latitude * r) * dlon * dlon;
    // Rounding can carry h slightly past 1, where asin would give NaN. A NaN input passes both
    // tests and comes out as NaN, which nearest then rejects.
    if (h < 0) h = 0;
    if (h > 1) h = 1;
    // The factor is twice the radius. One degree of latitude gives 12742 * asin(sin(0.5 degrees)),
    // about 111.2 km.
    return 12742.0 * std::asin(std::sqrt(h));
}

bool valid_day_key(std::string_view t) {
    // The length is tested first, which keeps every fixed index below in range.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
    // All eight digits are checked before number() runs, because it subtracts '0' without looking.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (t[i] < '0' || t[i] > '9') return false;
    auto number = [&](std::size_t from, std::size_t count) {
        int v = 0;
        for (std::size_t i = from; i < from + count; ++i)
            v = v * 10 + (t[i] - '0');
        return v;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year == 0 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024-02-29 and 2000-02-29 pass; 1900-02-29 fails because 1900 divides by 100 but not by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int length = month == 2 && leap ? 29 : kDays[month - 1];
    return day <= length;
}

Guarded<Table>& values() {
    static Guarded<Table> table(kNamesUnavailable);
    return table;
}

// Works on a table the caller has already locked. A loaded profile is not read again, so later
// edits to the file from outside go unnoticed. A failure stores nothing, which lets the next call
// try again.
Result<void> load(const App& app, const std::string& profile_id, Table& table) {
    if (table.contains(profile_id)) return {};
    auto folder = profiles::profile_config_dir(app, profile_id);
    if (!folder) return fail(folder.error());
    auto bytes = map_files::read_bounded(*folder / kNamesFile, kMaxNamesBytes);
    if (!bytes) return fail(kNamesUnavailable);
    // Stands when there is no file yet. Storing this default keeps its random token stable, so the
    // token from a first get_map_names is accepted by the next change.
    MapNames names = MapNames::make_default();
    if (*bytes) {
        auto doc = json::parse(**bytes);
        if (!doc) return fail(kNamesUnavailable);
        auto parsed = from_json(*doc);
        if (!parsed) return fail(kNamesUnavailable);
        names = std::move(*parsed);
    }
    table.emplace(profile_id, std::move(names));
    return {};
}

Result<void> persist(const App& app, const std::string& profile_id, const MapNames& names) {
    auto folder = profiles::profile_config_dir(app, profile_id);
    if (!folder) return fail(folder.error());
    std::error_code ec;
    // The profile may have no config folder before its first save; an existing folder is not an
    // error.
    std::filesystem::create_directories(*folder, ec);
    if (ec) return fail(kNamesUnavailable);
    return profiles::atomic_write(*folder / kNamesFile, json::compact(to_json(names)));
}

Result<MapNames> get_map_names(const App& app, const std::string& window, const std::string& profile_id) {
    auto profile = own_profile(app, window, profile_id);
    if (!profile) return fail(profile.error());
    auto r = values().with([&](Table& table) -> Result<MapNames> {
        if (auto loaded = load(app, *profile, table); !loaded) return fail(loaded.error());
        // Returns a copy made under the lock, so later changes do not affect it.
        return table.at(*profile);
    });
    if (!r) return fail(kNamesUnavailable);
    return std::move(*r);
}

Result<MapNames> set_place_name(const App& app, const std::string& window, const std::string& profile_id,
                                const std::string& expected_token, std::string_view name, double latitude,
                                double longitude, double radius_meters) {
    auto profile = own_profile(app, window, profile_id);
    if (!profile) return fail(profile.error());
    auto trimmed = valid_name(name);
    if (!trimmed || !valid_position(latitude, longitude) || !valid_radius(radius_meters))
        return fail(kNamesUnavailable);
    return change(app, *profile, expected_token, [&](MapNames& n) {
        n.set_place({*trimmed, latitude, longitude, radius_meters});
    });
}

Result<MapNames> remove_place_name(const App& app, const std::string& window, const std::string& profile_id,
                                   const std::string& expected_token, double latitude, double longitude) {
    auto profile = own_profile(app, window, profile_id);
    if (!profile) return fail(profile.error());
    // A removal takes no name or radius, since the reach of the stored circle decides what
    // matches.
    if (!valid_position(latitude, longitude)) return fail(kNamesUnavailable);
    return change(app, *profile, expected_token, [&](MapNames& n) { n.remove_place(latitude, longitude); });
}

Result<MapNames> set_trip_name(const App& app, const std::string& window, const std::string& profile_id,
                               const std::string& expected_token, std::string_view name, double latitude,
                               double longitude, double radius_meters, const std::string& start_day) {
    auto profile = own_profile(app, window, profile_id);
    if (!profile) return fail(profile.error());
    auto trimmed = valid_name(name);
    // The day is checked as strictly as the position because it is part of what identifies a trip.
    if (!trimmed || !valid_position(latitude, longitude) || !valid_radius(radius_meters) ||
        !valid_day_key(start_day))
        return fail(kNamesUnavailable);
    return change(app, *profile, expected_token, [&](MapNames& n) {
        n.set_trip({*trimmed, latitude, longitude, radius_meters, start_day});
    });
}

Result<MapNames> remove_trip_name(const App& app, const std::string& window, const std::string& profile_id,
                                  const std::string& expected_token, double latitude, double longitude,
                                  const std::string& start_day) {
    auto profile = own_profile(app, window, profile_id);
    if (!profile) return fail(profile.error());
    if (!valid_position(latitude, longitude) || !valid_day_key(start_day)) return fail(kNamesUnavailable);
    return change(app, *profile, expected_token,
                  [&](MapNames& n) { n.remove_trip(start_day, latitude, longitude); });
}

} // namespace kestrova::map_names
