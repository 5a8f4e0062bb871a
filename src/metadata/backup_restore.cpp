#include "metadata/backup_restore.hpp"

#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "core/ids.hpp"
#include "library/path_checks.hpp"
#include "library/relative_path.hpp"
#include "metadata/backup_runs.hpp"
#include "metadata/file_copies.hpp"
#include "metadata/file_revision.hpp"
#include "metadata/write_claims.hpp"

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

// Puts the backup's bytes over the original in one rename; the original keeps its mode and user attributes.
Result<void> replace_from(const file_access::OpenedFile& backup, const fs::path& image) {
    auto temporary = temporary_image_sibling(image);
    if (!temporary) return fail(temporary.error());
    if (auto copied = copy_opened_file(backup, *temporary, 0600); !copied)
        return fail(fmt::format("Sicherung konnte nicht vorbereitet werden: {}", copied.error()));
    if (auto replaced = file_ops::replace_keeping_attributes(*temporary, image); !replaced) {
        ::unlink(temporary->c_str());
        return fail(fmt::format("Original konnte nicht wiederhergestellt werden: {}", replaced.error()));
    }
    return {};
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
    auto library = hold_root(root);
    if (!library)
        return fail(fmt::format("Sicherungsprotokoll konnte nicht gelesen werden: {}", library.error()));
    auto run = hold_root(root / kBackupFolder / std::string(backup_run));
    if (!run) return fail(fmt::format("Sicherungsprotokoll konnte nicht gelesen werden: {}", run.error()));

    const std::string rescue_id = ids::new_uuid_v4();
    std::vector<MetadataBackupItem> rescue;
    std::set<fs::path> restored;
    for (const auto& item : manifest->items) {
        const auto refuse = [&](std::string message) {
            result.errors.push_back({item.imagePath, std::move(message)});
        };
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
        auto backup = open_backup_copy(**run, root, item.backupPath);
        if (!backup) {
            refuse(backup.error());
            continue;
        }
        FileWriteClaim claim(*original);
        auto rescue_path = backup_path_for(root, rescue_id, *original);
        if (!rescue_path) {
            refuse(rescue_path.error());
            continue;
        }
        auto current = open_below(**library, *original);
        if (!current) {
            refuse(fmt::format("Aktueller Stand konnte nicht gesichert werden: {}", current.error()));
            continue;
        }
        if (auto saved = copy_opened_file_atomically(*current, rescue_path->backup); !saved) {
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
        // Listed before the original is replaced: a kill during the replace leaves a rescue run that undoes
        // it.
        rescue.push_back({rescue_path->relative, *rescue_text});
        if (auto listed = save_backup_manifest(root, rescue_id, rescue); !listed) {
            rescue.pop_back();
            refuse(fmt::format(
                "Sicherungsprotokoll fehlgeschlagen: {}; die Datei wurde nicht wiederhergestellt.",
                listed.error()));
            continue;
        }
        step("manifest");
        if (auto replaced = replace_from(*backup, *original); !replaced) {
            rescue.pop_back();
            if (rescue.empty()) {
                ::unlink((root / kBackupFolder / rescue_id / "manifest.json").c_str());
            } else {
                (void)save_backup_manifest(root, rescue_id, rescue);
            }
            refuse(replaced.error());
            continue;
        }
        step("replaced");
        restored.insert(*original);
        ++result.successCount;
    }
    if (!rescue.empty()) result.backupRun = rescue_id;
    return result;
}

} // namespace kestrova::metadata
