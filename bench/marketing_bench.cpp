// Measures saving one marketing review into a record file against a bare strict load plus save of the same
// file, and building the CSV and JSON export of every image against loading the record file:
// marketing_bench WORKDIR [--full] (5,000 and 1,000 entries; --full: 50,000 and 10,000).
#include "ai/marketing_review.hpp"
#include "library/access.hpp"
#include "library/record_file.hpp"

#include "bench_timing.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

namespace fs = std::filesystem;
using namespace kestrova;
using bench::best_ms;

namespace {

// Sets the marketing functions against the plain cost of the record file beneath them. make_folder
// writes such a file, activates access to its folder through a bookmark and answers the canonical
// root, which the timed calls then use. If saving or access fails it answers nullopt, and the
// bench returns without printing a figure while main goes on.
MarketingContent texts(std::size_t i) {
    return MarketingContent{.template_ = "product",
                            .usage = "informative",
                            .tone = "sachlich",
                            .terminology = "",
                            .context = "Shop",
                            .de = fmt::format("Ein „roter“ Stuhl Nummer {}", i),
                            .en = fmt::format("A red chair number {}", i),
                            .status = "unreviewed",
                            .generatedAt = 1700000000 + i};
}

std::optional<fs::path> make_folder(const fs::path& work, std::string_view name, std::size_t entries,
                                    bool files) {
    const fs::path folder = work / fmt::format("{}-{}", name, entries);
    fs::remove_all(folder);
    fs::create_directories(folder);
    CacheMap records;
    for (std::size_t i = 0; i < entries; ++i) {
        // With files, entry 107 is "image-107.jpg" and exists on disk; without, it is
        // "sub-7/image-107.jpg", a record with no image behind it.
        const std::string key =
            files ? fmt::format("image-{}.jpg", i) : fmt::format("sub-{}/image-{}.jpg", i % 100, i);
        if (files) std::ofstream(folder / key) << "x";
        CacheEntry e{.tags = {"Berg", "See"}, .description = fmt::format("Bild {}", i)};
        e.marketing = texts(i);
        records[key] = std::move(e);
    }
    // Exists on disk but has no record yet; save_bench writes its review for this image.
    std::ofstream(folder / "target.jpg") << "x";
    if (auto saved = save_cache(folder, records); !saved) {
        fmt::print(stderr, "{}\n", saved.error());
        return std::nullopt;
    }
    // Resolved first, so that the path remembered, bookmarked and returned is the same one.
    const fs::path root = fs::canonical(folder);
    access::remember_picked_folder(root);
    auto bookmark = access::create_bookmark(root);
    if (!bookmark || !access::shared_manager().activate(*bookmark)) return std::nullopt;
    return root;
}

void save_bench(const fs::path& work, std::size_t entries) {
    auto root = make_folder(work, "review", entries, false);
    if (!root) return;
    // Moves on with each run, so every save carries a new text and a new time: the first has "Text
    // 1800000000" and 1800000001.
    std::uint64_t now = 1800000000;
    const double ours = best_ms(5, [&] {
        auto m = texts(0);
        m.de = fmt::format("Text {}", now);
        if (auto r = save_marketing_review(access::shared_manager(), *root, "target.jpg", m, ++now); !r)
            fmt::print(stderr, "{}\n", r.error());
    });
    const double bare = best_ms(5, [&] {
        // Held from load to save, so no other holder of the gate can change the file in between
        // and have its change overwritten.
        std::lock_guard gate(CACHE_FILE_GATE);
        auto map = load_cache_for_update(*root);
        if (!map || !save_cache(*root, *map)) fmt::print(stderr, "bare load and save failed\n");
    });
    fmt::print(
        "save_marketing_review, {} entries: {:.1f} ms; strict load + save_cache: {:.1f} ms ({:.2f}x)\n",
        entries, ours, bare, ours / bare);
}

void export_bench(const fs::path& work, std::size_t entries) {
    auto root = make_folder(work, "export", entries, true);
    if (!root) return;
    // Takes the result sizes so that the timed work has a use; it is not printed.
    std::size_t bytes = 0;
    const double csv = best_ms(3, [&] {
        auto rows = marketing_export_rows(*root, std::nullopt);
        if (rows) bytes = marketing_export_csv(*rows).size();
    });
    const double json = best_ms(3, [&] {
        // The rows are gathered again, so the JSON figure includes the same collecting cost as the
        // CSV one.
        auto rows = marketing_export_rows(*root, std::nullopt);
        if (rows) bytes = marketing_export_json(*rows).value_or("").size();
    });
    const double load = best_ms(3, [&] { bytes += load_cache(*root).size(); });
    fmt::print("export of {} rows: CSV {:.1f} ms ({:.2f}x), JSON {:.1f} ms ({:.2f}x); load_cache {:.1f} ms\n",
               entries, csv, csv / load, json, json / load, load);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: marketing_bench WORKDIR [--full]\n");
        return 2;
    }
    const bool full = argc > 2 && std::string_view(argv[2]) == "--full";
    const fs::path work = argv[1];
    fs::create_directories(work);
    // Nothing is removed at the end; a later run with the same counts clears these folders in
    // make_folder.
    save_bench(work, full ? 50'000 : 5'000);
    export_bench(work, full ? 10'000 : 1'000);
    return 0;
}
