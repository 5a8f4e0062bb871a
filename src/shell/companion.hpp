#pragma once

// Hand-off with the companion 3D application: a saved project opened with this application waits in one slot
// until a page fetches it; library files the companion imports are opened in it.

#include "core/guarded.hpp"
#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/window_services.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::companion {

inline constexpr std::string_view kCompanionDesktopId = "de.kavra.Studio.desktop";
inline constexpr const char* kQueueDamaged = "Die Kavra-Übergabewarteschlange ist beschädigt.";
inline constexpr const char* kProjectGone = "Das übergebene Kavra-Projekt ist nicht mehr verfügbar.";
inline constexpr const char* kFormatNotImported =
    "Dieses Dateiformat kann Brenno Studio derzeit nicht importieren.";

struct PendingCompanionOpen {
    std::filesystem::path path; // canonical
    std::uint64_t requestId = 0;
};

struct CompanionOpenRequest {
    std::uint64_t requestId = 0;
    std::string fileName;
    std::string suggestedFolderName;
    bool authorized = false;
    std::optional<std::string> basePath;
    std::optional<std::string> relativePath;
};
Json to_json(const CompanionOpenRequest& request);

struct KavraStudioCompanionStatus {
    bool available = false;
    std::string bundleId;
    std::vector<std::string> supportedExtensions;
};
KESTROVA_JSON_RECORD(KavraStudioCompanionStatus, available, bundleId, supportedExtensions)

Guarded<std::optional<PendingCompanionOpen>>& pending_slot();
std::atomic<std::uint64_t>& request_sequence();

bool is_kestrova_companion_file(const std::filesystem::path& path);
bool is_kavra_studio_import_file(const std::filesystem::path& path);
std::string companion_file_name(const std::filesystem::path& path);
std::string companion_folder_name(const std::filesystem::path& path);

// A file: URL without host (or "localhost") as a local path; none for every other URL.
std::optional<std::filesystem::path> local_path_of_url(std::string_view url);

// Queues the first acceptable project of one documents-opened event and tells a window's page about it.
void receive_opened_documents(const shell::WindowServices& services, const App& app,
                              const std::vector<std::string>& urls);

// Command bodies.
Result<std::optional<CompanionOpenRequest>>
get_pending_companion_open_request(const shell::WindowServices& services, const App& app,
                                   const std::string& window);
Result<void> dismiss_companion_open_request(std::uint64_t request_id);
KavraStudioCompanionStatus get_kavra_studio_companion_status(const App& app);
Result<void> open_file_in_kavra_studio(const shell::WindowServices& services, const App& app,
                                       const std::string& base_path, const std::string& file_path);

} // namespace kestrova::companion
