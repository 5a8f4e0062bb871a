// Tile engine figures, small by default: maps_bench WORKDIR [--full]
//  1. 1,000 requests for fresh cached tiles (250 files, as the cache keeps at most 256) against a loop that
//     reads, parses, decodes and PNG-checks the same files.
//  2. 256 tiles from the loopback HTTPS double, with and without cache writes, against
//     `curl --parallel --parallel-max 4` on the same URLs.
//  3. The peak resident growth while 32 requests of 524,288-byte tiles run (at most 4 bodies held).
#include "core/ids.hpp"
#include "core/json.hpp"
#include "maps/map_sessions.hpp"
#include "maps/tile_cache.hpp"
#include "maps/tile_engine.hpp"
#include "tile_double/tile_double.hpp"

#include "bench_timing.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrova;
using bench::best_ms;

namespace {

// Times the tile engine on cache hits and on downloads, then watches its memory. Each step drives
// the engine through fetch_all, which blocks until the last callback, so a figure covers a whole
// batch. main must set the loopback double as tile source before the first fetch. The steps share
// one work folder, and the first two share one failure count, so a failed cache read also marks
// the downloads line.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs every fetch at once and waits for all; answers how many failed.
int fetch_all(const std::vector<std::pair<std::string, fs::path>>& jobs) {
    auto signal = std::make_shared<map_tiles::CancelSignal>();
    // The callbacks hold references to this latch and the counter, so the function must not return
    // before each job has called back; a job that never did would block it for good.
    std::latch done(static_cast<std::ptrdiff_t>(jobs.size()));
    std::atomic<int> failed{0};
    for (const auto& [url, path] : jobs)
        map_tiles::fetch_tile(
            {.url = url, .cache_path = path, .cancel = signal, .done = [&](Result<std::string> r) {
                 // Counted before the latch drops, so the load after the wait sees every failure.
                 if (!r) ++failed;
                 done.count_down();
             }});
    done.wait();
    return failed.load();
}

// Fills the first occurrence of each placeholder in a copy of the template: "/{z}/{x}/{y}" with
// 12, 5, 7 gives "/12/5/7". If one is absent, find answers npos and replace throws
// std::out_of_range.
std::string tile_url(const std::string& tmpl, int z, int x, int y) {
    std::string url = tmpl;
    auto put = [&](std::string_view key, int v) {
        url.replace(url.find(key), key.size(), std::to_string(v));
    };
    put("{z}", z);
    put("{x}", x);
    put("{y}", y);
    return url;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: maps_bench WORKDIR [--full]\n");
        return 2;
    }
    const bool full = argc > 2 && std::string_view(argv[2]) == "--full";
    const fs::path work = fs::absolute(argv[1]);
    // WORKDIR is emptied here and removed at the end, so it must be a scratch folder.
    fs::remove_all(work);
    fs::create_directories(work);
    test::TileDouble tiles(work / "double");
    map_tiles::set_tile_source({tiles.url_template(), tiles.ca_file().string()});

    // 1. Fresh cached tiles.
    const fs::path cache = work / "cache";
    fs::create_directories(cache);
    const std::string png = test::make_png();
    map_tiles::CachedTile tile{.expires = 4102444800, .data = ids::base64_encode(png)};
    std::vector<std::pair<std::string, fs::path>> cached_jobs;
    std::vector<fs::path> files;
    for (int i = 0; i < 250; ++i) {
        files.push_back(cache / fmt::format("10-{}-1.json", i));
        if (!map_tiles::write_cache(files.back(), tile)) return 1;
    }
    const int requests = full ? 10000 : 1000;
    // Goes round the 250 files: request 250 reads file 0 again, and 1,000 requests read each file
    // four times. The .invalid host cannot resolve, so only the cache can supply a tile.
    for (int i = 0; i < requests; ++i)
        cached_jobs.emplace_back("https://unused.invalid/", files[i % files.size()]);
    int failed = 0;
    const double ours = best_ms(5, [&] { failed += fetch_all(cached_jobs); });
    const double loop = best_ms(5, [&] {
        for (int i = 0; i < requests; ++i) {
            const Json j = Json::parse(read_file(files[i % files.size()]));
            auto bytes = ids::base64_decode(j["data"].get<std::string>());
            if (!bytes || !map_tiles::png_check(*bytes)) ++failed;
        }
    });
    // Our time over the loop's, so lower is better: 30 ms against 20 ms prints 1.50x.
    fmt::print("cached tiles: {} requests {:.1f} ms, read+decode+check loop {:.1f} ms ({:.2f}x){}\n",
               requests, ours, loop, ours / loop, failed ? " FAILURES" : "");

    // 2. Downloads from the double.
    const int count = full ? 1024 : 256;
    std::vector<std::string> urls;
    for (int i = 0; i < count; ++i)
        urls.push_back(tile_url(tiles.url_template(), 12, i, 7));
    // Both modes ask for the same URLs, so each gets its own folder; otherwise tiles stored by the
    // first could answer the second.
    auto downloads = [&](bool store) {
        std::vector<std::pair<std::string, fs::path>> jobs;
        const fs::path dir = work / (store ? "dl-store" : "dl-nostore");
        fs::create_directories(dir);
        for (int i = 0; i < count; ++i) {
            if (!store) tiles.script({.headers = {{"Cache-Control", "no-store"}}, .body = png});
            jobs.emplace_back(urls[i], dir / fmt::format("12-{}-7.json", i));
        }
        // Timed once, since a repeat could be served from the tiles the first pass stored.
        return best_ms(1, [&] { failed += fetch_all(jobs); });
    };
    const double with_writes = downloads(true);
    const double without_writes = downloads(false);
    std::string list;
    // Each URL is paired with its own output line, or curl would write that body to stdout.
    for (const auto& u : urls)
        list += "url = \"" + u + "\"\noutput = \"/dev/null\"\n";
    std::ofstream(work / "curl.cfg") << list;
    const std::string curl =
        fmt::format("curl -s --no-progress-meter --parallel --parallel-max 4 --cacert '{}' -K '{}'",
                    tiles.ca_file().string(), (work / "curl.cfg").string());
    const double tool = best_ms(1, [&] {
        if (std::system(curl.c_str()) != 0) fmt::print(stderr, "curl failed\n");
    });
    // Here curl's time is divided by ours, the other way round from the cache figure: 100 ms for
    // curl against 80 ms prints 1.25x, and higher is better.
    fmt::print(
        "downloads: {} tiles with cache writes {:.1f} ms ({:.2f}x curl's throughput), without {:.1f} ms "
        "({:.2f}x), curl --parallel-max 4 {:.1f} ms{}\n",
        count, with_writes, tool / with_writes, without_writes, tool / without_writes, tool,
        failed ? " FAILURES" : "");

    // 3. Peak memory of 32 requests for the largest tiles.
    const std::string big = test::make_png(256, 256, map_tiles::kMaxTileBytes);
    std::vector<std::pair<std::string, fs::path>> big_jobs;
    fs::create_directories(work / "big");
    for (int i = 0; i < 32; ++i) {
        tiles.script({.headers = {{"Cache-Control", "no-store"}}, .body = big});
        big_jobs.emplace_back(tile_url(tiles.url_template(), 14, i, 3),
                              work / "big" / fmt::format("{}.json", i));
    }
    // The peak is a high-water mark, so without a reset the earlier steps could hide the growth.
    // The scripted bodies are already in place and count towards the baseline.
    bench::reset_peak_rss();
    const long before = bench::peak_rss_kib();
    // Kept out of the print call, whose arguments are evaluated in no fixed order: the peak must
    // be read after the last tile.
    const int big_failed = fetch_all(big_jobs);
    fmt::print("32 tiles of {} bytes: peak resident growth {} KiB ({} failed)\n", big.size(),
               bench::peak_rss_kib() - before, big_failed);
    fs::remove_all(work);
    return 0;
}
