// Export of an edited copy (tone, 3 degrees, perspective 0.2, crop) against a libvips chain of the same
// steps at the same thread count, each in its own child process so its peak resident memory can be read.
// Default 2000 x 1500; --full for 24 megapixels. Five runs of each, interleaved; the spread is printed.

#include "bench_timing.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "metadata/edit_render.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <vips/vips.h>

namespace {

using namespace kestrova;
namespace fs = std::filesystem;

// What the parent learns about one child: wall time, CPU time summed over its threads, and peak
// resident memory in KiB. The run counts as failed until a clean exit is seen.
struct Run {
    double ms = 0, cpu_ms = 0;
    long peak_kb = 0;
    bool ok = false;
};

// Runs this program again in `mode` on the picture (a fresh process: libvips' threads do not survive a
// fork); its wall time and peak resident memory.
Run in_child(const char* mode, const fs::path& source, const fs::path& target, int width, int height) {
    // Started before the fork, so process start and libvips start-up count in the wall time of
    // both sides alike.
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    // The name, mode, two paths and two sizes make six arguments, which is how main recognises a
    // child. execl returns only on failure; _exit then ends the child without running the parent's
    // exit handlers or flushing its copied output buffers, and 127 marks the run as failed.
    if (pid == 0) {
        const std::string w = std::to_string(width), h = std::to_string(height);
        ::execl("/proc/self/exe", "edit_export", mode, source.c_str(), target.c_str(), w.c_str(), h.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would give the largest
    // peak among all children waited for so far.
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Seconds and microseconds to milliseconds: 1 s and 250000 us give 1250.
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    r.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    r.peak_kb = usage.ru_maxrss;
    // A child killed by a signal has no exit status, hence the check for a normal exit first.
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The angle and the crop fractions match the constants in vips_chain; change them together or the
// two sides no longer do comparable work.
image_editing::ImageEditParameters edit() {
    image_editing::ImageEditParameters p;
    p.brightness = 0.2, p.contrast = 0.1, p.saturation = 0.1, p.shadows = 0.1, p.highlights = -0.1;
    p.rotationDegrees = 3, p.verticalPerspective = 0.2;
    p.cropX = 0.1, p.cropY = 0.1, p.cropWidth = 0.8, p.cropHeight = 0.8;
    return p;
}

constexpr int kRuns = 5;

// hardware_concurrency may answer 0 when unknown, which the clamp turns into 1; 16 processors give
// 4.
unsigned thread_count() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// The steps stop at the first failure, leaving later pointers null for the clean-up. libvips
// mostly builds a pipeline here and computes the pixels while the JPEG is saved. The identity
// table leaves values unchanged but still costs a lookup per sample. For 2000 x 1500 the crop is
// 1600 x 1200 from (200, 150), which fits because the rotation enlarges the canvas.
bool vips_chain(const fs::path& source, const fs::path& target, int width, int height) {
    VipsImage *in = nullptr, *turned = nullptr, *cropped = nullptr, *lut = nullptr, *toned = nullptr;
    bool ok = vips_jpegload(source.c_str(), &in, nullptr) == 0 &&
              vips_similarity(in, &turned, "angle", 3.0, "interpolate", vips_interpolate_bilinear_static(),
                              nullptr) == 0 &&
              vips_extract_area(turned, &cropped, width / 10, height / 10, width * 8 / 10, height * 8 / 10,
                                nullptr) == 0 &&
              vips_identity(&lut, nullptr) == 0 && vips_maplut(cropped, &toned, lut, nullptr) == 0 &&
              vips_jpegsave(toned, target.c_str(), "Q", 94, nullptr) == 0;
    // Each libvips operation holds its own references to its inputs, so the order of release does
    // not matter.
    for (VipsImage* image : {in, turned, cropped, lut, toned})
        if (image) g_object_unref(image);
    return ok;
}

} // namespace

// Serves as both parent and child: with six arguments it does one export and reports through its
// exit status, otherwise it makes the source picture and starts the children.
int main(int argc, char** argv) {
    if (argc == 6) { // a child run: mode, source, target, width, height
        if (!test::start_vips()) return 1;
        // Must come before the pipeline runs; both modes pass here, which gives them the same
        // thread count.
        vips_concurrency_set(static_cast<int>(thread_count()));
        if (std::strcmp(argv[1], "ours") == 0)
            return edit_render::export_edited_image(argv[2], argv[3], edit()) ? 0 : 1;
        return vips_chain(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5])) ? 0 : 1;
    }
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const int width = full ? 6000 : 2000, height = full ? 4000 : 1500;
    if (!test::start_vips()) return 1;
    test::TempDir dir;
    const auto source = dir / "source.jpg";
    if (!test::write_picture(source, width, height, 3, ".jpg")) return 1;
    const unsigned threads = thread_count();
    // Three bytes per pixel: 9 MB by default, 72 MB with --full.
    const double decoded_mb = static_cast<double>(width) * height * 3 / 1e6;
    std::printf(
        "edited copy of %d x %d JPEG, %u threads (decoded source %.0f MB), %d runs each, interleaved\n",
        width, height, threads, decoded_mb, kRuns);
    // The machine may be shared: runs alternate, and each run's ratio is against its neighbouring chain run.
    std::vector<double> ours_ms, chain_ms, ratios, ours_cpu, chain_cpu;
    long ours_peak = 0, chain_peak = 0;
    bool ok = true;
    for (int i = 0; i < kRuns; ++i) {
        // Removing the last outputs lets each run create its file anew instead of overwriting one.
        fs::remove(dir / "ours.jpg");
        fs::remove(dir / "vips.jpg");
        const auto ours = in_child("ours", source, dir / "ours.jpg", width, height);
        const auto chain = in_child("vips", source, dir / "vips.jpg", width, height);
        ok = ok && ours.ok && chain.ok;
        // Each ratio pairs neighbours, 300 ms against 200 ms giving 1.5, so a slow spell of the
        // machine affects both halves.
        ours_ms.push_back(ours.ms), chain_ms.push_back(chain.ms), ratios.push_back(ours.ms / chain.ms);
        ours_cpu.push_back(ours.cpu_ms), chain_cpu.push_back(chain.cpu_ms);
        ours_peak = std::max(ours_peak, ours.peak_kb), chain_peak = std::max(chain_peak, chain.peak_kb);
    }
    // Sorts its own copy, leaving the caller's order alone. The list must not be empty; with five
    // runs, index 2 is the true median.
    auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
    };
    // The middle value of r is the median of the paired ratios, which can differ from the ratio of
    // the two medians.
    const auto o = spread(ours_ms), c = spread(chain_ms), r = spread(ratios);
    const auto oc = spread(ours_cpu), cc = spread(chain_cpu);
    std::printf("                   min / median / max ms wall, median ms CPU\n");
    std::printf("  kestrova export  %7.1f %7.1f %7.1f  cpu %7.1f  peak %5.0f MB%s\n", o[0], o[1], o[2], oc[1],
                ours_peak / 1024.0, ok ? "" : "  FAILED");
    std::printf("  libvips chain    %7.1f %7.1f %7.1f  cpu %7.1f  peak %5.0f MB\n", c[0], c[1], c[2], cc[1],
                chain_peak / 1024.0);
    std::printf("  ratio %.2f / %.2f / %.2f x time, %.2f x the decoded source in memory\n", r[0], r[1], r[2],
                ours_peak / 1024.0 / decoded_mb);
    return ok ? 0 : 1;
}
