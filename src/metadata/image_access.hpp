#pragma once

// The one road by which the metadata code reads an image or document file. Readers pass the library root
// they were authorised for (empty where none applies, as for a copy outside the library), so that opening
// beneath the held root replaces the plain open here and nowhere else.

#include "core/file_access.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrova::metadata {

// The whole file, at most `max_bytes` long; a missing or longer file, or one that is no regular file, is an
// error with the system's text.
Result<std::string> read_image_file(const std::filesystem::path& root, const std::filesystem::path& file,
                                    std::uint64_t max_bytes);

// What the metadata readers need of an opened file, at most `max_bytes`: a JPEG's metadata all lies before
// its first start of scan, so only that head is read (grown until it holds the start of scan) and handed on
// with the scan marker and its length, and a 4 MB photo costs tens of kilobytes. Other formats, and JPEGs
// whose segments cannot be walked, are read whole.
Result<std::string> read_metadata_bytes(const file_access::OpenedFile& file, std::uint64_t max_bytes);
// The same for an image named below `root`, after require_image_file: its message, or "Exiv2 konnte die
// Bilddatei nicht öffnen." where the file cannot be read.
Result<std::string> read_metadata_bytes(const std::filesystem::path& root, const std::filesystem::path& file,
                                        std::uint64_t max_bytes);

// The one check that a path names an image, made after its containment: "Bilddatei nicht gefunden: {quoted
// path}" when the path inside `root` (links inside it followed) names nothing or no regular file. A path
// outside `root` gets "Exiv2 konnte die Bilddatei nicht öffnen." whether anything is there or not: nothing
// outside the root is looked at. By name where `root` is empty.
Result<void> require_image_file(const std::filesystem::path& root, const std::filesystem::path& file);

// The file opened for reading only (links inside the root are followed), by name where `root` is empty.
Result<file_access::OpenedFile> open_for_reading(const std::filesystem::path& root,
                                                 const std::filesystem::path& file,
                                                 std::uint64_t max_bytes = UINT64_MAX);

// The held descriptor of the open library root for `root` when one covers it, else `root` opened now
// (copies and tests outside every open root).
Result<std::shared_ptr<const file_access::Root>> root_descriptor(const std::filesystem::path& root);

// An image below `root` opened once: the held root, the file's place (folder and name) and the file. A
// writer reads, stats and replaces it only through these descriptors.
struct HeldImage {
    std::shared_ptr<const file_access::Root> root;
    file_access::Place place;
    file_access::OpenedFile file;
};
Result<HeldImage> open_image(const std::filesystem::path& root, const std::filesystem::path& file,
                             std::uint64_t max_bytes);

// The place of `file` (an absolute path below the held root's path) beneath that root.
Result<file_access::Place> place_below(const file_access::Root& root, const std::filesystem::path& file,
                                       bool create_folders = false);

} // namespace kestrova::metadata
