// Measures the metadata writes and reads against the standard tools on the same JPEGs in one run:
//   the safe write (preflight, backup, write, read-back) and the bare write against one `exiv2 -M… -M…`
//   process over copies of the files; the inspection against one `exiftool -j -G1 -a`; the preflight
//   against `cat` of the files (warm cache). Peak memory of the safe write is measured in a child process.
// metadata_write_bench WORKDIR [--full] (40 files of 2 MP by default, 1,000 of 6 MP with --full).
#include "metadata/inspection.hpp"
#include "metadata/metadata_write.hpp"
#include "metadata/original_writes.hpp"

#include "bench_timing.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrova;
using bench::once_ms;
using bench::quoted;
using bench::run_shell;

namespace {

// Camera-like JPEGs: noise compresses about as badly as a detailed photo, so sizes are realistic.
std::vector<fs::path> make_photos(const fs::path& folder, std::size_t count, int width, int height) {
    fs::create_directories(folder);
    const fs::path noise = folder.parent_path() / "noise.v", tmpl = folder.parent_path() / "template.jpg";
    run_shell(fmt::format("vips gaussnoise {} {} {} --mean 128 --sigma 40", quoted(noise), width, height));
    run_shell(fmt::format("vips bandjoin '{} {} {}' {}.v", noise.string(), noise.string(), noise.string(),
                          (folder.parent_path() / "colour").string()));
    run_shell(fmt::format("vips cast {}.v {}'[Q=90]' uchar", (folder.parent_path() / "colour").string(),
                          tmpl.string()));
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < count; ++i) {
        files.push_back(folder / fmt::format("IMG_{:05}.jpg", i));
        fs::copy_file(tmpl, files.back(), fs::copy_options::overwrite_existing);
    }
    return files;
}

void fresh_copies(const std::vector<fs::path>& from, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& f : from)
        fs::copy_file(f, folder / f.filename());
}

metadata::MetadataRequest request_for(const std::vector<fs::path>& files) {
    metadata::MetadataRequest request;
    for (const auto& f : files)
        request.emplace_back(
            f.filename().string(),
            MetadataEntry{.tags = std::vector<std::string>{"Berg", "See"}, .description = "Ufer"});
    return request;
}

metadata::ExpectedRevisions revisions_of(const metadata::MetadataPreflightResult& preflight) {
    metadata::ExpectedRevisions out;
    for (const auto& item : preflight.items)
        out.emplace_back(item.imagePath, item.revision);
    return out;
}

long resident_kb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    std::fclose(status);
    return kb;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: metadata_write_bench WORKDIR [--full]\n");
        return 2;
    }
    const bool full = argc > 2 && std::string(argv[2]) == "--full";
    const std::size_t count = full ? 1000 : 40;
    const int width = full ? 3000 : 1732, height = full ? 2000 : 1155;
    const fs::path work = fs::absolute(argv[1]) / fmt::format("writes-{}", count);
    fs::remove_all(work);
    const auto originals = make_photos(work / "originals", count, width, height);
    const fs::path lib = work / "lib", tools = work / "tools";
    std::uintmax_t largest = 0;
    for (const auto& f : originals)
        largest = std::max(largest, fs::file_size(f));
    fmt::print("{} JPEGs of {} x {} px, {:.1f} MB each\n", count, width, height, largest / 1e6);

    fresh_copies(originals, tools);
    const double exiv2_ms = once_ms([&] {
        run_shell(fmt::format("exiv2 -q -M'set Xmp.dc.subject Berg' -M'set Xmp.dc.description Ufer' {}/*.jpg",
                              quoted(tools)));
    });

    // The safe write in a child, for its own peak memory. A first write of a tiny file loads the libraries'
    // code and state, which are the same for any file and any count.
    const fs::path warm = work / "warm";
    fs::create_directories(warm);
    run_shell(fmt::format("vips black {} 8 8 --bands 3", quoted(warm / "tiny.jpg")));
    const auto warm_root = fs::canonical(warm);
    const auto warm_request = request_for({warm / "tiny.jpg"});
    fresh_copies(originals, lib);
    const auto root = fs::canonical(lib);
    const auto request = request_for(originals);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        (void)metadata::write_metadata_expert(
            warm_root, warm_request,
            revisions_of(metadata::preflight_metadata_write(warm_root, warm_request)));
        const long start_kb = resident_kb();
        const auto preflight = metadata::preflight_metadata_write(root, request);
        const auto expected = revisions_of(preflight);
        const double ms = once_ms([&] {
            auto r = metadata::write_metadata_expert(root, request, expected);
            if (r.successCount != count)
                fmt::print(stderr, "safe write incomplete: {}\n",
                           r.errors.empty() ? "" : r.errors[0].errorMessage);
        });
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const std::string line = fmt::format("{} {} {}", ms, usage.ru_maxrss, start_kb);
        (void)!::write(pipe_fds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buffer[128] = {};
    (void)!::read(pipe_fds[0], buffer, sizeof buffer - 1);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    double safe_ms = 0;
    long peak_kb = 0, start_kb = 0;
    std::sscanf(buffer, "%lf %ld %ld", &safe_ms, &peak_kb, &start_kb);
    fmt::print("safe write of {} files: {:.1f} ms; one exiv2 -M process: {:.1f} ms ({:.2f}x, target 3x)\n",
               count, safe_ms, exiv2_ms, safe_ms / exiv2_ms);
    // The rise over the child's resident size when it started: the libraries' own pages are not the write's.
    fmt::print(
        "peak memory of the safe write: {:.1f} MB, {:.1f} MB above its start ({:.1f}x the largest file)\n",
        peak_kb / 1e3, (peak_kb - start_kb) / 1e3, (peak_kb - start_kb) * 1e3 / static_cast<double>(largest));

    fresh_copies(originals, lib);
    const MetadataEntry entry{.tags = std::vector<std::string>{"Berg", "See"}, .description = "Ufer"};
    const double apply_ms = once_ms([&] {
        for (const auto& f : originals)
            if (!metadata::apply_metadata_entry(lib / f.filename(), entry))
                fmt::print(stderr, "write failed\n");
    });
    fmt::print("apply_metadata_entry of {} files: {:.1f} ms ({:.2f}x exiv2, target 1.5x)\n", count, apply_ms,
               apply_ms / exiv2_ms);

    const double exiftool_ms =
        once_ms([&] { run_shell(fmt::format("exiftool -q -j -G1 -a {}/*.jpg > /dev/null", quoted(lib))); });
    const double inspect_ms = once_ms([&] {
        for (const auto& f : originals)
            if (!metadata::inspect_image_metadata(root / f.filename(), root))
                fmt::print(stderr, "inspect failed\n");
    });
    fmt::print("inspection of {} files: {:.1f} ms; exiftool -j -G1 -a: {:.1f} ms ({:.2f}x its throughput, "
               "target 3x)\n",
               count, inspect_ms, exiftool_ms, exiftool_ms / inspect_ms);

    run_shell(fmt::format("cat {}/*.jpg > /dev/null", quoted(lib)));
    const double cat_ms =
        bench::best_ms(3, [&] { run_shell(fmt::format("cat {}/*.jpg > /dev/null", quoted(lib))); });
    const double preflight_ms = bench::best_ms(3, [&] {
        auto r = metadata::preflight_metadata_write(root, request);
        if (r.items.size() != count) fmt::print(stderr, "preflight incomplete\n");
    });
    fmt::print("preflight of {} files: {:.1f} ms; cat of the files: {:.1f} ms ({:.2f}x, target 2x)\n", count,
               preflight_ms, cat_ms, preflight_ms / cat_ms);
    fs::remove_all(work);
    return 0;
}
