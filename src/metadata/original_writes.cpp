#include "metadata/original_writes.hpp"

#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "library/file_kinds.hpp"
#include "library/path_checks.hpp"
#include "library/relative_path.hpp"
#include "metadata/backup_runs.hpp"
#include "metadata/container_writers.hpp"
#include "metadata/file_copies.hpp"
#include "metadata/image_access.hpp"
#include "metadata/metadata_read.hpp"
#include "metadata/metadata_write.hpp"
#include "metadata/native_metadata.hpp"
#include "metadata/write_claims.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReadOnly = "Die Datei ist schreibgeschützt und wird nicht verändert.";
constexpr const char* kTooLarge = "Die Bilddatei ist für das Schreiben von Metadaten zu groß (über 512 MB).";

std::atomic<WriteStepHook> g_step_hook{nullptr};

void step(std::string_view name) {
    report_write_step(name);
}

Json errors_json(const std::vector<ImageError>& errors) {
    Json out = Json::array();
    for (const auto& e : errors)
        out.push_back(to_json(e));
    return out;
}

bool contains_marker(std::string_view bytes) {
    static constexpr std::array<std::string_view, 3> kMarkers = {
        std::string_view("\x63\x32\x70\x61\x00\x11\x00\x10\x80\x00\x00\xAA\x00\x38\x9B\x71", 16), "C2PA",
        "caBX"};
    return std::any_of(kMarkers.begin(), kMarkers.end(),
                       [&](std::string_view m) { return bytes.find(m) != std::string_view::npos; });
}

// Whether the file can be replaced at all: a read-only original stays as it is, even where its folder would
// allow the rename; a file too big for the in-memory writer is refused before anything is copied.
Result<void> writable(const file_access::OpenedFile& file) {
    // The mode bits count too: a privileged process passes access() for a file its owner locked.
    if ((file.st.st_mode & 0222) == 0) return fail(kReadOnly);
    // Asked of the opened file itself: its descriptor link names the inode, not a path that could change.
    const std::string self = fmt::format("/proc/self/fd/{}", file.fd.get());
    if (::access(self.c_str(), W_OK) != 0) return fail(kReadOnly);
    if (static_cast<std::uint64_t>(file.st.st_size) > native_metadata::kMaxImageBytes) return fail(kTooLarge);
    return {};
}

// The original opened once beneath the held root for a write, or the refusal the write answers. The size
// bound is the writer's, so a larger file gets its own message rather than the system's.
Result<HeldImage> open_original(const fs::path& root, const fs::path& file) {
    auto image = open_image(root, file, std::numeric_limits<std::uint64_t>::max());
    if (!image) return fail(fmt::format("Provenienzprüfung konnte die Datei nicht lesen: {}", image.error()));
    if (auto ok = writable(image->file); !ok) return fail(ok.error());
    return image;
}

void remove_backup(const file_access::Root& root, const fs::path& backup) {
    if (auto place = place_below(root, backup)) ::unlinkat(place->folder.fd.get(), place->name.c_str(), 0);
}

Result<void> restore_from_backup(const file_access::Root& root, const fs::path& backup,
                                 const file_access::Place& image) {
    auto place = place_below(root, backup);
    if (!place) return fail(fmt::format("Sicherung konnte nicht vorbereitet werden: {}", place.error()));
    auto opened = file_access::open_in(*place);
    if (!opened)
        return fail(fmt::format("Sicherung konnte nicht vorbereitet werden: {}", opened.error().text));
    return restore_into(*opened, image);
}

} // namespace

Json to_json(const SafeMetadataWriteResult& r) {
    Json outputs = Json::array();
    for (const auto& o : r.outputs)
        outputs.push_back(to_json(o));
    Json out{{"successCount", r.successCount},
             {"errorCount", r.errors.size()},
             {"errors", errors_json(r.errors)},
             {"outputs", std::move(outputs)}};
    if (r.backupRun) out["backupRun"] = *r.backupRun;
    return out;
}

Result<MetadataRequest> metadata_request_from_json(const Json& map) {
    if (!map.is_object()) return fail(json::invalid_type(map, "a map"));
    MetadataRequest out;
    for (const auto& [key, value] : map.items()) {
        auto entry = metadata_entry_from_json(value);
        if (!entry) return fail(entry.error());
        out.emplace_back(key, std::move(*entry));
    }
    return out;
}

Result<ExpectedRevisions> expected_revisions_from_json(const Json& map) {
    if (!map.is_object()) return fail(json::invalid_type(map, "a map"));
    ExpectedRevisions out;
    for (const auto& [key, value] : map.items()) {
        auto revision = file_revision_from_json(value);
        if (!revision) return fail(revision.error());
        out.emplace_back(key, *revision);
    }
    return out;
}

bool carries_c2pa_provenance(std::string_view bytes) {
    const auto regions = metadata_regions(bytes);
    if (!regions) return contains_marker(bytes);
    return std::any_of(regions->begin(), regions->end(), contains_marker);
}

bool supports_metadata_write(const fs::path& file) {
    const auto extension = lowercase_extension(file);
    return extension == "jpg" || extension == "jpeg" || extension == "png" || extension == "webp";
}

Result<bool> contains_c2pa_provenance(const fs::path& file, const fs::path& root) {
    auto bytes = read_image_file(root, file, native_metadata::kMaxImageBytes);
    if (!bytes) return fail(fmt::format("Provenienzprüfung konnte die Datei nicht lesen: {}", bytes.error()));
    return carries_c2pa_provenance(*bytes);
}

namespace {

WritableMetadataSnapshot snapshot_of(NativeImageMetadata read) {
    return WritableMetadataSnapshot{.keywords = std::move(read.keywords),
                                    .description = std::move(read.caption),
                                    .altText = std::move(read.altText),
                                    .text = std::move(read.ocrText),
                                    .rating = std::min<std::uint8_t>(read.rating.value_or(0), 5)};
}

} // namespace

Result<WritableMetadataSnapshot> read_writable_metadata_snapshot(const fs::path& file, const fs::path& root) {
    auto read = read_native_metadata(file, root, ReadDepth::Content);
    if (!read) return fail(read.error());
    return snapshot_of(std::move(*read));
}

MetadataPreflightResult preflight_metadata_write(const fs::path& root, const MetadataRequest& request) {
    MetadataPreflightResult result;
    std::set<fs::path> seen;
    for (const auto& [key, entry] : request) {
        const auto refuse = [&](std::string message) { result.errors.push_back({key, std::move(message)}); };
        auto file = path_checks::resolve_gallery_file_under_root(root, key);
        if (!file) {
            refuse(file.error());
            continue;
        }
        if (!seen.insert(*file).second) {
            refuse("Dieselbe Datei wurde unter mehreren Pfaden angefordert und deshalb übersprungen.");
            continue;
        }
        if (!supports_metadata_write(*file)) {
            refuse("Eingebettetes Schreiben ist nur für JPEG, PNG und WebP freigegeben.");
            ++result.unsupportedCount;
            continue;
        }
        auto image = open_original(root, *file);
        if (!image) {
            refuse(image.error());
            continue;
        }
        // Read once for the provenance scan and the snapshot, a JPEG's head alone: both look only there.
        auto bytes = read_metadata_bytes(image->file, native_metadata::kMaxImageBytes);
        if (!bytes) {
            refuse(fmt::format("Provenienzprüfung konnte die Datei nicht lesen: {}", bytes.error()));
            continue;
        }
        if (carries_c2pa_provenance(*bytes)) {
            refuse("Content Credentials/C2PA erkannt. Kestrova verändert oder kopiert diese Datei nicht mit "
                   "eingebetteten Metadaten, weil die Provenienzsignatur ungültig werden könnte.");
            continue;
        }
        auto read = native_metadata::read_image_metadata(*bytes, *file, ReadDepth::Content);
        std::string().swap(*bytes);
        if (!read) {
            refuse(read.error());
            continue;
        }
        const WritableMetadataSnapshot snapshot = snapshot_of(std::move(*read));
        auto revision = file_revision(image->place);
        if (!revision) {
            refuse(revision.error());
            continue;
        }
        MetadataPreflightItem item{.imagePath = key,
                                   .revision = *revision,
                                   .existingKeywordCount = snapshot.keywords.size(),
                                   .newKeywordCount = entry.tags ? entry.tags->size() : 0};
        item.descriptionConflict = entry.description && snapshot.description &&
                                   !snapshot.description->empty() &&
                                   *snapshot.description != *entry.description;
        item.altTextConflict = entry.altText && snapshot.altText && *snapshot.altText != *entry.altText;
        item.ocrConflict =
            entry.text && snapshot.text && !snapshot.text->empty() && *snapshot.text != *entry.text;
        item.ratingConflict = entry.rating && snapshot.rating != 0 && snapshot.rating != *entry.rating;
        if (item.descriptionConflict || item.altTextConflict || item.ocrConflict || item.ratingConflict)
            ++result.conflictCount;
        result.items.push_back(std::move(item));
    }
    return result;
}

void report_write_step(std::string_view name) {
    if (auto hook = g_step_hook.load()) hook(name);
}

void set_write_step_hook_for_test(WriteStepHook hook) {
    g_step_hook.store(hook);
}

namespace {

// A backup complete under its name whose data may still be in the page cache; the batch is synced together
// before the manifest lists any of it.
struct UnsyncedBackup {
    Fd fd;
};

// Each original's state between the passes: the claim is released after its backup, so a second window's
// write never waits on a claim this one holds while waiting itself.
struct PlannedWrite {
    std::string key;
    fs::path file;
    const MetadataEntry* entry = nullptr;
    FileRevision revision;
    fs::path backup;
    MetadataBackupItem item;
    bool failed = false;
};

// The folders backups were renamed into, each opened once; one sync per folder makes every rename there
// durable.
using BackupFolders = std::map<fs::path, Fd>;

Result<UnsyncedBackup> write_backup_unsynced(const file_access::Root& root, const fs::path& backup,
                                             std::string_view bytes, BackupFolders& folders) {
    auto place = place_below(root, backup, true);
    if (!place) return fail(place.error());
    const int dir = place->folder.fd.get();
    const std::string temporary = file_ops::temporary_sibling(place->name, "backup").filename().native();
    auto out = file_access::create_in(*place, temporary);
    if (!out) return fail(out.error().text);
    const auto drop = [&](int code) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return fail(file_ops::os_error_text(code));
    };
    if (auto all = file_access::write_all(out->get(), bytes); !all) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return fail(all.error());
    }
    // Starts the write-back now, so the batch's later sync mostly waits for the journal.
    (void)::sync_file_range(out->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::renameat(dir, temporary.c_str(), dir, place->name.c_str()) != 0) return drop(errno);
    folders.try_emplace(place->folder.path, std::move(place->folder.fd));
    return UnsyncedBackup{std::move(*out)};
}

// Open backups are synced in groups so a large batch never holds more than this many descriptors.
constexpr std::size_t kSyncGroup = 64;

} // namespace

SafeMetadataWriteResult write_metadata_expert(const fs::path& root, const MetadataRequest& request,
                                              const ExpectedRevisions& expected) {
    SafeMetadataWriteResult result;
    const std::string run_id = ids::new_uuid_v4();
    std::vector<PlannedWrite> planned;
    std::set<fs::path> seen;
    std::shared_ptr<const file_access::Root> held;
    BackupFolders folders;
    std::vector<UnsyncedBackup> unsynced;
    std::vector<std::size_t> unsynced_of; // the planned write of each unsynced backup
    const auto refuse_key = [&](const std::string& key, std::string message) {
        result.errors.push_back({key, std::move(message)});
    };
    const auto sync_unsynced = [&] {
        std::vector<int> fds;
        for (const auto& b : unsynced)
            fds.push_back(b.fd.get());
        const auto errors = sync_together(fds);
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (!errors[i]) continue;
            PlannedWrite& p = planned[unsynced_of[i]];
            p.failed = true;
            remove_backup(*held, p.backup);
            refuse_key(p.key, fmt::format("Sicherung konnte nicht erstellt werden: {}", *errors[i]));
        }
        unsynced.clear();
        unsynced_of.clear();
    };

    // First pass: every backup, complete and synced, before any original is touched.
    for (const auto& [key, entry] : request) {
        const auto refuse = [&](std::string message) { refuse_key(key, std::move(message)); };
        auto file = path_checks::resolve_gallery_file_under_root(root, key);
        if (!file) {
            refuse(file.error());
            continue;
        }
        if (!seen.insert(*file).second) {
            refuse("Doppelter Originalpfad wurde abgelehnt.");
            continue;
        }
        if (!supports_metadata_write(*file)) {
            refuse("Original-Schreibzugriff ist nur für JPEG, PNG und WebP freigegeben.");
            continue;
        }
        auto image = open_original(root, *file);
        if (!image) {
            refuse(image.error());
            continue;
        }
        // Read once: the provenance scan and the backup share these bytes; the revision checks below come
        // after the read, so a change made since is still caught.
        auto original = file_access::read_all(image->file, native_metadata::kMaxImageBytes);
        if (!original) {
            refuse(fmt::format("Provenienzprüfung konnte die Datei nicht lesen: {}", original.error()));
            continue;
        }
        if (carries_c2pa_provenance(*original)) {
            refuse("Content Credentials/C2PA erkannt; Original-Schreibzugriff gesperrt.");
            continue;
        }
        auto want =
            std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == key; });
        if (want == expected.end()) {
            refuse("Die verbindliche Vorprüfung für diese Datei fehlt.");
            continue;
        }
        // A second writer of the file waits here; the revision check below then refuses it.
        FileWriteClaim claim(*file);
        auto revision = file_revision(image->place);
        if (!revision) {
            refuse(revision.error());
            continue;
        }
        if (*revision != want->second) {
            refuse("Die Datei wurde seit der Vorprüfung geändert. Sie wurde nicht geschrieben.");
            continue;
        }
        // Its folders are made by write_backup_unsynced, beneath the held library.
        auto backup = backup_location_for(root, run_id, *file);
        if (!backup) {
            refuse(backup.error());
            continue;
        }
        const fs::path backup_relative = backup->backup.lexically_relative(root);
        if (backup_relative.empty() || *backup_relative.begin() == "..") {
            refuse("Die Sicherung liegt nicht im Bibliotheksordner.");
            continue;
        }
        auto backup_text = relative_path::serialize(backup_relative);
        if (!backup_text) {
            refuse(backup_text.error());
            continue;
        }
        if (!held) held = image->root;
        auto copied = write_backup_unsynced(*held, backup->backup, *original, folders);
        // Dropped before the next file is read: the peak stays a few times one file.
        std::string().swap(*original);
        if (!copied) {
            refuse(fmt::format("Sicherung konnte nicht erstellt werden: {}", copied.error()));
            continue;
        }
        step("backup");
        auto again = file_revision(image->place);
        if (!again || *again != want->second) {
            remove_backup(*held, backup->backup);
            refuse(again ? "Die Datei wurde während der Sicherung geändert. Sie wurde nicht geschrieben."
                         : again.error());
            continue;
        }
        planned.push_back({.key = key,
                           .file = *file,
                           .entry = &entry,
                           .revision = want->second,
                           .backup = backup->backup,
                           .item = {backup->relative, *backup_text}});
        unsynced.push_back(std::move(*copied));
        unsynced_of.push_back(planned.size() - 1);
        if (unsynced.size() >= kSyncGroup) sync_unsynced();
    }
    if (!unsynced.empty()) sync_unsynced();
    // The renames of the backups are durable before the manifest names them.
    for (const auto& [folder, fd] : folders)
        (void)::fsync(fd.get()); // some file systems refuse fsync on a directory; the rename itself stands

    std::vector<MetadataBackupItem> items;
    const auto listed = [&] {
        items.clear();
        for (const auto& p : planned)
            if (!p.failed) items.push_back(p.item);
    };
    listed();
    if (items.empty()) return result;
    // Listed before any write: a kill during the writes leaves a manifest from which a restore brings every
    // original back.
    if (auto saved = save_backup_manifest(root, run_id, items); !saved) {
        for (auto& p : planned) {
            if (p.failed) continue;
            remove_backup(*held, p.backup);
            refuse_key(
                p.key,
                fmt::format("Sicherungsprotokoll fehlgeschlagen: {}; das Original wurde nicht verändert.",
                            saved.error()));
        }
        return result;
    }
    step("manifest");

    // Second pass: the writes in groups. Each group's new files are written unnamed first and synced
    // together; then each, under its claim and against the revision its backup was taken from, is renamed
    // over its original and read back. Each folder's renames are synced once, before the answer.
    native_metadata::FolderSyncBatch folder_syncs;
    const auto device = static_cast<dev_t>(held->device());
    struct Ready {
        PlannedWrite* p;
        HeldImage image;
        std::optional<Result<PreparedEntryWrite>> prepared; // none: written by apply_metadata_entry
    };
    std::vector<PlannedWrite*> pending;
    for (auto& p : planned)
        if (!p.failed) pending.push_back(&p);
    for (std::size_t first = 0; first < pending.size(); first += kSyncGroup) {
        std::vector<Ready> group;
        for (std::size_t i = first; i < std::min(pending.size(), first + kSyncGroup); ++i) {
            PlannedWrite& p = *pending[i];
            auto image = open_original(root, p.file);
            if (!image) {
                p.failed = true;
                listed();
                (void)save_backup_manifest(root, run_id, items);
                refuse_key(p.key, image.error());
                remove_backup(*held, p.backup);
                continue;
            }
            Ready r{&p, std::move(*image), std::nullopt};
            if (written_at_once(*p.entry)) {
                auto original = file_access::read_all(r.image.file, native_metadata::kMaxImageBytes);
                auto prepared = original ? prepare_entry_write(*original, p.file, *p.entry, r.image.place,
                                                               r.image.file.fd.get(), root)
                                         : Result<PreparedEntryWrite>(fail(original.error()));
                if (prepared && prepared->file) step("temporary");
                // Without unnamed files on this file system the write goes the single way.
                if (!prepared || prepared->file) r.prepared = std::move(prepared);
            }
            group.push_back(std::move(r));
        }
        std::vector<int> fds;
        for (const Ready& r : group)
            if (r.prepared && *r.prepared) fds.push_back((*r.prepared)->file.get());
        const auto sync_errors = sync_group(fds, device);
        std::size_t synced = 0;
        for (Ready& r : group) {
            PlannedWrite& p = *r.p;
            const auto drop = [&](std::string message) {
                p.failed = true;
                listed();
                (void)save_backup_manifest(root, run_id, items);
                refuse_key(p.key, std::move(message));
            };
            std::optional<std::string> sync_error;
            if (r.prepared && *r.prepared) sync_error = sync_errors[synced++];
            FileWriteClaim claim(p.file);
            auto revision = file_revision(r.image.place);
            if (!revision || *revision != p.revision) {
                // Another writer came between the passes; its change stays and this backup is not listed.
                drop(revision ? "Die Datei wurde seit der Vorprüfung geändert. Sie wurde nicht geschrieben."
                              : revision.error());
                remove_backup(*held, p.backup);
                continue;
            }
            const auto written = [&]() -> Result<void> {
                if (!r.prepared) return apply_metadata_entry(p.file, *p.entry, root);
                if (!*r.prepared) return fail(r.prepared->error());
                if (sync_error)
                    return fail(fmt::format("Die geänderte Bilddatei konnte nicht geschrieben werden: {}",
                                            *sync_error));
                if (auto linked = link_in_place((*r.prepared)->file, r.image.place); !linked)
                    return fail(fmt::format("Die Bilddatei konnte nicht sicher ersetzt werden. {}",
                                            linked.error().text));
                native_metadata::FolderSyncBatch::sync_folder(r.image.place.folder.fd.get());
                step("rename");
                return (*r.prepared)->confirm();
            }();
            if (!written) {
                auto restored = restore_from_backup(*r.image.root, p.backup, r.image.place);
                drop(restored ? written.error() + "; das Original wurde aus der Sicherung wiederhergestellt."
                              : written.error() + "; auch die automatische Wiederherstellung scheiterte: " +
                                    restored.error());
                continue;
            }
            step("verified");
            ++result.successCount;
        }
    }
    if (result.successCount > 0) result.backupRun = run_id;
    return result;
}

} // namespace kestrova::metadata
