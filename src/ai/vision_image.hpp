#pragma once

// Images as the local AI sees them: decoded on libvips by their leading bytes (the extension decides only
// without a known signature), the downscaled JPEG sent to the LM Studio-compatible server, the measurements
// of the rule-based tags, and the upright grey picture of the text recognition. Pixels stay as stored (no
// orientation applied) except for the text recognition.

#include "core/result.hpp"
#include "platform/text_recognition.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct _VipsImage;

namespace kestrova::vision {

enum class ImageFormat {
    Png,
    Jpeg,
    Gif,
    Webp,
    Tiff,
    Dds,
    Bmp,
    Ico,
    Radiance,
    Avif,
    OpenExr,
    Qoi,
    Pnm,
    Farbfeld
};

std::optional<ImageFormat> image_format_by_signature(std::span<const std::uint8_t> head);
std::optional<ImageFormat> image_format_by_extension(const std::filesystem::path& name);

// Pictures above this many pixels are refused before their pixels are decoded.
inline constexpr std::uint64_t kMaxDecodePixels = 1'000'000'000;
// The text recognition works on at most this many pixels.
inline constexpr std::uint64_t kMaxOcrPixels = 50'000'000;

// One decoded (lazily evaluated) libvips picture.
class DecodedImage {
public:
    DecodedImage() = default;
    explicit DecodedImage(_VipsImage* image) : image_(image) {}
    ~DecodedImage();
    DecodedImage(DecodedImage&& other) noexcept;
    DecodedImage& operator=(DecodedImage&& other) noexcept;
    DecodedImage(const DecodedImage&) = delete;
    DecodedImage& operator=(const DecodedImage&) = delete;
    _VipsImage* get() const { return image_; }
    std::uint32_t width() const;
    std::uint32_t height() const;

private:
    _VipsImage* image_ = nullptr;
};

// `bytes` are the file's contents, `name` its path (for the extension only). The first frame of an animated
// GIF or WebP. The buffer must outlive the image. Sequential access streams; a rotation needs random access.
Result<DecodedImage> decode_image_by_signature(std::span<const std::uint8_t> bytes,
                                               const std::filesystem::path& name, bool sequential = true);

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};
// The size a picture of w x h is sent at for a maximum edge: its own when it fits; else the largest size
// of its aspect inside the box (floor(s w), floor(s h)) with s = edge / longer side in single precision, each
// side at least 1.
Size resize_target(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge);

// JPEG (quality 75, 8-bit RGB, no metadata) whose longer edge is at most max_edge; Lanczos3 downscaling.
Result<std::vector<std::uint8_t>> resize_image(std::span<const std::uint8_t> bytes,
                                               const std::filesystem::path& name, std::uint32_t max_edge);

std::string jpeg_data_url(std::span<const std::uint8_t> jpeg);

// The measurements of the rule-based tags: exact channel sums over every pixel, streamed.
struct ImageMeasurements {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t pixels = 0;
    std::uint64_t sum_r = 0, sum_g = 0, sum_b = 0;
};
Result<ImageMeasurements> measure_image(std::span<const std::uint8_t> bytes,
                                        const std::filesystem::path& name);
// The German rule tags of those measurements (between three and ten).
std::vector<std::string> simple_tags(const ImageMeasurements& m);
Result<std::vector<std::string>> analyze_image_simple(std::span<const std::uint8_t> bytes,
                                                      const std::filesystem::path& name);

// Orientation applied, alpha on white, 8-bit grey, at most kMaxOcrPixels.
Result<text_recognition::GreyImage> ocr_input(std::span<const std::uint8_t> bytes,
                                              const std::filesystem::path& name);

} // namespace kestrova::vision
