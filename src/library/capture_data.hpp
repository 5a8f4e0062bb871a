#pragma once

// The capture data of one image: time, GPS position, camera, lens and exposure values as its EXIF block
// gives them. The EXIF reader fills it, the record file stores it and the scan answers it; one type, so the
// three never drift apart field by field.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kestrova {

struct CaptureData {
    std::optional<std::uint64_t> taken_at; // seconds since the epoch, the wall-clock time read as UTC
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::string> lens_make;
    std::optional<std::string> lens_model;
    std::optional<double> focal_length_mm;
    std::optional<std::uint32_t> focal_length_35mm;
    std::optional<double> exposure_time_seconds;
    std::optional<double> f_number;
    std::optional<std::uint32_t> iso;

    bool operator==(const CaptureData&) const = default;
};

// An EXIF batch: the caller's key beside each file, the capture data by key in the answer.
using ExifBatchItem = std::pair<std::string, std::filesystem::path>;
using ExifBatchResult = std::unordered_map<std::string, CaptureData>;

} // namespace kestrova
