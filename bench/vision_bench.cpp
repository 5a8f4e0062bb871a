// Image analysis figures, printed and never asserted: vision_bench WORKDIR [--full]
//  - text recognition per image against `tesseract IMG stdout -l deu+eng` on the same renders and photos
//    without text, both with OMP_THREAD_LIMIT=1;
//  - the peak memory of the rule tags of one large JPEG against its RGB size;
//  - a batch run with every option against the loopback double answering at once, per image, against one
//    bare resize_image plus the base64 of its JPEG.
// Default sizes are small; --full takes the sizes (40 images up to 12 MP, a 45 MP JPEG, 50 × 12 MP).
#include "ai/analysis_run.hpp"
#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "ai/prepared_image.hpp"
#include "ai/vision_image.hpp"
#include "ai/vision_ocr.hpp"
#include "core/ids.hpp"
#include "library/access.hpp"
#include "llm_double.hpp"
#include "platform/text_recognition.hpp"

#include "bench_timing.hpp"

#include <fmt/format.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrova;
using bench::quoted;

namespace {

// The command runs through the shell, so callers quote their paths. A chain joined with && counts
// as successful only when each step exits with status zero.
bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened yields an empty vector, not an error.
std::vector<std::uint8_t> bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The steady clock is monotonic, so adjusting the system time during a run cannot distort a
// figure.
double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A German and an English line of text on white, scaled to about `megapixels`.
bool render_text(const fs::path& out, double megapixels) {
    const fs::path base = out.string() + ".v";
    // Scaling both edges by s multiplies the area by s², hence the root. The canvas is 1200 × 300
    // = 0.36 MP; for 1 MP the factor is sqrt(1 / 0.36) ≈ 1.67, which gives about 2000 × 500.
    const double scale = std::sqrt(megapixels * 1e6 / (1200.0 * 300.0));
    // vips text draws light letters on black and embed pads with black, so inverting after the
    // padding turns both the margin and the text background white. The resize comes last and
    // writes the format given by the extension of `out`.
    return sh(fmt::format(
        "vips text {0} 'Grüße aus München\nHello wonderful world' --font 'DejaVu Sans 28' --dpi 150 && "
        "vips embed {0} {0}.e.v 40 40 1200 300 && vips invert {0}.e.v {0}.i.v && "
        "vips resize {0}.i.v {1} {2}",
        quoted(base), quoted(out), scale));
}

bool render_photo(const fs::path& out, int width, int height) {
    const fs::path base = out.string() + ".v";
    // The noise image has one band; the two constant bands make it a three-band colour image. The
    // cast to uchar brings the floating-point noise into the 0 to 255 range.
    return sh(
        fmt::format("vips gaussnoise {0} {1} {2} --mean 120 --sigma 40 && vips bandjoin_const {0} {0}.3.v "
                    "'120 80' && vips cast {0}.3.v {3} uchar",
                    quoted(base), width, height, quoted(out)));
}

void ocr_bench(const fs::path& work, bool full) {
    const fs::path dir = work / "ocr";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const int count = full ? 40 : 8;
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
        // Even indexes are written as JPEG and odd ones as PNG, so both formats are part of the
        // measurement.
        const fs::path f = dir / fmt::format("img{:02}.{}", i, i % 2 ? "png" : "jpg");
        // Indexes 3, 7, 11 and so on are photos without text. The others grow with the index: with
        // 8 images, index 0 has 1 MP and index 6 has 1 + 11 · 6 / 8 = 9.25 MP.
        const bool ok = i % 4 == 3 ? render_photo(f, 1600, 1200) : render_text(f, 1.0 + 11.0 * i / count);
        if (!ok) {
            fmt::print("ocr: could not render {}\n", f.string());
            return;
        }
        files.push_back(f);
    }
    (void)text_recognition::available(); // the models load once, outside the measurement
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : files) {
        // Reading the file stays inside the measured time, because the tesseract command has to
        // read its file as well.
        const vision::PreparedImage image(f, bytes_of(f));
        (void)vision::extract_text_from_image(image);
    }
    const double ours = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (const auto& f : files)
        sh(fmt::format("OMP_THREAD_LIMIT=1 tesseract {} stdout -l deu+eng", quoted(f)));
    // This total includes starting one process per image. The throughput below is the tesseract
    // time over ours, so 400 ms against 200 ms prints 2.00x and values above 1 mean the library is
    // faster.
    const double cli = ms_since(t0);
    fmt::print("ocr {} images: {:.0f} ms per image vs tesseract {:.0f} ms per image (throughput {:.2f}x)\n",
               count, ours / count, cli / count, cli / ours);
}

void rule_tags_memory(const fs::path& work, bool full) {
    // The large size is 8216 × 5477, about 45 MP or 135 MB as RGB; the small one is 12 MP or 36
    // MB.
    const int w = full ? 8216 : 4000, h = full ? 5477 : 3000;
    const fs::path file = work / "large.jpg";
    // The linear step computes 1 · 0 + 200 for the black input, giving an evenly grey image.
    if (!sh(fmt::format("vips black {0}.v {1} {2} --bands 3 && vips linear {0}.v {0} 1 200 --uchar",
                        quoted(file), w, h))) {
        fmt::print("rule tags: could not render\n");
        return;
    }
    // The compressed bytes are loaded before the first reading, so their own memory is not counted
    // as growth.
    const auto bytes = bytes_of(file);
    // ru_maxrss is the highest value the process has reached and does not fall again. The
    // difference therefore shows only what the call adds above any earlier peak. Linux reports it
    // in KiB, hence the division by 1024 below.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto tags = vision::analyze_image_simple(bytes, file);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double rgb_mb = 3.0 * w * h / 1e6;
    fmt::print("rule tags of {}x{} JPEG ({:.0f} MB RGB): peak RSS grew {:.1f} MB ({} tags)\n", w, h, rgb_mb,
               (after.ru_maxrss - before.ru_maxrss) / 1024.0, tags ? tags->size() : 0);
}

void batch_overhead(const fs::path& work, bool full) {
    const fs::path dir = work / "batch";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const int count = full ? 50 : 5;
    const int w = full ? 4000 : 1600, h = full ? 3000 : 1200;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const std::string name = fmt::format("img{:02}.jpg", i);
        if (!render_photo(dir / name, w, h)) return;
        names.push_back(name);
    }
    // The double runs locally and serves both clients, so no real model's computing time enters
    // the figure.
    test::LlmDouble server;
    server.set_models({"bench-model"});
    server.set_chat_answer("Ein Hund läuft über eine Wiese.");
    if (!vision::configure_lmstudio_client({.base_url = server.origin() + "/v1"}) ||
        !vision::configure_ollama_client({.base_url = server.origin()})) {
        fmt::print("batch: could not configure the clients\n");
        return;
    }
    vision::set_lmstudio_model("bench-model");
    // The canonical path is used for the bookmark, for the run's base path and for the release at
    // the end, so all three name the same folder.
    const fs::path root = fs::canonical(dir);
    access::remember_picked_folder(root);
    auto bookmark = access::create_bookmark(root);
    if (!bookmark || !access::shared_manager().activate(*bookmark)) return;
    // The options go through the same JSON reader as stored or sent options, so a key it requires
    // must be present here too.
    auto options = analysis_options_from_json(Json{{"tags", true},
                                                   {"description", true},
                                                   {"ocr", true},
                                                   {"marketing",
                                                    {{"template", "product"},
                                                     {"usage", "informative"},
                                                     {"tone", "sachlich und klar"},
                                                     {"terminology", ""},
                                                     {"context", ""},
                                                     {"german", true},
                                                     {"english", true}}}});
    if (!options) return;
    auto t0 = std::chrono::steady_clock::now();
    auto run = analyze_folder(access::shared_manager(),
                              {.run_id = "bench",
                               .base_path = root.string(),
                               .image_paths = names,
                               .options = *options,
                               .window_label = "bench"},
                              {});
    const double batch = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    // The baseline does per image only the reading, shrinking to the model edge and encoding. The
    // ratio printed below is batch over baseline: 300 ms against 100 ms prints 3.00x.
    for (const auto& name : names) {
        auto jpeg = vision::resize_image(bytes_of(dir / name), dir / name, vision::kModelImageEdge);
        if (jpeg)
            (void)ids::base64_encode(
                std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
    }
    const double bare = ms_since(t0);
    fmt::print(
        "batch {} × {}x{} every option: {:.0f} ms per image vs resize + base64 {:.0f} ms ({:.2f}x){}\n",
        count, w, h, batch / count, bare / count, batch / bare,
        run ? "" : fmt::format(" — run failed: {}", run.error()));
    // Gives back the access activated above.
    access::shared_manager().release(root);
}

} // namespace

int main(int argc, char** argv) {
    // Comes before argument checks and any measurement, so nothing is printed or timed ahead of
    // it.
    text_recognition::restart_with_engine_thread_limit(argv);
    if (argc < 2) {
        fmt::print(stderr, "usage: vision_bench WORKDIR [--full]\n");
        return 2;
    }
    const fs::path work = argv[1];
    // The flag counts only as the second argument; anything else there selects the small sizes.
    const bool full = argc > 2 && std::string(argv[2]) == "--full";
    fs::create_directories(work);
    // The memory figure must come first: the peak is kept per process, and the other two benches
    // could raise it so far that the growth here would read as zero.
    rule_tags_memory(work, full);
    ocr_bench(work, full);
    batch_overhead(work, full);
    return 0;
}
