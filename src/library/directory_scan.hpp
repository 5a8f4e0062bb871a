#pragma once

// The cancellable folder scan behind the gallery: one walk of the tree below a library folder, the
// folder's record file merged in, the images awaiting EXIF indexing handed to the EXIF index.

#include "core/json.hpp"
#include "core/result.hpp"
#include "library/capture_data.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {

enum class GalleryFileKind { Image, Video, Creative, Archive, Font, Code, Model3d, Document };
std::string_view to_string(GalleryFileKind kind);

// The capture data is answered under camel-case keys; its taken_at is answered only as createdAt.
struct ImageFile : CaptureData {
    std::string name;
    std::string path; // relative path text below the scanned folder; the record key
    std::uint64_t createdAt = 0;
    std::uint64_t modifiedAt = 0;
    std::uint64_t fileCreatedAt = 0;
    std::vector<std::string> tags;
    std::optional<std::string> description;
    std::optional<std::string> text;
    std::optional<Json> marketing;
    std::optional<Json> analysisDraft;
    std::vector<std::string> persons;
    std::uint8_t rating = 0;
    GalleryFileKind fileKind = GalleryFileKind::Document;
    std::string fileExtension;
};

struct FolderNode {
    std::string name;
    std::string path; // "/" for the scanned folder, "/a/b" below it
    std::vector<FolderNode> children;
};

// The listed files of each folder, by the folder's tree path (no defined order between folders).
using FolderFiles = std::vector<std::pair<std::string, std::vector<ImageFile>>>;

struct GalleryData {
    FolderNode folderStructure;
    FolderFiles images;
    std::uint64_t exifPending = 0;
};

// The compact answer, written in one pass.
std::string to_json_text(const GalleryData& data);

// The folder's last component; "iCloud Drive" for "com~apple~CloudDocs"; nothing when missing or not UTF-8.
std::optional<std::string> folder_display_name(const std::filesystem::path& path);

// Whether the scan descends into a folder: not hidden, no package extension, no "_vti_" name.
bool is_scannable_directory(const std::filesystem::path& path);

namespace directory_scan {

inline constexpr std::string_view kCancelled = "DIRECTORY_SCAN_CANCELLED";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What a running scan holds; dropping it takes the finished scan's entry out of the registry.
class Job {
public:
    Job(std::string label, CancelFlag cancel, std::uint64_t id)
        : label_(std::move(label)), cancel_(std::move(cancel)), id_(id) {}
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    Result<void> check() const;
    const std::string& label() const { return label_; }
    std::uint64_t id() const { return id_; }

private:
    std::string label_;
    CancelFlag cancel_;
    std::uint64_t id_;
};

Result<std::uint64_t> prepare(const std::string& label);
Result<std::unique_ptr<Job>> claim(const std::string& label, std::uint64_t id);
bool cancel(const std::string& label, std::uint64_t id);
void forget(const std::string& label);

} // namespace directory_scan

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
