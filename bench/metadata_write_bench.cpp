// Measures the metadata writes and reads against the standard tools on the same JPEGs in one run:
//   the safe write (preflight, backup, write, read-back) and the bare write against one `exiv2 -M… -M…`
//   process over copies of the files; the inspection against one `exiftool -j -G1 -a`; the preflight
//   against `cat` of the files (warm cache). Peak memory of the safe write is measured in a child process.
//   The bare write is also set beside its floor: the same bytes written to a sibling, synced, renamed and the
//   folder synced, per file; and beside `exiv2 -M` followed by `sync -f`, since each of its calls is durable
//   when it answers and the tool syncs nothing. Each round starts from fresh copies and runs every side, in
//   turns first and last.
// metadata_write_bench WORKDIR [--full] [--rounds N] (40 files of 2 MP by default, 1,000 of 6 MP with --full;
// 3 rounds).
#include "metadata/inspection.hpp"
#include "metadata/metadata_copies.hpp"
#include "metadata/metadata_write.hpp"
#include "metadata/original_writes.hpp"

#include "bench_timing.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

struct ChildRun {
    double ms = 0;
    long peak_kb = 0, start_kb = 0;
};

// `measured` in a child, for its own peak memory. `warm` first loads the libraries' code and state, which
// are the same for any file and any count.
ChildRun in_child(const std::function<void()>& warm, const std::function<void()>& measured) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    std::fflush(stdout); // the child's copy of the buffer must not be written twice
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        warm();
        const long start_kb = bench::resident_kb();
        const double ms = once_ms(measured);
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
    ChildRun out;
    std::sscanf(buffer, "%lf %ld %ld", &out.ms, &out.peak_kb, &out.start_kb);
    return out;
}

ChildRun safe_write_in_child(const fs::path& warm_root, const fs::path& root,
                             const metadata::MetadataRequest& warm_request,
                             const metadata::MetadataRequest& request, std::size_t count) {
    return in_child(
        [&] {
            (void)metadata::write_metadata_expert(
                warm_root, warm_request,
                revisions_of(metadata::preflight_metadata_write(warm_root, warm_request)));
        },
        [&] {
            const auto expected = revisions_of(metadata::preflight_metadata_write(root, request));
            auto r = metadata::write_metadata_expert(root, request, expected);
            if (r.successCount != count)
                fmt::print(stderr, "safe write incomplete: {}\n",
                           r.errors.empty() ? "" : r.errors[0].errorMessage);
        });
}

// What any replace of the file costs without the metadata work: its bytes written to a sibling, synced,
// renamed over it and the folder synced.
void synced_rewrite(const fs::path& file) {
    const std::string bytes = [&] {
        std::string out(fs::file_size(file), '\0');
        std::FILE* in = std::fopen(file.c_str(), "rb");
        if (in) {
            out.resize(std::fread(out.data(), 1, out.size(), in));
            std::fclose(in);
        }
        return out;
    }();
    // Appended piece by piece: `"." + s` makes GCC 12 warn falsely (-Wrestrict) at -O3.
    std::string name(1, '.');
    name += file.filename().string();
    name += ".floor";
    const fs::path temporary = file.parent_path() / name;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    (void)::fsync(fd);
    ::close(fd);
    std::error_code ec;
    fs::rename(temporary, file, ec);
    const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

} // namespace

int main(int argc, char** argv) {
    bench::RoundArguments args;
    if (!bench::round_arguments(argc, argv, args)) {
        fmt::print(stderr, "usage: metadata_write_bench WORKDIR [--full] [--rounds N]\n");
        return 2;
    }
    const std::size_t count = args.full ? 1000 : 40;
    const int width = args.full ? 3000 : 1732, height = args.full ? 2000 : 1155;
    const fs::path work = fs::absolute(args.folder) / fmt::format("writes-{}", count);
    fs::remove_all(work);
    const auto originals = make_photos(work / "originals", count, width, height);
    const fs::path lib = work / "lib", bare = work / "bare", tools = work / "tools", floor = work / "floor",
                   tools_synced = work / "tools-synced";
    std::uintmax_t largest = 0;
    for (const auto& f : originals)
        largest = std::max(largest, fs::file_size(f));
    fmt::print("{} JPEGs of {} x {} px, {:.1f} MB each, {} rounds\n", count, width, height, largest / 1e6,
               args.rounds);

    const fs::path warm = work / "warm";
    fs::create_directories(warm);
    run_shell(fmt::format("vips black {} 8 8 --bands 3", quoted(warm / "tiny.jpg")));
    const auto warm_root = fs::canonical(warm);
    const auto warm_request = request_for({warm / "tiny.jpg"});
    const auto request = request_for(originals);
    const MetadataEntry entry{.tags = std::vector<std::string>{"Berg", "See"}, .description = "Ufer"};

    bench::Spread exiv2, exiv2_sync, safe, apply, synced, exiftool, inspect, cat, preflight;
    long peak_kb = 0;
    for (int round = 0; round < args.rounds; ++round) {
        const bool reversed = round % 2 == 1;
        // Every writer gets copies of its own, made before any side is timed.
        fresh_copies(originals, tools);
        fresh_copies(originals, tools_synced);
        fresh_copies(originals, floor);
        fresh_copies(originals, lib);
        fresh_copies(originals, bare);
        const auto root = fs::canonical(lib);
        bench::timed_in_turn(
            reversed, work,
            {{&exiv2, bench::timed([&] {
                  run_shell(fmt::format(
                      "exiv2 -q -M'set Xmp.dc.subject Berg' -M'set Xmp.dc.description Ufer' {}/*.jpg",
                      quoted(tools)));
              })},
             {&exiv2_sync, bench::timed([&] {
                  run_shell(
                      fmt::format("exiv2 -q -M'set Xmp.dc.subject Berg' -M'set Xmp.dc.description Ufer' "
                                  "{}/*.jpg && sync -f {}",
                                  quoted(tools_synced), quoted(tools_synced)));
              })},
             {&safe,
              [&] {
                  const ChildRun w = safe_write_in_child(warm_root, root, warm_request, request, count);
                  // The rise over the child's resident size when it started: the libraries' own
                  // pages are not the write's.
                  peak_kb = std::max(peak_kb, w.peak_kb - w.start_kb);
                  return w.ms;
              }},
             {&apply, bench::timed([&] {
                  for (const auto& f : originals)
                      if (!metadata::apply_metadata_entry(bare / f.filename(), entry))
                          fmt::print(stderr, "write failed\n");
              })},
             {&synced, bench::timed([&] {
                  for (const auto& f : originals)
                      synced_rewrite(floor / f.filename());
              })}});
        bench::timed_in_turn(
            reversed, work,
            {{&exiftool, bench::timed([&] {
                  run_shell(fmt::format("exiftool -q -j -G1 -a {}/*.jpg > /dev/null", quoted(lib)));
              })},
             {&inspect, bench::timed([&] {
                  for (const auto& f : originals)
                      if (!metadata::inspect_image_metadata(root / f.filename(), root))
                          fmt::print(stderr, "inspect failed\n");
              })}});
        // Warm cache: the files were just read by both sides above.
        bench::timed_in_turn(
            reversed, work,
            {{&cat, bench::timed([&] { run_shell(fmt::format("cat {}/*.jpg > /dev/null", quoted(lib))); })},
             {&preflight, bench::timed([&] {
                  auto r = metadata::preflight_metadata_write(root, request);
                  if (r.items.size() != count) fmt::print(stderr, "preflight incomplete\n");
              })}});
    }
    // The copy export of every file, for its peak: each worker holds one original and its new head at a time.
    fresh_copies(originals, lib);
    const auto export_root = fs::canonical(lib);
    const ChildRun exported =
        in_child([&] { (void)metadata::export_metadata_copies(warm_root, warm_request); },
                 [&] {
                     auto r = metadata::export_metadata_copies(export_root, request);
                     if (r.successCount != count) fmt::print(stderr, "export incomplete\n");
                 });
    const long export_peak_kb = exported.peak_kb - exported.start_kb;
    fmt::print("safe write; one exiv2 -M process: {} (target 3x)\n", bench::compared(safe, exiv2));
    fmt::print(
        "peak memory of the safe write: {:.1f} MB above its start at most ({:.1f}x the largest file)\n",
        peak_kb / 1e3, peak_kb * 1e3 / static_cast<double>(largest));
    fmt::print(
        "peak memory of the copy export: {:.1f} MB above its start ({:.1f}x the largest file), {:.0f} ms\n",
        export_peak_kb / 1e3, export_peak_kb * 1e3 / static_cast<double>(largest), exported.ms);
    fmt::print("apply_metadata_entry; one exiv2 -M process: {} (target 1.5x)\n",
               bench::compared(apply, exiv2));
    fmt::print("apply_metadata_entry; one exiv2 -M process + sync -f: {}\n",
               bench::compared(apply, exiv2_sync));
    fmt::print("floor; one exiv2 -M process: {}; with sync -f: {}\n", bench::compared(synced, exiv2),
               bench::compared(synced, exiv2_sync));
    fmt::print(
        "apply_metadata_entry; write + fsync + rename + folder fsync of the same bytes: {} ({:.2f} ms per "
        "file for that floor)\n",
        bench::compared(apply, synced), synced.median() / static_cast<double>(count));
    fmt::print("exiftool -j -G1 -a; inspection: {} (its time over ours, target 3x)\n",
               bench::compared(exiftool, inspect));
    fmt::print("preflight; cat of the files: {} (target 2x)\n", bench::compared(preflight, cat));
    fs::remove_all(work);
    return 0;
}
