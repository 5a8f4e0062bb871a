/*
 * Keeps the list of profiles in one index file and carries out the changes to it: create, rename,
 * switch and delete. Each change takes the index lock, reads the file afresh through read_index,
 * edits the copy in memory and writes the whole index back. The last selected id is also held in
 * memory and serves as the default for a window without a recorded profile. The command functions
 * at the end wrap these steps per window, replacing the stored active id in the answer by the
 * window's own. Further checks compare library folders across profiles.
 */
#include "library/profiles.hpp"

#include "core/console_log.hpp"
#include "core/file_access.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "library/access.hpp"
#include "library/atomic_write.hpp"
#include "library/file_kinds.hpp"
#include "library/folder_visibility.hpp"
#include "library/library_config.hpp"
#include "library/relative_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

namespace kestrova::profiles {
namespace fs = std::filesystem;

namespace {

// One lock for every read-change-write of "profiles.json": the repair inside read_index may otherwise race
// a create or rename on another thread and drop its change. Recursive because the changes read first.
std::recursive_mutex& index_mutex() {
    static std::recursive_mutex m;
    return m;
}

// The id stays empty until read_index first succeeds or an id is remembered. It has its own mutex,
// so asking for the default need not wait for index work on the disk.
struct LastSelected {
    std::shared_mutex mutex;
    std::optional<std::string> id;
};
LastSelected& last_selected() {
    static LastSelected l;
    return l;
}

// A clock set before 1970 gives a negative count, which is clamped to 0; cast as it is, -5 would
// become 18446744073709551611.
std::uint64_t now_seconds() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// An existing folder counts as success and missing parents are created too, so callers may repeat
// this freely.
Result<void> create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Profilordner konnte nicht erstellt werden: {}", ec.message()));
    return {};
}

// Profile documents are small; a FIFO, device or link in their place is refused without blocking.
constexpr std::uint64_t kMaxProfileDocumentBytes = 16u << 20;

// The reader reports a missing file as an empty value, not as an error. Here it becomes an error
// with the system's ENOENT text, so callers have one failure path.
Result<std::string> read_text(const fs::path& path) {
    auto text = file_access::read_document(path, kMaxProfileDocumentBytes);
    if (!text) return fail(text.error());
    if (!*text) return fail(std::strerror(ENOENT));
    return std::move(**text);
}

// All four keys are checked for presence before one is read, because operator[] on a const Json
// needs the key to exist. Other keys are ignored, and since the index is written from the structs
// they are gone after the next write_index.
Result<ProfileSummary> parse_summary(const Json& j) {
    if (!j.is_object())
        return fail(fmt::format("invalid type: {}, expected struct ProfileSummary", j.type_name()));
    ProfileSummary p;
    for (const char* key : {"id", "name", "createdAt", "updatedAt"})
        if (!j.contains(key)) return fail(fmt::format("missing field `{}`", key));
    if (!j["id"].is_string()) return fail("invalid type for field `id`, expected a string");
    if (!j["name"].is_string()) return fail("invalid type for field `name`, expected a string");
    // Times must be unsigned integers: -1 and 5.0 are both refused.
    for (const char* key : {"createdAt", "updatedAt"})
        if (!j[key].is_number_unsigned())
            return fail(fmt::format("invalid type for field `{}`, expected u64", key));
    p.id = j["id"].get<std::string>();
    p.name = j["name"].get<std::string>();
    p.createdAt = j["createdAt"].get<std::uint64_t>();
    p.updatedAt = j["updatedAt"].get<std::uint64_t>();
    return p;
}

} // namespace

std::string serialize_index(const ProfileIndex& index) {
    Json j = Json::object();
    j["version"] = index.version;
    j["activeProfileId"] = index.activeProfileId;
    j["profiles"] = index.profiles;
    return json::pretty(j);
}

// Checks only shape and types. That the list has an entry and that the active id is in it is left
// to read_index.
Result<ProfileIndex> parse_index(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(parsed.error());
    const Json& j = *parsed;
    if (!j.is_object())
        return fail(fmt::format("invalid type: {}, expected struct ProfileIndex", j.type_name()));
    ProfileIndex index;
    // The version may be absent and then keeps the struct's default of 1. The range is checked
    // before narrowing: 4294967295 passes, while 4294967296 would otherwise be cut to 0.
    if (j.contains("version")) {
        if (!j["version"].is_number_unsigned() || j["version"].get<std::uint64_t>() > 0xFFFFFFFFu)
            return fail("invalid type for field `version`, expected u32");
        index.version = j["version"].get<std::uint32_t>();
    }
    if (!j.contains("activeProfileId")) return fail("missing field `activeProfileId`");
    if (!j["activeProfileId"].is_string())
        return fail("invalid type for field `activeProfileId`, expected a string");
    index.activeProfileId = j["activeProfileId"].get<std::string>();
    if (!j.contains("profiles")) return fail("missing field `profiles`");
    if (!j["profiles"].is_array()) return fail("invalid type for field `profiles`, expected a sequence");
    // One bad entry fails the whole index. If it were skipped, the next change would write the
    // shortened list back and the profile would be lost.
    for (const auto& entry : j["profiles"]) {
        auto p = parse_summary(entry);
        if (!p) return fail(p.error());
        index.profiles.push_back(std::move(*p));
    }
    return index;
}

// --- folders
// -------------------------------------------------------------------------------------------------

Result<fs::path> app_config_dir(const App& app) {
    if (app.paths.config_dir.empty())
        return fail(
            "App-Konfigurationsordner konnte nicht ermittelt werden: kein Konfigurationsordner bekannt");
    std::error_code ec;
    fs::create_directories(app.paths.config_dir, ec);
    if (ec)
        return fail(fmt::format("App-Konfigurationsordner konnte nicht erstellt werden: {}", ec.message()));
    return app.paths.config_dir;
}

// Gives the path only; the folder exists afterwards, the file need not. read_index takes a missing
// file as the first start.
Result<fs::path> profile_index_path(const App& app) {
    auto dir = app_config_dir(app);
    if (!dir) return dir;
    return *dir / "profiles.json";
}

Result<fs::path> profiles_dir(const App& app) {
    auto dir = app_config_dir(app);
    if (!dir) return dir;
    const fs::path out = *dir / "profiles";
    if (auto ok = create_folder(out); !ok) return fail(ok.error());
    return out;
}

// The id becomes a folder name, so it has to be a single component: `a/b` is refused, which keeps
// a profile's folder directly below the shared one. remove relies on this before it deletes a
// tree.
Result<std::string> profile_path_component(std::string_view id) {
    auto normal = relative_path::normalize(id);
    if (!normal) return fail(normal.error());
    if (normal->find('/') != std::string::npos)
        return fail("Die Profil-ID darf keine Pfadtrennzeichen enthalten.");
    return *normal;
}

// The id is checked before a folder is touched. The parent is created on the way, the profile's
// own folder is not; callers that need it create it themselves.
Result<fs::path> profile_config_dir(const App& app, std::string_view id) {
    auto component = profile_path_component(id);
    if (!component) return fail(component.error());
    auto dir = profiles_dir(app);
    if (!dir) return dir;
    return *dir / *component;
}

Result<fs::path> profile_cache_dir(const App& app, std::string_view id) {
    auto component = profile_path_component(id);
    if (!component) return fail(component.error());
    // Joined to an empty path, the result would be relative to the working directory, and remove
    // hands this path to remove_all.
    if (app.paths.cache_dir.empty())
        return fail("App-Cacheordner konnte nicht ermittelt werden: kein Cacheordner bekannt");
    return app.paths.cache_dir / "profiles" / *component;
}

// Creates the profile's folder but not the file. load_stored_library reads a missing file as a
// library without folders.
Result<fs::path> library_file_path_for(const App& app, std::string_view id) {
    auto dir = profile_config_dir(app, id);
    if (!dir) return dir;
    if (auto ok = create_folder(*dir); !ok) return fail(ok.error());
    return *dir / "library.json";
}

// --- the index
// -----------------------------------------------------------------------------------------------

Result<void> write_index(const App& app, const ProfileIndex& index) {
    // Takes no lock itself. The callers here hold index_mutex from their read up to this write, or
    // a change from another thread could be overwritten.
    auto path = profile_index_path(app);
    if (!path) return fail(path.error());
    return profiles::atomic_write(*path, serialize_index(index));
}

Result<ProfileIndex> read_index(const App& app) {
    // Reading can also write: the first start creates the index, and an active id that is not in
    // the list is repaired. Both need the same lock as the changes.
    std::lock_guard lock(index_mutex());
    auto path = profile_index_path(app);
    if (!path) return fail(path.error());
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
        // First start. This call also creates the default profile's folder, which copy_file below
        // needs, as it does not create parents.
        auto library = library_file_path_for(app, kDefaultProfileId);
        if (!library) return fail(library.error());
        const fs::path legacy = path->parent_path() / "library.json";
        // A library from the config folder itself is taken over only if the default profile has
        // none yet, so existing data is not overwritten. It is copied, and the old file stays
        // where it is.
        if (!fs::exists(*library, ec) && fs::exists(legacy, ec)) {
            fs::copy_file(legacy, *library, ec);
            if (ec)
                return fail(
                    fmt::format("Bestehende Bibliothek konnte nicht ins Standardprofil kopiert werden: {}",
                                ec.message()));
        }
        const auto now = now_seconds();
        ProfileIndex index{
            .version = 1,
            .activeProfileId = kDefaultProfileId,
            .profiles = {
                {.id = kDefaultProfileId, .name = kDefaultProfileName, .createdAt = now, .updatedAt = now}}};
        // Written after the copy on purpose: if the copy fails there is still no index, so the
        // next call comes through this branch and tries again.
        if (auto ok = write_index(app, index); !ok) return fail(ok.error());
        remember_last_selected_profile(kDefaultProfileId);
        return index;
    }
    auto text = read_text(*path);
    if (!text) return fail(fmt::format("Profile konnten nicht gelesen werden: {}", text.error()));
    auto index = parse_index(*text);
    if (!index) return fail(fmt::format("Profile konnten nicht ausgewertet werden: {}", index.error()));
    // The repair below takes front(), which must not be called on an empty list.
    if (index->profiles.empty()) return fail("Die Profildatei enthält kein Profil");
    const auto has_active = std::any_of(index->profiles.begin(), index->profiles.end(),
                                        [&](const auto& p) { return p.id == index->activeProfileId; });
    // With profiles `a` and `b` and an active id `c`, `a` becomes active, and this is saved at
    // once so that later reads find a valid index.
    if (!has_active) {
        index->activeProfileId = index->profiles.front().id;
        if (auto ok = write_index(app, *index); !ok) return fail(ok.error());
    }
    // Restores configuration folders that have gone missing. An id that is no valid path component
    // fails the whole read here.
    for (const auto& p : index->profiles) {
        auto dir = profile_config_dir(app, p.id);
        if (!dir) return fail(dir.error());
        if (auto ok = create_folder(*dir); !ok) return fail(ok.error());
    }
    remember_last_selected_profile(index->activeProfileId);
    return index;
}

ProfileState state_from_index(const ProfileIndex& index) {
    return ProfileState{.activeProfileId = index.activeProfileId, .profiles = index.profiles};
}

Result<ProfileState> initialize(const App& app) {
    auto index = read_index(app);
    if (!index) return fail(index.error());
    return state_from_index(*index);
}

// The default is passed as a function, not as a value, so the lookup, which may read the disk, is
// not run here.
Result<std::string> window_profile_id(const App& app, const std::string& window) {
    return kestrova::window_profile_id(app, window, default_profile_id);
}

Result<std::string> default_profile_id(const App& app) {
    {
        // The block ends the shared lock before read_index runs. That call stores the id under the
        // exclusive lock of the same mutex and would wait forever for this thread.
        auto& l = last_selected();
        std::shared_lock lock(l.mutex);
        if (l.id) return *l.id;
    }
    // Reached only while no id is remembered; a successful read stores one, so later calls are
    // answered from memory.
    auto index = read_index(app);
    if (!index) return fail(index.error());
    return index->activeProfileId;
}

void remember_last_selected_profile(const std::string& id) {
    auto& l = last_selected();
    std::unique_lock lock(l.mutex);
    l.id = id;
}

// Makes the next default_profile_id go back to the index file.
void forget_last_selected_profile_for_test() {
    auto& l = last_selected();
    std::unique_lock lock(l.mutex);
    l.id.reset();
}

// --- names
// ---------------------------------------------------------------------------------------------------

Result<std::string> validate_profile_name(std::string_view name) {
    // The trimmed text is what gets checked and stored. The limit counts Unicode scalars, not
    // bytes: fifty `ä` take 100 bytes in UTF-8 and still pass.
    const std::string_view trimmed = text::trim(name);
    if (trimmed.empty()) return fail("Bitte einen Profilnamen eingeben");
    if (text::count_scalars(trimmed) > 50) return fail("Profilnamen dürfen höchstens 50 Zeichen lang sein");
    return std::string(trimmed);
}

Result<void> ensure_unique_name(const std::vector<ProfileSummary>& profiles, std::string_view name,
                                const std::optional<std::string>& except_id) {
    // Names are compared without regard to case, so `Urlaub` and `urlaub` collide. except_id
    // leaves out the profile being renamed, which lets it keep its name or change only the case.
    const std::string wanted = text::to_lower(name);
    for (const auto& p : profiles) {
        if (except_id && p.id == *except_id) continue;
        if (text::to_lower(p.name) == wanted)
            return fail(fmt::format("Ein Profil mit dem Namen „{}“ existiert bereits", name));
    }
    return {};
}

// --- changes
// -------------------------------------------------------------------------------------------------

Result<ProfileState> create(const App& app, std::string_view raw_name) {
    auto name = validate_profile_name(raw_name);
    if (!name) return fail(name.error());
    // Held until the index is written, so two threads cannot both find the same name free.
    std::lock_guard lock(index_mutex());
    auto index = read_index(app);
    if (!index) return fail(index.error());
    if (auto ok = ensure_unique_name(index->profiles, *name, std::nullopt); !ok) return fail(ok.error());
    const auto now = now_seconds();
    const std::string id = ids::new_uuid_v4();
    // The folder comes before the index entry: if it cannot be created, the index stays as it was.
    auto dir = profile_config_dir(app, id);
    if (!dir) return fail(dir.error());
    if (auto ok = create_folder(*dir); !ok) return fail(ok.error());
    index->profiles.push_back({.id = id, .name = *name, .createdAt = now, .updatedAt = now});
    // Oldest first; profiles created in the same second keep their order, so the new one stays
    // behind them. The order matters beyond display, as front() is the replacement when the active
    // profile is missing or deleted.
    std::stable_sort(index->profiles.begin(), index->profiles.end(),
                     [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
    if (auto ok = write_index(app, *index); !ok) return fail(ok.error());
    // The active id is unchanged here: creating a profile does not select it.
    remember_last_selected_profile(index->activeProfileId);
    return state_from_index(*index);
}

Result<ProfileState> rename(const App& app, const std::string& id, std::string_view raw_name) {
    auto name = validate_profile_name(raw_name);
    if (!name) return fail(name.error());
    std::lock_guard lock(index_mutex());
    auto index = read_index(app);
    if (!index) return fail(index.error());
    // Runs before the id is looked up, so an unknown id combined with a taken name reports the
    // name.
    if (auto ok = ensure_unique_name(index->profiles, *name, id); !ok) return fail(ok.error());
    auto it = std::find_if(index->profiles.begin(), index->profiles.end(),
                           [&](const auto& p) { return p.id == id; });
    if (it == index->profiles.end()) return fail("Profil wurde nicht gefunden");
    it->name = *name;
    it->updatedAt = now_seconds();
    if (auto ok = write_index(app, *index); !ok) return fail(ok.error());
    return state_from_index(*index);
}

Result<ProfileState> switch_to(const App& app, const std::string& id) {
    std::lock_guard lock(index_mutex());
    auto index = read_index(app);
    if (!index) return fail(index.error());
    auto it = std::find_if(index->profiles.begin(), index->profiles.end(),
                           [&](const auto& p) { return p.id == id; });
    if (it == index->profiles.end()) return fail("Profil wurde nicht gefunden");
    index->activeProfileId = id;
    // Switching counts as an update too, so updatedAt is not just the time of the last rename.
    it->updatedAt = now_seconds();
    if (auto ok = write_index(app, *index); !ok) return fail(ok.error());
    // Only after the write has succeeded, so that memory does not name a profile the file has not
    // made active.
    remember_last_selected_profile(id);
    return state_from_index(*index);
}

Result<ProfileState> remove(const App& app, const std::string& id) {
    // Checked before the index is touched, since this component later names the folders to delete.
    auto component = profile_path_component(id);
    if (!component) return fail(component.error());
    std::unique_lock lock(index_mutex());
    auto index = read_index(app);
    if (!index) return fail(index.error());
    if (index->profiles.size() < 2) return fail("Das letzte Profil kann nicht gelöscht werden");
    const auto before = index->profiles.size();
    // erase_if does not fail on an unknown id; the unchanged size shows it. A sole profile has
    // already been refused above, so front() below has an entry.
    std::erase_if(index->profiles, [&](const auto& p) { return p.id == id; });
    if (index->profiles.size() == before) return fail("Profil wurde nicht gefunden");
    if (index->activeProfileId == id) index->activeProfileId = index->profiles.front().id;
    if (auto ok = write_index(app, *index); !ok) return fail(ok.error());
    remember_last_selected_profile(index->activeProfileId);
    // The index no longer lists the profile, so read_index will not create its folder again, and
    // the possibly slow deletion need not block other threads. Writing the index first also means
    // that a failed write leaves the profile's files alone.
    lock.unlock();

    auto dir = profiles_dir(app);
    if (!dir) return fail(dir.error());
    std::error_code ec;
    if (fs::exists(*dir / *component, ec)) {
        fs::remove_all(*dir / *component, ec);
        // A leftover folder is only logged, because the profile itself is already gone from the
        // index.
        if (ec)
            console_log::err().warn("Profilkonfiguration konnte nicht aufgeräumt werden: {}", ec.message());
    }
    auto cache = profile_cache_dir(app, id);
    if (!cache) return fail(cache.error());
    ec.clear();
    if (fs::exists(*cache, ec)) {
        fs::remove_all(*cache, ec);
        if (ec)
            console_log::err().warn("Profil-Vorschauen konnten nicht aufgeräumt werden: {}", ec.message());
    }
    return state_from_index(*index);
}

// --- library folders across profiles
// -------------------------------------------------------------------------

Result<StoredLibraryConfig> load_stored_library(const fs::path& path) {
    std::error_code ec;
    // Normal for a new profile: create makes its folder but no library file.
    if (!fs::exists(path, ec)) return StoredLibraryConfig{};
    auto text = read_text(path);
    if (!text) return fail(fmt::format("Bibliotheksdatei konnte nicht gelesen werden: {}", text.error()));
    auto parsed = json::parse(*text);
    if (!parsed)
        return fail(fmt::format("Bibliotheksdatei konnte nicht ausgewertet werden: {}", parsed.error()));
    if (!parsed->is_object())
        return fail("Bibliotheksdatei konnte nicht ausgewertet werden: invalid type, expected struct "
                    "StoredLibraryConfig");
    StoredLibraryConfig out;
    // A missing or null `folders` means none, while another type is an error. Other keys of the
    // file are not looked at.
    if (!parsed->contains("folders") || (*parsed)["folders"].is_null()) return out;
    const Json& folders = (*parsed)["folders"];
    if (!folders.is_array())
        return fail("Bibliotheksdatei konnte nicht ausgewertet werden: invalid type for field `folders`, "
                    "expected a sequence");
    // A wrong entry fails the load instead of being skipped, as a skipped folder would drop out of
    // the overlap check.
    for (const auto& f : folders) {
        if (!f.is_string())
            return fail("Bibliotheksdatei konnte nicht ausgewertet werden: invalid type in `folders`, "
                        "expected a string");
        out.folders.push_back(f.get<std::string>());
    }
    return out;
}

// Has three outcomes: an error, an empty optional for no overlap, or the first overlap in index
// order. Later overlaps are not reported.
Result<std::optional<LibraryPathConflict>>
find_library_path_conflict(const App& app, const fs::path& path,
                           const std::optional<std::string>& except_id) {
    auto given = access::canonicalize(path);
    if (!given)
        return fail(fmt::format("Bibliotheksordner konnte nicht aufgelöst werden: {}", given.error()));
    auto index = read_index(app);
    if (!index) return fail(index.error());
    for (const auto& profile : index->profiles) {
        if (except_id && profile.id == *except_id) continue;
        auto file = library_file_path_for(app, profile.id);
        if (!file) return fail(file.error());
        auto stored = load_stored_library(*file);
        if (!stored) return fail(stored.error());
        for (const auto& folder : stored->folders) {
            // Unlike the given path, which must resolve, a stored folder is normalized without an
            // error path, so it cannot make the check fail.
            const fs::path other = access::normalized_path(folder);
            std::optional<std::string> relation;
            // With `/bilder` stored, `/bilder/2024` is "insideExisting"; with `/bilder/2024`
            // stored, `/bilder` is "containsExisting". Equality is tested first, so the same
            // folder is "exact" whatever within says about equal paths.
            if (access::same_path(*given, other))
                relation = "exact";
            else if (file_access::within(other, *given))
                relation = "insideExisting";
            else if (file_access::within(*given, other))
                relation = "containsExisting";
            if (relation)
                return std::optional<LibraryPathConflict>(
                    LibraryPathConflict{.ownerProfileId = profile.id,
                                        .ownerProfileName = profile.name,
                                        .configuredPath = folder,
                                        .relation = *relation});
        }
    }
    return std::optional<LibraryPathConflict>();
}

Result<void> ensure_library_path_available(const App& app, const fs::path& path,
                                           const std::optional<std::string>& except_id) {
    // Without except_id the folders of all profiles count; with it, that profile's own folders do
    // not.
    auto conflict = find_library_path_conflict(app, path, except_id);
    if (!conflict) return fail(conflict.error());
    if (!*conflict) return {};
    return fail(
        fmt::format("Der Ordner überschneidet sich mit einer Bibliothek im Profil „{}“. Ein Ordnerbaum kann "
                    "nur einem Profil zugeordnet sein.",
                    (*conflict)->ownerProfileName));
}

// --- commands
// ------------------------------------------------------------------------------------------------

namespace {
// The index holds one active id for the whole app, but windows can show different profiles. If the
// index says `default` and this window shows `a`, the answer says `a`; the file is not changed.
Result<ProfileState> for_window(const App& app, const std::string& window, Result<ProfileState> state) {
    if (!state) return state;
    auto id = window_profile_id(app, window);
    if (!id) return fail(id.error());
    state->activeProfileId = *id;
    return state;
}
} // namespace

Result<ProfileState> get_profiles(const App& app, const std::string& window) {
    // initialize runs first, as an argument, so the index exists and an id is remembered before
    // the window's profile is looked up.
    return for_window(app, window, initialize(app));
}

Result<ProfileState> create_profile(const App& app, const std::string& window, std::string_view name) {
    return for_window(app, window, create(app, name));
}

Result<ProfileState> rename_profile(const App& app, const std::string& window, const std::string& id,
                                    std::string_view name) {
    return for_window(app, window, rename(app, id, name));
}

Result<ProfileState> delete_profile(const App& app, const std::string& window, const std::string& id) {
    auto own = window_profile_id(app, window);
    if (!own) return fail(own.error());
    if (*own == id)
        return fail(
            "Das aktive Profil kann nicht gelöscht werden. Bitte zuerst zu einem anderen Profil wechseln");
    // The caller's own window is left out, as it was checked above with a message of its own.
    auto used = window_registry().with([&](WindowRegistry& reg) {
        return std::any_of(reg.window_profiles.begin(), reg.window_profiles.end(),
                           [&](const auto& e) { return e.first != window && e.second == id; });
    });
    // If the registry cannot be read, the profile counts as in use, so that it is not deleted from
    // under a window.
    if (!used || *used)
        return fail(
            "Das Profil ist noch in einem anderen Fenster geöffnet und kann dort zuerst gewechselt oder das "
            "Fenster geschlossen werden.");
    auto state = remove(app, id);
    if (!state) return state;
    // remove may have moved the stored active id to another profile; this window still shows its
    // own.
    state->activeProfileId = *own;
    return state;
}

Result<ProfileState> switch_profile(const App& app, const std::string& window,
                                    AnalysisRunningProbe analysis_running,
                                    access::SecurityScopedAccessManager& manager, const std::string& id) {
    // Fetched now because remember_window_profile below replaces it, and the release at the end
    // needs the old id.
    auto previous = window_profile_id(app, window);
    if (!previous) return fail(previous.error());
    // No probe means no analysis is running. If the probe fails, its error is replaced by a fixed
    // text and the switch is refused.
    auto running = analysis_running ? analysis_running() : Result<bool>(false);
    if (!running) return fail("Analyse-Status ist beschädigt");
    if (*running) return fail("Während einer laufenden Bildanalyse kann das Profil nicht gewechselt werden");
    // Comes after the refusals, so a refused switch does not disturb the window's jobs, and before
    // the index changes.
    window_jobs::fire(window_jobs::Occasion::ProfileSwitch, window);
    auto state = switch_to(app, id);
    if (!state) return state;
    // From here on the switch is saved. The steps before it can still fail and leave the window's
    // recorded profile and folder as they were.
    folder_visibility::lock();
    remember_window_profile(window, id);
    // The recorded folder was chosen under the old profile, so it is cleared.
    remember_window_folder(window, std::nullopt);
    // Must follow remember_window_profile: until then this window still counts as a user of the
    // previous profile.
    access::release_profile_access_if_unused(app, manager, *previous);
    return state;
}

} // namespace kestrova::profiles
