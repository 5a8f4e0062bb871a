/*
 * Maps an original below the library root to the place of its copy in a backup run, and stores and
 * reloads the run's manifest. A location is worked out from paths alone; making folders and
 * writing the manifest then go through a descriptor held on the root. Reading runs the other way,
 * from bounded text through JSON to the record, and each failure is tagged as a reading or a
 * content problem.
 */
#include "metadata/backup_runs.hpp"

#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "library/atomic_write.hpp"
#include "library/relative_path.hpp"
#include "metadata/image_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

namespace kestrova::metadata {

namespace fs = std::filesystem;

// The first fault ends the parse, so a caller gets either the complete list or an error, never
// part of the items.
Result<MetadataBackupManifest> backup_manifest_from_json(const Json& value) {
    static constexpr std::array<std::string_view, 2> kManifest = {"createdAt", "items"};
    static constexpr std::array<std::string_view, 2> kItem = {"imagePath", "backupPath"};
    auto object = json::record_object(value, "MetadataBackupManifest", kManifest, kManifest.size());
    if (!object) return fail(object.error());
    MetadataBackupManifest manifest;
    auto created = json::get_unsigned(*object, "createdAt", UINT64_MAX);
    if (!created) return fail(created.error());
    manifest.createdAt = *created;
    auto items = json::field(*object, "items");
    if (!items) return fail(items.error());
    // An empty array passes and gives a manifest without items.
    if (!(*items)->is_array()) return fail(json::invalid_type(**items, "a sequence"));
    for (const Json& i : **items) {
        auto item = json::record_object(i, "MetadataBackupItem", kItem, kItem.size());
        if (!item) return fail(item.error());
        auto image = json::get_string(*item, "imagePath");
        if (!image) return fail(image.error());
        auto backup = json::get_string(*item, "backupPath");
        if (!backup) return fail(backup.error());
        manifest.items.push_back({std::move(*image), std::move(*backup)});
    }
    return manifest;
}

// Works on paths only. With root /lib, run R and original /lib/a/b.jpg, the copy belongs at
// /lib/.kestrova-metadata-backups/R/a/b.jpg.
Result<BackupPath> backup_location_for(const fs::path& root, std::string_view run_id,
                                       const fs::path& original) {
    const auto remainder = file_access::remainder(root, original);
    // An empty remainder leaves no file name, and the copy's path would then be the run folder
    // itself.
    if (!remainder || remainder->empty()) return fail("Original liegt nicht im Bibliotheksordner.");
    auto relative = relative_path::serialize(*remainder);
    if (!relative) return fail(relative.error());
    // The native path is rebuilt from the text that is also returned, so the copy's place and the
    // relative path recorded for it cannot disagree.
    auto native = relative_path::to_path_buf(*relative);
    if (!native) return fail(native.error());
    const fs::path inside = fs::path(kBackupFolder) / std::string(run_id) / *native;
    const fs::path backup = root / inside;
    if (!backup.has_parent_path()) return fail("Sicherungspfad ist ungültig.");
    return BackupPath{backup, std::move(*relative)};
}

// The location is settled first, so an original outside the root fails before a folder is made.
Result<BackupPath> backup_path_for(const fs::path& root, std::string_view run_id, const fs::path& original) {
    auto location = backup_location_for(root, run_id, original);
    if (!location) return location;
    // Folders are made relative to the held root, so the absolute copy path is cut back to its
    // part below it.
    const auto inside = file_access::remainder(root, location->backup);
    if (!inside) return fail("Sicherungspfad ist ungültig.");
    // Made beneath the held root: a backup folder swapped for a link cannot get folders made outside.
    auto held = root_descriptor(root);
    if (!held) return fail(fmt::format("Sicherungsordner konnte nicht erstellt werden: {}", held.error()));
    if (auto made = file_access::open_place(**held, *inside, true); !made)
        return fail(fmt::format("Sicherungsordner konnte nicht erstellt werden: {}", made.error().text));
    return location;
}

// The file is replaced as a whole: an earlier item missing from `items` is gone from the manifest
// afterwards.
Result<void> save_backup_manifest(const fs::path& root, std::string_view run_id,
                                  const std::vector<MetadataBackupItem>& items) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A clock set before 1970 gives a negative count, stored as 0; cast directly, -1 would become
    // 18446744073709551615.
    const MetadataBackupManifest manifest{.createdAt = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0,
                                          .items = items};
    std::string text;
    try {
        // Text is built before any folder is opened, so an exception here becomes an error with
        // the disk untouched.
        text = json::pretty(to_json(manifest));
    } catch (const std::exception& e) {
        return fail(fmt::format("Sicherungsprotokoll konnte nicht erstellt werden: {}", e.what()));
    }
    // Beneath the held root: a backup folder swapped for a link cannot receive the manifest elsewhere.
    auto held = root_descriptor(root);
    if (!held) return fail(fmt::format("Zielordner konnte nicht erstellt werden: {}", held.error()));
    const fs::path relative = fs::path(kBackupFolder) / std::string(run_id) / "manifest.json";
    if (auto folder = file_access::open_place(**held, relative, true); !folder)
        return fail(fmt::format("Zielordner konnte nicht erstellt werden: {}", folder.error().text));
    return profiles::atomic_write_beneath(**held, relative, text);
}

// Opening the root, reading and a missing file count as unreadable; bad JSON and a wrong record
// shape do not.
std::expected<MetadataBackupManifest, ManifestReadError> read_backup_manifest(const fs::path& root,
                                                                              std::string_view run_id) {
    auto held = file_access::Root::open(root);
    if (!held) return std::unexpected(ManifestReadError{true, held.error().text});
    const fs::path relative = fs::path(kBackupFolder) / std::string(run_id) / "manifest.json";
    auto text = file_access::read_document_beneath(**held, relative, kMaxManifestBytes);
    if (!text) return std::unexpected(ManifestReadError{true, text.error()});
    // The read itself succeeded but found no document, which is reported with the system's text
    // for a missing file.
    if (!*text) return std::unexpected(ManifestReadError{true, file_ops::os_error_text(ENOENT)});
    auto parsed = json::parse(**text);
    if (!parsed) return std::unexpected(ManifestReadError{false, parsed.error()});
    auto manifest = backup_manifest_from_json(*parsed);
    if (!manifest) return std::unexpected(ManifestReadError{false, manifest.error()});
    return std::move(*manifest);
}

// Checks the form only, not version or variant bits. What remains after "urn:uuid:" may be
// hyphenated or 32 plain digits, while braces are accepted only around the 36-character form.
bool is_uuid_text(std::string_view text) {
    if (text.starts_with("urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    // The cast matters: isxdigit is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !hex(text[i])) return false;
    }
    return true;
}

} // namespace kestrova::metadata
