// Every subsystem that resizes on worker threads, all at once in one process: libvips 8.14 on liborc 0.4.33
// corrupts its code memory when vector programs are compiled or freed on several threads together, so the
// lock only helps if every caller takes the same one.

#include "ai/vision_image.hpp"
#include "duplicates/fingerprint.hpp"
#include "fixtures/files.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/vips_image.hpp"
#include "scene3d/stored_picture.hpp"
#include "thumbnails/photo_decode.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

// The x * y term keeps neighbouring rows from being shifted copies of each other, and the mask
// wraps the sum to one byte: (1, 1, 0) gives 209, while (2, 1, 0) sums to 347 and gives 91.
std::uint8_t noise(int x, int y, int band) {
    return static_cast<std::uint8_t>((x * 131 + y * 71 + band * 29 + x * y * 7) & 0xFF);
}

// The size goes in front so that equal bytes in another shape, such as 2x3 against 3x2, still
// compare as different.
std::string bytes_of(const std::vector<std::uint8_t>& pixels, std::uint32_t w, std::uint32_t h) {
    return std::to_string(w) + "x" + std::to_string(h) + ":" + std::string(pixels.begin(), pixels.end());
}

// Each job runs once on the test thread to record its answer, then six threads repeat the jobs
// together and count every result that differs from that record.
TEST(ResizesOnSeveralThreads, EveryCallerGivesItsOneThreadAnswer) {
    ASSERT_TRUE(test::start_vips());
    test::TempDir dir;
    const auto photo = dir / "photo.jpg";
    ASSERT_TRUE(test::write_picture(photo, 64, 48, 3, ".jpg", 0, noise));
    const std::string jpeg = test::read_bytes(photo);
    // A view into jpeg, not a copy, so jpeg has to stay alive and unchanged while the jobs run.
    const std::span<const std::uint8_t> jpeg_bytes(reinterpret_cast<const std::uint8_t*>(jpeg.data()),
                                                   jpeg.size());

    // Each a downscale on some side, so every one builds a reduce with its vector programs.
    using Job = std::function<std::string()>;
    // The lambdas capture by reference and are shared by all threads, so they may only read what
    // they capture. Failures come back as text starting with "error", which lets a failure on a
    // worker count as a differing answer.
    const std::vector<std::pair<const char*, Job>> jobs = {
        {"gallery thumbnail",
         [&] {
             auto image = thumbnails::decode_photo_fitted(photo, 50);
             return image ? bytes_of(image->pixels, image->width, image->height) : "error " + image.error();
         }},
        {"duplicate fingerprint",
         [&] {
             auto fp = duplicates::fingerprint_preview(photo);
             return fp ? std::to_string(fp->hash) + "/" + std::to_string(fp->width) : "error " + fp.error();
         }},
        {"editor and panorama fit",
         [&] {
             vips_images::Image decoded(vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr));
             // The explicit std::string keeps every return of the lambda the same type, which its
             // deduced return type needs.
             if (!decoded) return std::string("error decode");
             // Wider and lower: the one fit that goes through libvips' resize for 8-bit pictures.
             auto fitted = vips_images::fit_into_memory(decoded.get(), 80, 40);
             if (!fitted) return "error " + vips_images::vips_error_text();
             const auto* data = static_cast<const std::uint8_t*>(vips_image_get_data(fitted.get()));
             return std::to_string(vips_image_get_width(fitted.get())) + "x" +
                    std::string(data, data + VIPS_IMAGE_SIZEOF_IMAGE(fitted.get()));
         }},
        {"3D stored picture",
         [&] {
             vips_images::Image decoded(vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr));
             if (!decoded) return std::string("error decode");
             auto image = stored_picture::fit_and_flatten(decoded.get(), 40, {255, 255, 255});
             return image ? bytes_of(image->pixels, image->width, image->height) : "error " + image.error();
         }},
        {"vision image",
         [&] {
             auto sent = vision::resize_image(jpeg_bytes, "photo.jpg", 37);
             return sent ? std::string(sent->begin(), sent->end()) : "error " + sent.error();
         }},
    };

    std::vector<std::string> alone;
    for (const auto& [name, job] : jobs) {
        alone.push_back(job());
        // Without this stop, a job that always failed with the same text would match its own
        // record and pass.
        ASSERT_FALSE(alone.back().starts_with("error")) << name << ": " << alone.back();
    }

    constexpr int kThreads = 6, kRounds = 300;
    // Several threads can run the same job at once, so its counter must be atomic.
    std::vector<std::atomic<int>> differing(jobs.size());
    {
        // The jthread destructors join at the end of this scope, so all counting is finished
        // before the totals are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    // Offsetting by t mixes different jobs at the same time: with five jobs, the
                    // threads start on 0, 1, 2, 3, 4 and 0. Each job runs 60 times per thread, 360
                    // times in total.
                    const std::size_t which = static_cast<std::size_t>(t + i) % jobs.size();
                    if (jobs[which].second() != alone[which]) ++differing[which];
                }
            });
    }
    for (std::size_t i = 0; i < jobs.size(); ++i)
        EXPECT_EQ(differing[i].load(), 0) << jobs[i].first;
}

} // namespace
} // namespace kestrova
