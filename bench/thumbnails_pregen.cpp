// Pre-generation throughput and peak memory against vipsthumbnail on the same files.
//
//   thumbnails_pregen generate <folder> <count>   make <count> 24-megapixel JPEGs (6000 x 4000)
//   thumbnails_pregen run <folder> <workers>      pre-generate at 512 px with that many workers
//   thumbnails_pregen tool <folder> <workers>     vipsthumbnail over the same files, as many in parallel
//
// Each mode prints one line with files, seconds, photos per second and the peak resident memory.

#include "thumbnails/photo_decode.hpp"
#include "thumbnails/pregeneration.hpp"
#include "thumbnails/thumbnail_generation.hpp"
#include "thumbnails/thumbnail_jobs.hpp"
#include "thumbnails/worker_budget.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <vips/vips.h>

namespace fs = std::filesystem;
using namespace kestrova::thumbnails;

namespace {

// Linux reports ru_maxrss in KiB, hence the division. It is the high-water mark of the whole
// process so far, not of one step.
long peak_rss_mib() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// For children this is the largest single process among those waited for, not their sum, so
// parallel tools are not added up.
long peak_children_rss_mib() {
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss / 1024;
}

// Counts by the exact extension ".jpg" and does not descend into subfolders.
std::size_t count_photos(const fs::path& folder) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(folder / "photos"))
        if (e.path().extension() == ".jpg") ++n;
    return n;
}

// `count` is the total wanted, not a number to add: names run from IMG_0000.jpg and existing files
// are kept, so a second call makes only the absent ones.
int generate(const fs::path& folder, int count) {
    ensure_vips_started();
    fs::create_directories(folder / "photos");
    for (int i = 0; i < count; ++i) {
        const fs::path target = folder / "photos" / fmt::format("IMG_{:04}.jpg", i);
        if (fs::exists(target)) continue;
        // A smooth gradient with noise on top: photo-like entropy, so decoding costs what a camera file does.
        VipsImage *xyz = nullptr, *noise = nullptr, *mixed = nullptr, *bands = nullptr, *out = nullptr;
        if (vips_xyz(&xyz, 6000, 4000, nullptr) ||
            vips_gaussnoise(&noise, 6000, 4000, "sigma", 20.0, nullptr))
            return 1;
        // vips_xyz gives two bands, each pixel's x and y, so with the noise joined on there are
        // three bands to become red, green and blue.
        VipsImage* parts[2] = {xyz, noise};
        if (vips_bandjoin(parts, &mixed, 2, nullptr)) return 1;
        VipsImage* three[3] = {nullptr, nullptr, nullptr};
        vips_extract_band(mixed, &three[0], 0, nullptr);
        vips_extract_band(mixed, &three[1], 1, nullptr);
        vips_extract_band(mixed, &three[2], 2, nullptr);
        // The slopes bring coordinates into the 8-bit range: for i = 0, x ends at 5999 * 0.04 =
        // 240 and y at 3999 * 0.06 = 240. The x slope changes with i and repeats every seven
        // photos; at 0.046 it passes 255 and the cast clips it.
        double scale[3] = {0.04 + i % 7 * 0.001, 0.06, 1.0}, offset[3] = {0, 0, 100};
        VipsImage* scaled[3];
        for (int b = 0; b < 3; ++b)
            vips_linear(three[b], &scaled[b], &scale[b], &offset[b], 1, nullptr);
        if (vips_bandjoin(scaled, &bands, 3, nullptr) || vips_cast(bands, &out, VIPS_FORMAT_UCHAR, nullptr))
            return 1;
        // libvips evaluates lazily, so most of the pixel work happens in this save.
        if (vips_jpegsave(out, target.c_str(), "Q", 90, nullptr)) return 1;
        for (VipsImage* im :
             {xyz, noise, mixed, bands, out, three[0], three[1], three[2], scaled[0], scaled[1], scaled[2]})
            g_object_unref(im);
    }
    fmt::print("generated {} photos in {}\n", count_photos(folder), (folder / "photos").string());
    return 0;
}

// Old thumbnails are removed first, so none can be reused and the time covers making each one.
int run(const fs::path& folder, unsigned workers) {
    ensure_vips_started();
    const fs::path thumbs = folder / fmt::format("thumbs-{}", workers);
    fs::remove_all(thumbs);
    fs::create_directories(thumbs);
    // Twice the worker count is passed on: 4 workers set 8 here, while the printed line still says
    // 4.
    set_parallelism_for_test(workers * 2);
    const auto g = mark_starting("bench");
    const auto start = std::chrono::steady_clock::now();
    // The key "bench" and the value from mark_starting tie this call to the status read below.
    // Both the time and that status count on the work being finished when the call returns.
    pregenerate("bench", g, thumbs, fs::canonical(folder / "photos"), 512,
                [](const fs::path&, bool) { return true; }, {});
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto status = get_status("bench");
    fmt::print("kestrova workers={} files={} failed={} seconds={:.2f} photos_per_s={:.2f} peak_rss={}MiB\n",
               workers, status.current, status.failed, s, status.current / s, peak_rss_mib());
    return status.failed == 0 ? 0 : 1;
}

int tool(const fs::path& folder, unsigned workers) {
    // The path is made absolute because the command changes into the photos folder, where a
    // relative output path would point elsewhere.
    const fs::path out = fs::absolute(folder) / fmt::format("tool-{}", workers);
    fs::remove_all(out);
    fs::create_directories(out);
    // Each process gets up to eight files, so 20 photos make three processes of 8, 8 and 4. Their
    // start-up time is part of the measured seconds.
    const std::string command =
        fmt::format("cd '{}' && ls *.jpg | xargs -P {} -n 8 vipsthumbnail --size 512 -o '{}/%s.jpg[Q=80]'",
                    (folder / "photos").string(), workers, out.string());
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t n = count_photos(folder);
    fmt::print("vipsthumbnail parallel={} files={} seconds={:.2f} photos_per_s={:.2f} peak_rss_one={}MiB\n",
               workers, n, s, n / s, peak_children_rss_mib());
    return 0;
}

} // namespace

// Exit code 2 means a wrong call, including an unknown mode, while 1 comes from a mode that
// failed.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: thumbnails_pregen generate|run|tool <folder> <count|workers>\n", stderr);
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path folder = argv[2];
    const int n = std::atoi(argv[3]);
    if (mode == "generate") return generate(folder, n);
    if (mode == "run") return run(folder, static_cast<unsigned>(n));
    if (mode == "tool") return tool(folder, static_cast<unsigned>(n));
    return 2;
}
