#pragma once

// Byte-level writers that give a PNG or WebP file a new XMP packet without touching any other chunk, and the
// compressed picture data of a file, which every metadata write compares before it replaces the original.

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::metadata {

// Appends code, payload length (32-bit little-endian), payload and a zero pad byte after an odd payload.
void append_riff_chunk(std::string& out, std::string_view code, std::string_view payload);

// The canvas facts a WebP file without "VP8X" needs for the new header; read from its VP8/VP8L frame.
struct WebpCanvas {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool has_alpha = false;
};
std::optional<WebpCanvas> webp_canvas(std::string_view file);

// The WebP file with `packet` as its only "XMP " chunk (in place of the first old one, else at the end),
// "VP8X" announcing it; every other chunk is copied byte for byte.
Result<std::string> write_webp_xmp(std::string_view file, std::string_view packet);

// The PNG file with `packet` in an "iTXt" chunk "XML:com.adobe.xmp": in place of the first old one (later
// ones dropped), else right before the first "IDAT"; every other chunk is copied byte for byte.
Result<std::string> write_png_xmp(std::string_view file, std::string_view packet);

enum class PictureFormat { Jpeg, Png, WebP, Other };
PictureFormat picture_format(std::string_view file);

// JPEG: from the first SOS marker to the end; PNG: every IDAT chunk whole; WebP: every VP8, VP8L, ALPH and
// ANMF chunk whole. Nothing for other formats or a structure that cannot be walked.
std::optional<std::string> compressed_picture_data(std::string_view file);

// Whether both files hold the same compressed picture data (as above), compared in place without a copy;
// false when either structure cannot be walked.
bool same_picture_data(std::string_view a, std::string_view b);

// The parts of the file that are not compressed picture data (the complement of the above), in file order;
// nothing where the structure cannot be walked.
std::optional<std::vector<std::string_view>> metadata_regions(std::string_view file);

// The packet of a JPEG's one XMP segment (APP1 "http://ns.adobe.com/xap/1.0/"); nothing when the head holds
// none or several, or cannot be walked.
std::optional<std::string_view> jpeg_xmp_packet(std::string_view file);

} // namespace kestrova::metadata
