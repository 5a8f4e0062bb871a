/*
 * Takes in project files handed over as file URLs, offers them to the page, and passes gallery
 * files the other way to the desktop application. An incoming file is checked, stored in a single
 * shared slot and announced to a window, whose page then fetches it. The fetch matches the file
 * against that window's library folders and empties the slot once access is granted or the file is
 * gone. In other cases the request stays until it is dismissed or a newer one replaces it; request
 * ids keep a late clear from removing a newer entry.
 */
#include "shell/companion.hpp"

#include "core/text.hpp"
#include "core/thread_pool.hpp"
#include "library/file_kinds.hpp"
#include "platform/workspace.hpp"
#include "shell/gallery_windows.hpp"
#include "shell/system_actions.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <exception>

namespace kestrova::companion {
namespace {

// Serves both the check before a file is handed over and the list reported to the page, so the two
// cannot drift apart. Entries carry no dot and are lower case, to match what lowercase_extension
// is compared with.
constexpr std::array<std::string_view, 8> kImportExtensions = {"kavra", "kavra-native", "ifc",  "obj",
                                                               "stl",   "glb",          "gltf", "fbx"};

// Answers -1 for anything but a hex digit, which lets the URL decoder test both digits before
// using them.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void reject(std::string_view reason) {
    spdlog::warn("Kavra-Übergabe wurde abgewiesen: {}", reason);
}

// Compares whole path components, so /p/lib does not contain /p/library/a.kavra. The folder itself
// does not count as inside. Links and ".." are not resolved here; callers pass canonical paths.
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& file) {
    auto [f, p] = std::ranges::mismatch(folder, file);
    return f == folder.end() && p != file.end();
}

// Skips as many components as the folder has, so lies_inside must hold first, or the iterator
// would run past the end of the file path. /p/lib and /p/lib/a/b.kavra give a/b.kavra.
std::filesystem::path below(const std::filesystem::path& folder, const std::filesystem::path& file) {
    std::filesystem::path rest;
    auto it = file.begin();
    for (auto part = folder.begin(); part != folder.end(); ++part)
        ++it;
    for (; it != file.end(); ++it)
        rest /= *it;
    return rest;
}

// Empties the slot when it still holds this request; a newer hand-off that arrived meanwhile stays.
Result<void> clear_if_current(std::uint64_t request_id) {
    auto done = pending_slot().with([&](std::optional<PendingCompanionOpen>& slot) {
        if (slot && slot->requestId == request_id) slot.reset();
    });
    if (!done) return fail(kQueueDamaged);
    return {};
}

} // namespace

// The two paths are left out, not written as null, when the request has none.
Json to_json(const CompanionOpenRequest& r) {
    Json j = Json::object();
    j["requestId"] = r.requestId;
    j["fileName"] = r.fileName;
    j["suggestedFolderName"] = r.suggestedFolderName;
    j["authorized"] = r.authorized;
    if (r.basePath) j["basePath"] = *r.basePath;
    if (r.relativePath) j["relativePath"] = *r.relativePath;
    return j;
}

// Holds one hand-off at most: storing another overwrites it. Access through with() can fail, so
// each caller checks the result.
Guarded<std::optional<PendingCompanionOpen>>& pending_slot() {
    static Guarded<std::optional<PendingCompanionOpen>> slot(kQueueDamaged);
    return slot;
}

// Each hand-off about to be stored takes the next number, starting at 1, so an older id does not
// match a newer entry.
std::atomic<std::uint64_t>& request_sequence() {
    static std::atomic<std::uint64_t> sequence{1};
    return sequence;
}

// Narrower than the import list: an obj or glb file can be sent out but is not accepted as an
// incoming project.
bool is_kestrova_companion_file(const std::filesystem::path& path) {
    auto ext = lowercase_extension(path);
    return ext && (*ext == "kavra" || *ext == "kavra-native");
}

bool is_kavra_studio_import_file(const std::filesystem::path& path) {
    auto ext = lowercase_extension(path);
    return ext && std::ranges::find(kImportExtensions, *ext) != kImportExtensions.end();
}

// File names on Linux are arbitrary bytes, while this one goes into JSON, so a name that is not
// valid UTF-8 gets the fallback.
std::string companion_file_name(const std::filesystem::path& path) {
    auto name = path.filename().native();
    if (name.empty() || !text::is_valid_utf8(name)) return "Kavra-Projekt";
    return name;
}

// A file directly under "/" has a parent whose own name is empty, and gets the fallback too.
std::string companion_folder_name(const std::filesystem::path& path) {
    if (!path.has_parent_path()) return "Projektordner";
    auto name = path.parent_path().filename().native();
    if (name.empty() || !text::is_valid_utf8(name)) return "Projektordner";
    return name;
}

std::optional<std::filesystem::path> local_path_of_url(std::string_view url) {
    constexpr std::string_view kScheme = "file:";
    if (url.size() < kScheme.size() || !text::ascii_iequals(url.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    auto rest = url.substr(kScheme.size());
    if (auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        auto host = rest.substr(0, slash);
        if (!host.empty() && !text::ascii_iequals(host, "localhost")) return std::nullopt;
        if (slash == std::string_view::npos) return std::nullopt;
        rest = rest.substr(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    std::string decoded;
    for (size_t i = 0; i < rest.size(); ++i) {
        // Only a percent sign followed by two hex digits is decoded: %41 becomes 4 * 16 + 1 = 65,
        // "A". Any other percent sign stays literal, so a name ending in "100%" survives. Decoding
        // works on bytes, which lets multi-byte UTF-8 characters come out whole.
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 &&
            hex_value(rest[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else {
            decoded += rest[i];
        }
    }
    // A decoded NUL cannot name a file.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(decoded);
}

// Queues the first acceptable document and ignores those after it, since the slot holds only one.
// Rejected documents are logged and the next is tried. The slot is filled before a window is told,
// so the page finds the request when it asks.
void receive_opened_documents(const shell::WindowServices& services, const App& app,
                              const std::vector<std::string>& urls) {
    bool queued = false;
    for (const auto& url : urls) {
        auto path = local_path_of_url(url);
        if (!path) continue;
        if (!is_kestrova_companion_file(*path)) {
            reject("Nur gespeicherte Kavra-Projekte können an Kestrova übergeben werden.");
            continue;
        }
        std::error_code ec;
        // Resolving links here lets the later fetch compare the path with canonical library
        // folders; it also fails for a file that does not exist.
        auto canonical = std::filesystem::canonical(*path, ec);
        if (ec) {
            reject(fmt::format("Das übergebene Kavra-Projekt ist nicht erreichbar: {}", ec.message()));
            continue;
        }
        if (!std::filesystem::is_regular_file(canonical, ec)) {
            reject("Das übergebene Kavra-Projekt ist keine Datei.");
            continue;
        }
        auto id = request_sequence().fetch_add(1);
        auto stored = pending_slot().with([&](std::optional<PendingCompanionOpen>& slot) {
            slot = PendingCompanionOpen{.path = canonical, .requestId = id};
        });
        if (!stored) {
            reject(kQueueDamaged);
            continue;
        }
        queued = true;
        break;
    }
    // Without a window manager the request simply stays in the slot for a later fetch.
    if (!queued || !app.windows) return;

    // Prefers the focused window, then the first one listed; a new window is created only when
    // there is none.
    std::optional<std::string> target = app.windows->focused_label();
    if (!target) {
        auto labels = app.windows->labels();
        if (!labels.empty()) target = labels.front();
    }
    if (target) {
        app.windows->show_and_focus(*target);
        app.windows->eval_script(*target, PageScript::CompanionOpen);
        return;
    }
    // The new page fetches the pending hand-off itself once its start-up ends.
    auto created = gallery_windows::create_gallery_window_internal(services, app, std::nullopt, true,
                                                                   std::nullopt, "main");
    if (!created) spdlog::error("Kestrova-Fenster für Kavra-Übergabe fehlt: {}", created.error());
}

Result<std::optional<CompanionOpenRequest>>
get_pending_companion_open_request(const shell::WindowServices& services, const App& app,
                                   const std::string& window) {
    // Works on a copy so the slot is not held during file and service calls. A newer hand-off may
    // arrive meanwhile, which is why clearing goes by request id.
    auto copied = pending_slot().with([](std::optional<PendingCompanionOpen>& slot) { return slot; });
    if (!copied) return fail(kQueueDamaged);
    if (!*copied) return std::optional<CompanionOpenRequest>{};
    const PendingCompanionOpen entry = **copied;

    std::error_code ec;
    // The file may have vanished since it was queued. Clearing the slot keeps the same dead
    // request from failing on each later fetch.
    if (!std::filesystem::is_regular_file(entry.path, ec) || !is_kestrova_companion_file(entry.path)) {
        if (auto cleared = clear_if_current(entry.requestId); !cleared) return fail(cleared.error());
        return fail(kProjectGone);
    }

    auto folders = services.library_folders(app, window);
    if (!folders) return fail(folders.error());

    // The canonical path is for comparing and checking; the configured spelling is what the page
    // gets back as its base path.
    struct Candidate {
        std::string configured;
        std::filesystem::path canonical;
    };
    std::vector<Candidate> candidates;
    for (const auto& folder : *folders) {
        auto canonical = std::filesystem::canonical(folder, ec);
        // A library folder that cannot be resolved, such as an unmounted one, is passed over
        // without failing the request.
        if (ec) continue;
        if (!std::filesystem::is_directory(canonical, ec) || !lies_inside(canonical, entry.path)) continue;
        if (!services.has_open_access_root(canonical)) continue;
        candidates.push_back({folder, canonical});
    }
    auto depth = [](const Candidate& c) { return std::distance(c.canonical.begin(), c.canonical.end()); };
    // The deepest folder comes first: for /p/lib/a.kavra, /p/lib with three components beats /p
    // with two. The stable sort keeps the library's order among equals, such as two spellings of
    // one folder.
    std::ranges::stable_sort(candidates,
                             [&](const Candidate& a, const Candidate& b) { return depth(a) > depth(b); });

    CompanionOpenRequest request{.requestId = entry.requestId,
                                 .fileName = companion_file_name(entry.path),
                                 .suggestedFolderName = companion_folder_name(entry.path),
                                 .authorized = false};
    // Answers with authorized false and leaves the slot filled, so a later fetch can succeed once
    // a fitting folder has been added.
    if (candidates.empty()) return std::optional<CompanionOpenRequest>{request};

    const auto& chosen = candidates.front();
    // Only the deepest folder is considered: if it or the file is hidden, the fetch fails without
    // trying an outer folder, and the request stays queued.
    if (!services.visible(chosen.canonical, true)) return fail(shell::kHiddenOrLocked);
    if (!services.visible(entry.path, false)) return fail(shell::kHiddenOrLocked);
    auto relative = services.serialize_relative_path(below(chosen.canonical, entry.path));
    if (!relative) return fail(relative.error());

    request.authorized = true;
    request.basePath = chosen.configured;
    request.relativePath = *relative;
    // Cleared last, so a failure in the steps above does not lose the hand-off.
    if (auto cleared = clear_if_current(entry.requestId); !cleared) return fail(cleared.error());
    return std::optional<CompanionOpenRequest>{request};
}

// Succeeds without changing anything when the id is outdated or the slot is already empty.
Result<void> dismiss_companion_open_request(std::uint64_t request_id) {
    return clear_if_current(request_id);
}

KavraStudioCompanionStatus get_kavra_studio_companion_status(const App& app) {
    auto& ws = system_actions::workspace_of(app);
    return KavraStudioCompanionStatus{
        .available =
            platform::workspace::application_url_for_bundle_identifier(ws, kCompanionDesktopId).has_value(),
        .bundleId = std::string(kCompanionDesktopId),
        .supportedExtensions = {kImportExtensions.begin(), kImportExtensions.end()}};
}

// The base path must be an authorized library root before the file is resolved beneath it. The
// extension is then checked on the resolved path, the same one that is handed over.
Result<void> open_file_in_kavra_studio(const shell::WindowServices& services, const App& app,
                                       const std::string& base_path, const std::string& file_path) {
    auto root = services.require_authorized_library_root(base_path);
    if (!root) return fail(root.error());
    auto file = services.resolve_gallery_file_under_root(*root, file_path);
    if (!file) return fail(file.error());
    if (!is_kavra_studio_import_file(*file)) return fail(kFormatNotImported);
    auto& ws = system_actions::workspace_of(app);
    try {
        // The path is copied into the task, but the workspace is captured by reference and must
        // stay alive until the task ends.
        return blocking_pool().run([&ws, path = file->native()] {
            return platform::workspace::open_with_bundle_identifier(ws, path, kCompanionDesktopId);
        });
    } catch (const std::exception& e) {
        return fail(fmt::format("Die Brenno-Studio-Übergabe wurde unerwartet beendet: {}", e.what()));
    } catch (...) {
        return fail("Die Brenno-Studio-Übergabe wurde unerwartet beendet: unbekannter Fehler");
    }
}

} // namespace kestrova::companion
