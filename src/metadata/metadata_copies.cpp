#include "metadata/metadata_copies.hpp"

#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "core/text.hpp"
#include "core/workers.hpp"
#include "library/file_kinds.hpp"
#include "library/path_checks.hpp"
#include "library/record_file.hpp"
#include "library/relative_path.hpp"
#include "metadata/file_copies.hpp"
#include "metadata/file_revision.hpp"
#include "metadata/image_access.hpp"
#include "metadata/metadata_write.hpp"
#include "metadata/native_metadata.hpp"
#include "metadata/original_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNameTaken =
    "Der gewählte Exportname wurde zwischenzeitlich belegt; nichts wurde überschrieben.";

std::atomic<WriteStepHook> g_step_hook{nullptr};
std::atomic<std::size_t> g_workers{0};

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool entry_exists_in(const file_access::Place& place, const std::string& name) {
    struct stat st {};
    return ::fstatat(place.folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// One entry's copy between its write and its naming: written and confirmed under a temporary name in the
// original's folder (opened once beneath the held root: the source, the free name, the temporary and the
// rename all go through it), not yet synced.
struct PendingCopy {
    std::size_t request; // the entry's place in the request
    file_access::Place place;
    FileRevision before;
    fs::path target;
    std::string temporary;
    Fd file;
};

// Writes one entry's copy; its message when it cannot.
Result<PendingCopy> write_copy(const file_access::Root& library, const fs::path& root,
                               const fs::path& original, const MetadataEntry& entry,
                               const std::set<fs::path>& reserved) {
    auto place = place_below(library, original);
    if (!place) return fail(fmt::format("Bildkopie konnte nicht erstellt werden: {}", place.error()));
    auto before = file_revision(*place);
    if (!before) return fail(before.error());
    auto source = file_access::open_in(*place);
    if (!source) return fail(fmt::format("Bildkopie konnte nicht erstellt werden: {}", source.error().text));
    // Read once: the provenance scan and the writer share these bytes.
    auto bytes = file_access::read_all(*source, native_metadata::kMaxImageBytes);
    if (!bytes) return fail(fmt::format("Provenienzprüfung konnte die Datei nicht lesen: {}", bytes.error()));
    if (carries_c2pa_provenance(*bytes))
        return fail(
            "Content Credentials/C2PA erkannt; Metadatenexport in eine Bildkopie wurde zum Schutz der "
            "Provenienz abgebrochen.");
    // A name an earlier copy of this batch will take counts as taken before it is on disk.
    auto target = free_metadata_export_path(original, [&](const fs::path& candidate) {
        return reserved.contains(candidate) || entry_exists_in(*place, candidate.filename().native());
    });
    if (!target) return fail(target.error());
    auto temporary = temporary_image_sibling(*target);
    if (!temporary) return fail(temporary.error());
    const mode_t mode = (source->st.st_mode & 0777) | S_IWUSR;
    const std::string temporary_name = temporary->filename().native();
    auto file = write_entry_copy(*bytes, original, entry, *place, temporary_name, mode, root);
    if (!file) return fail(file.error());
    if (auto hook = g_step_hook.load()) hook("verified");
    return PendingCopy{0, std::move(*place), *before, std::move(*target), temporary_name, std::move(*file)};
}

// Names a synced copy: only while the original is as it was and the name is still free.
Result<void> name_copy(const PendingCopy& copy) {
    const int dir = copy.place.folder.fd.get();
    const auto discard = [&](std::string message) -> Result<void> {
        ::unlinkat(dir, copy.temporary.c_str(), 0);
        return fail(std::move(message));
    };
    auto after = file_revision(copy.place);
    if (!after || *after != copy.before)
        return discard("Das Original wurde während des Exports extern geändert; die Kopie wurde verworfen.");
    const std::string target_name = copy.target.filename().native();
    if (entry_exists_in(copy.place, target_name)) return discard(kNameTaken);
    if (auto moved = file_ops::move_no_replace_in(dir, copy.temporary.c_str(), target_name.c_str()); !moved)
        return discard(entry_exists_in(copy.place, target_name)
                           ? std::string(kNameTaken)
                           : fmt::format("Bildkopie konnte nicht abgeschlossen werden: {}", moved.error()));
    // The copy's final name is durable before the answer names it.
    native_metadata::FolderSyncBatch::sync_folder(dir);
    return {};
}

// Copies are written this many at a time, then synced together and named.
constexpr std::size_t kCopyGroup = 64;

// Copies are independent files: a few are made at once, so one's reads, writes and checks run while another
// holds the imaging lock. Each worker holds one original and its rewrite at a time.
constexpr std::size_t kCopyWorkers = 4;

// The copies' records take over the entries; a record file that cannot be read stays as it is.
Result<void> add_records(const fs::path& root,
                         const std::vector<std::pair<std::string, const MetadataEntry*>>& made) {
    std::lock_guard gate(CACHE_FILE_GATE);
    auto records = load_cache_for_update(root);
    if (!records) return fail(records.error());
    for (const auto& [key, entry] : made) {
        CacheEntry& record = (*records)[key];
        if (entry->tags) record.tags = *entry->tags;
        if (entry->description) record.description = *entry->description;
        if (entry->text) record.text = *entry->text;
        if (entry->rating)
            record.rating = *entry->rating == 0
                                ? std::nullopt
                                : std::optional<std::uint8_t>(std::min<std::uint8_t>(*entry->rating, 5));
    }
    return save_cache(root, *records);
}

} // namespace

Result<fs::path> free_metadata_export_path(const fs::path& original) {
    return free_metadata_export_path(original, entry_exists);
}

Result<fs::path> free_metadata_export_path(const fs::path& original,
                                           const std::function<bool(const fs::path&)>& taken) {
    if (!original.has_parent_path() || original.parent_path() == original)
        return fail("Bilddatei hat keinen übergeordneten Ordner.");
    const std::string stem = original.stem().string();
    if (stem.empty() || !text::is_valid_utf8(stem)) return fail("Bilddateiname ist ungültig.");
    const auto extension = path_extension(original);
    if (!extension || extension->empty() || !text::is_valid_utf8(*extension))
        return fail("Bilddatei hat keine unterstützte Endung.");
    const fs::path folder = original.parent_path();
    for (int n = 1; n <= 10000; ++n) {
        const fs::path candidate = folder / (n == 1 ? fmt::format("{}_kestrova.{}", stem, *extension)
                                                    : fmt::format("{}_kestrova_{}.{}", stem, n, *extension));
        if (!taken(candidate)) return candidate;
    }
    return fail("Für die Metadatenkopie konnte kein freier Dateiname gefunden werden.");
}

void set_export_step_hook_for_test(WriteStepHook hook) {
    g_step_hook.store(hook);
}

void set_export_workers_for_test(std::size_t workers) {
    g_workers.store(workers);
}

SafeMetadataWriteResult export_metadata_copies(const fs::path& root, const MetadataRequest& request) {
    SafeMetadataWriteResult result;
    if (request.empty()) return result;
    auto library = root_descriptor(root);
    // Resolved on the calling thread before each group's workers start: one walk per folder, not per file.
    std::optional<path_checks::GalleryFileResolver> resolver;
    if (library) resolver.emplace(root, *library);
    std::vector<std::pair<std::string, const MetadataEntry*>> made;
    std::vector<std::optional<ImageError>> errors(request.size());
    std::vector<std::optional<fs::path>> copies(request.size());
    // Each folder the copies land in is synced once, after the last of them.
    std::optional<native_metadata::FolderSyncBatch> folder_syncs(std::in_place);
    // Names taken by copies not yet named, per original, over the whole request: a group is written while
    // the one before is still being synced, before that one's names are on disk.
    std::map<fs::path, std::set<fs::path>> reserved;
    // The group written before, being synced on its own thread while the next one is written.
    std::vector<PendingCopy> syncing;
    std::vector<std::optional<std::string>> sync_errors;
    std::jthread sync_thread;
    // Complete on disk before any of them gets its name: a power loss leaves no partial copy named.
    const auto start_sync = [&](std::vector<PendingCopy> pending) {
        syncing = std::move(pending);
        std::vector<int> fds;
        for (const PendingCopy& c : syncing)
            fds.push_back(c.file.get());
        try {
            sync_thread = std::jthread([&sync_errors, fds] { sync_errors = sync_together(fds); });
        } catch (const std::system_error&) {
            sync_errors = sync_together(fds);
        }
    };
    const auto name_synced = [&] {
        if (sync_thread.joinable()) sync_thread.join();
        for (std::size_t n = 0; n < syncing.size(); ++n) {
            const PendingCopy& c = syncing[n];
            const std::string& key = request[c.request].first;
            if (sync_errors[n]) {
                ::unlinkat(c.place.folder.fd.get(), c.temporary.c_str(), 0);
                errors[c.request] = ImageError{
                    key, fmt::format("Bildkopie konnte nicht erstellt werden: {}", *sync_errors[n])};
                continue;
            }
            if (auto named = name_copy(c); !named) {
                errors[c.request] = ImageError{key, named.error()};
                continue;
            }
            copies[c.request] = c.target;
        }
        syncing.clear();
        sync_errors.clear();
    };
    for (std::size_t first = 0; first < request.size(); first += kCopyGroup) {
        const std::size_t last = std::min(request.size(), first + kCopyGroup);
        // Entries of one original go to one worker in request order: only copies of the same original can
        // want the same name, so each original's reservations decide names as one pass through the request
        // would.
        std::map<fs::path, std::vector<std::size_t>> by_original;
        for (std::size_t i = first; i < last; ++i) {
            const auto& [key, entry] = request[i];
            const auto refuse = [&](std::string message) { errors[i] = ImageError{key, std::move(message)}; };
            if (!library) {
                refuse(library.error());
                continue;
            }
            auto original = resolver->resolve(key);
            if (!original) {
                refuse(original.error());
                continue;
            }
            if (!supports_metadata_write(*original)) {
                refuse("Metadatenkopien sind derzeit nur für JPEG, PNG und WebP freigegeben.");
                continue;
            }
            by_original[*original].push_back(i);
        }
        // Made here, so the workers only ever touch their own original's set.
        struct Task {
            const fs::path* original;
            const std::vector<std::size_t>* indices;
            std::set<fs::path>* taken;
        };
        std::vector<Task> tasks;
        for (const auto& [original, indices] : by_original)
            tasks.push_back({&original, &indices, &reserved[original]});
        std::vector<std::optional<PendingCopy>> written(last - first);
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (std::size_t t; (t = next++) < tasks.size();) {
                const auto [original, indices, taken] = tasks[t];
                for (std::size_t i : *indices) {
                    const auto& [key, entry] = request[i];
                    Result<PendingCopy> copy = fail("");
                    // A worker thread must not end the process: what escapes is this entry's message.
                    try {
                        copy = write_copy(**library, root, *original, entry, *taken);
                    } catch (const std::exception& e) {
                        copy = fail(fmt::format("Bildkopie konnte nicht erstellt werden: {}", e.what()));
                    }
                    if (!copy) {
                        errors[i] = ImageError{key, copy.error()};
                        continue;
                    }
                    copy->request = i;
                    taken->insert(copy->target);
                    written[i - first] = std::move(*copy);
                }
            }
        };
        const std::size_t workers = g_workers.load() ? g_workers.load() : kCopyWorkers;
        run_on_workers(std::min(workers, tasks.size()), work);
        std::vector<PendingCopy> pending;
        for (auto& copy : written)
            if (copy) pending.push_back(std::move(*copy));
        name_synced();
        start_sync(std::move(pending));
    }
    name_synced();
    folder_syncs.reset();
    for (std::size_t i = 0; i < request.size(); ++i) {
        const auto& [key, entry] = request[i];
        if (errors[i]) {
            result.errors.push_back(std::move(*errors[i]));
            continue;
        }
        if (!copies[i]) continue;
        const auto rest = file_access::remainder(root, *copies[i]);
        if (!rest || rest->empty()) {
            result.errors.push_back({key, "Die Metadatenkopie liegt nicht im Bibliotheksordner."});
            continue;
        }
        auto relative = relative_path::serialize(*rest);
        if (!relative) {
            result.errors.push_back({key, relative.error()});
            continue;
        }
        result.outputs.push_back({key, *relative});
        made.emplace_back(*relative, &entry);
    }
    result.successCount = result.outputs.size();
    if (!made.empty()) {
        if (auto saved = add_records(root, made); !saved)
            result.errors.push_back(
                {std::string(kCacheFileName),
                 fmt::format(
                     "Bildkopien wurden erstellt, aber der Galeriecache konnte nicht ergänzt werden: {}",
                     saved.error())});
    }
    return result;
}

} // namespace kestrova::metadata
