#pragma once

// The image editor's native side: the bounded preview with tone and straightening suggestions, the edit
// parameters with their validation, and the full-resolution edited copy beside the untouched original.

#include "core/file_access.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrova::image_editing {

inline constexpr std::uint64_t kMaxEditPixels = 200'000'000;
inline constexpr std::uint32_t kPreviewSide = 1400;

// 8-bit RGBA, top row first.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

struct SuggestedImageAdjustments {
    double brightness = 0, contrast = 0, saturation = 0, shadows = 0, highlights = 0;
};
struct SuggestedImageGeometry {
    double rotationDegrees = 0, verticalPerspective = 0, confidence = 0;
};
struct ImageEditorPreview {
    std::string dataUrl;
    std::uint32_t originalWidth = 0, originalHeight = 0, previewWidth = 0, previewHeight = 0;
    SuggestedImageAdjustments suggestedAdjustments;
    SuggestedImageGeometry suggestedGeometry;
};

struct ImageEditParameters {
    double brightness = 0, contrast = 0, saturation = 0, shadows = 0, highlights = 0;
    double rotationDegrees = 0, verticalPerspective = 0;
    double cropX = 0, cropY = 0, cropWidth = 1, cropHeight = 1;
};

struct EditedImageCopy {
    std::string relativePath;
    std::string fileName;
};

KESTROVA_JSON_RECORD(SuggestedImageAdjustments, brightness, contrast, saturation, shadows, highlights)
KESTROVA_JSON_RECORD(SuggestedImageGeometry, rotationDegrees, verticalPerspective, confidence)
KESTROVA_JSON_RECORD(ImageEditorPreview, dataUrl, originalWidth, originalHeight, previewWidth, previewHeight,
                     suggestedAdjustments, suggestedGeometry)
KESTROVA_JSON_RECORD(EditedImageCopy, relativePath, fileName)
// The fixed answer of get_image_editor_capabilities.
Json editor_capabilities();

// Strict reading: numbers only (integers read as floats), unknown keys ignored; the error is the reader's
// text ("missing field `cropHeight`", "invalid type: ..., expected struct ImageEditParameters").
Result<ImageEditParameters> parameters_from_json(const Json& value);

// "jpg", "jpeg" or "png" in lower case, else the editor's format message.
Result<std::string> editable_extension(const std::filesystem::path& file);

// Nothing, or the first violated rule's message.
std::optional<std::string> validate_parameters(const ImageEditParameters& p);

Result<ImageEditorPreview> load_editor_preview(const std::filesystem::path& file);
// The same from the file opened (beneath its root) under that name; only the descriptor is read.
Result<ImageEditorPreview> load_editor_preview(const std::filesystem::path& file,
                                               const file_access::OpenedFile& opened);

SuggestedImageAdjustments suggest_adjustments(const RgbaImage& preview);
SuggestedImageGeometry suggest_geometry(const RgbaImage& preview);

struct LineFit {
    double slope = 0, intercept = 0, correlation = 0, rms = 0;
};
struct WeightedPoint {
    double x = 0, y = 0, weight = 0;
};
struct WeightedValue {
    double value = 0, weight = 0;
};
std::optional<LineFit> weighted_line_fit(std::span<const WeightedPoint> points);
std::optional<double> weighted_median(std::span<const WeightedValue> values);

// Validates, picks the free name "{stem}_bearbeitet[_n].{ext}" beside the source and renders the copy there
// under the imaging lock; the copy gets the source's permission bits.
Result<EditedImageCopy> export_edited_copy(const std::filesystem::path& root,
                                           const std::filesystem::path& source,
                                           const ImageEditParameters& parameters);

// Round half away from zero to `decimals` places.
double round_to(double value, int decimals);

} // namespace kestrova::image_editing
