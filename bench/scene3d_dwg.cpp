// DWG drawings of lines and arcs (four lines to one arc) written by the test writer as AC1018 and AC1032:
// a full load into line geometry against a raw read of the same file (`cat`), in one run.
//
//   scene3d_dwg [--full] [folder]
//
// 1,000,000 entities with --full, an eighth without. Every load runs in a child process of its own and prints
// its peak RSS. Figures are printed, never judged.

#include "bench_timing.hpp"
#include "fixtures/dwg_builder.hpp"
#include "scene3d/dwg_geometry.hpp"

#include <fmt/format.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

test::DwgDrawing lines_and_arcs(std::size_t count) {
    test::DwgDrawing d;
    d.model.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = static_cast<double>(i % 1000) * 3, y = static_cast<double>(i / 1000) * 3;
        dwg_geometry::Entity e;
        if (i % 5 == 4) {
            e.kind = dwg_geometry::EntityKind::Arc;
            e.points[0] = {x, y, 0};
            e.radius = 1;
            e.start = 0;
            e.end = 0.8; // eight segments, so a million entities stay within the geometry limit
        } else {
            e.kind = dwg_geometry::EntityKind::Line;
            e.points[0] = {x, y, 0};
            e.points[1] = {x + 2, y + 1, 0};
        }
        d.model.push_back(e);
    }
    return d;
}

void measure(const fs::path& file, double raw_ms) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        std::string answer;
        const double ms = bench::best_ms(3, [&] {
            auto lines = dwg_geometry::load_dwg_lines(file);
            answer = lines ? fmt::format("{} segments", lines->segments.size()) : lines.error();
        });
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        fmt::print("  {:<12} {:9.1f} ms  cat {:7.1f} ms  ratio {:6.2f}  peak RSS {:5} MiB  {}\n",
                   file.filename().string(), ms, raw_ms, ms / raw_ms, usage.ru_maxrss / 1024, answer);
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

} // namespace

int main(int argc, char** argv) {
    const auto args = bench::arguments(argc, argv, "kestrova-bench-dwg");
    const std::size_t count = args.full ? 1'000'000 : 125'000;
    fmt::print("DWG line load, {} lines and arcs\n", count);
    for (const char* version : {"AC1018", "AC1032"}) {
        const fs::path file = args.folder / fmt::format("{}.dwg", version);
        {
            // The drawing and the writer's bytes are gone before the load, so the peak is the reader's.
            std::ofstream out(file, std::ios::binary);
            out << test::write_dwg(lines_and_arcs(count), version).bytes;
        }
        ::malloc_trim(0);
        fmt::print("  {} file: {:.1f} MiB\n", version, static_cast<double>(fs::file_size(file)) / (1 << 20));
        measure(file, bench::command_ms("cat " + bench::quoted(file) + " > /dev/null"));
    }
    return 0;
}
