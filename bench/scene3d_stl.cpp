// STL loading, blob encoding and STL thumbnails against the standard tools on the same files, in one run.
//
//   scene3d_stl [--full] [--only binary|ascii|blob|thumbnails] [folder] [thumbnail count]
//
// With --full makes a 1 GiB binary STL (21,474,834 triangles) and a 256 MiB ASCII one (about 1.3 GB on disk),
// without it a sixteenth of each and 100 thumbnails; then prints per file: `dd bs=1M`
// of it (warm cache, best of five), coarse (budget 100,000) and full (5,000,000) viewer loads with their pass
// count, time per pass and in total as ratios to dd, and the peak RSS of each load (each in a child process
// of its own). Then into_ipc_bytes of a 5,000,000-triangle scene against one memcpy of its size, and N
// thumbnails (10,000-300,000 triangles, 256 px) against `assimp info` on the same files. Each load's scene
// and the first thumbnails get a digest, taken in one extra untimed run: equal digests, equal results.

#include "bench_timing.hpp"
#include "fixtures/stl_builder.hpp"
#include "scene3d/mesh_preview.hpp"
#include "scene3d/viewer_scene.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_seconds(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) fmt::print(stderr, "failed: {}\n", command);
    return seconds_since(start);
}

// A wavy surface of about `triangles` triangles, written record by record (never held whole).
void write_binary(const fs::path& path, std::uint64_t triangles) {
    std::ofstream out(path, std::ios::binary);
    char header[84] = {};
    const auto count = static_cast<std::uint32_t>(triangles);
    std::memcpy(header + 80, &count, 4);
    out.write(header, 84);
    const auto side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(triangles) / 2)) + 1;
    char record[50] = {};
    for (std::uint64_t i = 0; i < triangles; ++i) {
        const std::uint64_t q = i / 2, x = q % side, y = q / side;
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        auto h = [&](float a, float b) { return std::sin(a * 0.01f) * std::cos(b * 0.013f) * 50.0f; };
        float c[9];
        if (i % 2 == 0) {
            const float v[9] = {fx,     fy,     h(fx, fy),        fx + 1, fy, h(fx + 1, fy),
                                fx + 1, fy + 1, h(fx + 1, fy + 1)};
            std::memcpy(c, v, sizeof c);
        } else {
            const float v[9] = {fx, fy,     h(fx, fy),    fx + 1, fy + 1, h(fx + 1, fy + 1),
                                fx, fy + 1, h(fx, fy + 1)};
            std::memcpy(c, v, sizeof c);
        }
        std::memcpy(record + 12, c, 36);
        out.write(record, 50);
    }
}

void write_ascii(const fs::path& path, std::uint64_t max_bytes) {
    std::ofstream out(path, std::ios::binary);
    out << "solid bench\n";
    std::uint64_t written = 12;
    for (std::uint64_t i = 0; written < max_bytes - 200; ++i) {
        const float x = static_cast<float>(i % 4096), y = static_cast<float>(i / 4096);
        const std::string facet = fmt::format("facet normal 0 0 1\n outer loop\n  vertex {} {} {}\n  vertex "
                                              "{} {} {}\n  vertex {} {} {}\n endloop\nendfacet\n",
                                              x, y, std::sin(x * 0.01f), x + 1, y, std::sin((x + 1) * 0.01f),
                                              x, y + 1, std::sin(x * 0.01f));
        out << facet;
        written += facet.size();
    }
    out << "endsolid bench\n";
}

// Runs one viewer load in a child process; prints time, passes and peak RSS.
void measure_load(const fs::path& path, std::size_t budget, bool coarse, double dd) {
    std::fflush(stdout); // the child must not print the parent's buffered lines again
    const pid_t child = ::fork();
    if (child == 0) {
        int passes = 0;
        mesh_preview::set_pass_hook_for_test([&] { ++passes; });
        viewer_scene::BudgetGuard guard(budget, !coarse);
        const auto start = Clock::now();
        auto scene = mesh_preview::load_stl_viewer_scene(path);
        const double t = seconds_since(start);
        const int timed_passes = passes;
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::string answer = scene ? std::string() : scene.error();
        if (scene) {
            scene = fail(std::string()); // freed before the untimed load; the peak is already taken
            auto again = mesh_preview::load_stl_viewer_scene(path);
            answer = !again
                         ? again.error()
                         : fmt::format("{} triangles, sampled {}, {}", again->primitiveCount, again->sampled,
                                       bench::Digest().add(again->vertices).add(again->indices).text());
        }
        fmt::print("  {:6} budget {:>9}: {:7.2f} s, {} passes, {:5.2f} s/pass = {:4.2f}x dd per pass, "
                   "{:5.2f}x dd in "
                   "total, peak RSS {} MiB, {}\n",
                   coarse ? "coarse" : "full", budget, t, timed_passes, t / std::max(timed_passes, 1),
                   t / std::max(timed_passes, 1) / dd, t / dd, usage.ru_maxrss / 1024, answer);
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

void bench_file(const fs::path& path) {
    // One dd takes a few hundredths of a second, so a single run swings with the machine's load: the
    // baseline is the best of five on the warm file, its slowest run printed beside.
    const std::string dd_command = fmt::format("dd if='{}' of=/dev/null bs=1M status=none", path.string());
    run_seconds(dd_command); // warm the cache
    double dd = 1e300, slowest = 0;
    for (int i = 0; i < 5; ++i) {
        const double t = run_seconds(dd_command);
        dd = std::min(dd, t);
        slowest = std::max(slowest, t);
    }
    fmt::print("{} ({} MiB): dd bs=1M best of 5 {:.3f} s (slowest {:.3f} s)\n", path.filename().string(),
               fs::file_size(path) >> 20, dd, slowest);
    measure_load(path, 100'000, true, dd);
    measure_load(path, 5'000'000, false, dd);
}

void bench_blob() {
    viewer_scene::ViewerScene s;
    s.format = "stl";
    s.primitiveMode = "triangles";
    s.vertexCount = 2'500'000;
    s.primitiveCount = 5'000'000;
    s.vertices.assign(s.vertexCount * 6, 0.5f);
    s.indices.assign(s.primitiveCount * 3, 7);
    const std::size_t bytes = s.vertices.size() * 4 + s.indices.size() * 4;
    std::vector<std::uint8_t> source(bytes, 1);
    // The blob is fresh memory, so the copy goes to fresh memory too; a copy to touched memory is printed
    // beside.
    auto* fresh = static_cast<std::uint8_t*>(std::malloc(bytes));
    // The barriers keep the compiler from dropping copies whose target is never read.
    auto start = Clock::now();
    std::memcpy(fresh, source.data(), bytes);
    asm volatile("" : : "r"(fresh) : "memory");
    const double copy = seconds_since(start);
    start = Clock::now();
    std::memcpy(fresh, source.data(), bytes);
    asm volatile("" : : "r"(fresh) : "memory");
    const double warm = seconds_since(start);
    std::free(fresh);
    start = Clock::now();
    auto blob = viewer_scene::into_ipc_bytes(std::move(s));
    const double encode = seconds_since(start);
    fmt::print(
        "into_ipc_bytes of 5,000,000 triangles ({} MiB): {:.3f} s, one memcpy to fresh memory {:.3f} s "
        "(ratio {:.2f}), to touched memory {:.3f} s (ratio {:.2f})\n",
        bytes >> 20, encode, copy, encode / copy, warm, encode / warm);
}

void bench_thumbnails(const fs::path& folder, unsigned count) {
    std::mt19937 random(28);
    std::vector<fs::path> files;
    for (unsigned i = 0; i < count; ++i) {
        files.push_back(folder / fmt::format("thumb-{}.stl", i));
        write_binary(files.back(), 10'000 + random() % 290'001);
    }
    auto start = Clock::now();
    for (const auto& f : files)
        if (auto image = mesh_preview::render_stl_thumbnail(f, 256); !image)
            fmt::print(stderr, "{}\n", image.error());
    const double ours = seconds_since(start);
    start = Clock::now();
    for (const auto& f : files)
        run_seconds(fmt::format("assimp info '{}' >/dev/null 2>&1", f.string()));
    const double assimp = seconds_since(start);
    bench::Digest digest;
    for (std::size_t i = 0; i < std::min<std::size_t>(files.size(), 10); ++i)
        if (auto image = mesh_preview::render_stl_thumbnail(files[i], 256)) digest.add(image->pixels);
    fmt::print(
        "{} STL thumbnails at 256 px: {:.1f} per second; assimp info {:.1f} per second; ratio {:.2f}; first "
        "ten {}\n",
        count, count / ours, count / assimp, assimp / ours, digest.text());
    for (const auto& f : files)
        fs::remove(f);
}

} // namespace

int main(int argc, char** argv) {
    bool full = false;
    std::string only; // one row for a profiler
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full") == 0)
            full = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else
            args.emplace_back(argv[i]);
    }
    auto wanted = [&](std::string_view row) {
        return only.empty() || row.find(only) != std::string_view::npos;
    };
    const fs::path folder =
        !args.empty() ? fs::path(args[0]) : fs::temp_directory_path() / "kestrova-scene3d-bench";
    const unsigned thumbnails = args.size() > 1 ? static_cast<unsigned>(std::stoul(args[1]))
                                : full          ? 1000
                                                : 100;
    const std::uint64_t scale = full ? 1 : 16;
    fs::create_directories(folder);
    const fs::path binary = folder / fmt::format("large-binary-{}.stl", scale);
    const fs::path ascii = folder / fmt::format("large-ascii-{}.stl", scale);
    if (!fs::exists(binary)) write_binary(binary, mesh_preview::kStlMaxTriangles / scale);
    if (!fs::exists(ascii)) write_ascii(ascii, (std::uint64_t{256} << 20) / scale);
    if (wanted("binary")) bench_file(binary);
    if (wanted("ascii")) bench_file(ascii);
    if (wanted("blob")) bench_blob();
    if (wanted("thumbnails")) bench_thumbnails(folder, thumbnails);
}
