// Measures saving one analysis draft into record files of 1,000, 10,000 and 50,000 entries against
// `jq . FILE > OUT` on the same file, and the availability report with both local AI servers silent against
// the two 2 s probe bounds: ai_bench WORKDIR.
#include "ai/analysis_drafts.hpp"
#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "library/access.hpp"
#include "library/record_file.hpp"
#include "llm_double.hpp"

#include "bench_timing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace kestrova;
using bench::best_ms;
using bench::quoted;

namespace {

// Fills a fresh folder with a record file of the given size, opens it for access, then times our
// save and jq on that same file. Only target.jpg exists on disk; the generated records name
// pictures that were never created.
void drafts_bench(const fs::path& work, std::size_t entries) {
    const fs::path folder = work / fmt::format("records-{}", entries);
    // Leftovers of an earlier run would change the entry count that the printed figure claims.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "target.jpg") << "x";
    CacheMap records;
    for (std::size_t i = 0; i < entries; ++i) {
        CacheEntry e{.tags = {"Berg", "See"}, .description = fmt::format("Bild {}", i), .rating = 3};
        e.camera_make = "Kamera";
        e.taken_at = 1700000000 + i;
        // The index in the name keeps keys unique while the remainder spreads them over 100
        // folders: entry 250 becomes folder-50/image-250.jpg.
        records[fmt::format("folder-{}/image-{}.jpg", i % 100, i)] = std::move(e);
    }
    if (auto saved = save_cache(folder, records); !saved) {
        fmt::print(stderr, "{}\n", saved.error());
        return;
    }
    // One canonical path serves for the bookmark, the save and the release, so all of them name
    // the same folder.
    const fs::path root = fs::canonical(folder);
    access::remember_picked_folder(root);
    auto bookmark = access::create_bookmark(root);
    if (!bookmark || !access::shared_manager().activate(*bookmark)) {
        fmt::print(stderr, "cannot open {}\n", root.string());
        return;
    }
    const SentResults drafts = {{"target.jpg", AnalysisResult{.tags = {"Hund"}, .description = "Ein Hund"}}};
    const double ours = best_ms(5, [&] {
        if (auto r = save_analysis_drafts(access::shared_manager(), root.string(), drafts, AnalysisOptions{});
            !r)
            fmt::print(stderr, "{}\n", r.error());
    });
    // The output goes to another file because the shell empties a redirect target before jq starts
    // reading.
    const std::string jq =
        fmt::format("jq . {} > {}", quoted(root / kCacheFileName), quoted(work / "jq-out.json"));
    const double tool = best_ms(5, [&] {
        if (std::system(jq.c_str()) != 0) fmt::print(stderr, "jq failed\n");
    });
    // A ratio below 1 means our save was faster: 20 ms against 80 ms prints 0.25.
    fmt::print(
        "save_analysis_drafts, {:>6} entries: {:8.1f} ms   jq . FILE > OUT: {:8.1f} ms   ratio {:.2f}\n",
        entries, ours, tool, ours / tool);
    access::shared_manager().release(root);
}

// Both clients are pointed at local test servers scripted to hold back their answers, so the time
// measured is that of waiting.
void availability_bench() {
    test::LlmDouble lmstudio, ollama;
    for (int i = 0; i < 4; ++i) {
        lmstudio.script("/v1/models", {.hold_head = true});
        ollama.script("/api/tags", {.hold_head = true});
    }
    (void)vision::configure_lmstudio_client({.base_url = lmstudio.origin() + "/v1"});
    (void)vision::configure_ollama_client({.base_url = ollama.origin()});
    // Measured once; the 4000 ms are two probes of 2 s each, so 2000 ms would print a ratio of
    // 0.500.
    const double ms = best_ms(1, [] { (void)vision::check_ai_availability(); });
    fmt::print("check_ai_availability, both servers silent: {:.0f} ms   bound 4000 ms   ratio {:.3f}\n", ms,
               ms / 4000.0);
    lmstudio.release();
    ollama.release();
}

} // namespace

// Failures inside a benchmark go to standard error only; the exit status is 2 for a wrong argument
// count and otherwise 0.
int main(int argc, char** argv) {
    if (argc != 2) {
        fmt::print(stderr, "usage: ai_bench WORKDIR\n");
        return 2;
    }
    const fs::path work = argv[1];
    fs::create_directories(work);
    for (std::size_t n : {1000u, 10000u, 50000u})
        drafts_bench(work, n);
    availability_bench();
    return 0;
}
