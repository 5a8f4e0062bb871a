#include "metadata/backup_restore.hpp"

#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "core/ids.hpp"
#include "library/path_checks.hpp"
#include "library/relative_path.hpp"
#include "metadata/backup_runs.hpp"
#include "metadata/file_copies.hpp"
#include "metadata/file_revision.hpp"
#include "metadata/image_access.hpp"
#include "metadata/write_claims.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <set>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMissingBackup = "Sicherungsdatei fehlt oder liegt außerhalb des Sicherungslaufs.";

std::atomic<WriteStepHook> g_step_hook{nullptr};

void step(std::string_view name) {
    if (auto hook = g_step_hook.load()) hook(name);
}

// The backup copy an item names, opened beneath the run's own folder: a path into another run, out of the
// backup folder or through a link leading elsewhere is refused like a missing copy.
Result<file_access::OpenedFile> open_backup_copy(const file_access::Root& run, const fs::path& root,
                                                 const std::string& backup_path) {
    auto native = relative_path::to_path_buf(backup_path);
    if (!native) return fail(native.error());
    const auto rest = file_access::remainder(run.path(), (root / *native).lexically_normal());
    if (!rest || rest->empty()) return fail(kMissingBackup);
    auto opened = file_access::open_beneath(run, *rest);
    if (!opened) return fail(kMissingBackup);
    return std::move(*opened);
}

} // namespace

void set_restore_step_hook_for_test(WriteStepHook hook) {
    g_step_hook.store(hook);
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
        fs::path original;
        file_access::Place place; // the original's folder, opened once for the copy and the replace
        FileRevision revision;
    };
    const std::string rescue_id = ids::new_uuid_v4();
    std::vector<MetadataBackupItem> rescue;
    std::vector<Planned> planned;
    std::vector<file_access::Place> rescue_files;
    std::set<fs::path> restored;
    const auto refuse_item = [&](const MetadataBackupItem& item, std::string message) {
        result.errors.push_back({item.imagePath, std::move(message)});
    };
    for (const auto& item : manifest->items) {
        const auto refuse = [&](std::string message) { refuse_item(item, std::move(message)); };
        auto original = path_checks::resolve_gallery_file_under_root(root, item.imagePath);
        if (!original) {
            refuse(original.error());
            continue;
        }
        // A second rescue copy of the same original would overwrite the first, losing the state before.
        if (restored.contains(*original)) {
            refuse("Doppelter Originalpfad wurde abgelehnt.");
            continue;
        }
        if (auto backup = open_backup_copy(*run, root, item.backupPath); !backup) {
            refuse(backup.error());
            continue;
        }
        FileWriteClaim claim(*original);
        auto rescue_path = backup_path_for(root, rescue_id, *original);
        if (!rescue_path) {
            refuse(rescue_path.error());
            continue;
        }
        auto place = place_below(**library, *original);
        if (!place) {
            refuse(fmt::format("Aktueller Stand konnte nicht gesichert werden: {}", place.error()));
            continue;
        }
        // Taken before the copy: a change during it or before the replace is seen in the second pass.
        auto revision = file_revision(*place);
        if (!revision) {
            refuse(fmt::format("Aktueller Stand konnte nicht gesichert werden: {}", revision.error()));
            continue;
        }
        auto current = file_access::open_in(*place);
        if (!current) {
            refuse(fmt::format("Aktueller Stand konnte nicht gesichert werden: {}", current.error().text));
            continue;
        }
        auto rescue_place = place_below(**library, rescue_path->backup, true);
        if (!rescue_place) {
            refuse(fmt::format("Aktueller Stand konnte nicht gesichert werden: {}", rescue_place.error()));
            continue;
        }
        if (auto saved = copy_opened_file_atomically(*current, *rescue_place, CopySync::Unsynced); !saved) {
            refuse(fmt::format("Aktueller Stand konnte nicht gesichert werden: {}", saved.error()));
            continue;
        }
        step("rescue");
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
        rescue.push_back({rescue_path->relative, *rescue_text});
        rescue_files.push_back(std::move(*rescue_place));
        planned.push_back({&item, *original, std::move(*place), *revision});
        restored.insert(*original);
    }
    if (rescue.empty()) return result;
    // Durable and listed before any original is replaced: a kill or power loss during the replaces leaves a
    // rescue run that undoes them.
    auto listed = sync_copies(rescue_files);
    if (listed) listed = save_backup_manifest(root, rescue_id, rescue);
    if (!listed) {
        for (const Planned& p : planned)
            refuse_item(*p.item, fmt::format("Sicherungsprotokoll fehlgeschlagen: {}; die Datei wurde nicht "
                                             "wiederhergestellt.",
                                             listed.error()));
        return result;
    }
    step("manifest");
    std::vector<MetadataBackupItem> kept;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const Planned& p = planned[i];
        const auto refuse = [&](std::string message) { refuse_item(*p.item, std::move(message)); };
        auto backup = open_backup_copy(*run, root, p.item->backupPath);
        if (!backup) {
            refuse(backup.error());
            continue;
        }
        FileWriteClaim claim(p.original);
        // Another writer may have changed the file since its rescue copy; that copy would not undo this.
        auto now = file_revision(p.place);
        if (!now || *now != p.revision) {
            refuse("Die Datei wurde während der Sicherung geändert. Sie wurde nicht geschrieben.");
            continue;
        }
        if (auto replaced = restore_into(*backup, p.place); !replaced) {
            refuse(replaced.error());
            continue;
        }
        step("replaced");
        kept.push_back(rescue[i]);
        ++result.successCount;
    }
    // Items whose replace failed come off the list again; an empty list leaves no rescue run.
    if (kept.empty()) {
        if (auto manifest_place = place_below(**library, root / kBackupFolder / rescue_id / "manifest.json"))
            ::unlinkat(manifest_place->folder.fd.get(), manifest_place->name.c_str(), 0);
        return result;
    }
    if (kept.size() != rescue.size()) (void)save_backup_manifest(root, rescue_id, kept);
    rescue = std::move(kept);
    if (!rescue.empty()) result.backupRun = rescue_id;
    return result;
}

} // namespace kestrova::metadata
