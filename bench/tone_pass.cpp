// The reference passes for the page's tone bench over one 1400 x 1050 picture: a single-threaded libvips
// colour pass (3x3 recomb, cast to 8 bits) and one memory pass (memcpy of the RGBA bytes). Prints
// "recomb <ms>" and "memcpy <ms>", each the best of several runs.

#include "bench_timing.hpp"
#include "fixtures/images.hpp"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <vips/vips.h>

int main() {
    using namespace kestrova;
    constexpr int kWidth = 1400, kHeight = 1050, kRuns = 15;
    if (!test::start_vips()) return 1;
    vips_concurrency_set(1);
    std::vector<unsigned char> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
    std::mt19937 random(7);
    for (auto& byte : rgba)
        byte = static_cast<unsigned char>(random());
    std::vector<unsigned char> copy(rgba.size());

    VipsImage* source =
        vips_image_new_from_memory(rgba.data(), rgba.size(), kWidth, kHeight, 4, VIPS_FORMAT_UCHAR);
    VipsImage* rgb = nullptr;
    if (!source || vips_extract_band(source, &rgb, 0, "n", 3, nullptr)) return 1;
    // A plausible tone matrix: a little brighter and more saturated.
    const double m[9] = {1.2, -0.1, -0.05, -0.05, 1.15, -0.05, -0.05, -0.1, 1.2};
    VipsImage* matrix = vips_image_new_matrix_from_array(3, 3, m, 9);
    bool ok = true;
    const double recomb = bench::best_ms(kRuns, [&] {
        VipsImage *mixed = nullptr, *cast = nullptr;
        ok = ok && vips_recomb(rgb, &mixed, matrix, nullptr) == 0 &&
             vips_cast(mixed, &cast, VIPS_FORMAT_UCHAR, nullptr) == 0;
        std::size_t size = 0;
        void* out = ok ? vips_image_write_to_memory(cast, &size) : nullptr;
        ok = ok && out;
        g_free(out);
        if (mixed) g_object_unref(mixed);
        if (cast) g_object_unref(cast);
    });
    const double memcpy_ms =
        bench::best_ms(kRuns, [&] { std::memcpy(copy.data(), rgba.data(), rgba.size()); });
    g_object_unref(matrix);
    g_object_unref(rgb);
    g_object_unref(source);
    if (!ok) return 1;
    std::printf("recomb %.3f\nmemcpy %.3f\n", recomb, memcpy_ms);
    return copy[12345] == rgba[12345] ? 0 : 1;
}
