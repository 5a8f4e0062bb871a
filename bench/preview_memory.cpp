// Peak resident memory added by eight editor previews of one large PNG made at the same time, beside the
// size of one full decode. The previews run in a fresh process so the PNG's own making does not count.
// Default 4000 x 2500; --full for 100 megapixels (10000 x 10000); KESTROVA_PREVIEWS sets the count (8).

#include "bench_timing.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "metadata/image_editing.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrova;
namespace fs = std::filesystem;

const int kPreviews =
    std::max(1, std::getenv("KESTROVA_PREVIEWS") ? std::atoi(std::getenv("KESTROVA_PREVIEWS")) : 8);

int run_previews(const char* file) {
    if (!test::start_vips()) return 1;
    const long before = bench::peak_rss_kib();
    std::vector<int> ok(kPreviews, 0);
    const auto t0 = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kPreviews; ++i)
            threads.emplace_back([&, i] { ok[i] = image_editing::load_editor_preview(file).has_value(); });
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const long after = bench::peak_rss_kib();
    int failed = 0;
    for (int v : ok)
        failed += v ? 0 : 1;
    std::printf("  %d previews in %.0f ms, peak resident %+.0f MB (%ld -> %ld kB)%s\n", kPreviews, ms,
                (after - before) / 1024.0, before, after, failed ? "  FAILED" : "");
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "run") == 0) return run_previews(argv[2]);
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const int width = full ? 10000 : 4000, height = full ? 10000 : 2500;
    test::TempDir dir;
    const auto file = dir / "large.png";
    if (!test::write_picture(file, width, height, 4, ".png")) return 1;
    std::printf("%d editor previews of a %d x %d RGBA PNG of %.0f MB (one full decode %.0f MB)\n", kPreviews,
                width, height, static_cast<double>(fs::file_size(file)) / 1e6,
                static_cast<double>(width) * height * 4 / 1e6);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/proc/self/exe", "preview_memory", "run", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
