#include "metadata/backup_runs.hpp"

#include "library/atomic_write.hpp"
#include "library/relative_path.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace kestrova::metadata {

namespace fs = std::filesystem;

Json to_json(const MetadataBackupItem& item) {
    return Json{{"imagePath", item.imagePath}, {"backupPath", item.backupPath}};
}

Json to_json(const MetadataBackupManifest& manifest) {
    Json items = Json::array();
    for (const auto& i : manifest.items)
        items.push_back(to_json(i));
    return Json{{"createdAt", manifest.createdAt}, {"items", std::move(items)}};
}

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

Result<BackupPath> backup_path_for(const fs::path& root, std::string_view run_id, const fs::path& original) {
    const fs::path remainder = original.lexically_relative(root);
    if (remainder.empty() || remainder.is_absolute() || *remainder.begin() == "..")
        return fail("Original liegt nicht im Bibliotheksordner.");
    auto relative = relative_path::serialize(remainder);
    if (!relative) return fail(relative.error());
    auto native = relative_path::to_path_buf(*relative);
    if (!native) return fail(native.error());
    const fs::path backup = root / kBackupFolder / std::string(run_id) / *native;
    if (!backup.has_parent_path()) return fail("Sicherungspfad ist ungültig.");
    std::error_code ec;
    fs::create_directories(backup.parent_path(), ec);
    if (ec) return fail(fmt::format("Sicherungsordner konnte nicht erstellt werden: {}", ec.message()));
    return BackupPath{backup, std::move(*relative)};
}

Result<void> save_backup_manifest(const fs::path& root, std::string_view run_id,
                                  const std::vector<MetadataBackupItem>& items) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    const MetadataBackupManifest manifest{.createdAt = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0,
                                          .items = items};
    std::string text;
    try {
        text = json::pretty(to_json(manifest));
    } catch (const std::exception& e) {
        return fail(fmt::format("Sicherungsprotokoll konnte nicht erstellt werden: {}", e.what()));
    }
    return profiles::atomic_write(root / kBackupFolder / std::string(run_id) / "manifest.json", text);
}

} // namespace kestrova::metadata
