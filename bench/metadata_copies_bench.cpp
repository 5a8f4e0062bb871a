// Measures the restore of a backup run against `cp` of the same files, and the copy export against `cp` plus
// one `exiv2 -M` process over the copies, on the same JPEGs in one run:
// metadata_copies_bench WORKDIR [--full] (100 files by default, 1,000 with --full).
#include "core/ids.hpp"
#include "library/relative_path.hpp"
#include "library_generator.hpp"
#include "metadata/backup_restore.hpp"
#include "metadata/backup_runs.hpp"
#include "metadata/metadata_copies.hpp"

#include "bench_timing.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace kestrova;
using bench::once_ms;
using bench::quoted;
using bench::run_shell;

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: metadata_copies_bench WORKDIR [--full]\n");
        return 2;
    }
    const bool full = argc > 2 && std::string(argv[2]) == "--full";
    const std::size_t count = full ? 1000 : 100;
    const fs::path work = fs::absolute(argv[1]) / fmt::format("copies-{}", count);
    fs::remove_all(work);
    const fs::path root = work / "lib", plain = work / "plain";
    bench::make_jpegs(root, count);
    fs::create_directories(plain);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(root))
        if (e.is_regular_file()) files.push_back(e.path());
    const auto canonical_root = fs::canonical(root);

    // A backup run of every file, as a safe write would have made it.
    const std::string run = ids::new_uuid_v4();
    std::vector<metadata::MetadataBackupItem> items;
    for (const auto& f : files) {
        auto backup = metadata::backup_path_for(canonical_root, run, canonical_root / f.filename());
        fs::copy_file(f, backup->backup);
        items.push_back(
            {backup->relative, fmt::format(".kestrova-metadata-backups/{}/{}", run, backup->relative)});
    }
    (void)metadata::save_backup_manifest(canonical_root, run, items);

    const double cp_ms =
        once_ms([&] { run_shell(fmt::format("cp {}/*.jpg {}", quoted(root), quoted(plain))); });
    const double restore_ms = once_ms([&] {
        auto r = metadata::restore_metadata_backup_run(canonical_root, run);
        if (!r || r->successCount != count) fmt::print(stderr, "restore incomplete\n");
    });
    fmt::print("restore of {} files: {:.1f} ms; cp of the files: {:.1f} ms ({:.2f}x)\n", count, restore_ms,
               cp_ms, restore_ms / cp_ms);

    metadata::MetadataRequest request;
    for (const auto& f : files)
        request.emplace_back(
            f.filename().string(),
            MetadataEntry{.tags = std::vector<std::string>{"Berg", "See"}, .description = "Ufer"});
    const double export_ms = once_ms([&] {
        auto r = metadata::export_metadata_copies(canonical_root, request);
        if (r.successCount != count) fmt::print(stderr, "export incomplete: {} errors\n", r.errors.size());
    });
    fs::remove_all(plain);
    fs::create_directories(plain);
    const double tools_ms = once_ms([&] {
        run_shell(fmt::format("cp {}/*.jpg {}", quoted(root), quoted(plain)));
        run_shell(fmt::format("exiv2 -q -M'set Xmp.dc.subject Berg' -M'set Xmp.dc.description Ufer' {}/*.jpg",
                              quoted(plain)));
    });
    fmt::print("export of {} copies: {:.1f} ms; cp + one exiv2 -M: {:.1f} ms ({:.2f}x)\n", count, export_ms,
               tools_ms, export_ms / tools_ms);
    fs::remove_all(work);
    return 0;
}
