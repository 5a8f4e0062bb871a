// The duplicate search on generated photos (10 % byte copies, 10 % downscaled re-encodes), in one run:
//   cold (no previews, empty store) against `vipsthumbnail -s 512` at the same parallelism,
//   previews present with an empty store against decoding the same previews with the same workers,
//   fully warm against `jdupes -r` on the same tree (nothing decoded, the store untouched);
// each side three times (the warm search nine), interleaved, compared by medians.
// duplicates_bench WORKDIR [--full] (2,000 photos by default, 50,000 with --full; --count N for another
// size). With --memory N (500,000 by default) it takes only the peak memory of a search over N files: hard
// links of one small photo with their previews linked in place, so every table, the store and the result
// have that size.
#include "core/file_access.hpp"
#include "core/processors.hpp"
#include "core/thread_pool.hpp"
#include "duplicates/fingerprint_store.hpp"
#include "duplicates/search_run.hpp"
#include "thumbnails/kind_dispatch.hpp"
#include "thumbnails/representation.hpp"
#include "thumbnails/thumbnail_files.hpp"
#include "thumbnails/thumbnail_generation.hpp"

#include "bench_timing.hpp"
#include "fixtures/images.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrova;
using bench::quoted;

namespace {

// The search's own worker rule, so both sides decode with the same parallelism.
unsigned workers() {
    const unsigned p = available_processors();
    if (p == 0 || p <= 3) return 2;
    if (p <= 7) return p / 2;
    return 4;
}

template <class F> void in_parallel(std::size_t count, F&& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < workers(); ++w)
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++)
                work(i);
        });
}

// A random coarse pattern scaled up: every photo its own motif at the hash's 9 x 8 scale, and a downscale
// keeps it.
bool write_photo(const fs::path& file, int seed) {
    VipsImage* noise = nullptr;
    VipsImage* large = nullptr;
    VipsImage* bytes = nullptr;
    bool ok = vips_gaussnoise(&noise, 16, 12, "mean", 128.0, "sigma", 60.0, "seed", seed, nullptr) == 0 &&
              vips_resize(noise, &large, 30.0, "kernel", VIPS_KERNEL_CUBIC, nullptr) == 0 &&
              vips_cast_uchar(large, &bytes, nullptr) == 0;
    if (ok) {
        VipsImage* bands[3] = {bytes, bytes, bytes};
        VipsImage* rgb = nullptr;
        ok = vips_bandjoin(bands, &rgb, 3, nullptr) == 0 &&
             vips_jpegsave(rgb, file.c_str(), "Q", 85, nullptr) == 0;
        if (rgb) g_object_unref(rgb);
    }
    for (VipsImage* im : {noise, large, bytes})
        if (im) g_object_unref(im);
    return ok;
}

bool write_downscale(const fs::path& from, const fs::path& to) {
    VipsImage* in = vips_image_new_from_file(from.c_str(), nullptr);
    VipsImage* small = nullptr;
    bool ok = in && vips_resize(in, &small, 0.6, nullptr) == 0 &&
              vips_jpegsave(small, to.c_str(), "Q", 75, nullptr) == 0;
    if (small) g_object_unref(small);
    if (in) g_object_unref(in);
    return ok;
}

std::vector<duplicates::Candidate> make_tree(const fs::path& root, std::size_t count) {
    fs::create_directories(root);
    std::vector<std::string> names(count);
    std::atomic<std::size_t> failed{0};
    // Every tenth file a byte copy, every tenth (offset by five) a re-encode, of the photo before it.
    for (int pass = 0; pass < 2; ++pass)
        in_parallel(count, [&](std::size_t i) {
            const auto folder = fmt::format("event{:03}", i / 500);
            names[i] = fmt::format("{}/IMG_{:06}.jpg", folder, i);
            const bool copy = i % 10 == 9, downscale = i % 10 == 4;
            if (pass == 0) {
                fs::create_directories(root / folder);
                if (!copy && !downscale && !write_photo(root / names[i], static_cast<int>(i) + 1)) ++failed;
            } else if (copy) {
                fs::copy_file(root / names[i - 1], root / names[i], fs::copy_options::overwrite_existing);
            } else if (downscale && !write_downscale(root / names[i - 1], root / names[i])) {
                ++failed;
            }
        });
    if (failed) fmt::print(stderr, "{} photos could not be made\n", failed.load());
    std::vector<duplicates::Candidate> candidates;
    for (const auto& name : names)
        candidates.push_back({std::nullopt, name, root / name});
    return candidates;
}

constexpr int kRepeats = 3;
// A warm search takes tens of milliseconds, where one stall of a loaded machine shifts a median of three.
constexpr int kWarmRepeats = 9;

using bench::Spread;

double rate(std::size_t count, const Spread& s) {
    return std::round(static_cast<double>(count) / s.median() * 1000);
}

struct Outcome {
    double ms = 0;
    std::size_t groups = 0;
};

// The candidates are handed over as the start command hands them over, so the run holds the only copy.
Outcome search(const fs::path& root, std::vector<duplicates::Candidate> candidates, const fs::path& thumbs,
               const fs::path& store) {
    Outcome out;
    // The library root held as the app holds it, so originals are read beneath it.
    auto held = file_access::Root::open(root);
    if (!held) return out;
    out.ms = bench::best_ms(1, [&] {
        auto started = duplicates::mark_starting("bench");
        duplicates::run({.label = "bench",
                         .run_id = started.run_id,
                         .cancel = started.cancel,
                         .base_path = root.string(),
                         .candidates = std::move(candidates),
                         .thumbs_dir = thumbs,
                         .store_path = store,
                         .root = *held,
                         .visible = [](const fs::path&, bool) { return true; },
                         .services = {.kind_renderers = thumbnails::kind_renderers()}});
    });
    if (auto r = duplicates::result("bench")) out.groups = r->groups.size();
    return out;
}

std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.path().extension() == ".jpg") out.push_back(e.path());
    return out;
}

void run_shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) fmt::print(stderr, "command failed: {}\n", command);
}

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// A small photo under many names: each name gets its own preview and fingerprint, all of one size. The
// previews are linked in place (one made per seed copy), so a search decodes every fingerprint without
// making half a million pictures first; making one holds only that picture per worker.
int memory_figure(const fs::path& work, std::size_t count) {
    const fs::path root = work / "lib", thumbs = work / "thumbs",
                   store = work / "cache" / duplicates::kStoreFileName;
    fs::create_directories(root);
    fs::create_directories(thumbs);
    fs::create_directories(store.parent_path());
    const fs::path seed = work / "seed.jpg";
    VipsImage* noise = nullptr;
    if (vips_gaussnoise(&noise, 16, 12, "mean", 128.0, "sigma", 60.0, nullptr) != 0) return 1;
    VipsImage* grey = nullptr;
    const bool made =
        vips_cast_uchar(noise, &grey, nullptr) == 0 && vips_jpegsave(grey, seed.c_str(), nullptr) == 0;
    for (VipsImage* im : {noise, grey})
        if (im) g_object_unref(im);
    if (!made) return 1;
    const auto visible = [](const fs::path&, bool) { return true; };
    fs::path preview;
    for (std::size_t i = 0; i < count; ++i) {
        const auto name = fmt::format("f{:04}/IMG_{:06}.jpg", i / 1000, i);
        if (i % 1000 == 0) fs::create_directories((root / name).parent_path());
        // A file takes at most 65,000 links on ext4: a fresh copy of the seed (and its preview) for every
        // 50,000 names.
        const fs::path source = work / fmt::format("seed-{}.jpg", i / 50'000);
        if (i % 50'000 == 0) fs::copy_file(seed, source, fs::copy_options::overwrite_existing);
        fs::create_hard_link(source, root / name);
        if (i % 50'000 == 0) {
            auto first = thumbnails::ensure_search_preview(thumbs, root / name, visible,
                                                           {.kind_renderers = thumbnails::kind_renderers()});
            if (!first) {
                fmt::print(stderr, "no preview: {}\n", first.error());
                return 1;
            }
            preview = first->first;
        } else {
            auto path = thumbnails::thumbnail_path_for(thumbs, root / name, 512);
            if (!path) return 1;
            fs::create_hard_link(preview, *path);
        }
    }
    fmt::print("{} files and previews made; RSS so far {} MiB\n", count, peak_rss_mib());
    auto candidates = [&] {
        std::vector<duplicates::Candidate> out;
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto name = fmt::format("f{:04}/IMG_{:06}.jpg", i / 1000, i);
            out.push_back({std::nullopt, name, root / name});
        }
        return out;
    };
    const Outcome fresh = search(root, candidates(), thumbs, store);
    fmt::print("{} files: previews present, empty store {:.0f} ms, {} groups; peak RSS {} MiB\n", count,
               fresh.ms, fresh.groups, peak_rss_mib());
    const Outcome warm = search(root, candidates(), thumbs, store);
    fmt::print("{} files: warm {:.0f} ms; peak RSS {} MiB\n", count, warm.ms, peak_rss_mib());
    fs::remove_all(work);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: duplicates_bench WORKDIR [--full | --count N | --memory [N]]\n");
        return 2;
    }
    std::size_t count = 2000, memory_files = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--full") count = 50'000;
        if (arg == "--count" && i + 1 < argc) count = std::stoul(argv[++i]);
        if (arg == "--memory")
            memory_files = i + 1 < argc && argv[i + 1][0] != '-' ? std::stoul(argv[++i]) : 500'000;
    }
    if (!test::start_vips()) return 1;
    thumbnails::configure_representation_helper({.executable = "/bin/false"});

    if (memory_files > 0) {
        const fs::path work = fs::absolute(argv[1]) / fmt::format("duplicates-memory-{}", memory_files);
        fs::remove_all(work);
        return memory_figure(work, memory_files);
    }
    const fs::path work = fs::absolute(argv[1]) / fmt::format("duplicates-{}", count);
    fs::remove_all(work);
    const fs::path root = work / "lib", thumbs = work / "thumbs",
                   store = work / "cache" / duplicates::kStoreFileName;
    fs::create_directories(thumbs);
    fs::create_directories(store.parent_path());
    const auto candidates = make_tree(root, count);
    fmt::print("{} photos, {} workers\n", count, workers());

    // Cold: every preview made from its photo.
    const auto files = files_below(root);
    const fs::path vips_out = work / "vipsthumbnail";
    fs::create_directories(vips_out);
    const fs::path list = work / "files.txt";
    {
        std::string text;
        for (const auto& f : files)
            text += f.string() + '\n';
        FILE* out = std::fopen(list.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
    Spread cold, vips;
    std::size_t groups = 0;
    for (int r = 0; r < kRepeats; ++r) {
        fs::remove_all(thumbs);
        fs::create_directories(thumbs);
        fs::remove(store);
        vips.add(bench::once_ms([&] {
            run_shell(fmt::format("xargs -P {} -n 64 -d '\\n' vipsthumbnail -s 512 -o {}/%s.jpg < {}",
                                  workers(), quoted(vips_out), quoted(list)));
        }));
        const Outcome o = search(root, candidates, thumbs, store);
        cold.add(o.ms);
        groups = o.groups;
    }
    fmt::print("cold: {} photos/s {}; vipsthumbnail -s 512: {} photos/s {}; {:.2f}x its rate; {} groups\n",
               rate(count, cold), cold.text(), rate(count, vips), vips.text(), vips.median() / cold.median(),
               groups);

    // Previews present, empty store: against decoding the same previews alone.
    const auto previews = files_below(thumbs);
    Spread previewed, decode;
    for (int r = 0; r < kRepeats; ++r) {
        decode.add(bench::once_ms([&] {
            in_parallel(previews.size(), [&](std::size_t i) {
                VipsImage* im =
                    vips_image_new_from_file(previews[i].c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
                double mean = 0;
                if (im) vips_avg(im, &mean, nullptr);
                if (im) g_object_unref(im);
            });
        }));
        fs::remove(store);
        previewed.add(search(root, candidates, thumbs, store).ms);
    }
    fmt::print(
        "previews present: {} photos/s {}; decoding the {} previews: {} photos/s {}; {:.2f}x its rate\n",
        rate(count, previewed), previewed.text(), previews.size(), rate(previews.size(), decode),
        decode.text(), decode.median() / previewed.median());

    // Fully warm: the store answers every fingerprint.
    const auto store_time = fs::last_write_time(store);
    Spread warm, jdupes;
    for (int r = 0; r < kWarmRepeats; ++r) {
        warm.add(search(root, candidates, thumbs, store).ms);
        jdupes.add(
            bench::once_ms([&] { run_shell(fmt::format("jdupes -r -q {} > /dev/null", quoted(root))); }));
    }
    fmt::print("warm: {}; jdupes -r: {}; {:.2f}x; store {}\n", warm.text(), jdupes.text(),
               warm.median() / jdupes.median(),
               fs::last_write_time(store) == store_time ? "untouched" : "REWRITTEN");
    fmt::print("peak RSS: {} MiB\n", peak_rss_mib());
    fs::remove_all(work);
    return 0;
}
