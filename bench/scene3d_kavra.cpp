// The Kavra project reader against a plain read and `wc -l` of the same file, in one run.
//
//   scene3d_kavra [--full] [folder]
//
// Writes a project of grid meshes (with texture coordinates, hidden edges and some concave L-shaped faces)
// just under 64 MiB (the reader's size limit) with --full, an eighth of it without, then prints the best of
// three for a 256 KiB-buffered read of the whole file, `wc -l`, and parse_project. Figures are printed,
// never judged.

#include "bench_timing.hpp"
#include "scene3d/kavra_preview.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

// One grid mesh of n x n quads, plus an L-shaped concave hexagon over every 64th block of 2 x 2 cells.
void write_mesh(std::FILE* out, unsigned n, unsigned index) {
    const unsigned row = n + 1;
    fmt::print(out, "mesh part {}\nmaterial 0.8 0.7 0.6 1\nvertices {}\n", index, row * row);
    for (unsigned y = 0; y <= n; ++y)
        for (unsigned x = 0; x <= n; ++x)
            fmt::print(out, "v {:.4f} {:.4f} {:.4f}\n", x * 0.0625 + index, y * 0.0625,
                       ((x * 7 + y) % 13) * 0.01);
    fmt::print(out, "uvs {}\n", row * row);
    for (unsigned y = 0; y <= n; ++y)
        for (unsigned x = 0; x <= n; ++x)
            fmt::print(out, "uv {:.4f} {:.4f}\n", static_cast<double>(x) / n, static_cast<double>(y) / n);
    std::vector<unsigned> corners;
    for (unsigned y = 0; y + 2 <= n; y += 2)
        for (unsigned x = 0; x + 2 <= n; x += 2)
            if ((x / 2 + y / 2) % 64 == 0) corners.push_back(y * row + x);
    fmt::print(out, "faces {}\n", n * n + corners.size());
    for (unsigned y = 0; y < n; ++y)
        for (unsigned x = 0; x < n; ++x) {
            const unsigned a = y * row + x;
            fmt::print(out, "f 4 {} {} {} {}\n", a, a + 1, a + row + 1, a + row);
        }
    for (const unsigned a : corners)
        fmt::print(out, "f 6 {} {} {} {} {} {}\n", a, a + 2, a + row + 2, a + row + 1, a + 2 * row + 1,
                   a + 2 * row);
    fmt::print(out, "hidden_edges 2\nh 0\nh 1\nendmesh\n");
}

// Meshes until the next would pass `target`; the count is written last into its fixed-width field.
void write_project(const fs::path& path, std::uint64_t target) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    constexpr unsigned kGrid = 200;
    fmt::print(out, "KAVRA_PROJECT 0.1\nscene Bench\n");
    const long count_at = std::ftell(out);
    fmt::print(out, "meshes 0000\n");
    unsigned meshes = 0;
    for (long last = 0, before = std::ftell(out);
         static_cast<std::uint64_t>(before + last + last / 8) <= target; ++meshes) {
        write_mesh(out, kGrid, meshes);
        last = std::ftell(out) - before;
        before = std::ftell(out);
    }
    std::fseek(out, count_at, SEEK_SET);
    fmt::print(out, "meshes {:04}\n", meshes);
    std::fclose(out);
}

std::uint64_t raw_read(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buffer(262'144);
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
        total += static_cast<std::uint64_t>(n);
    ::close(fd);
    return total;
}

// FNV-1a over the vertex and index bytes, so a faster reader can be checked to build the same mesh.
std::uint64_t digest(const kavra_preview::PreviewMesh& mesh) {
    std::uint64_t h = 14695981039346656037ull;
    const auto mix = [&](const void* data, std::size_t size) {
        for (const auto* p = static_cast<const unsigned char*>(data); size-- > 0; ++p)
            h = (h ^ *p) * 1099511628211ull;
    };
    mix(mesh.vertices.data(), mesh.vertices.size() * sizeof(mesh.vertices[0]));
    mix(mesh.triangles.data(), mesh.triangles.size() * sizeof(mesh.triangles[0]));
    return h;
}

} // namespace

int main(int argc, char** argv) {
    bool full = false;
    fs::path folder = fs::temp_directory_path() / "kestrova-kavra-bench";
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--full")
            full = true;
        else
            folder = argv[i];
    }
    fs::create_directories(folder);
    const fs::path file = folder / "bench.kavra";
    write_project(file, full ? 67'000'000 : 8'388'608);
    const auto size = fs::file_size(file);

    std::uint64_t read_bytes = 0;
    const double read_ms = bench::best_ms(3, [&] { read_bytes = raw_read(file); });
    const double wc_ms =
        bench::best_ms(3, [&] { bench::run_shell("wc -l " + bench::quoted(file) + " > /dev/null"); });
    std::optional<Result<kavra_preview::ParsedProject>> parsed;
    double parse_ms = 1e300;
    for (int run = 0; run < 3; ++run) {
        // The previous run's mesh is freed before the clock starts.
        parsed.reset();
        parse_ms = std::min(parse_ms, bench::once_ms([&] { parsed = kavra_preview::parse_project(file); }));
    }
    const std::string answer =
        *parsed ? fmt::format("{} vertices, {} triangles, digest {:016x}", (*parsed)->mesh.vertices.size(),
                              (*parsed)->mesh.triangles.size(), digest((*parsed)->mesh))
                : (*parsed).error();
    fmt::print("Kavra project {:.1f} MiB ({})\n", size / 1048576.0, answer);
    fmt::print("  raw read       {:9.1f} ms\n", read_ms);
    fmt::print("  wc -l          {:9.1f} ms\n", wc_ms);
    fmt::print("  parse_project  {:9.1f} ms  ratio to the raw read {:5.2f}, to wc -l {:5.2f}\n", parse_ms,
               parse_ms / read_ms, parse_ms / wc_ms);
    fs::remove(file);
    return read_bytes == size ? 0 : 1;
}
