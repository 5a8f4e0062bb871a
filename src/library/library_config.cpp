/*
 * Reads and writes the library config as JSON and derives from it the state that is reported to
 * the page. Loading goes from window to profile id to file path to `parse`; saving takes the same
 * way to the path and ends in `serialize` and an atomic write. Folder entries are plain strings
 * that also key the bookmarks, so the lookups here compare normalized or resolved paths but hand
 * back the stored text. The state combines the config with the access manager and the disk, and
 * proposes common parents for folders that lack access.
 */
#include "library/library_config.hpp"

#include "core/file_access.hpp"
#include "core/window_registry.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "library/access.hpp"
#include "library/atomic_write.hpp"
#include "library/file_kinds.hpp"
#include "library/folder_visibility.hpp"
#include "library/profiles.hpp"
#include "library/relative_path.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace kestrova::library_config {
namespace fs = std::filesystem;

namespace {

// Falls back to the whole path when no name can be found: for "/" both the file name and that of
// its parent are empty, so the answer is "/".
std::string folder_display_name(const std::string& path) {
    const fs::path p(path);
    auto name = p.filename();
    if (name.empty()) name = p.parent_path().filename(); // "/srv/P/" names P
    const std::string text = name.string();
    return text.empty() ? path : access::path_text(text);
}

// An absent key gives an empty map, which matches `serialize` leaving empty maps out. A key that
// is present must hold an object with string values; null is an error here, unlike for
// `lastActive`.
Result<std::unordered_map<std::string, std::string>> string_map(const Json& j, const char* key) {
    std::unordered_map<std::string, std::string> out;
    if (!j.contains(key)) return out;
    const Json& m = j[key];
    if (!m.is_object())
        return fail(fmt::format("invalid type: {}, expected a map for field `{}`", json::describe(m), key));
    for (const auto& [k, v] : m.items()) {
        if (!v.is_string())
            return fail(
                fmt::format("invalid type: {}, expected a string in field `{}`", json::describe(v), key));
        out.emplace(k, v.get<std::string>());
    }
    return out;
}

} // namespace

// `folders` is written even when empty because `parse` insists on it. The other fields are left
// out when they hold nothing, and `parse` reads their absence as empty, so a config survives the
// round trip.
std::string serialize(const LibraryConfig& config) {
    Json j = Json::object();
    j["folders"] = config.folders;
    if (!config.securityScopedBookmarks.empty()) {
        Json m = Json::object();
        for (const auto& [k, v] : config.securityScopedBookmarks)
            m[k] = v;
        j["securityScopedBookmarks"] = std::move(m);
    }
    if (!config.securityScopedAccessGrants.empty()) {
        Json m = Json::object();
        for (const auto& [k, v] : config.securityScopedAccessGrants)
            m[k] = v;
        j["securityScopedAccessGrants"] = std::move(m);
    }
    if (config.lastActive) j["lastActive"] = *config.lastActive;
    return json::pretty(j);
}

// Checks the fields in a fixed order and stops at the first error. Unknown keys are ignored, so
// they are gone after the next save. Folders are taken as they stand, without sorting, removing
// duplicates or looking at the disk.
Result<LibraryConfig> parse(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(parsed.error());
    const Json& j = *parsed;
    if (!j.is_object())
        return fail(fmt::format("invalid type: {}, expected struct LibraryConfig", json::describe(j)));
    if (!j.contains("folders")) return fail("missing field `folders`");
    if (!j["folders"].is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence for field `folders`",
                                json::describe(j["folders"])));
    LibraryConfig config;
    for (const auto& f : j["folders"]) {
        if (!f.is_string())
            return fail(
                fmt::format("invalid type: {}, expected a string in field `folders`", json::describe(f)));
        config.folders.push_back(f.get<std::string>());
    }
    auto bookmarks = string_map(j, "securityScopedBookmarks");
    if (!bookmarks) return fail(bookmarks.error());
    config.securityScopedBookmarks = std::move(*bookmarks);
    auto grants = string_map(j, "securityScopedAccessGrants");
    if (!grants) return fail(grants.error());
    config.securityScopedAccessGrants = std::move(*grants);
    // Null and absent both mean that no folder was active.
    if (j.contains("lastActive") && !j["lastActive"].is_null()) {
        if (!j["lastActive"].is_string())
            return fail(fmt::format("invalid type: {}, expected a string for field `lastActive`",
                                    json::describe(j["lastActive"])));
        config.lastActive = j["lastActive"].get<std::string>();
    }
    return config;
}

Result<fs::path> library_file_path(const App& app, const std::string& window) {
    auto id = profiles::window_profile_id(app, window);
    if (!id) return fail(id.error());
    return profiles::library_file_path_for(app, *id);
}

Result<LibraryConfig> load_library_config(const App& app, const std::string& window) {
    auto path = library_file_path(app, window);
    if (!path) return fail(path.error());
    return load_library_config_from_path(*path);
}

// Both ways of loading end here, so the size limit and the error prefixes are the same for a
// window's own profile and for any other.
Result<LibraryConfig> load_library_config_from_path(const fs::path& path) {
    // Small by nature; a FIFO, device or link in its place is refused without blocking.
    auto text = file_access::read_document(path, 16u << 20);
    // A successful read that holds no document counts as an empty library, not as a failure. An
    // empty text is different: it goes on to `parse`.
    if (text && !*text) return LibraryConfig{};
    if (!text) {
        // 21 is EISDIR on Linux and macOS. For a folder in place of the file the message is
        // replaced by the system's plain text for that error.
        const bool folder = text.error().find("(os error 21)") != std::string::npos;
        return fail(
            fmt::format("Failed to read library file: {}", folder ? std::strerror(EISDIR) : text.error()));
    }
    auto config = parse(**text);
    if (!config) return fail(fmt::format("Failed to parse library file: {}", config.error()));
    return config;
}

Result<void> save_library_config(const App& app, const std::string& window, const LibraryConfig& config) {
    auto path = library_file_path(app, window);
    if (!path) return fail(path.error());
    return save_library_config_to_path(*path, config);
}

// Replaces the whole document; fields the caller did not load into `config` are not merged in.
Result<void> save_library_config_to_path(const fs::path& path, const LibraryConfig& config) {
    return profiles::atomic_write(path, serialize(config));
}

void sort_folders(std::vector<std::string>& folders) {
    std::sort(folders.begin(), folders.end());
}

// Compares normalized paths, so differences in spelling do not matter, but answers the entries as
// stored so they can serve as keys into the config. The order of `folders` is kept.
std::vector<std::string> configured_folders_under(const std::vector<std::string>& folders,
                                                  const fs::path& root) {
    const fs::path r = access::normalized_path(root);
    std::vector<std::string> out;
    for (const auto& f : folders)
        if (file_access::within(r, access::normalized_path(f))) out.push_back(f);
    return out;
}

// Finds the first entry that denotes `path`, which the caller should already have resolved. An
// entry that cannot be resolved, such as a folder that no longer exists, is compared by its own
// text, so it can still be found.
std::optional<std::string> matching_configured_path(const std::vector<std::string>& folders,
                                                    const fs::path& path) {
    for (const auto& f : folders) {
        auto c = access::canonicalize(f);
        if (c ? access::same_path(*c, path) : access::same_path(fs::path(f), path)) return f;
    }
    return std::nullopt;
}

namespace {

// Ancestors a grant is never offered on: "/", the volumes and users folders and every home folder.
bool excluded_ancestor(const fs::path& a) {
    if (a == a.root_path() || !a.has_relative_path()) return true;
    if (access::same_path(a, "/Volumes") || access::same_path(a, "/Users") || access::same_path(a, "/home"))
        return true;
    // Counts components with the root as the first: "/home/x" gives "/", "home", "x", three parts,
    // and is excluded, while "/home/x/Music" has four and may be offered.
    std::vector<std::string> parts;
    for (const auto& c : a.lexically_normal())
        if (!c.empty() && c != ".") parts.push_back(c.string());
    return parts.size() == 3 && (parts[1] == "Users" || parts[1] == "home");
}

// Only used to compare candidates; the root counts as one component, so "/srv/a" has depth 3.
size_t depth(const fs::path& p) {
    return static_cast<size_t>(std::distance(p.begin(), p.end()));
}

// Component-wise comparison of two paths.
bool component_less(const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

} // namespace

// Picks the ancestor shared by the most folders, and among equals the deepest. For "/srv/a/x" and
// "/srv/a/y" both "/srv" and "/srv/a" count 2, so "/srv/a" wins; adding "/srv/b" raises "/srv" to
// 3 and it wins instead. Duplicate entries would be counted twice, so callers should remove them
// first.
std::optional<fs::path> suggested_collective_parent(const std::vector<std::string>& folders) {
    // A single folder may be answered with its own parent; with several, an ancestor has to cover
    // at least two of them.
    const size_t minimum = folders.size() == 1 ? 1 : 2;
    std::map<std::string, size_t> counts;
    for (const auto& f : folders) {
        fs::path p = access::normalized_path(f).lexically_normal();
        // Starts at the parent, so a folder is never counted as its own ancestor. An absolute path
        // ends at the root, whose parent is itself; a relative one ends when nothing is left.
        for (fs::path a = p.parent_path(); !a.empty(); a = a.parent_path()) {
            if (!excluded_ancestor(a)) ++counts[a.native()];
            if (a == a.parent_path()) break;
        }
    }
    std::optional<fs::path> best;
    size_t best_count = 0;
    for (const auto& [text, count] : counts) {
        if (count < minimum) continue;
        const fs::path a(text);
        // The last rule settles equal count and equal depth in favour of the path that compares
        // greater by component, which makes the result independent of the order of `folders`.
        const bool better = !best || count > best_count ||
                            (count == best_count && (depth(a) > depth(*best) ||
                                                     (depth(a) == depth(*best) && component_less(*best, a))));
        if (better) {
            best = a;
            best_count = count;
        }
    }
    return best;
}

// Builds the picture without changing the config. Hidden folders are left out and therefore take
// no part in the suggestions either.
LibraryState library_state_from_config(const LibraryConfig& config,
                                       const access::SecurityScopedAccessManager& manager) {
    LibraryState state;
    for (const auto& folder : config.folders) {
        if (!folder_visibility::visible(folder, true)) continue;
        LibraryFolderInfo info{.path = folder, .name = folder_display_name(folder)};
        info.authorized = manager.authorized_root_for(folder).has_value();
        // "unavailable" means that a bookmark is stored but gives no access now; "needsSelection"
        // means that there is none to try.
        info.authorizationStatus = info.authorized                                   ? "active"
                                   : config.securityScopedBookmarks.contains(folder) ? "unavailable"
                                                                                     : "needsSelection";
        info.exists = access::is_folder(folder);
        state.folders.push_back(std::move(info));
    }
    std::vector<std::string> candidates;
    for (const auto& f : state.folders)
        if (!f.authorized) candidates.push_back(f.path);
    std::sort(candidates.begin(), candidates.end());
    // `std::unique` removes only adjacent duplicates, hence the sort before it.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // Each round takes the best parent and removes the folders it covers. "/srv/a/x", "/srv/a/y",
    // "/data/b" and "/data/c" first give "/srv/a", which is deeper, and then "/data".
    while (candidates.size() >= 2) {
        auto parent = suggested_collective_parent(candidates);
        if (!parent) break;
        std::vector<std::string> covered, rest;
        for (const auto& c : candidates)
            (file_access::within(*parent, access::normalized_path(c)) ? covered : rest).push_back(c);
        // Ends the loop when a parent would not spare the user a pick. It also guarantees
        // progress, since each further round removes at least two candidates.
        if (covered.size() < 2) break;
        state.accessSuggestions.push_back({.path = access::path_text(*parent), .folders = covered});
        candidates = std::move(rest);
    }
    if (config.lastActive) {
        const std::string& last = *config.lastActive;
        // The last folder is reported only if it is visible, still listed, authorized and present.
        // Otherwise the field stays empty in the state, while the config keeps its value.
        const bool keep =
            folder_visibility::visible(last, true) &&
            std::find(config.folders.begin(), config.folders.end(), last) != config.folders.end() &&
            manager.authorized_root_for(last).has_value() && access::is_folder(last);
        if (keep) state.lastActive = last;
    }
    return state;
}

} // namespace kestrova::library_config
