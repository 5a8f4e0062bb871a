// Measures the scan against `find`, the EXIF reader against `exiv2 -pt`, and the record file's load and save,
// on the same data in one run: scan_bench WORKDIR [--rounds N] [--host TEST_HOST] (the synthetic data is made
// there on first use). With the test host (by default the one built beside the benches) the scan is also
// timed as the page asks for it, from the request to the answer's last byte over loopback HTTP.
#include "core/json.hpp"
#include "library/directory_scan.hpp"
#include "library/record_file.hpp"
#include "library_generator.hpp"
#include "metadata/exif_reader.hpp"

#include "bench_timing.hpp"
#include "test_host_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using namespace kestrova;
using bench::best_ms;
using bench::quoted;

namespace {

void run_shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) fmt::print(stderr, "command failed: {}\n", command);
}

// The library opened through the folder dialog, as the user opens it; false when the host refuses.
bool open_library(const bench::TestHost& host, const fs::path& library) {
    const std::string path = Json{{"path", library.string()}}.dump();
    const std::string dialog = Json{{"kind", "folder"}, {"answer", library.string()}}.dump();
    for (const auto& [route, body] : {std::pair{"__test/dialogs", dialog},
                                      std::pair{"w/main/__ipc/open_folder_dialog", std::string("{}")},
                                      std::pair{"w/main/__ipc/add_library_folder", path}}) {
        auto answer = host.post(route, body, "identity");
        if (!answer || answer->status != 200) {
            fmt::print(stderr, "{}: {}\n", route, answer ? answer->body : "no answer");
            return false;
        }
    }
    return true;
}

// `--host FILE` taken out of the arguments; the test host built beside the benches when not given.
fs::path host_argument(int& argc, char** argv) {
    fs::path host;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--host") {
            host = argv[i + 1];
            std::copy(argv + i + 2, argv + argc, argv + i);
            argc -= 2;
            break;
        }
    if (host.empty()) host = fs::path(argv[0]).parent_path() / "../tests/support/kestrova-test-host";
    return host;
}

} // namespace

int main(int argc, char** argv) {
    const fs::path host_executable = host_argument(argc, argv);
    bench::RoundArguments args{.rounds = 7};
    if (!bench::round_arguments(argc, argv, args)) {
        fmt::print(stderr, "usage: scan_bench WORKDIR [--rounds N] [--host TEST_HOST]\n");
        return 2;
    }
    const int rounds = args.rounds;
    const fs::path work = fs::absolute(args.folder);
    const fs::path library = work / "library", jpegs = work / "jpegs", records = work / "records";
    if (!fs::exists(library)) bench::make_library(library, {});
    if (!fs::exists(jpegs)) bench::make_jpegs(jpegs, 10000);
    fs::create_directories(records);

    // Walk: warm both once, then the best of three runs each. The scan's time includes the one-pass answer.
    const ScanServices services{
        .authorize_root = [](const std::string& p) -> Result<fs::path> { return fs::canonical(p); },
        .revision = [] { return std::uint64_t{1}; },
        .visible = [](const fs::path&, bool) { return true; },
        .is_wavefront_obj = [](const fs::path&) { return false; },
    };
    std::string answer;
    const auto scan_once = [&] {
        auto id = directory_scan::prepare("bench");
        auto job = directory_scan::claim("bench", *id);
        auto data = scan_directory_work("bench", services, library.string(), **job);
        answer = data ? to_json_text(*data) : std::string();
        // Set to compare the answer byte for byte across builds.
        if (const char* out = std::getenv("KESTROVA_SCAN_ANSWER"))
            std::ofstream(out, std::ios::binary) << answer;
    };
    const fs::path canonical_library = fs::canonical(library);
    if (!fs::exists(host_executable))
        fmt::print(stderr, "no test host at {}: the scan over HTTP is left out\n", host_executable.string());
    std::optional<bench::TestHost> host =
        fs::exists(host_executable) ? bench::TestHost::start(host_executable, work / "host") : std::nullopt;
    if (host && !open_library(*host, canonical_library)) host.reset();
    std::size_t host_differs = 0;
    std::string host_encoding;
    // A round that fails or comes back cut off counts as differing, never as a time.
    const auto scan_over_host = [&]() -> std::optional<double> {
        auto id = host->post("w/main/__ipc/prepare_directory_scan", "{}", "identity");
        std::uint64_t scan_id = 0;
        if (!id || id->status != 200 ||
            std::from_chars(id->body.data(), id->body.data() + id->body.size(), scan_id).ec != std::errc()) {
            fmt::print(stderr, "prepare_directory_scan: {}\n", id ? id->body : "no answer");
            ++host_differs;
            return std::nullopt;
        }
        const std::string request = Json{{"path", canonical_library.string()}, {"scanId", scan_id}}.dump();
        auto scanned = host->post("w/main/__ipc/scan_directory", request);
        if (!scanned) {
            ++host_differs;
            return std::nullopt;
        }
        host_encoding = scanned->content_encoding;
        // The answer in process and over the wire must be the same bytes.
        if (scanned->status != 200 || scanned->body != answer) {
            ++host_differs;
            return std::nullopt;
        }
        return scanned->last_byte_ms;
    };
    // `find -printf` with size and time stats every file as the scan must; plain `find` answers from the
    // listing's types alone. Interleaved rounds: one run swings several times over on the shared machine.
    const std::string find = fmt::format("find {} -type f > /dev/null", quoted(library));
    const std::string find_stat =
        fmt::format("find {} -type f -printf '%p %s %T@\\n' > /dev/null", quoted(library));
    run_shell(find);
    run_shell(find_stat);
    scan_once();
    if (host) (void)scan_over_host();
    bench::Spread find_spread, find_stat_spread, scan_spread, host_spread;
    for (int round = 0; round < rounds; ++round) {
        find_spread.add(best_ms(1, [&] { run_shell(find); }));
        find_stat_spread.add(best_ms(1, [&] { run_shell(find_stat); }));
        scan_spread.add(best_ms(1, scan_once));
        if (host)
            if (const auto ms = scan_over_host()) host_spread.add(*ms);
    }
    const std::size_t answer_bytes = answer.size();

    // EXIF: exiv2 prints every tag of every file in one process; we read the capture fields, 256 per batch.
    const std::string exiv2 =
        fmt::format("find {} -name '*.jpg' -print0 | xargs -0 exiv2 -pt > /dev/null 2>&1", quoted(jpegs));
    std::vector<ExifBatchItem> items;
    for (const auto& e : fs::directory_iterator(jpegs))
        items.emplace_back(e.path().filename().string(), e.path());
    run_shell(exiv2);
    const double exiv2_ms = best_ms(3, [&] { run_shell(exiv2); });
    std::size_t read = 0;
    const double ours_ms = best_ms(3, [&] {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        read = 0;
        for (std::size_t i = 0; i < items.size(); i += 256) {
            std::vector<ExifBatchItem> batch(
                items.begin() + static_cast<std::ptrdiff_t>(i),
                items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + 256)));
            read += metadata::read_exif_metadata_batch(batch, cancel).size();
        }
    });

    // Record file of 50,000 entries with the fields an indexed image has.
    CacheMap map;
    for (int i = 0; i < 50000; ++i) {
        CacheEntry e;
        e.tags = {"Berg", "See"};
        e.taken_at = 1600000000 + i;
        e.geo_indexed = true;
        e.latitude = 48.1 + i * 1e-5;
        e.longitude = 11.5;
        e.exif_indexed_modified_at = 1700000000000ull + i;
        e.camera_make = "Canon";
        e.camera_model = "EOS R5";
        e.f_number = 2.8;
        e.iso = 400;
        map.emplace(fmt::format("area{:02}/event{:04}/IMG_{:06}.jpg", i % 10, i % 5000, i), std::move(e));
    }
    const double save_ms = best_ms(3, [&] { (void)save_cache(records, map); });
    std::size_t loaded = 0;
    const double load_ms = best_ms(3, [&] { loaded = load_cache(records).size(); });

    fmt::print("\nwalk ({} rounds, answer {} bytes):\n  scan_directory against find -type f -printf: {}\n"
               "  scan_directory against find -type f: {}\n",
               rounds, answer_bytes, bench::compared(scan_spread, find_stat_spread),
               bench::compared(scan_spread, find_spread));
    if (host)
        fmt::print("  over the test host, request to last byte, against find -type f -printf: {}\n"
                   "  answers over the host {}, {} of {} differing from the scan's own or failing\n",
                   bench::compared(host_spread, find_stat_spread),
                   host_encoding.empty() ? "unencoded" : "encoded as " + host_encoding, host_differs,
                   rounds + 1);
    fmt::print("exif: exiv2 -pt {:.1f} ms, ours {:.1f} ms for {} files: {:.1f}x the throughput\n", exiv2_ms,
               ours_ms, read, exiv2_ms / ours_ms);
    fmt::print("record file: {} entries, save {:.1f} ms, load {:.1f} ms ({} bytes)\n", loaded, save_ms,
               load_ms, fs::file_size(cache_file_path(records)));
}
