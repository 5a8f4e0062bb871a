/*
 * Turns folders the user picked into base64 tokens, turns tokens back into open roots, and answers
 * path checks against those roots. A pick is recorded in canonical form, create_bookmark mints
 * only for a recorded folder, and activate resolves the token, compares device and inode and adds
 * the folder to roots_. restore_library_access runs the same activation over the tokens in a
 * window's config and saves the config when keys or tokens moved. The pick set and the root list
 * are shared state: a folder must be picked before a token is made, and activated before a path
 * beneath it is authorized.
 */
#include "library/access.hpp"

#include "core/byte_order.hpp"
#include "core/console_log.hpp"
#include "core/file_access.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/window_registry.hpp"
#include "library/atomic_write.hpp"
#include "library/file_kinds.hpp"
#include "library/library_config.hpp"
#include "library/profiles.hpp"
#include "library/relative_path.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace kestrova::access {
namespace fs = std::filesystem;

// --- paths -------------------------------------------------------------------------------------------------

Result<fs::path> canonicalize(const fs::path& path) {
    std::error_code ec;
    if (path.empty()) return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
    // canonical needs every component to exist, so a missing folder comes back as an error. The
    // error_code overload keeps it from throwing.
    auto out = fs::canonical(path, ec);
    if (ec) return fail(ec.message());
    return out;
}

// The fallback keeps release usable for a folder that has since been deleted. Its price is that
// the result may still contain links or be relative, so a caller that needs a resolved path must
// use canonicalize.
fs::path normalized_path(const fs::path& path) {
    auto c = canonicalize(path);
    return c ? *c : path;
}

namespace {
// Drops empty and "." parts, so "/a/b/" and "/a/./b" both give "/", "a", "b". ".." is folded by
// text alone, without looking at links.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path.lexically_normal()) {
        const auto text = part.native();
        if (text.empty() || text == ".") continue;
        out.push_back(text);
    }
    return out;
}
} // namespace

// Compares spelling only and never asks the file system: a link and its target count as different,
// so callers resolve first where that matters.
bool same_path(const fs::path& a, const fs::path& b) {
    return components(a) == components(b);
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::string path_text(const fs::path& path) {
    return text::lossy_utf8(path.native());
}

bool is_valid_utf8_path(const fs::path& path) {
    return text::is_valid_utf8(path.native());
}

Result<void> require_utf8_folder(const fs::path& path) {
    if (is_valid_utf8_path(path)) return {};
    return fail(fmt::format("Der Ordnerpfad „{}“ ist kein gültiges UTF-8 und kann nicht gespeichert werden.",
                            path_text(path)));
}

// --- picks -------------------------------------------------------------------------------------------------

namespace {
// mutex guards folders. Entries last for the life of the process; only forget_picks_for_test
// removes them.
struct Picks {
    std::mutex mutex;
    std::set<fs::path> folders;
};
Picks& picks() {
    static Picks p;
    return p;
}
} // namespace

void remember_picked_folder(const fs::path& folder) {
    auto& p = picks();
    std::lock_guard lock(p.mutex);
    // Resolved before it is stored because was_picked is asked about canonical folders: a pick of
    // "/l" that links to "/data/m" is kept as "/data/m". A pick that cannot be resolved is kept as
    // spelled.
    p.folders.insert(normalized_path(folder).lexically_normal());
}

// Scans with same_path instead of a set lookup, so a trailing slash makes no difference. Only the
// picked folder itself counts: a pick of "/data" does not qualify "/data/music".
bool was_picked(const fs::path& canonical_folder) {
    auto& p = picks();
    std::lock_guard lock(p.mutex);
    return std::any_of(p.folders.begin(), p.folders.end(),
                       [&](const fs::path& f) { return same_path(f, canonical_folder); });
}

void forget_picks_for_test() {
    auto& p = picks();
    std::lock_guard lock(p.mutex);
    p.folders.clear();
}

// A failed dialog is passed on unchanged and records nothing. An empty answer is a success with no
// picks.
Result<std::vector<fs::path>> pick_folders(const App& app, const DialogRequest& request) {
    if (!app.dialogs) return fail("Die Ordnerauswahl ist nicht verfügbar.");
    auto chosen = app.dialogs->pick_folders(request);
    if (!chosen) return chosen;
    for (const auto& folder : *chosen)
        remember_picked_folder(folder);
    return chosen;
}

// --- bookmarks
// -----------------------------------------------------------------------------------------------

namespace {

// Three bytes of magic and one of version put the device at offset 4, the inode at 12 and the path
// at 20. resolve_bookmark has these offsets as literals, so a change of length here must be
// matched there.
constexpr std::string_view kMagic = "KSB";
constexpr char kVersion = 1;

// Shifting writes the low byte first whatever the host's byte order: 0x0102 becomes 02 01 and six
// zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The view must hold eight bytes; the 20-byte check in resolve_bookmark guarantees that for both
// numbers.
std::uint64_t get_u64(std::string_view in) {
    return load_le64(reinterpret_cast<const std::uint8_t*>(in.data()));
}

// Version 1: "KSB", 0x01, device (u64 LE), inode (u64 LE), canonical path bytes.
std::string encode_token(const fs::path& folder, const struct stat& st) {
    std::string raw(kMagic);
    raw += kVersion;
    put_u64(raw, static_cast<std::uint64_t>(st.st_dev));
    put_u64(raw, static_cast<std::uint64_t>(st.st_ino));
    // The path has no length field and runs to the end of the record, so it must stay last.
    raw += folder.native();
    return ids::base64_encode(raw);
}

// Does not ask whether the folder was picked. Callers must have settled that first:
// create_bookmark through was_picked, activate through an existing token whose device and inode
// still match.
Result<std::string> bookmark_for_folder(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return fail(
            fmt::format("Security-Scoped Bookmark konnte nicht erzeugt werden: {}", std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return fail(fmt::format("Security-Scoped Bookmark konnte nicht erzeugt werden: {}",
                                std::make_error_code(std::errc::not_a_directory).message()));
    return encode_token(folder, st);
}

constexpr const char* kNotPicked = "Dieser Ordner wurde nicht über die Ordnerauswahl gewählt.";

} // namespace

Result<std::string> create_bookmark(const fs::path& folder) {
    // A NUL byte would end the C string given to stat early, and a different, shorter path would
    // be examined.
    if (folder.empty() || folder.native().find('\0') != std::string::npos)
        return fail(fmt::format("Bibliotheksordner kann nicht als Datei-URL dargestellt werden: {}",
                                path_text(folder)));
    auto real = canonicalize(folder);
    if (!real)
        return fail(fmt::format("Security-Scoped Bookmark konnte nicht erzeugt werden: {}", real.error()));
    // Without the macOS sandbox any path the page sends could become a root; only user picks qualify.
    if (!was_picked(*real)) return fail(kNotPicked);
    // Minting from the canonical path means the stored bytes equal what canonicalize returns
    // later; any other spelling would make the token stale at its first use.
    return bookmark_for_folder(*real);
}

// Reads the token and the present file system only: it opens no root and does not consult the
// picks. The device and inode it returns are the token's, not the current ones, so that activate
// can hold them against the folder it really opens.
Result<ResolvedBookmark> resolve_bookmark(const std::string& bookmark) {
    auto raw = ids::base64_decode(bookmark);
    if (!raw) return fail(fmt::format("Gespeicherter Bookmark ist ungültig: {}", raw.error()));
    const std::string_view data = *raw;
    // The size test comes first because the slices and data[3] rely on it. A record of exactly 20
    // bytes passes here and is refused below for its empty path.
    if (data.size() < 20 || data.substr(0, 3) != kMagic || data[3] != kVersion)
        return fail("Security-Scoped Bookmark konnte nicht aufgelöst werden: unbekanntes Bookmark-Format");
    const std::uint64_t dev = get_u64(data.substr(4, 8));
    const std::uint64_t ino = get_u64(data.substr(12, 8));
    const std::string stored(data.substr(20));
    // A relative path would depend on the working directory, and a NUL would cut the name short in
    // c_str().
    if (stored.empty() || stored.front() != '/' || stored.find('\0') != std::string::npos)
        return fail("Der gespeicherte Bookmark verweist nicht auf einen Dateisystempfad");
    struct stat st {};
    // stat follows links, so if a link now stands at the stored path, the target's identity is
    // compared. A folder moved away with nothing left in its place fails here; it is not searched
    // for.
    if (::stat(stored.c_str(), &st) != 0)
        return fail(
            fmt::format("Security-Scoped Bookmark konnte nicht aufgelöst werden: {}", std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return fail(fmt::format("Security-Scoped Bookmark konnte nicht aufgelöst werden: {}",
                                std::make_error_code(std::errc::not_a_directory).message()));
    auto real = canonicalize(stored);
    if (!real)
        return fail(fmt::format("Security-Scoped Bookmark konnte nicht aufgelöst werden: {}", real.error()));
    // Identity decides replaced, while the path alone only makes a token stale. If "/data" becomes
    // a link to "/srv" and "/data/m" is still the same folder, its path is now "/srv/m": stale,
    // not replaced. A replaced token is also reported as stale.
    const bool replaced =
        static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != ino;
    return ResolvedBookmark{.path = *real,
                            .stale = replaced || real->native() != stored,
                            .replaced = replaced,
                            .device = dev,
                            .inode = ino};
}

// --- the manager
// ---------------------------------------------------------------------------------------------

SecurityScopedAccessManager::SecurityScopedAccessManager() : roots_(kManagerUnavailable) {}

// Clearing drops only the manager's shares; a Root handed out by held_root_for lives until its
// last holder lets go.
SecurityScopedAccessManager::~SecurityScopedAccessManager() {
    (void)roots_.with([](std::vector<OpenRoot>& roots) { roots.clear(); });
}

namespace {

std::string replaced_folder_text(const fs::path& stored) {
    return fmt::format(
        "Security-Scoped Bookmark konnte nicht aufgelöst werden: Der Ordner „{}“ wurde ersetzt. "
        "Bitte wähle den Bibliotheksordner erneut aus.",
        path_text(stored));
}

} // namespace

// Resolving and renewing come first, then the duplicate check, the open and the insertion share
// one with() call, so the same folder is not listed twice. On any failure no root is added.
Result<BookmarkActivation> SecurityScopedAccessManager::activate(const std::string& bookmark) {
    auto resolved = resolve_bookmark(bookmark);
    if (!resolved) return fail(resolved.error());
    if (resolved->replaced) {
        // Whatever now answers to the name was never granted; a root held from before stays with the
        // folder it was opened on and is closed, so nothing reaches the newcomer through the old grant.
        auto raw = ids::base64_decode(bookmark);
        // The path starts at byte 20. resolve_bookmark has already accepted this token, so the
        // record is long enough for substr.
        const fs::path stored = raw ? fs::path(raw->substr(20)) : fs::path();
        release(stored);
        return fail(replaced_folder_text(stored));
    }
    const fs::path root = normalized_path(resolved->path);
    std::optional<std::string> refreshed;
    // Only the path changed here, since a replaced folder has returned above. The old token
    // already stands for this same folder, so a new one is made without another pick. If that
    // fails, nothing is opened.
    if (resolved->stale) {
        auto renewed = bookmark_for_folder(root);
        if (!renewed) return fail(renewed.error());
        refreshed = *renewed;
    }
    auto result = roots_.with([&](std::vector<OpenRoot>& roots) -> Result<BookmarkActivation> {
        // newly_started = false tells the caller that the root was open before, so it should not
        // be released when the caller backs out. A renewed token is still handed over.
        if (std::any_of(roots.begin(), roots.end(),
                        [&](const OpenRoot& r) { return same_path(r.path, root); }))
            return BookmarkActivation{.root = root, .refreshed_bookmark = refreshed, .newly_started = false};
        // The Linux stand-in for starting access: the folder must be listable for this user.
        if (::access(root.c_str(), R_OK | X_OK) != 0)
            return fail(
                fmt::format("Das System hat den Zugriff auf den Bibliotheksordner nicht freigegeben: {}",
                            path_text(root)));
        auto held = file_access::Root::open(root);
        if (!held)
            return fail(
                fmt::format("Das System hat den Zugriff auf den Bibliotheksordner nicht freigegeben: {}",
                            path_text(root)));
        // Swapped between the resolution and the open: the descriptor must hold the folder the token names.
        if ((*held)->device() != resolved->device || (*held)->inode() != resolved->inode)
            return fail(replaced_folder_text(root));
        roots.push_back(OpenRoot{.path = root, .held = std::move(*held)});
        return BookmarkActivation{.root = root, .refreshed_bookmark = refreshed, .newly_started = true};
    });
    // There are two layers of result: this error means with() itself failed, while a refused
    // activation is the inner Result, returned as it is.
    if (!result) return fail(result.error());
    return *result;
}

// Compares both the resolved and the given spelling. If "/data/m" was opened and is now a link to
// "/srv/x", the resolved form no longer matches the stored root, but the given one does.
// Activations are not counted: one call closes the root, and a path that is not open is ignored.
void SecurityScopedAccessManager::release(const fs::path& path) {
    const fs::path key = normalized_path(path);
    (void)roots_.with([&](std::vector<OpenRoot>& roots) {
        std::erase_if(roots,
                      [&](const OpenRoot& r) { return same_path(r.path, key) || same_path(r.path, path); });
    });
}

// A path that cannot be resolved is still tested as spelled, unlike in authorized_root_for, which
// rejects it. If with() fails, the answer is false.
bool SecurityScopedAccessManager::is_active(const fs::path& path) const {
    const fs::path p = normalized_path(path);
    auto r = roots_.with([&](std::vector<OpenRoot>& roots) {
        return std::any_of(roots.begin(), roots.end(),
                           [&](const OpenRoot& root) { return file_access::within(root.path, p); });
    });
    return r && *r;
}

namespace {

// A template because OpenRoot is private to the manager and cannot be named here. The result
// points into the list, so callers must copy what they need before their with() callback ends.
template <class Roots> auto deepest_root_for(Roots& roots, const fs::path& canonical) {
    const typename Roots::value_type* best = nullptr;
    size_t best_depth = 0;
    for (const auto& root : roots) {
        if (!file_access::within(root.path, canonical)) continue;
        // Depth counts path components: "/data" has 2 and "/data/music" has 3, so a file in
        // "/data/music" gets the latter when both are open.
        const size_t depth = static_cast<size_t>(std::distance(root.path.begin(), root.path.end()));
        if (!best || depth > best_depth) {
            best = &root;
            best_depth = depth;
        }
    }
    return best;
}

} // namespace

// Resolving first means a link inside a root is judged by where it leads. A path that does not
// exist yet gets no root, and neither does any path when with() fails.
std::optional<fs::path> SecurityScopedAccessManager::authorized_root_for(const fs::path& path) const {
    auto real = canonicalize(path);
    if (!real) return std::nullopt;
    auto r = roots_.with([&](std::vector<OpenRoot>& roots) -> std::optional<fs::path> {
        const auto* best = deepest_root_for(roots, *real);
        return best ? std::optional<fs::path>(best->path) : std::nullopt;
    });
    return r ? *r : std::nullopt;
}

std::shared_ptr<const file_access::Root>
SecurityScopedAccessManager::held_root_for(const fs::path& canonical) const {
    auto r = roots_.with([&](std::vector<OpenRoot>& roots) -> std::shared_ptr<const file_access::Root> {
        const auto* best = deepest_root_for(roots, canonical);
        // Copies the shared pointer, so a release that follows does not close the descriptor while
        // the caller is using it.
        return best ? best->held : nullptr;
    });
    return r ? *r : nullptr;
}

std::vector<fs::path> SecurityScopedAccessManager::open_roots_for_test() const {
    auto r = roots_.with([](std::vector<OpenRoot>& roots) {
        std::vector<fs::path> out;
        for (const auto& root : roots)
            out.push_back(root.path);
        return out;
    });
    return r ? *r : std::vector<fs::path>{};
}

SecurityScopedAccessManager& shared_manager() {
    static SecurityScopedAccessManager manager;
    return manager;
}

// --- library operations
// --------------------------------------------------------------------------------------

Result<SelectedDirectoryActivation> activate_selected_library_directory(SecurityScopedAccessManager& manager,
                                                                        const fs::path& folder) {
    // create_bookmark enforces the pick, so an unpicked folder stops here with no root opened. The
    // new token then passes the same checks in activate as a stored one.
    auto bookmark = create_bookmark(folder);
    if (!bookmark) return fail(bookmark.error());
    auto activation = manager.activate(*bookmark);
    if (!activation) return fail(activation.error());
    return SelectedDirectoryActivation{.root = activation->root,
                                       .refreshed_bookmark = activation->refreshed_bookmark,
                                       .newly_started = activation->newly_started,
                                       .bookmark = activation->refreshed_bookmark.value_or(*bookmark)};
}

Result<void> allow_asset_directory(const App&, const fs::path&) {
    return {};
}

// Drops grants with no configured folder beneath them. Keys are gathered first because erasing
// inside the loop would invalidate its iterator. Only the config in memory changes; saving is left
// to the caller.
void prune_unused_access_grants(library_config::LibraryConfig& config, SecurityScopedAccessManager& manager) {
    std::vector<std::string> unused;
    for (const auto& [root, bookmark] : config.securityScopedAccessGrants)
        if (library_config::configured_folders_under(config.folders, root).empty()) unused.push_back(root);
    for (const auto& root : unused) {
        config.securityScopedAccessGrants.erase(root);
        manager.release(root);
    }
}

namespace {

// A refusal is logged and not returned, so one folder cannot stop the rest from being restored.
void allow_quietly(const App& app, const fs::path& folder) {
    if (!is_folder(folder)) return;
    if (auto ok = allow_asset_directory(app, folder); !ok) console_log::err().warn("{}", ok.error());
}

} // namespace

// Collective grants go first, because folders they cover then need no activation of their own. An
// entry that fails to activate is logged and stays in the config, where it can be confirmed again.
Result<library_config::LibraryConfig> restore_library_access(const App& app, const std::string& window,
                                                             SecurityScopedAccessManager& manager) {
    auto loaded = library_config::load_library_config(app, window);
    if (!loaded) return fail(loaded.error());
    library_config::LibraryConfig config = std::move(*loaded);
    bool changed = false;

    // A copy, since the loop erases and inserts in the config's map while root_key and bookmark
    // still refer to entries here.
    const auto grants = config.securityScopedAccessGrants;
    for (const auto& [root_key, bookmark] : grants) {
        auto activation = manager.activate(bookmark);
        if (!activation) {
            console_log::err().warn("Sammelfreigabe muss erneut bestätigt werden ({}): {}", root_key,
                                    activation.error());
            continue;
        }
        const auto covered = library_config::configured_folders_under(config.folders, activation->root);
        if (covered.empty()) {
            // The grant covers nothing and is dropped, but a root that was open before this call
            // may serve another window and stays open.
            if (activation->newly_started) manager.release(activation->root);
            config.securityScopedAccessGrants.erase(root_key);
            changed = true;
            continue;
        }
        for (const auto& folder : covered)
            allow_quietly(app, folder);
        const std::string new_key = path_text(activation->root);
        const std::string new_value = activation->refreshed_bookmark.value_or(bookmark);
        if (new_key != root_key) {
            config.securityScopedAccessGrants.erase(root_key);
            changed = true;
        }
        auto it = config.securityScopedAccessGrants.find(new_key);
        // Writes only on a real difference, so an unchanged config is not saved again.
        if (it == config.securityScopedAccessGrants.end() || it->second != new_value) {
            config.securityScopedAccessGrants[new_key] = new_value;
            changed = true;
        }
    }

    // Copied because entries of config.folders are overwritten below.
    const auto folders = config.folders;
    for (const auto& folder : folders) {
        // Already covered by an open root, so the folder's own bookmark is neither activated nor
        // removed.
        if (manager.authorized_root_for(folder)) {
            allow_quietly(app, folder);
            continue;
        }
        auto stored = config.securityScopedBookmarks.find(folder);
        if (stored == config.securityScopedBookmarks.end()) continue;
        // Copied by value: erasing the folder's entry below would destroy the string that stored
        // points to.
        const std::string bookmark = stored->second;
        auto activation = manager.activate(bookmark);
        if (!activation) {
            console_log::err().warn("Bibliothekszugriff muss erneut bestätigt werden ({}): {}", folder,
                                    activation.error());
            continue;
        }
        if (auto ok = allow_asset_directory(app, activation->root); !ok) {
            console_log::err().warn("{}", ok.error());
            manager.release(activation->root);
            continue;
        }
        const std::string new_key = path_text(activation->root);
        const std::string new_value = activation->refreshed_bookmark.value_or(bookmark);
        // The folder now resolves to another path, say "/srv/m" for "/data/m". Its list entry,
        // bookmark key and lastActive must move together, or the cleanup below would drop the
        // bookmark as belonging to no folder.
        if (new_key != folder) {
            if (auto it = std::find(config.folders.begin(), config.folders.end(), folder);
                it != config.folders.end())
                *it = new_key;
            config.securityScopedBookmarks.erase(folder);
            if (config.lastActive == folder) config.lastActive = new_key;
            changed = true;
        }
        auto it = config.securityScopedBookmarks.find(new_key);
        if (it == config.securityScopedBookmarks.end() || it->second != new_value) {
            config.securityScopedBookmarks[new_key] = new_value;
            changed = true;
        }
    }

    // The steps below only remove entries, so comparing sizes is enough to notice a change; a new
    // order alone causes no save.
    const size_t folder_count = config.folders.size();
    const size_t bookmark_count = config.securityScopedBookmarks.size();
    library_config::sort_folders(config.folders);
    // Two entries may have been renamed to the same path. unique removes neighbours only, hence
    // the sort before it.
    config.folders.erase(std::unique(config.folders.begin(), config.folders.end()), config.folders.end());
    std::erase_if(config.securityScopedBookmarks, [&](const auto& entry) {
        return std::find(config.folders.begin(), config.folders.end(), entry.first) == config.folders.end();
    });
    if (config.folders.size() != folder_count || config.securityScopedBookmarks.size() != bookmark_count)
        changed = true;
    // If saving fails the caller gets an error, yet the roots opened above stay open.
    if (changed)
        if (auto saved = library_config::save_library_config(app, window, config); !saved)
            return fail(saved.error());
    return config;
}

void release_profile_access_if_unused(const App& app, SecurityScopedAccessManager& manager,
                                      const std::string& profile_id) {
    // The closing window must already be gone from window_profiles, or its own entry counts as
    // use. If the registry or the config cannot be read, the roots are left open.
    auto in_use = window_registry().with([&](WindowRegistry& reg) {
        return std::any_of(reg.window_profiles.begin(), reg.window_profiles.end(),
                           [&](const auto& entry) { return entry.second == profile_id; });
    });
    if (!in_use || *in_use) return;
    auto file = profiles::library_file_path_for(app, profile_id);
    if (!file) return;
    auto config = library_config::load_library_config_from_path(*file);
    if (!config) return;
    // Access may come from a folder's own bookmark or from a collective grant, so both lists are
    // walked.
    for (const auto& folder : config->folders)
        manager.release(folder);
    for (const auto& [root, bookmark] : config->securityScopedAccessGrants)
        manager.release(root);
}

} // namespace kestrova::access
