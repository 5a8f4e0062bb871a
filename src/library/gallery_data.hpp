#pragma once

// What a folder scan answers: the folder tree and the listed files of each folder, with their compact JSON.

#include "core/json.hpp"
#include "library/capture_data.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

} // namespace kestrova
