#include "metadata/protected_rotation.hpp"

#include "core/file_access.hpp"
#include "core/ids.hpp"
#include "library/relative_path.hpp"
#include "metadata/backup_runs.hpp"
#include "metadata/file_copies.hpp"
#include "metadata/orientation.hpp"
#include "metadata/write_claims.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

std::atomic<RotationWriter> g_writer{nullptr};

} // namespace

void set_rotation_writer_for_test(RotationWriter writer) {
    g_writer.store(writer);
}

Result<std::uint8_t> save_rotation_with_backup(const fs::path& root, const fs::path& image,
                                               unsigned quarter_turns, const FileRevision& expected) {
    // A second writer of the file waits here; the revision check then refuses it.
    FileWriteClaim claim(image);
    auto revision = file_revision(image);
    if (!revision) return fail(revision.error());
    if (*revision != expected)
        return fail("Die Datei wurde seit der Vorprüfung geändert. Sie wurde nicht geschrieben.");

    auto library = hold_root(root);
    if (!library) return fail(fmt::format("Sicherung konnte nicht erstellt werden: {}", library.error()));
    const std::string run_id = ids::new_uuid_v4();
    auto backup = backup_path_for(root, run_id, image);
    if (!backup) return fail(backup.error());
    auto current = open_below(**library, image);
    if (!current) return fail(fmt::format("Sicherung konnte nicht erstellt werden: {}", current.error()));
    if (auto copied = copy_opened_file_atomically(*current, backup->backup); !copied)
        return fail(fmt::format("Sicherung konnte nicht erstellt werden: {}", copied.error()));
    auto again = file_revision(image);
    if (!again || *again != expected) {
        ::unlink(backup->backup.c_str());
        return fail("Die Datei wurde während der Sicherung geändert. Sie wurde nicht geschrieben.");
    }
    const auto rest = file_access::remainder(root, backup->backup);
    if (!rest) return fail("Die Sicherung liegt nicht im Bibliotheksordner.");
    auto backup_text = relative_path::serialize(*rest);
    if (!backup_text) return fail(backup_text.error());
    if (auto listed = save_backup_manifest(root, run_id, {{backup->relative, *backup_text}}); !listed)
        return fail(fmt::format("Sicherungsprotokoll fehlgeschlagen: {}; das Original wurde nicht verändert.",
                                listed.error()));

    const RotationWriter writer = g_writer.load();
    auto turned = writer ? writer(image, quarter_turns) : rotate_orientation_in_image(image, quarter_turns);
    if (turned) return turned;
    // An original the failed writer never replaced is as it was; anything else gets its backup back.
    struct stat now {};
    if (::stat(image.c_str(), &now) == 0 && file_access::identity_of(now) == current->identity())
        return fail(turned.error());
    auto restored = restore_file_atomically(backup->backup, image);
    return fail(restored ? turned.error() + "; das Original wurde aus der Sicherung wiederhergestellt."
                         : turned.error() +
                               "; auch die automatische Wiederherstellung scheiterte: " + restored.error());
}

} // namespace kestrova::metadata
