#pragma once

// A synthetic library: nested folders of JPEG, PNG and WebP files with EXIF capture data and GPS, plus a
// few other gallery kinds. Every file is small; the point is the count.

#include <cstddef>
#include <filesystem>

namespace kestrova::bench {

struct LibraryShape {
    std::size_t folders = 5000;
    std::size_t files = 50000;
};

// Writes the library below root (created); answers the number of files written.
std::size_t make_library(const std::filesystem::path& root, const LibraryShape& shape);

// Writes `count` JPEGs with EXIF into one folder.
void make_jpegs(const std::filesystem::path& folder, std::size_t count);

} // namespace kestrova::bench
