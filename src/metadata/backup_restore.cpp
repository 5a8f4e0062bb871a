#include "metadata/backup_restore.hpp"

#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/file_attributes.hpp"
#include "core/file_ops.hpp"
#include "core/ids.hpp"
#include "core/workers.hpp"
#include "library/path_checks.hpp"
#include "library/relative_path.hpp"
#include "metadata/backup_runs.hpp"
#include "metadata/file_copies.hpp"
#include "metadata/file_revision.hpp"
#include "metadata/image_access.hpp"
#include "metadata/native_metadata.hpp"
#include "metadata/write_claims.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMissingBackup = "Sicherungsdatei fehlt oder liegt außerhalb des Sicherungslaufs.";

std::atomic<WriteStepHook> g_step_hook{nullptr};
std::atomic<std::size_t> g_workers{0};

void step(std::string_view name) {
    if (auto hook = g_step_hook.load()) hook(name);
}

// Where the backup copy an item names lies below the run's own folder: a path into another run or out of
// the backup folder is refused like a missing copy.
Result<fs::path> backup_in_run(const file_access::Root& run, const fs::path& root,
                               const std::string& backup_path) {
    auto native = relative_path::to_path_buf(backup_path);
    if (!native) return fail(native.error());
    auto rest = file_access::remainder(run.path(), (root / *native).lexically_normal());
    if (!rest || rest->empty()) return fail(kMissingBackup);
    return std::move(*rest);
}

// The backup copy at `rest`, opened beneath the run's folder: a link leading elsewhere is refused like a
// missing copy.
Result<file_access::OpenedFile> open_backup_copy(const file_access::Root& run, const fs::path& rest) {
    // Read through the descriptor alone: its name is never used, and reading it costs a readlink a file.
    auto opened = file_access::open_beneath(run, rest, {.named = false});
    if (!opened) return fail(kMissingBackup);
    return std::move(*opened);
}

// Replaces are prepared this many at a time, each group synced as one: a group holds one descriptor per
// file (its prepared copy; the backup's only where the file system has no unnamed files).
constexpr std::size_t kReplaceGroup = 128;

// The copies of a group are independent files, made a few at once: most of their cost is system calls,
// which threads make side by side. Each worker holds one backup and its copy at a time.
constexpr std::size_t kCopyWorkers = 4;

constexpr const char* kChangedDuringBackup =
    "Die Datei wurde während der Sicherung geändert. Sie wurde nicht geschrieben.";

// Folders opened once beneath the held library and shared by every file in them: a run of thousands of
// files in a few folders holds a few descriptors, not one per file. At most kOpenFolders stay open: a folder
// let go is opened again beneath the library when next needed and taken only if it is still the same
// folder (device and inode), so a restore over many folders neither runs out of descriptors nor follows a
// folder swapped in meanwhile.
class HeldFolders {
public:
    explicit HeldFolders(const file_access::Root& library) : library_(library) {}

    // The index of the file's folder, opened on first use (with `create`, missing folders are made).
    // The paths come lexically normal (resolved originals, backup places), so their texts name folders.
    Result<std::size_t> hold(const fs::path& file, bool create = false) {
        const std::string& text = file.native();
        const std::string_view parent(text.data(), text.size() - file.filename().native().size());
        if (auto known = index_.find(parent); known != index_.end()) return known->second;
        auto place = place_below(library_, file, create);
        if (!place) return fail(place.error());
        const std::pair identity{place->folder.st.st_dev, place->folder.st.st_ino};
        folders_.push_back({std::move(*place), file, identity});
        index_.emplace(std::string(parent), folders_.size() - 1);
        opened(folders_.size() - 1);
        return folders_.size() - 1;
    }

    // Whether opening the folder now would let another one go, whose descriptor a caller may still use.
    bool would_let_go(std::size_t folder) const {
        return !folders_[folder].place.folder.fd && open_.size() >= kOpenFolders;
    }

    // The file system of the folder: every file made in it (created or linked there) lives on it too.
    dev_t device(std::size_t folder) const { return folders_[folder].identity.first; }

    // The held folder itself as the place of `name`, for steps that finish before the next borrow: no
    // copy of the descriptor to make and close per file. Valid until the next call.
    Result<const file_access::Place*> borrow(std::size_t folder, std::string name) {
        if (auto opened = fd(folder); !opened) return fail(opened.error());
        folders_[folder].place.name = std::move(name);
        return &folders_[folder].place;
    }

    // Syncs the files (a group at a time, together), then each folder holding one: the copies are durable
    // under their names afterwards. Where every file was made in a folder on the file system `device`, one
    // syncfs does it.
    Result<void> sync(const std::vector<std::pair<std::size_t, std::string>>& files, dev_t device) {
        if (files.empty()) return {};
        if (auto first = fd(files.front().first);
            first && syncfs_flushes(*first) && std::all_of(files.begin(), files.end(), [&](const auto& file) {
                return this->device(file.first) == device;
            })) {
            if (auto again = fd(files.front().first); !again || ::syncfs(*again) != 0)
                return fail(again ? file_ops::os_error_text(errno) : again.error());
            return {};
        }
        std::set<std::size_t> used;
        for (std::size_t first = 0; first < files.size(); first += kReplaceGroup) {
            std::vector<Fd> group;
            std::vector<int> fds;
            for (std::size_t i = first; i < std::min(files.size(), first + kReplaceGroup); ++i) {
                const auto& [folder, name] = files[i];
                auto dir = fd(folder);
                if (!dir) return fail(dir.error());
                Fd file(::openat(*dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!file) return fail(file_ops::os_error_text(errno));
                fds.push_back(file.get());
                group.push_back(std::move(file));
                used.insert(folder);
            }
            for (const auto& error : sync_together(fds))
                if (error) return fail(*error);
        }
        for (std::size_t folder : used) {
            // A folder that cannot be opened again as the same one leaves its names unsynced: no success.
            auto dir = fd(folder);
            if (!dir) return fail(dir.error());
            (void)::fsync(*dir); // some file systems refuse fsync on a directory
        }
        return {};
    }

    // Drops a file's name from its held folder.
    void remove(const std::pair<std::size_t, std::string>& file) {
        if (auto dir = fd(file.first)) (void)::unlinkat(*dir, file.second.c_str(), 0);
    }

private:
    static constexpr std::size_t kOpenFolders = 32;

    struct Held {
        file_access::Place place; // its descriptor closed while let go
        fs::path file;            // a file in it, to open it again by
        std::pair<dev_t, ino_t> identity;
    };

    // The folder's descriptor, opened again where it was let go.
    Result<int> fd(std::size_t folder) {
        Held& held = folders_[folder];
        if (held.place.folder.fd) return held.place.folder.fd.get();
        auto place = place_below(library_, held.file);
        if (!place || std::pair{place->folder.st.st_dev, place->folder.st.st_ino} != held.identity)
            return fail(kChangedDuringBackup);
        held.place.folder = std::move(place->folder);
        opened(folder);
        return held.place.folder.fd.get();
    }

    // The folder opened first is let go when too many are open.
    void opened(std::size_t folder) {
        open_.push_back(folder);
        if (open_.size() <= kOpenFolders) return;
        folders_[open_.front()].place.folder.fd = Fd();
        open_.pop_front();
    }

    const file_access::Root& library_;
    std::vector<Held> folders_;
    std::map<std::string, std::size_t, std::less<>> index_; // a folder's path text, as `hold` cuts it
    std::deque<std::size_t> open_; // the folders with an open descriptor, in the order opened
};

} // namespace

void set_restore_step_hook_for_test(WriteStepHook hook) {
    g_step_hook.store(hook);
}

void set_restore_workers_for_test(std::size_t workers) {
    g_workers.store(workers);
}

Result<SafeMetadataWriteResult> restore_metadata_backup_run(const fs::path& root,
                                                            std::string_view backup_run) {
    if (!is_uuid_text(backup_run)) return fail("Ungültige Sicherungskennung.");
    auto manifest = read_backup_manifest(root, backup_run);
    if (!manifest) {
        const auto& e = manifest.error();
        return fail((e.unreadable ? "Sicherungsprotokoll konnte nicht gelesen werden: "
                                  : "Sicherungsprotokoll ist ungültig: ") +
                    e.message);
    }
    SafeMetadataWriteResult result;
    if (manifest->items.empty()) return result;
    auto library = root_descriptor(root);
    if (!library)
        return fail(fmt::format("Sicherungsprotokoll konnte nicht gelesen werden: {}", library.error()));
    // The run's folder is held as opened beneath the library: a backup folder swapped for a link cannot
    // offer another run's copies.
    auto run_folder = file_access::open_beneath(**library, fs::path(kBackupFolder) / std::string(backup_run),
                                                {.expect = file_access::Expect::Folder});
    if (!run_folder)
        return fail(
            fmt::format("Sicherungsprotokoll konnte nicht gelesen werden: {}", run_folder.error().text));
    const auto run = std::make_shared<const file_access::Root>(std::move(run_folder->fd), run_folder->path,
                                                               run_folder->st);

    // Two passes: every rescue copy first, one listing of them all, then the replaces. Each original is
    // still listed with its rescue copy before it is replaced, and the list is written once, not per file.
    struct Planned {
        const MetadataBackupItem* item;
        fs::path backup; // below the run's folder
        fs::path original;
        std::size_t folder; // the original's folder, opened once for the copy and the replace
        std::string name;
        FileRevision revision;
        // Read from the file kept below, given to its restored copy: the replace keeps who may read it.
        Result<file_attributes::Kept> attributes;
    };
    const std::string rescue_id = ids::new_uuid_v4();
    std::vector<MetadataBackupItem> rescue;
    std::vector<Planned> planned;
    std::vector<std::pair<std::size_t, std::string>> rescue_files;
    HeldFolders originals(**library), rescue_folders(**library);
    path_checks::GalleryFileResolver resolver(root, *library);
    std::unordered_set<std::string> restored; // resolved originals, lexically normal
    const auto refuse_item = [&](const MetadataBackupItem& item, std::string message) {
        result.errors.push_back({item.imagePath, std::move(message)});
    };
    for (const auto& item : manifest->items) {
        const auto refuse = [&](std::string message) { refuse_item(item, std::move(message)); };
        auto original = resolver.resolve(item.imagePath);
        if (!original) {
            refuse(original.error());
            continue;
        }
        // A second rescue copy of the same original would overwrite the first, losing the state before.
        if (restored.contains(original->native())) {
            refuse("Doppelter Originalpfad wurde abgelehnt.");
            continue;
        }
        auto backup_rest = backup_in_run(*run, root, item.backupPath);
        if (!backup_rest) {
            refuse(backup_rest.error());
            continue;
        }
        if (auto backup = open_backup_copy(*run, *backup_rest); !backup) {
            refuse(backup.error());
            continue;
        }
        FileWriteClaim claim(*original);
        // Its folders are made below by rescue_folders, beneath the held library.
        auto rescue_path = backup_location_for(root, rescue_id, *original);
        if (!rescue_path) {
            refuse(rescue_path.error());
            continue;
        }
        auto folder = originals.hold(*original);
        if (!folder) {
            refuse(fmt::format("Aktueller Stand konnte nicht gesichert werden: {}", folder.error()));
            continue;
        }
        auto borrowed = originals.borrow(*folder, original->filename().native());
        if (!borrowed) {
            refuse(fmt::format("Aktueller Stand konnte nicht gesichert werden: {}", borrowed.error()));
            continue;
        }
        const file_access::Place* place = *borrowed;
        auto current = file_access::open_in(*place, {.named = false});
        if (!current) {
            // A file gone since it was resolved says so as its revision would.
            auto gone = file_revision(*place);
            refuse(fmt::format("Aktueller Stand konnte nicht gesichert werden: {}",
                               gone ? current.error().text : gone.error()));
            continue;
        }
        // The state of the very file kept below, taken before it is copied: a change during the copy or
        // before the replace is seen in the second pass.
        const FileRevision revision = revision_of(current->st);
        auto attributes = file_attributes::read(current->fd.get(), current->st.st_mode);
        // Checked before the rescue copy exists, so a refusal leaves no unlisted name behind.
        const auto rescue_rest = file_access::remainder(root, rescue_path->backup);
        if (!rescue_rest) {
            refuse("Die Rettungskopie liegt nicht im Bibliotheksordner.");
            continue;
        }
        auto rescue_text = relative_path::serialize(*rescue_rest);
        if (!rescue_text) {
            refuse(rescue_text.error());
            continue;
        }
        const std::string rescue_name = rescue_path->backup.filename().native();
        auto rescue_folder = rescue_folders.hold(rescue_path->backup, true);
        if (!rescue_folder) {
            refuse(fmt::format("Sicherungsordner konnte nicht erstellt werden: {}", rescue_folder.error()));
            continue;
        }
        auto rescue_borrowed = rescue_folders.borrow(*rescue_folder, rescue_name);
        if (!rescue_borrowed) {
            refuse(fmt::format("Sicherungsordner konnte nicht erstellt werden: {}", rescue_borrowed.error()));
            continue;
        }
        const file_access::Place* rescue_place = *rescue_borrowed;
        // Kept as a second link where the original has one name: the replace below renames a new file over
        // the name, so the inode under the rescue name keeps exactly the state before.
        if (auto saved = keep_opened_file(*current, *rescue_place); !saved) {
            refuse(fmt::format("Aktueller Stand konnte nicht gesichert werden: {}", saved.error()));
            continue;
        }
        step("rescue");
        rescue.push_back({rescue_path->relative, *rescue_text});
        rescue_files.emplace_back(*rescue_folder, rescue_name);
        planned.push_back({&item, std::move(*backup_rest), *original, *folder, original->filename().native(),
                           revision, std::move(attributes)});
        restored.insert(original->native());
    }
    if (rescue.empty()) return result;
    // A rescue copy that no list names is dropped: where it is a second link it would otherwise stay a
    // second name of the original, and a write into the file through the other name would change it.
    std::vector<bool> was_replaced(planned.size(), false);
    const auto drop_unlisted = [&] {
        for (std::size_t i = 0; i < rescue_files.size(); ++i)
            if (!was_replaced[i]) rescue_folders.remove(rescue_files[i]);
    };
    // Durable and listed before any original is replaced: a kill or power loss during the replaces leaves a
    // rescue run that undoes them.
    const auto device = static_cast<dev_t>((*library)->device());
    // One syncfs of the library's file system stands for the syncs of the copies made in folders on it.
    const bool library_syncfs = syncfs_flushes((*library)->fd());
    auto listed = rescue_folders.sync(rescue_files, device);
    if (listed) listed = save_backup_manifest(root, rescue_id, rescue);
    if (!listed) {
        for (const Planned& p : planned)
            refuse_item(*p.item, fmt::format("Sicherungsprotokoll fehlgeschlagen: {}; die Datei wurde nicht "
                                             "wiederhergestellt.",
                                             listed.error()));
        drop_unlisted();
        return result;
    }
    step("manifest");
    std::vector<MetadataBackupItem> kept;
    // The replaces in groups: each group's copies are written first, then synced together, then each is
    // checked against its revision and renamed over its original. Each folder is synced once, before the
    // answer (by one syncfs where the files live on the library's file system).
    std::optional<native_metadata::FolderSyncBatch> folder_syncs(std::in_place);
    struct Ready {
        std::size_t index;
        Fd copy; // empty where the file system has no unnamed files: restore_into copies and syncs itself
        std::optional<file_access::OpenedFile> backup; // kept only for restore_into
    };
    Fd syncfs_folder;
    const std::size_t workers = g_workers.load() ? g_workers.load() : kCopyWorkers;
    for (std::size_t first = 0; first < planned.size(); first += kReplaceGroup) {
        const std::size_t last = std::min(planned.size(), first + kReplaceGroup);
        struct Prepared {
            int folder = -1; // the original's held folder, open while the batch is made
            std::optional<std::string> error;
            Fd copy;
            std::optional<file_access::OpenedFile> backup;
        };
        std::vector<Prepared> prepared(last - first);
        // The copies of a batch are made on the workers; its folders stay open until they are all made.
        std::vector<std::size_t> batch;
        const auto make_batch = [&] {
            std::atomic<std::size_t> next{0};
            run_on_workers(std::min(workers, batch.size()), [&] {
                for (std::size_t b; (b = next++) < batch.size();) {
                    const Planned& p = planned[batch[b]];
                    Prepared& out = prepared[batch[b] - first];
                    // A worker thread must not end the process: what escapes is this file's message.
                    try {
                        auto backup = open_backup_copy(*run, p.backup);
                        if (!backup) {
                            out.error = backup.error();
                            continue;
                        }
                        if (out.error) continue; // its folder, after the backup as before
                        auto copy = prepare_restore(*backup, out.folder, p.attributes);
                        if (!copy) {
                            out.error = copy.error();
                            continue;
                        }
                        if (!*copy) out.backup = std::move(*backup);
                        out.copy = std::move(*copy);
                    } catch (const std::exception& e) {
                        out.error = fmt::format("Sicherung konnte nicht vorbereitet werden: {}", e.what());
                    }
                }
            });
            batch.clear();
        };
        for (std::size_t i = first; i < last; ++i) {
            const Planned& p = planned[i];
            if (!batch.empty() && originals.would_let_go(p.folder)) make_batch();
            auto place = originals.borrow(p.folder, p.name);
            if (place)
                prepared[i - first].folder = (*place)->folder.fd.get();
            else
                prepared[i - first].error = place.error();
            batch.push_back(i);
        }
        make_batch();
        std::vector<Ready> group;
        for (std::size_t i = first; i < last; ++i) {
            Prepared& made = prepared[i - first];
            if (made.error) {
                refuse_item(*planned[i].item, std::move(*made.error));
                continue;
            }
            group.push_back({i, std::move(made.copy), std::move(made.backup)});
        }
        std::vector<int> copies;
        // Each copy is an unnamed file of its original's folder, so it lives on that folder's file system.
        bool on_library_device = library_syncfs;
        for (const Ready& r : group) {
            if (!r.copy) continue;
            copies.push_back(r.copy.get());
            on_library_device = on_library_device && originals.device(planned[r.index].folder) == device;
        }
        const auto sync_errors = on_library_device ? sync_by_syncfs(copies) : sync_together(copies);
        // A group on the library's file system leaves its renames to the closing syncfs.
        std::size_t synced = 0;
        for (Ready& r : group) {
            const Planned& p = planned[r.index];
            const auto refuse = [&](std::string message) { refuse_item(*p.item, std::move(message)); };
            if (r.copy && sync_errors[synced++]) {
                refuse(
                    fmt::format("Sicherung konnte nicht vorbereitet werden: {}", *sync_errors[synced - 1]));
                continue;
            }
            FileWriteClaim claim(p.original);
            auto borrowed = originals.borrow(p.folder, p.name);
            if (!borrowed) {
                refuse(borrowed.error());
                continue;
            }
            const file_access::Place& place = **borrowed;
            // Another writer may have changed the file since its rescue copy; that copy would not undo this.
            auto now = file_revision(place);
            if (!now || *now != p.revision) {
                refuse(kChangedDuringBackup);
                continue;
            }
            auto replaced = r.copy ? put_in_place(r.copy, place) : restore_into(*r.backup, place);
            if (!replaced) {
                refuse(replaced.error());
                continue;
            }
            if (r.copy && !on_library_device)
                native_metadata::FolderSyncBatch::sync_folder(place.folder.fd.get());
            // Left to the closing syncfs (or the next group's), through a folder on the library's file
            // system.
            if (r.copy && on_library_device && !syncfs_folder)
                syncfs_folder = Fd(::fcntl(place.folder.fd.get(), F_DUPFD_CLOEXEC, 0));
            step("replaced");
            was_replaced[r.index] = true;
            kept.push_back(rescue[r.index]);
            ++result.successCount;
        }
    }
    if (syncfs_folder) (void)::syncfs(syncfs_folder.get()); // the renames stand either way
    folder_syncs.reset();
    // Items whose replace failed come off the list again; an empty list leaves no rescue run.
    if (kept.empty()) {
        if (auto manifest_place = place_below(**library, root / kBackupFolder / rescue_id / "manifest.json"))
            if (::unlinkat(manifest_place->folder.fd.get(), manifest_place->name.c_str(), 0) == 0)
                drop_unlisted();
        return result;
    }
    if (kept.size() != rescue.size() && save_backup_manifest(root, rescue_id, kept)) drop_unlisted();
    rescue = std::move(kept);
    if (!rescue.empty()) result.backupRun = rescue_id;
    return result;
}

} // namespace kestrova::metadata
