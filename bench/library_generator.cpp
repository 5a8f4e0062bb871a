/*
 * Writes picture libraries for benchmarks, either one flat folder of JPEGs or a nested tree mixing
 * JPEG, PNG and WebP. Names, places and metadata all derive from a running file index, so the same
 * sizes give the same library again. The index feeds a metadata block, which is wrapped into a
 * picture and written out; in the tree, PNG and WebP files reuse one prepared picture each.
 */
#include "library_generator.hpp"

#include "fixtures/exif_builder.hpp"

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

namespace kestrova::bench {
namespace {

using test::ExifBuilder;
using test::ExifDir;

// Every value is a remainder of the index, kept within its valid range. Index 30 gives 2006:07:03
// 06:30:30; days stop at 28, so each date exists in any month.
std::vector<std::uint8_t> exif_block(std::size_t i) {
    ExifBuilder b;
    b.ascii(ExifDir::Image, 0x010F, "Canon").ascii(ExifDir::Image, 0x0110, "EOS R5");
    b.date_time_original(fmt::format("20{:02}:{:02}:{:02} {:02}:{:02}:{:02}", i % 24, 1 + i % 12, 1 + i % 28,
                                     i % 24, i % 60, (i * 7) % 60));
    b.rationals(ExifDir::Exif, 0x829A, {{1, 250}}).rationals(ExifDir::Exif, 0x829D, {{28, 10}});
    b.rationals(ExifDir::Exif, 0x920A, {{50, 1}})
        .shorts(ExifDir::Exif, 0x8827, {static_cast<std::uint16_t>(100 + i % 3200)});
    // Odd indexes lie north, even ones south. Latitude peaks at 89 degrees 30 minutes and
    // longitude at 179 degrees 15 seconds, both within range.
    b.ascii(ExifDir::Gps, 1, i % 2 ? "N" : "S")
        .rationals(ExifDir::Gps, 2, {{static_cast<std::uint32_t>(i % 90), 1}, {30, 1}, {0, 1}});
    b.ascii(ExifDir::Gps, 3, "E")
        .rationals(ExifDir::Gps, 4, {{static_cast<std::uint32_t>(i % 180), 1}, {0, 1}, {15, 1}});
    return b.tiff();
}

void write(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

void make_jpegs(const std::filesystem::path& folder, std::size_t count) {
    std::filesystem::create_directories(folder);
    for (std::size_t i = 0; i < count; ++i)
        write(folder / fmt::format("IMG_{:05}.jpg", i), test::jpeg_with_exif(exif_block(i)));
}

// Returns the number of files written, which can be below the number asked for: 1005 files in 10
// folders make 100 each, so 1000. The folder count must not be zero, as it is a divisor.
std::size_t make_library(const std::filesystem::path& root, const LibraryShape& shape) {
    // Encoding is the slow part: a few templates per format, the EXIF block differing per file only for
    // JPEGs.
    const std::vector<std::uint8_t> png = test::png_with_exif(exif_block(1));
    const std::vector<std::uint8_t> webp = test::webp_with_exif(exif_block(2));
    std::size_t written = 0;
    const std::size_t per_folder = shape.files / shape.folders;
    // Folder 123 becomes area03/year012/event0123; the full number in the last part keeps folders
    // distinct.
    for (std::size_t f = 0; f < shape.folders; ++f) {
        // Ten top-level areas, nested two levels below them.
        const auto folder = root / fmt::format("area{:02}", f % 10) /
                            fmt::format("year{:03}", (f / 10) % 50) / fmt::format("event{:04}", f);
        std::filesystem::create_directories(folder);
        for (std::size_t i = 0; i < per_folder; ++i, ++written) {
            // Numbered across all folders, so names never repeat: with 100 per folder, file 8 of
            // folder 2 is 208 and becomes a PNG. Of every ten numbers, eight are JPEGs.
            const std::size_t n = f * per_folder + i;
            switch (n % 10) {
            case 8:
                write(folder / fmt::format("P{:06}.png", n), png);
                break;
            case 9:
                write(folder / fmt::format("W{:06}.webp", n), webp);
                break;
            default:
                write(folder / fmt::format("IMG_{:06}.jpg", n), test::jpeg_with_exif(exif_block(n)));
            }
        }
    }
    return written;
}

} // namespace kestrova::bench
