// Measures the restore of a backup run against `cp` of the same files (and `cp` followed by `sync -f`, since
// the restore makes its copies durable and `cp` does not), both into an empty folder and over copies of the
// originals: a restore replaces files and so frees their blocks, which on a disk mounted with `discard` costs
// what `cp` into an empty folder never pays. And the copy export against `cp` plus one `exiv2 -M` process
// over the copies. Each round starts from fresh files and runs every side, in turns first and last:
// metadata_copies_bench WORKDIR [--full] [--rounds N] [--restore-only] (100 files by default, 1,000 with
// --full; 3 rounds; --restore-only leaves the export's sides out).
#include "core/ids.hpp"
#include "library/relative_path.hpp"
#include "library_generator.hpp"
#include "metadata/backup_restore.hpp"
#include "metadata/backup_runs.hpp"
#include "metadata/metadata_copies.hpp"

#include "bench_timing.hpp"

#include <fmt/format.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrova;
using bench::once_ms;
using bench::quoted;
using bench::run_shell;

namespace {

// The process's CPU time, its threads' included: beside the wall time it tells our own cost from the waits
// for the disk, which swing with whatever else the machine writes.
double cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A side timed whole, its CPU time added to `cpu`.
template <class F> std::function<double()> timed_with_cpu(bench::Spread& cpu, F f) {
    return [&cpu, f] {
        const double before = cpu_ms();
        const double wall = once_ms(f);
        cpu.add(cpu_ms() - before);
        return wall;
    };
}

void fresh_folder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
}

} // namespace

int main(int argc, char** argv) {
    bool restore_only = false;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--restore-only")
            restore_only = true;
        else
            rest.push_back(argv[i]);
    }
    bench::RoundArguments args;
    if (!bench::round_arguments(static_cast<int>(rest.size()), rest.data(), args)) {
        fmt::print(stderr, "usage: metadata_copies_bench WORKDIR [--full] [--rounds N] [--restore-only]\n");
        return 2;
    }
    const std::size_t count = args.full ? 1000 : 100;
    const fs::path work = fs::absolute(args.folder) / fmt::format("copies-{}", count);
    fs::remove_all(work);
    const fs::path source = work / "source", root = work / "lib", plain = work / "plain";
    bench::make_jpegs(source, count);
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(source))
        if (e.is_regular_file()) names.push_back(e.path().filename());

    metadata::MetadataRequest request;
    for (const auto& name : names)
        request.emplace_back(name.string(), MetadataEntry{.tags = std::vector<std::string>{"Berg", "See"},
                                                          .description = "Ufer"});

    bench::Spread restore, cp, cp_sync, cp_over, cp_over_sync, exported, tools, tools_sync, restore_cpu,
        export_cpu;
    for (int round = 0; round < args.rounds; ++round) {
        fresh_folder(root);
        for (const auto& name : names)
            fs::copy_file(source / name, root / name);
        const auto canonical_root = fs::canonical(root);
        // A backup run of every file, as a safe write would have made it.
        const std::string run = ids::new_uuid_v4();
        std::vector<metadata::MetadataBackupItem> items;
        for (const auto& name : names) {
            auto backup = metadata::backup_path_for(canonical_root, run, canonical_root / name);
            fs::copy_file(source / name, backup->backup);
            items.push_back(
                {backup->relative, fmt::format(".kestrova-metadata-backups/{}/{}", run, backup->relative)});
        }
        (void)metadata::save_backup_manifest(canonical_root, run, items);

        // The tools write into empty folders made beforehand: clearing one is no part of a copy.
        for (const char* folder : {"cp", "synced", "tools", "tools-synced", "over", "over-synced"})
            fresh_folder(plain / folder);
        const bool reversed = round % 2 == 1;
        const fs::path copied = plain / "cp", synced = plain / "synced", tooled = plain / "tools",
                       tooled_synced = plain / "tools-synced";
        // Copies of the originals that `cp` of the backups then replaces, as the restore replaces them.
        const fs::path over = plain / "over", over_synced = plain / "over-synced";
        for (const auto& name : names) {
            fs::copy_file(source / name, over / name);
            fs::copy_file(source / name, over_synced / name);
        }
        const fs::path backups = canonical_root / ".kestrova-metadata-backups" / run;
        bench::timed_in_turn(reversed, work,
                             {{&cp, bench::timed([&] {
                                   run_shell(fmt::format("cp {}/*.jpg {}", quoted(source), quoted(copied)));
                               })},
                              {&cp_sync, bench::timed([&] {
                                   run_shell(fmt::format("cp {}/*.jpg {} && sync -f {}", quoted(source),
                                                         quoted(synced), quoted(synced)));
                               })},
                              {&cp_over, bench::timed([&] {
                                   run_shell(fmt::format("cp {}/*.jpg {}", quoted(backups), quoted(over)));
                               })},
                              {&cp_over_sync, bench::timed([&] {
                                   run_shell(fmt::format("cp {}/*.jpg {} && sync -f {}", quoted(backups),
                                                         quoted(over_synced), quoted(over_synced)));
                               })},
                              {&restore, timed_with_cpu(restore_cpu, [&] {
                                   auto r = metadata::restore_metadata_backup_run(canonical_root, run);
                                   if (!r || r->successCount != count)
                                       fmt::print(stderr, "restore incomplete\n");
                               })}});
        if (restore_only) continue;
        bench::timed_in_turn(
            reversed, work,
            {{&tools, bench::timed([&] {
                  run_shell(fmt::format("cp {}/*.jpg {}", quoted(source), quoted(tooled)));
                  run_shell(fmt::format(
                      "exiv2 -q -M'set Xmp.dc.subject Berg' -M'set Xmp.dc.description Ufer' {}/*.jpg",
                      quoted(tooled)));
              })},
             // The export's copies are durable when it answers; the tools' are not until a sync.
             {&tools_sync, bench::timed([&] {
                  run_shell(fmt::format("cp {}/*.jpg {}", quoted(source), quoted(tooled_synced)));
                  run_shell(fmt::format("exiv2 -q -M'set Xmp.dc.subject Berg' -M'set Xmp.dc.description "
                                        "Ufer' {}/*.jpg && sync -f {}",
                                        quoted(tooled_synced), quoted(tooled_synced)));
              })},
             {&exported, timed_with_cpu(export_cpu, [&] {
                  auto r = metadata::export_metadata_copies(canonical_root, request);
                  if (r.successCount != count)
                      fmt::print(stderr, "export incomplete: {} errors\n", r.errors.size());
              })}});
    }
    fmt::print("{} rounds, {} files each\n", args.rounds, count);
    fmt::print("restore; cp: {}\n", bench::compared(restore, cp));
    fmt::print("restore; cp + sync -f: {}\n", bench::compared(restore, cp_sync));
    fmt::print("restore; cp over the originals: {}\n", bench::compared(restore, cp_over));
    fmt::print("restore; cp over the originals + sync -f: {}\n", bench::compared(restore, cp_over_sync));
    if (!restore_only) {
        fmt::print("export; cp + one exiv2 -M: {}\n", bench::compared(exported, tools));
        fmt::print("export; cp + one exiv2 -M + sync -f: {}\n", bench::compared(exported, tools_sync));
    }
    fmt::print("CPU time of the restore: {}; of the export: {}\n", restore_cpu.text(), export_cpu.text());
    fs::remove_all(work);
    return 0;
}
