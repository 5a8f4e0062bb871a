/*
 * Rotates an image only after a copy of it has been stored and listed in a manifest. A write claim
 * covers the whole operation, and the file's revision is compared with the expected one both
 * before and after the copy. Only then does the writer run. If it fails, the file is either found
 * untouched or refilled from the copy, and the error text says which.
 */
#include "metadata/protected_rotation.hpp"

#include "core/file_access.hpp"
#include "core/ids.hpp"
#include "library/relative_path.hpp"
#include "metadata/backup_runs.hpp"
#include "metadata/file_copies.hpp"
#include "metadata/image_access.hpp"
#include "metadata/orientation.hpp"
#include "metadata/write_claims.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

// Null selects rotate_orientation_in_image. Atomic, so a store from one thread and a load in a
// running rotation do not race.
std::atomic<RotationWriter> g_writer{nullptr};

} // namespace

void set_rotation_writer_for_test(RotationWriter writer) {
    g_writer.store(writer);
}

Result<std::uint8_t> save_rotation_with_backup(const fs::path& root, const fs::path& image,
                                               unsigned quarter_turns, const FileRevision& expected) {
    // A second writer of the file waits here; the revision check then refuses it.
    FileWriteClaim claim(image);
    auto library = root_descriptor(root);
    if (!library) return fail(fmt::format("Sicherung konnte nicht erstellt werden: {}", library.error()));
    // The original's folder is opened once: revisions, the backup's source and a restore all go through it.
    auto place = place_below(**library, image);
    if (!place) return fail(fmt::format("Sicherung konnte nicht erstellt werden: {}", place.error()));
    auto revision = file_revision(*place);
    if (!revision) return fail(revision.error());
    // Checked before anything is created, so a stale request leaves no backup run behind.
    if (*revision != expected)
        return fail("Die Datei wurde seit der Vorprüfung geändert. Sie wurde nicht geschrieben.");

    const std::string run_id = ids::new_uuid_v4();
    // Its folders are made below, beneath the held library.
    auto backup = backup_location_for(root, run_id, image);
    if (!backup) return fail(backup.error());
    // This handle serves twice: as the source of the copy, and as the record of which file was
    // there when a failed turn is examined.
    auto current = file_access::open_in(*place);
    if (!current)
        return fail(fmt::format("Sicherung konnte nicht erstellt werden: {}", current.error().text));
    auto backup_place = place_below(**library, backup->backup, true);
    if (!backup_place)
        return fail(fmt::format("Sicherung konnte nicht erstellt werden: {}", backup_place.error()));
    if (auto copied = copy_opened_file_atomically(*current, *backup_place); !copied)
        return fail(fmt::format("Sicherung konnte nicht erstellt werden: {}", copied.error()));
    // The file may have changed while it was being copied, in which case the copy could mix two
    // states. The copy is then removed and the original is left alone.
    auto again = file_revision(*place);
    if (!again || *again != expected) {
        ::unlinkat(backup_place->folder.fd.get(), backup_place->name.c_str(), 0);
        return fail("Die Datei wurde während der Sicherung geändert. Sie wurde nicht geschrieben.");
    }
    const auto rest = file_access::remainder(root, backup->backup);
    if (!rest) return fail("Die Sicherung liegt nicht im Bibliotheksordner.");
    auto backup_text = relative_path::serialize(*rest);
    if (!backup_text) return fail(backup_text.error());
    // The manifest is written before the turn, so if the process dies during the write, the backup
    // is already listed.
    if (auto listed = save_backup_manifest(root, run_id, {{backup->relative, *backup_text}}); !listed)
        return fail(fmt::format("Sicherungsprotokoll fehlgeschlagen: {}; das Original wurde nicht verändert.",
                                listed.error()));

    // Loaded once, so the null test and the call below see the same pointer.
    const RotationWriter writer = g_writer.load();
    auto turned =
        writer ? writer(image, quarter_turns) : rotate_orientation_in_image(image, quarter_turns, root);
    if (turned) return turned;
    // An original the failed writer never replaced is as it was; anything else gets its backup back.
    struct stat now {};
    // A symlink now standing under the name is examined itself, not its target, and so does not
    // pass for the original. If the name is gone, fstatat fails and the restore below runs.
    if (::fstatat(place->folder.fd.get(), place->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        file_access::identity_of(now) == current->identity())
        return fail(turned.error());
    auto saved = file_access::open_in(*backup_place);
    auto restored =
        saved ? restore_into(*saved, *place)
              : fail(fmt::format("Sicherung konnte nicht vorbereitet werden: {}", saved.error().text));
    // The turn's own error comes first in both cases; a failed restore adds its reason, so neither
    // cause is lost.
    return fail(restored ? turned.error() + "; das Original wurde aus der Sicherung wiederhergestellt."
                         : turned.error() +
                               "; auch die automatische Wiederherstellung scheiterte: " + restored.error());
}

} // namespace kestrova::metadata
