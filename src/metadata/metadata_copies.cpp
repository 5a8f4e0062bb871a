#include "metadata/metadata_copies.hpp"

#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "core/text.hpp"
#include "library/file_kinds.hpp"
#include "library/path_checks.hpp"
#include "library/record_file.hpp"
#include "library/relative_path.hpp"
#include "metadata/file_copies.hpp"
#include "metadata/file_revision.hpp"
#include "metadata/image_access.hpp"
#include "metadata/metadata_write.hpp"
#include "metadata/native_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNameTaken =
    "Der gewählte Exportname wurde zwischenzeitlich belegt; nichts wurde überschrieben.";

std::atomic<WriteStepHook> g_step_hook{nullptr};

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool entry_exists_in(const file_access::Place& place, const std::string& name) {
    struct stat st {};
    return ::fstatat(place.folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// The copy of one entry, complete under its final name, or its message; nothing is left behind on failure.
// The original's folder is opened once beneath the held root: the source, the free name, the temporary and
// the rename all go through it.
Result<fs::path> make_copy(const file_access::Root& library, const fs::path& root, const fs::path& original,
                           const MetadataEntry& entry) {
    auto place = place_below(library, original);
    if (!place) return fail(fmt::format("Bildkopie konnte nicht erstellt werden: {}", place.error()));
    auto before = file_revision(*place);
    if (!before) return fail(before.error());
    auto target = free_metadata_export_path(original, [&](const fs::path& candidate) {
        return entry_exists_in(*place, candidate.filename().native());
    });
    if (!target) return fail(target.error());
    const std::string target_name = target->filename().native();
    auto temporary = temporary_image_sibling(*target);
    if (!temporary) return fail(temporary.error());
    const std::string temporary_name = temporary->filename().native();
    auto source = file_access::open_in(*place);
    if (!source) return fail(fmt::format("Bildkopie konnte nicht erstellt werden: {}", source.error().text));
    const mode_t mode = (source->st.st_mode & 0777) | S_IWUSR;
    // Unsynced: the metadata write below replaces this file whole with its own synced one.
    if (auto copied = copy_opened_file_in(*source, *place, temporary_name, mode); !copied)
        return fail(fmt::format("Bildkopie konnte nicht erstellt werden: {}", copied.error()));
    const int dir = place->folder.fd.get();
    const auto discard = [&](std::string message) -> Result<fs::path> {
        ::unlinkat(dir, temporary_name.c_str(), 0);
        return fail(std::move(message));
    };
    if (auto written = apply_metadata_entry(*temporary, entry, root); !written)
        return discard(written.error());
    if (auto hook = g_step_hook.load()) hook("verified");
    auto after = file_revision(*place);
    if (!after || *after != *before)
        return discard("Das Original wurde während des Exports extern geändert; die Kopie wurde verworfen.");
    if (entry_exists_in(*place, target_name)) return discard(kNameTaken);
    if (auto moved = file_ops::move_no_replace_in(dir, temporary_name.c_str(), target_name.c_str()); !moved)
        return discard(entry_exists_in(*place, target_name)
                           ? std::string(kNameTaken)
                           : fmt::format("Bildkopie konnte nicht abgeschlossen werden: {}", moved.error()));
    // The copy's final name is durable before the answer names it.
    native_metadata::FolderSyncBatch::sync_folder(dir);
    return *target;
}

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

SafeMetadataWriteResult export_metadata_copies(const fs::path& root, const MetadataRequest& request) {
    SafeMetadataWriteResult result;
    if (request.empty()) return result;
    auto library = root_descriptor(root);
    std::vector<std::pair<std::string, const MetadataEntry*>> made;
    // Each folder the copies land in is synced once, after the last of them.
    std::optional<native_metadata::FolderSyncBatch> folder_syncs(std::in_place);
    for (const auto& [key, entry] : request) {
        const auto refuse = [&](std::string message) { result.errors.push_back({key, std::move(message)}); };
        if (!library) {
            refuse(library.error());
            continue;
        }
        auto original = path_checks::resolve_gallery_file_under_root(root, key);
        if (!original) {
            refuse(original.error());
            continue;
        }
        if (!supports_metadata_write(*original)) {
            refuse("Metadatenkopien sind derzeit nur für JPEG, PNG und WebP freigegeben.");
            continue;
        }
        auto signed_file = contains_c2pa_provenance(*original, root);
        if (!signed_file || *signed_file) {
            refuse(signed_file
                       ? "Content Credentials/C2PA erkannt; Metadatenexport in eine Bildkopie wurde zum "
                         "Schutz der Provenienz abgebrochen."
                       : signed_file.error());
            continue;
        }
        auto copy = make_copy(**library, root, *original, entry);
        if (!copy) {
            refuse(copy.error());
            continue;
        }
        const auto rest = file_access::remainder(root, *copy);
        if (!rest || rest->empty()) {
            refuse("Die Metadatenkopie liegt nicht im Bibliotheksordner.");
            continue;
        }
        auto relative = relative_path::serialize(*rest);
        if (!relative) {
            refuse(relative.error());
            continue;
        }
        result.outputs.push_back({key, *relative});
        made.emplace_back(*relative, &entry);
    }
    folder_syncs.reset();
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
