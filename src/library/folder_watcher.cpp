/*
 * Keeps one running folder watch per window label and turns its reports into a small status that
 * callers copy out. start shares one status object between the registry entry and the report
 * handler, so a report updates it without touching the registry. Where both locks are held, the
 * registry's is taken first; the handler takes only the status lock, so the order is never
 * reversed. Stopping or replacing a watcher sets its status inactive before the watch ends.
 */
#include "library/folder_watcher.hpp"

#include "core/guarded.hpp"
#include "core/text.hpp"
#include "library/file_kinds.hpp"
#include "library/relative_path.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <sys/stat.h>

namespace kestrova::folder_watcher {

namespace fs = std::filesystem;
using platform::inotify::Event;
using platform::inotify::EventKind;

namespace {

constexpr const char* kRegistryDamaged = "Ordner-Watcher-Sperre ist beschädigt";
constexpr const char* kStatusDamaged = "Ordner-Watcher-Status ist beschädigt";

using SharedStatus = std::shared_ptr<Guarded<FolderWatchStatus>>;

// The report handler holds its own reference to status, so the object outlives this entry while a
// report is still running.
struct WindowWatcher {
    std::unique_ptr<platform::inotify::RecursiveWatch> watch;
    SharedStatus status;
};

using Registry = std::map<std::string, WindowWatcher>;

Guarded<Registry>& watchers() {
    static Guarded<Registry> registry(kRegistryDamaged);
    return registry;
}

// Read once per start, so a new value leaves running watches as they are.
std::atomic<std::size_t> watch_limit{0};

// Resets a status to inactive; a damaged status mutex is skipped.
bool reset(const SharedStatus& status) {
    return status->with([](FolderWatchStatus& s) { s = FolderWatchStatus{}; }).has_value();
}

// Judges only the parts below root, so a library inside a dot folder still works: with root
// /u/.pics, the path /u/.pics/a.jpg is tested as a.jpg and is not hidden. A path outside root is
// judged by all its parts.
bool hidden_component(const fs::path& path, const fs::path& root) {
    fs::path below = path;
    const auto rel = path.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") below = rel;
    for (const auto& part : below) {
        const std::string& name = part.native();
        // The root itself has the relative path ".", which must not count as hidden.
        if (!name.empty() && name[0] == '.' && name != ".") return true;
    }
    return false;
}

} // namespace

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would turn into a huge number in the unsigned cast.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool is_relevant_event(const Event& event, const fs::path& root) {
    if (event.kind == EventKind::ModifyOtherMetadata) return false;
    const bool modification = event.kind == EventKind::ModifyData ||
                              event.kind == EventKind::ModifyWriteTime || event.kind == EventKind::Rename;
    for (const auto& path : event.paths) {
        // Dot names (the record file and its temporary siblings, hidden folders) never ask for a rescan.
        if (hidden_component(path, root)) continue;
        // Changed data or write time counts just for gallery files. Renames and the remaining
        // kinds count for other names too, because a folder has no gallery extension. One matching
        // path is enough: a rename listing .a.tmp and a.jpg counts through a.jpg.
        if (!modification || event.kind == EventKind::Rename || is_gallery_file(path)) return true;
    }
    return false;
}

Result<FolderWatchStatus> start(const std::string& label, const std::string& path) {
    if (label.empty()) return fail("Ordner-Watcher benötigt eine Fensterkennung");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(fmt::format("Kein gültiger Ordner für Überwachung: {}", path));
    std::error_code ec;
    // hidden_component compares path text without looking at the disk, so links in root are
    // resolved here. The status keeps the caller's spelling.
    const fs::path root = fs::canonical(path, ec);
    if (ec) return fail(fmt::format("Ordnerpfad konnte nicht aufgelöst werden: {}", ec.message()));

    // Each start makes a fresh status, so generation begins at 0 again even for the same folder.
    auto status = std::make_shared<Guarded<FolderWatchStatus>>(
        kStatusDamaged, FolderWatchStatus{.active = true, .path = path});
    auto handler = [status, own_path = path, root](const platform::inotify::Report& report) {
        (void)status->with([&](FolderWatchStatus& s) {
            // A replaced or stopped watcher's late reports change nothing.
            if (!s.active || s.path != own_path) return;
            // An error leaves generation alone, and the next relevant change clears it.
            if (report.error) {
                s.lastError = *report.error;
                return;
            }
            if (report.event && is_relevant_event(*report.event, root)) {
                // Stays at the maximum instead of wrapping round to 0.
                if (s.generation < std::numeric_limits<std::uint64_t>::max()) ++s.generation;
                s.lastChangeMs = now_ms();
                s.lastError.reset();
            }
        });
    };
    platform::inotify::Options options{
        .descend = [](std::string_view name) { return name.empty() || name[0] != '.'; },
        .track_write_time = [](const fs::path& file) { return is_gallery_file(file); },
        .max_watches = watch_limit.load(),
    };
    // The new watch is running before the old one is touched, so a failure in either step leaves
    // the window's current watcher in place.
    auto watch = platform::inotify::RecursiveWatch::create(std::move(handler), std::move(options));
    if (!watch) return fail(fmt::format("Ordner-Watcher konnte nicht erstellt werden: {}", watch.error()));
    if (auto watching = (*watch)->watch(root); !watching)
        return fail(fmt::format("Ordner konnte nicht überwacht werden: {}", watching.error()));

    auto inserted = watchers().with([&](Registry& registry) {
        if (auto old = registry.find(label); old != registry.end()) {
            reset(old->second.status);
            registry.erase(old); // ends the old watch
        }
        registry.emplace(label, WindowWatcher{std::move(*watch), status});
    });
    if (!inserted) return fail(inserted.error());
    auto copy = status->with([](FolderWatchStatus& s) { return s; });
    if (!copy) return fail(copy.error());
    return *copy;
}

// An unknown label is no error and answers the inactive status. A damaged status is reported only
// after the watch has ended.
Result<FolderWatchStatus> stop(const std::string& label) {
    std::optional<WindowWatcher> removed;
    auto taken = watchers().with([&](Registry& registry) {
        if (auto it = registry.find(label); it != registry.end()) {
            removed = std::move(it->second);
            registry.erase(it);
        }
    });
    if (!taken) return fail(taken.error());
    if (removed) {
        const bool ok = reset(removed->status);
        removed.reset(); // ends the watch outside the registry lock
        if (!ok) return fail(kStatusDamaged);
    }
    return FolderWatchStatus{};
}

Result<void> stop_all() {
    Registry all;
    // The swap empties the registry in one short step, and the watches then end outside its lock.
    auto taken = watchers().with([&](Registry& registry) { all.swap(registry); });
    if (!taken) return fail(taken.error());
    for (auto& [label, watcher] : all) {
        reset(watcher.status);
        watcher.watch.reset();
    }
    return {};
}

FolderWatchStatus get_status(const std::string& label) {
    auto status = watchers().with([&](Registry& registry) -> SharedStatus {
        auto it = registry.find(label);
        return it == registry.end() ? nullptr : it->second.status;
    });
    // The outer test catches a damaged registry, the inner one an unknown label; both answer
    // inactive.
    if (!status || !*status) return {};
    auto copy = (*status)->with([](FolderWatchStatus& s) { return s; });
    return copy ? *copy : FolderWatchStatus{};
}

void set_watch_limit_for_test(std::size_t max_watches) {
    watch_limit = max_watches;
}

void reset_for_test() {
    (void)stop_all();
    watch_limit = 0;
}

} // namespace kestrova::folder_watcher
