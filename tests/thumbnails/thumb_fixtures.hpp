/*
 * Makes the small pictures and files the thumbnail tests feed in, and takes the place of the
 * writer that would store the results. Pictures pass through libvips, zip containers through
 * libarchive and PDFs through cairo, while the PSD and DNG are put together byte by byte. Tests
 * usually encode a plain canvas, wrap it in a container, run the code under test and read the
 * canvas back from the writer double. Functions here that call libvips initialise it themselves; a
 * test that uses it directly must do so first.
 */
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <cairo-pdf.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <vips/vips8>

#include "thumbnails/canvas.hpp"
#include "thumbnails/kind_dispatch.hpp"
#include "thumbnails/representation.hpp"

namespace kestrova::test {

inline void init_vips() {
    static std::once_flag once;
    // Tests call this from several threads, and call_once makes the late ones wait until the first
    // initialisation is complete.
    std::call_once(once, [] { VIPS_INIT("kestrova-tests"); });
}

inline void save_jpeg(const thumbnails::RgbCanvas& image, const std::filesystem::path& path,
                      int quality = 95) {
    init_vips();
    // libvips wraps the pixels without copying them, so the canvas must stay alive until the save
    // is done, which is the case within this call.
    vips::VImage::new_from_memory(const_cast<uint8_t*>(image.pixels.data()), image.pixels.size(),
                                  static_cast<int>(image.width), static_cast<int>(image.height), 3,
                                  VIPS_FORMAT_UCHAR)
        .jpegsave(path.c_str(), vips::VImage::option()->set("Q", quality));
}

inline thumbnails::RgbCanvas load_rgb(const std::filesystem::path& path) {
    init_vips();
    vips::VImage image = vips::VImage::new_from_file(path.c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
    // An alpha band is cut off here, not blended, so transparent areas keep their stored colour.
    if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    image = image.cast(VIPS_FORMAT_UCHAR);
    size_t bytes = 0;
    void* memory = image.write_to_memory(&bytes);
    thumbnails::RgbCanvas canvas(static_cast<uint32_t>(image.width()), static_cast<uint32_t>(image.height()));
    // Copies no more than the smaller of the two sizes, so neither buffer is overrun.
    std::memcpy(canvas.pixels.data(), memory, std::min(bytes, canvas.pixels.size()));
    g_free(memory);
    return canvas;
}

// Stands in for the thumbnail writer: stores a JPEG and keeps the last canvas per path, or fails on request.
// services() hands it out as the writer of a set of card services.
class WriterDouble {
public:
    // An empty text means that writes succeed; any other text is returned as the error of each
    // write.
    explicit WriterDouble(std::string failure = {}) : failure_(std::move(failure)) {}

    // The double's writer with the given 3D readers and the real kind renderers.
    thumbnails::CardServices services(thumbnails::ModelPreviewReaders readers = {}) {
        // The writer captures this, so the double has to outlive the services it hands out.
        return {.writer = [this](const thumbnails::RgbCanvas& image,
                                 const std::filesystem::path& thumb) { return write(image, thumb); },
                .model_readers = std::move(readers),
                .kind_renderers = thumbnails::kind_renderers()};
    }

    // Returns a copy made under the lock. A path that was never written makes at() throw, which
    // fails the test.
    thumbnails::RgbCanvas canvas(const std::filesystem::path& thumb) {
        std::lock_guard lock(mutex_);
        return written_.at(thumb);
    }
    bool wrote(const std::filesystem::path& thumb) {
        std::lock_guard lock(mutex_);
        return written_.contains(thumb);
    }
    int writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::map<std::filesystem::path, int> counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    Result<void> write(const thumbnails::RgbCanvas& image, const std::filesystem::path& thumb) {
        // A requested failure returns before the folder, the file or the counters are touched, so
        // writes() stays 0.
        if (!failure_.empty()) return fail(failure_);
        std::error_code ec;
        std::filesystem::create_directories(thumb.parent_path(), ec);
        save_jpeg(image, thumb);
        // The lock covers the records only; encoding happens before it, so parallel writers don't
        // wait for each other's JPEG.
        std::lock_guard lock(mutex_);
        // Keeps the picture as it arrived, without JPEG loss, and replaces an earlier one for the
        // same path.
        written_[thumb] = image;
        ++counts_[thumb];
        ++writes_;
        return {};
    }

    std::string failure_;
    std::mutex mutex_;
    std::map<std::filesystem::path, thumbnails::RgbCanvas> written_;
    std::map<std::filesystem::path, int> counts_;
    // Total over all paths, always the sum of the values in counts_.
    int writes_ = 0;
};

// The suffix selects the encoder, for example ".jpg" or ".png". The result is a string because the
// container builders take entry contents as strings.
inline std::string encoded(const thumbnails::RgbCanvas& c, const char* suffix) {
    init_vips();
    vips::VImage image = vips::VImage::new_from_memory(const_cast<uint8_t*>(c.pixels.data()), c.pixels.size(),
                                                       int(c.width), int(c.height), 3, VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    std::string bytes(static_cast<char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

inline thumbnails::RgbCanvas solid(uint32_t w, uint32_t h, uint32_t colour) {
    thumbnails::RgbCanvas c(w, h);
    // The right and bottom edges are exclusive, so w and h cover the whole canvas.
    thumbnails::fill_rect(c, 0, 0, w, h, thumbnails::hex(colour));
    return c;
}

inline void write_zip(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, path.c_str());
    // Entries are stored in the given order, and a name may occur twice.
    for (const auto& [name, bytes] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        // The size has to be set before the header is written, because libarchive takes the length
        // of the entry's data from it.
        archive_entry_set_size(e, la_int64_t(bytes.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

inline std::string be32(uint32_t v) {
    // Most significant byte first, as PSD stores its numbers: 1036 becomes 00 00 04 0C.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A PSD whose image resources hold a JPEG thumbnail (resource 1036); the pixel data is irrelevant here.
inline std::string psd_with_thumbnail(const std::string& jpeg) {
    std::string psd = "8BPS";
    // Explicit lengths are needed because a zero byte would otherwise end the literal. The header
    // describes an RGB picture of 8x8 pixels with three channels of 8 bits.
    psd += std::string("\x00\x01", 2) + std::string(6, '\0') + std::string("\x00\x03", 2) + be32(8) +
           be32(8) + std::string("\x00\x08\x00\x03", 4);
    psd += be32(0); // colour mode data
    // 0x040C is 1036, and the two zero bytes are an empty, padded resource name.
    std::string resource = "8BIM" + std::string("\x04\x0C", 2) + std::string("\x00\x00", 2);
    // In this resource 28 bytes of header come before the JPEG; they are left at zero.
    std::string data = std::string(28, '\0') + jpeg;
    // The length field holds the unpadded size, while data of odd length gets one more byte. A
    // reader has to skip that byte to find the next resource.
    resource += be32(uint32_t(data.size())) + data + (data.size() % 2 ? std::string(1, '\0') : "");
    // A resource before it that must be skipped.
    std::string other =
        "8BIM" + std::string("\x03\xED", 2) + std::string("\x00\x00", 2) + be32(3) + "abc" + '\0';
    // The section length counts both resources with their padding. The first has 3 bytes of data
    // and one of padding, 16 in all, so a reader that ignores padding misses the thumbnail by one
    // byte.
    psd += be32(uint32_t(other.size() + resource.size())) + other + resource;
    return psd;
}

// Page 1 green on its upper half, page 2 all red (it must never show).
inline void write_two_page_pdf(const std::filesystem::path& pdf) {
    cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), 200, 400);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0.5, 0);
    // Cairo counts y downwards from the top, so this covers the upper half of the 400-point page.
    cairo_rectangle(cr, 0, 0, 200, 200);
    cairo_fill(cr);
    cairo_show_page(cr);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Destroying the surface finishes the PDF; the file is not complete before this.
    cairo_surface_destroy(surface);
}

// A minimal linear DNG: 8-bit RGB samples, left half red, right half blue.
inline std::string linear_dng(uint16_t width, uint16_t height) {
    std::string pixels;
    for (uint16_t y = 0; y < height; ++y)
        for (uint16_t x = 0; x < width; ++x)
            pixels += x < width / 2 ? std::string{char(200), char(60), char(20)}
                                    : std::string{char(20), char(60), char(200)};
    // Low byte first, matching the "II" mark at the start of the file.
    const auto u16 = [](uint32_t v) { return std::string{char(v), char(v >> 8)}; };
    const auto u32 = [](uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    // Must equal the number of entries listed below, because the offsets of all outlying data are
    // computed from it.
    constexpr uint16_t kEntries = 18;
    // 8 bytes of file header, 2 for the count, 18 * 12 = 216 for the entries and 4 for the
    // next-directory link put the outlying data at 230.
    const uint32_t data_at = 8 + 2 + kEntries * 12 + 4;
    std::string extra;
    // Stores a value too long for the four bytes of an entry and returns its file offset. Odd
    // lengths are padded so that offsets stay even: the nine bytes of the first name start at 236
    // and the next value at 246.
    const auto put = [&](const std::string& bytes) {
        const uint32_t at = data_at + uint32_t(extra.size());
        extra += bytes;
        if (extra.size() % 2) extra += '\0';
        return at;
    };
    // Nine fractions of two 32-bit numbers each. Indices 0, 4 and 8 are 1/1 and the others 0/1,
    // which is the identity matrix in 72 bytes.
    std::string matrix;
    for (int i = 0; i < 9; ++i)
        matrix += u32(i % 4 == 0 ? 1 : 0) + u32(1);
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        // Exactly four bytes, either the padded value itself or an offset from put(). Empty marks
        // the strip offset, which is not known while the list is being built.
        std::string value;
    };
    // TIFF wants the entries in rising tag order. The braces also fix the order of the put()
    // calls, since their elements are evaluated from left to right.
    std::vector<Entry> entries = {
        {254, 4, 1, u32(0)},
        {256, 3, 1, u16(width) + u16(0)},
        {257, 3, 1, u16(height) + u16(0)},
        {258, 3, 3, u32(put(u16(8) + u16(8) + u16(8)))},
        {259, 3, 1, u16(1) + u16(0)},
        {262, 3, 1, u16(34892) + u16(0)}, // linear raw
        {271, 2, 9, u32(put(std::string("Kestrova", 9)))},
        {272, 2, 5, u32(put(std::string("Test", 5)))},
        {273, 4, 1, ""}, // strip offset, filled below
        {274, 3, 1, u16(1) + u16(0)},
        {277, 3, 1, u16(3) + u16(0)},
        {278, 3, 1, u16(height) + u16(0)},
        {279, 4, 1, u32(uint32_t(pixels.size()))},
        {284, 3, 1, u16(1) + u16(0)},
        {50706, 1, 4, std::string{1, 4, 0, 0}},
        {50708, 2, 14, u32(put(std::string("Kestrova Test", 14)))},
        {50721, 10, 9, u32(put(matrix))},
        {50778, 3, 1, u16(21) + u16(0)},
    };
    // Valid only after the last put(). With the values above, extra holds 108 bytes and the pixels
    // start at 338.
    const uint32_t strip_at = data_at + uint32_t(extra.size());
    std::string out = std::string("II*\0", 4) + u32(8) + u16(kEntries);
    for (const Entry& e : entries)
        out += u16(e.tag) + u16(e.type) + u32(e.count) + (e.value.empty() ? u32(strip_at) : e.value);
    // The zero ends the chain of directories. The order of the parts must match the offsets
    // computed above: directory, outlying data, pixels.
    return out + u32(0) + extra + pixels;
}

// Points the representation helper at the test build of it.
inline void use_test_helper(std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    thumbnails::configure_representation_helper({.executable = KESTROVA_TEST_HELPER, .time_limit = limit});
}

} // namespace kestrova::test
