#pragma once

// The cancellable folder scan behind the gallery: one walk of the tree below a library folder, the
// folder's record file merged in, the images awaiting EXIF indexing handed to the EXIF index.

#include "core/result.hpp"
#include "library/gallery_data.hpp"
#include "library/scan_jobs.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The folder's last component; "iCloud Drive" for "com~apple~CloudDocs"; nothing when missing or not UTF-8.
std::optional<std::string> folder_display_name(const std::filesystem::path& path);

// Whether the scan descends into a folder: not hidden, no package extension, no "_vti_" name.
bool is_scannable_directory(const std::filesystem::path& path);

// What the scan needs of the access and visibility rules; the shell binds the real checks.
struct ScanServices {
    // The canonical folder for the page's path text, or the refusal.
    std::function<Result<std::filesystem::path>(const std::string& path_text)> authorize_root;
    std::function<std::uint64_t()> revision;
    std::function<bool(const std::filesystem::path& path, bool allow_ancestors)> visible;
    // The content check that settles ".obj" files.
    std::function<bool(const std::filesystem::path& path)> is_wavefront_obj;
};

inline constexpr std::string_view kVisibilityChanged = "Folder visibility changed. Please try again.";

Result<GalleryData> scan_directory_work(const std::string& label, const ScanServices& services,
                                        const std::string& path_text, const directory_scan::Job& job);

} // namespace kestrova
