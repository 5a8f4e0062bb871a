/*
 * Keeps each profile's map settings in a guarded table and decides whether a window may do online
 * map work. A profile's file is read once, normalised and given a fresh token; a save must present
 * the current token and, once written, tears down the windows on that profile. with_access only
 * looks in the table and never loads, so it refuses until the profile's settings have been loaded.
 * Reads, saves and access checks share one lock, so a permission and the step it allows cannot
 * interleave with a save.
 */
#include "maps/map_settings.hpp"

#include "core/ids.hpp"
#include "core/window_registry.hpp"
#include "library/atomic_write.hpp"
#include "library/profiles.hpp"
#include "maps/map_files.hpp"
#include "maps/provider.hpp"

#include <filesystem>
#include <system_error>

namespace kestrova::map_settings {
namespace {

// A present key must have its type (null included: it is not a boolean); a missing one keeps the default.
const Json* present(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Result<bool> read_flag(const Json& object, std::string_view key, bool fallback) {
    const Json* v = present(object, key);
    if (v == nullptr) return fallback;
    return json::as_bool(*v);
}

Result<Settings> parse_file(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    return from_json(*doc);
}

// The window's own profile; a window asking for another profile's settings is refused.
Result<std::string> own_profile(const App& app, const std::string& window, const std::string& profile_id) {
    auto profile = profiles::window_profile_id(app, window);
    if (!profile) return fail(profile.error());
    if (*profile != profile_id) return fail(kSettingsUnavailable);
    return *profile;
}

// Flattens the table lock's result: its poisoned message becomes the settings code.
template <class T> Result<T> locked(Result<Result<T>> r) {
    if (!r) return fail(kSettingsUnavailable);
    return std::move(*r);
}

} // namespace

Settings Settings::make_default() {
    Settings s;
    s.token = ids::new_uuid_v4();
    return s;
}

// A token in the value is ignored, so neither the file nor the page can choose it. Any provider
// string is accepted here; normalize settles which one may stay.
Result<Settings> from_json(const Json& value) {
    auto object = json::require_object(value, "Settings");
    if (!object) return fail(object.error());
    const Json& o = **object;
    Settings s = Settings::make_default();
    auto online = read_flag(o, "onlineAllowed", s.onlineAllowed);
    if (!online) return fail(online.error());
    s.onlineAllowed = *online;
    if (const Json* p = present(o, "provider")) {
        auto text = json::as_string(*p);
        if (!text) return fail(text.error());
        s.provider = *text;
    }
    auto library = read_flag(o, "autoLibrary", s.autoLibrary);
    if (!library) return fail(library.error());
    s.autoLibrary = *library;
    auto photo = read_flag(o, "autoPhoto", s.autoPhoto);
    if (!photo) return fail(photo.error());
    s.autoPhoto = *photo;
    return s;
}

// Consent belongs to the provider it was given for. Settings with another provider and every flag
// on become the OSM provider with every flag off.
void normalize(Settings& s) {
    if (s.provider != map_tiles::kOsmProviderId) {
        s.provider = map_tiles::kOsmProviderId;
        s.onlineAllowed = false;
    }
    // Must follow the provider test, which may just have switched online use off. Afterwards
    // neither automatic flag can be on while online use is off.
    if (!s.onlineAllowed) s.autoLibrary = s.autoPhoto = false;
}

Guarded<Table>& values() {
    static Guarded<Table> table(kSettingsUnavailable);
    return table;
}

// Expects the caller to hold the table lock. A failed read stores nothing, so the next call tries
// again; a missing file yields the defaults.
Result<void> load(const App& app, const std::string& profile_id, Table& table) {
    if (table.contains(profile_id)) return {};
    auto folder = profiles::profile_config_dir(app, profile_id);
    if (!folder) return fail(folder.error());
    auto bytes = map_files::read_bounded(*folder / kSettingsFile, kMaxSettingsBytes);
    if (!bytes) return fail(kSettingsUnavailable);
    Settings settings = Settings::make_default();
    if (*bytes) {
        auto parsed = parse_file(**bytes);
        if (!parsed) return fail(kSettingsUnavailable);
        settings = std::move(*parsed);
    }
    // Done before storing, so what with_access reads is already normalised. The file itself is
    // left as it was.
    normalize(settings);
    table.emplace(profile_id, std::move(settings));
    return {};
}

Result<Settings> get_map_settings(const App& app, const std::string& window, const std::string& profile_id) {
    auto profile = own_profile(app, window, profile_id);
    if (!profile) return fail(profile.error());
    return locked(values().with([&](Table& table) -> Result<Settings> {
        if (auto r = load(app, *profile, table); !r) return fail(r.error());
        return table.at(*profile);
    }));
}

Result<Settings> set_map_settings(const App& app, const std::string& window, const std::string& profile_id,
                                  const std::string& expected_token, const Json& settings,
                                  const std::function<void(const std::string& label)>& teardown) {
    auto profile = own_profile(app, window, profile_id);
    if (!profile) return fail(profile.error());
    return locked(values().with([&](Table& table) -> Result<Settings> {
        // Loading first ensures there is a current token to compare, even if no one has asked for
        // these settings yet.
        if (auto r = load(app, *profile, table); !r) return fail(r.error());
        // When two windows save from the same token, the second is refused instead of undoing the
        // first.
        if (table.at(*profile).token != expected_token) return fail(kSettingsUnavailable);
        auto next = from_json(settings);
        if (!next) return fail(kSettingsUnavailable);
        // The page's input gets the same treatment as a file: autoPhoto sent with online use off
        // is saved as off.
        normalize(*next);
        next->token = ids::new_uuid_v4();

        auto folder = profiles::profile_config_dir(app, *profile);
        if (!folder) return fail(folder.error());
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
        if (ec) return fail(kSettingsUnavailable);
        // Written before the table is replaced, so a failed write leaves the old settings and
        // token in force.
        if (auto w = profiles::atomic_write(*folder / kSettingsFile, json::compact(to_json(*next))); !w)
            return fail(w.error());
        table.insert_or_assign(*profile, *next);

        // Still under the lock, so no window can pass with_access between the new settings taking
        // effect and the teardown of the old work.
        if (app.windows != nullptr)
            for (const std::string& label : app.windows->labels()) {
                if (window_profile(label) != *profile) continue;
                teardown(label);
                // The saving window is torn down too but gets no script, since it receives the new
                // settings as the return value.
                if (label != window) app.windows->eval_script(label, PageScript::MapSettingsChanged);
            }
        return *next;
    }));
}

Result<std::string> with_access(const App& app, const std::string& window,
                                const std::optional<std::string>& access_token, std::string_view provider,
                                const std::function<Result<std::string>()>& step) {
    auto profile = profiles::window_profile_id(app, window);
    if (!profile) return fail(profile.error());
    return locked(values().with([&](Table& table) -> Result<std::string> {
        // A lookup without loading: a profile not yet in the table counts as offline, and no disk
        // read happens here.
        auto it = table.find(*profile);
        if (it == table.end()) return fail(kOnlineDisabled);
        const Settings& s = it->second;
        // The token must be the current one, so a page still holding settings from before a save
        // is refused. A missing token, a wrong provider and disabled online use all give the same
        // code.
        if (!s.onlineAllowed || !access_token || *access_token != s.token || provider != s.provider)
            return fail(kOnlineDisabled);
        // Runs under the lock. A save waits until the step is finished, and its teardown then
        // finds whatever the step created.
        return step();
    }));
}

} // namespace kestrova::map_settings
