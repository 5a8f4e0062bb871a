// Command bodies of the metadata subsystem: ratings in the record file, lossless rotation under a backup, the
// inspector's report, the preflight and safe write of content metadata into originals, the restore of a
// backup run and the copies beside the originals.

#include "core/task_edge.hpp"
#include "core/text.hpp"
#include "library/access.hpp"
#include "library/file_kinds.hpp"
#include "library/path_checks.hpp"
#include "library/record_file.hpp"
#include "library/relative_path.hpp"
#include "metadata/backup_restore.hpp"
#include "metadata/inspection.hpp"
#include "metadata/metadata_copies.hpp"
#include "metadata/orientation.hpp"
#include "metadata/original_writes.hpp"
#include "metadata/protected_rotation.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bind/call_targets.hpp"
#include "shell/bridge/command.hpp"

#include <fmt/format.h>

#include <mutex>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;

// Changes the rating by loading the whole record file, editing one entry and saving the whole file
// again. The order of the steps below keeps the other images' records intact.
Result<Reply> set_image_rating(const Call& c) {
    const std::uint64_t rating = c.uint("rating");
    // The value is unsigned, so the upper bound is the only check needed: 5 passes, 6 is refused,
    // and 0 has a meaning of its own further down.
    if (rating > 5) return fail("Rating must be between 0 and 5");
    auto target = library_image_of(c);
    if (!target) return fail(target.error());
    // The record file stores keys normalised; a differently spelt key would compete with the stored one.
    auto key = relative_path::normalize(c.str("imagePath"));
    if (!key) return fail(key.error());

    // Held from the load to the save. Without it, two ratings arriving together could load the
    // same state, and the later save would drop the earlier rating. The target and the key are
    // settled before, so the lock does not cover that work.
    std::lock_guard gate(CACHE_FILE_GATE);
    // Strict load: a record file that cannot be read must not be replaced by one holding only this rating.
    auto records = load_cache_for_update(target->root);
    if (!records) return fail(records.error());
    // The index operator creates an entry for an image that has none. For a known image it yields
    // the stored entry, whose other fields survive because only the rating is assigned.
    CacheEntry& entry = (*records)[*key];
    // A rating of 0 clears: it is stored as no value, not as the number 0. A rating of 4 is stored
    // as 4, and the check above makes the cast to eight bits lossless.
    entry.rating =
        rating == 0 ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(rating));
    if (auto saved = save_cache(target->root, *records); !saved) return fail(saved.error());
    // The original file is untouched, which the answer says.
    return Reply{Json(false)};
}

// Refuses everything it can decide from the call before the original is touched; only the last
// step writes.
Result<Reply> save_image_rotation(const Call& c) {
    auto target = library_image_of(c);
    if (!target) return fail(target.error());
    // The extension arrives in lower case, so "JPG" passes as well. A file without an extension
    // gives an empty optional, which equals neither text and is therefore refused.
    const auto extension = lowercase_extension(target->image);
    if (extension != "jpg" && extension != "jpeg")
        return fail("Die verlustfreie Drehung der Bildeigenschaft wird derzeit nur für JPEG unterstützt.");
    // Full circles drop out before the value is narrowed: 5 quarter turns become 1 and 7 become 3,
    // while 4 become 0 and are refused below as nothing to save.
    const unsigned turns = static_cast<unsigned>(c.uint("quarterTurns") % 4);
    if (turns == 0) return fail("Es liegt keine zu speichernde Drehung vor.");
    // The page says which state of the file it turned. A malformed revision is an argument error,
    // and a well-formed one is passed on to the save with the turns.
    auto revision = metadata::file_revision_from_json(c.value("revision"));
    if (!revision) return fail(c.invalid("revision", revision.error()));
    auto orientation = metadata::save_rotation_with_backup(target->root, target->image, turns, *revision);
    if (!orientation) return fail(orientation.error());
    return Reply{Json(*orientation)};
}

// A body's exception becomes the command's message with the worker's prefix.
template <class F> Result<Reply> worker(const char* prefix, F&& body) {
    return at_task_edge(prefix, std::forward<F>(body));
}

// Resolves the source twice. The first pass only decides about a refusal, with the viewer's own
// text for files that are not images, and its result is dropped.
Result<Reply> inspect_image_metadata(const Call& c) {
    auto& manager = access::shared_manager();
    if (auto first =
            metadata::resolve_metadata_inspection_source(manager, c.str("basePath"), c.str("imagePath"),
                                                         "Der Metadaten-Viewer unterstützt nur Bilddateien.");
        !first)
        return fail(first.error());
    return worker("Metadaten-Lesevorgang fehlgeschlagen: ", [&]() -> Result<Reply> {
        // Resolved again right before reading, so the file and root that are read come from this
        // check and not from the earlier one.
        auto source =
            metadata::resolve_metadata_inspection_source(manager, c.str("basePath"), c.str("imagePath"));
        if (!source) return fail(source.error());
        return json_reply(metadata::inspect_image_metadata(source->file, source->root));
    });
}

Result<Reply> preflight_metadata_write(const Call& c) {
    // The root comes first here, so a refused library is reported even when the map is malformed
    // too. The write and the export below check in the opposite order.
    auto root = path_checks::require_authorized_library_root(access::shared_manager(), c.str("basePath"));
    if (!root) return fail(root.error());
    auto request = metadata::metadata_request_from_json(c.value("metadataMap"));
    if (!request) return fail(c.invalid("metadataMap", request.error()));
    return Reply{metadata::to_json(metadata::preflight_metadata_write(*root, *request))};
}

// write_metadata_expert gives back a plain report and not a Result. Once the arguments and the
// root have passed, only an exception caught by worker makes this command fail.
Result<Reply> write_metadata_expert(const Call& c) {
    auto request = metadata::metadata_request_from_json(c.value("metadataMap"));
    if (!request) return fail(c.invalid("metadataMap", request.error()));
    // Unreadable revisions refuse the whole write before any original is opened, instead of
    // letting it run without them.
    auto expected = metadata::expected_revisions_from_json(c.value("expectedRevisions"));
    if (!expected) return fail(c.invalid("expectedRevisions", expected.error()));
    auto root = path_checks::require_authorized_library_root(access::shared_manager(), c.str("basePath"));
    if (!root) return fail(root.error());
    return worker("Metadaten-Schreibworker fehlgeschlagen: ", [&]() -> Result<Reply> {
        return Reply{metadata::to_json(metadata::write_metadata_expert(*root, *request, *expected))};
    });
}

// Unlike the write and the export, the restore returns a Result, so its own errors become the
// command's failure and need no look into a report.
Result<Reply> restore_metadata_backup_run(const Call& c) {
    auto root = path_checks::require_authorized_library_root(access::shared_manager(), c.str("basePath"));
    if (!root) return fail(root.error());
    return worker("Wiederherstellungs-Worker fehlgeschlagen: ", [&]() -> Result<Reply> {
        auto restored = metadata::restore_metadata_backup_run(*root, c.str("backupRun"));
        if (!restored) return fail(restored.error());
        return Reply{metadata::to_json(*restored)};
    });
}

// Takes the same metadata map as the write but asks for no expected revisions, as the copies leave
// the originals alone.
Result<Reply> export_metadata_copies(const Call& c) {
    auto request = metadata::metadata_request_from_json(c.value("metadataMap"));
    if (!request) return fail(c.invalid("metadataMap", request.error()));
    auto root = path_checks::require_authorized_library_root(access::shared_manager(), c.str("basePath"));
    if (!root) return fail(root.error());
    return worker("Metadatenexport-Worker fehlgeschlagen: ", [&]() -> Result<Reply> {
        return Reply{metadata::to_json(metadata::export_metadata_copies(*root, *request))};
    });
}

} // namespace

void bind_metadata(CommandTable& t, AppContext&) {
    // A constant answer: nothing is probed, so the page may ask at any time.
    bind(t, "check_metadata_support", [](Call&) -> Result<Reply> { return Reply{Json(true)}; });
    bind(t, "set_image_rating", [](Call& c) { return set_image_rating(c); });
    bind(t, "save_image_rotation", [](Call& c) { return save_image_rotation(c); });
    bind(t, "inspect_image_metadata", [](Call& c) { return inspect_image_metadata(c); });
    bind(t, "preflight_metadata_write", [](Call& c) { return preflight_metadata_write(c); });
    bind(t, "write_metadata_expert", [](Call& c) { return write_metadata_expert(c); });
    bind(t, "restore_metadata_backup_run", [](Call& c) { return restore_metadata_backup_run(c); });
    bind(t, "export_metadata_copies", [](Call& c) { return export_metadata_copies(c); });
}

} // namespace kestrova::shell
