#pragma once

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <vips/vips8>

#include "thumbnails/canvas.hpp"
#include "thumbnails/representation.hpp"
#include "thumbnails/thumbnail_store.hpp"

namespace kestrova::test {

inline void init_vips() {
    static std::once_flag once;
    std::call_once(once, [] { VIPS_INIT("kestrova-tests"); });
}

inline void save_jpeg(const thumbnails::RgbCanvas& image, const std::filesystem::path& path, int quality = 95) {
    init_vips();
    vips::VImage::new_from_memory(const_cast<uint8_t*>(image.pixels.data()), image.pixels.size(),
                                  static_cast<int>(image.width), static_cast<int>(image.height), 3,
                                  VIPS_FORMAT_UCHAR)
        .jpegsave(path.c_str(), vips::VImage::option()->set("Q", quality));
}

inline thumbnails::RgbCanvas load_rgb(const std::filesystem::path& path) {
    init_vips();
    vips::VImage image = vips::VImage::new_from_file(path.c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() > 3)
        image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    image = image.cast(VIPS_FORMAT_UCHAR);
    size_t bytes = 0;
    void* memory = image.write_to_memory(&bytes);
    thumbnails::RgbCanvas canvas(static_cast<uint32_t>(image.width()), static_cast<uint32_t>(image.height()));
    std::memcpy(canvas.pixels.data(), memory, std::min(bytes, canvas.pixels.size()));
    g_free(memory);
    return canvas;
}

// Stands in for the thumbnail writer: stores a JPEG and keeps the last canvas per path, or fails on request.
class WriterDouble {
public:
    explicit WriterDouble(std::string failure = {}) : failure_(std::move(failure)) {
        thumbnails::connect_thumbnail_writer([this](const thumbnails::RgbCanvas& image,
                                                    const std::filesystem::path& thumb) -> Result<void> {
            if (!failure_.empty())
                return fail(failure_);
            save_jpeg(image, thumb);
            std::lock_guard lock(mutex_);
            written_[thumb] = image;
            ++writes_;
            return {};
        });
        thumbnails::connect_model_result_recorder([](const std::filesystem::path& thumb, bool final) {
            std::filesystem::path marker = thumb;
            marker.replace_extension("model-fallback");
            std::error_code ec;
            if (final)
                std::filesystem::remove(marker, ec);
            else if (std::FILE* f = std::fopen(marker.c_str(), "wb")) {
                std::fputs("retry Quick Look later\n", f);
                std::fclose(f);
            }
        });
    }
    ~WriterDouble() {
        thumbnails::connect_thumbnail_writer(nullptr);
        thumbnails::connect_model_result_recorder(nullptr);
    }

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

private:
    std::string failure_;
    std::mutex mutex_;
    std::map<std::filesystem::path, thumbnails::RgbCanvas> written_;
    int writes_ = 0;
};

// Points the representation helper at the test build of it.
inline void use_test_helper(std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    thumbnails::configure_representation_helper({.executable = KESTROVA_TEST_HELPER, .time_limit = limit});
}

} // namespace kestrova::test
