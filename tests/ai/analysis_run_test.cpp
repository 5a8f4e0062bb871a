/*
 * Runs folder and single-image analyses on real image files, with the model servers replaced by
 * local doubles or by an address where nobody answers. The fixture prepares a picked and activated
 * folder of ten images. Several tests steer a run from its progress callback, stopping it, closing
 * its window or hiding a folder at a chosen image, and then check the results, the requests the
 * double received or the polled status. Run status, folder access and client settings are shared
 * by the whole process, so they are reset around each test.
 */
#include "ai/analysis_run.hpp"
#include "ai/analysis_status.hpp"
#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "core/host.hpp"
#include "core/window_jobs.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "llm_double.hpp"
#include "texts/trip_summary.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AnalysisRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder_visibility::reset_for_test();
        access::forget_picks_for_test();
        get_analysis_status().reset_for_test();
        // The double lives only inside the lambda, so its server is gone before the address is
        // used and both clients find nobody there. A test that wants a model configures its own
        // double afterwards.
        const std::string gone = [] {
            test::LlmDouble d;
            return d.origin();
        }();
        ASSERT_TRUE(vision::configure_lmstudio_client({.base_url = gone + "/v1"}));
        ASSERT_TRUE(vision::configure_ollama_client({.base_url = gone}));
        vision::reset_lmstudio_state_for_test();
        fs::create_directories(tmp / "lib");
        // The vips command must be on the PATH. It writes ten black images of 64 by 48 pixels,
        // img01.jpg to img10.jpg, and a failed call ends the setup at once.
        for (int i = 1; i <= 10; ++i)
            ASSERT_EQ(std::system(fmt::format("vips black '{0}' 64 48 --bands 3 >/dev/null 2>&1",
                                              (tmp / "lib" / fmt::format("img{:02}.jpg", i)).string())
                                      .c_str()),
                      0);
        // The relative target resolves inside lib, so this is a second name for the first image
        // and not an eleventh picture.
        fs::create_symlink("img01.jpg", tmp / "lib" / "link.jpg");
        // Resolved once here, so that the bookmark, the requests and the later polls name the same
        // path even when the temporary directory lies behind a link.
        root = fs::canonical(tmp / "lib");
        access::remember_picked_folder(root);
        auto bookmark = access::create_bookmark(root);
        ASSERT_TRUE(bookmark);
        ASSERT_TRUE(access::shared_manager().activate(*bookmark));
    }
    void TearDown() override {
        access::shared_manager().release(root);
        folder_visibility::reset_for_test();
        // A test that fails between setting and clearing this hook would otherwise leave the trip
        // summary looking busy to the tests after it.
        trip_summary::set_busy_hook_for_test(nullptr);
        get_analysis_status().reset_for_test();
        (void)vision::configure_lmstudio_client(vision::default_lmstudio_config());
        (void)vision::configure_ollama_client(vision::default_ollama_config());
        vision::reset_lmstudio_state_for_test();
    }
    // Null options leave the request's options unset, so the run falls back to its defaults. The
    // run id is fixed because the tests cancel and poll with "run-1"; the window defaults to
    // "main" for the same reason.
    AnalyzeFolderRequest request(std::optional<std::vector<std::string>> paths, Json options = nullptr,
                                 std::string window = "main") const {
        AnalyzeFolderRequest r{.run_id = "run-1",
                               .base_path = root.string(),
                               .image_paths = std::move(paths),
                               .window_label = std::move(window)};
        if (!options.is_null()) r.options = *analysis_options_from_json(options);
        return r;
    }
    static Json options(bool tags, bool description, bool ocr, Json marketing = nullptr) {
        return Json{{"tags", tags}, {"description", description}, {"ocr", ocr}, {"marketing", marketing}};
    }
    // The names follow the fixture's files: images(3) gives img01.jpg, img02.jpg and img03.jpg.
    // The files exist only up to n = 10.
    static std::vector<std::string> images(int n) {
        std::vector<std::string> out;
        for (int i = 1; i <= n; ++i)
            out.push_back(fmt::format("img{:02}.jpg", i));
        return out;
    }
    test::TempDir tmp;
    fs::path root;
};

// With neither server reachable the run still succeeds: tags come from rules on the picture
// itself, and the missing model shows up as an error on the image, not on the run. The request
// sets no options, so the answer also shows the defaults, with tags, description and ocr on.
TEST_F(AnalysisRun, WithoutServers) {
    auto run = analyze_folder(access::shared_manager(), request(std::vector<std::string>{"img01.jpg"}), {});
    ASSERT_TRUE(run) << run.error();
    const Json answer = to_json(*run);
    EXPECT_EQ(answer["provider"], "basic");
    EXPECT_TRUE(answer["model"].is_null());
    EXPECT_EQ(answer["ocrProvider"], "vision");
    EXPECT_EQ(answer["options"], (Json{{"tags", true}, {"description", true}, {"ocr", true}}));
    EXPECT_EQ(answer["cancelled"], false);
    const Json result = answer["results"]["img01.jpg"];
    // These follow from the fixture's picture: 64 by 48 is wider than tall and small, and black
    // has neither light nor colour.
    EXPECT_EQ(result["tags"], Json::array({"Querformat", "niedrige Auflösung", "kühles Bild", "dunkel",
                                           "wenig Licht", "Graustufen", "monochrom"}));
    EXPECT_EQ(result["description_error"], "Kein lokales KI-Modell erreichbar (LM Studio oder Ollama).");
    // Text recognition was on, but a black picture holds no text, so the key is left out instead
    // of being written empty.
    EXPECT_FALSE(result.contains("text"));
    // The run must give its claim back at the end, or the next one would be refused as busy.
    EXPECT_FALSE(analysis_running().value());
}

TEST_F(AnalysisRun, ListsOptionsAndDecorativeAltText) {
    // The same image twice and through a link: analysed once, under the link's target.
    auto run = analyze_folder(access::shared_manager(),
                              request(std::vector<std::string>{"img01.jpg", "link.jpg", "img01.jpg"},
                                      options(false, false, false,
                                              Json{{"template", "alt-text"},
                                                   {"usage", "decorative"},
                                                   {"tone", ""},
                                                   {"terminology", ""},
                                                   {"context", ""},
                                                   {"german", true},
                                                   {"english", false}})),
                              {});
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->results.size(), 1u);
    EXPECT_EQ(run->results[0].first, "img01.jpg");
    const auto& result = run->results[0].second;
    EXPECT_TRUE(result.tags.empty());
    // None of the three analyses was selected, so marketing is the only part filled in.
    EXPECT_FALSE(result.description || result.description_error || result.text);
    ASSERT_TRUE(result.marketing);
    // Decorative images get an empty alternative text. That needs no model, so it works with both
    // servers down. English was not requested and stays unset, which is different from empty.
    EXPECT_EQ(result.marketing->de, std::optional<std::string>(""));
    EXPECT_EQ(result.marketing->en, std::nullopt);
    EXPECT_EQ(result.marketing->status, "unreviewed");
    EXPECT_EQ(run->ocrProvider, std::nullopt);

    // An explicitly empty list is a successful run without results, neither an error nor a
    // cancellation.
    auto empty = analyze_folder(access::shared_manager(), request(std::vector<std::string>{}), {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->results.empty());
    EXPECT_FALSE(empty->cancelled);

    // Each request breaks one rule: nothing selected, an unknown template, no output language. The
    // last two do select tags, so a valid part does not rescue a bad marketing block.
    const std::vector<std::pair<Json, std::string>> refused = {
        {options(false, false, false), "Mindestens eine Analyseart muss ausgewählt sein."},
        {options(true, false, false,
                 Json{{"template", "flyer"},
                      {"usage", ""},
                      {"tone", ""},
                      {"terminology", ""},
                      {"context", ""},
                      {"german", true},
                      {"english", false}}),
         "Unbekannte Marketing-Vorlage."},
        {options(true, false, false,
                 Json{{"template", "social"},
                      {"usage", ""},
                      {"tone", ""},
                      {"terminology", ""},
                      {"context", ""},
                      {"german", false},
                      {"english", false}}),
         "Mindestens eine Ausgabesprache muss ausgewählt sein."},
    };
    for (const auto& [o, error] : refused)
        EXPECT_EQ(analyze_folder(access::shared_manager(), request(images(1), o), {}).error(), error);
    // The path climbs out of the root and must be refused; the test asks for some error text
    // without fixing its wording.
    EXPECT_EQ(analyze_folder(access::shared_manager(), request(std::vector<std::string>{"../x.jpg"}), {})
                  .error()
                  .empty(),
              false);
}

// The callback for an image comes before that image's model request, so stopping at image 3 falls
// between the requests of image 2 and its own. The image has already begun and keeps a result,
// which gives three results out of ten.
TEST_F(AnalysisRun, StopDuringThirdImageKeepsItsResultAndStartsNoRequest) {
    test::LlmDouble ollama;
    ASSERT_TRUE(vision::configure_ollama_client({.base_url = ollama.origin(), .total_timeout = 10s}));
    std::size_t requests_at_stop = 0;
    std::vector<AnalysisProgress> seen;
    auto progress = [&](const AnalysisProgress& p) {
        seen.push_back(p);
        if (p.current == 3) {
            EXPECT_TRUE(cancel_analysis_run("main", "run-1"));
            // Cancelling twice is allowed and answers true while the run is active. Another
            // window's label is refused even with the right run id.
            EXPECT_TRUE(cancel_analysis_run("main", "run-1"));
            EXPECT_FALSE(cancel_analysis_run("other", "run-1"));
            // Counted inside the callback, so a request sent later for image 3 or beyond would
            // make the final count differ.
            requests_at_stop = ollama.count("/api/generate");
        }
    };
    testing::internal::CaptureStdout();
    auto run =
        analyze_folder(access::shared_manager(), request(images(10), options(true, false, false)), progress);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->cancelled);
    EXPECT_EQ(run->provider, "ollama");
    EXPECT_EQ(run->results.size(), 3u);
    // No request began after the stop; image 3 still counts with what it had.
    EXPECT_EQ(ollama.count("/api/generate"), requests_at_stop);
    EXPECT_NE(out.find("⏹️ Cancelled Batch analysis: 3 of 10 images"), std::string::npos);
    // The callback never reached image 4.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(to_json(seen[1]), (Json{{"current", 2}, {"total", 10}, {"currentImage", "img02.jpg"}}));

    // After the end: the same caller still sees the results from `after` on; others see nothing.
    auto status = get_analysis_progress(root, "main", "run-1", 1);
    ASSERT_TRUE(status && *status);
    EXPECT_FALSE((*status)->is_running);
    EXPECT_EQ((*status)->completed, 3u);
    // Of three stored results, starting after the first leaves two. A start of 9 lies past the end
    // and gives an empty list, not an error.
    EXPECT_EQ((*status)->partial_results.size(), 2u);
    EXPECT_EQ(get_analysis_progress(root, "main", "run-1", 9).value()->partial_results.size(), 0u);
    // A wrong window, run id or folder gets a successful but empty answer, so these calls use
    // value() and then test what is inside.
    EXPECT_FALSE(get_analysis_progress(root, "other", "run-1", 0).value());
    EXPECT_FALSE(get_analysis_progress(root, "main", "run-2", 0).value());
    EXPECT_FALSE(get_analysis_progress(root / "..", "main", "run-1", 0).value());
    EXPECT_FALSE(cancel_analysis_run("main", "run-1")); // stale
    // A deleted image's result is dropped from the poll; completed still counts it.
    fs::remove(root / "img02.jpg");
    status = get_analysis_progress(root, "main", "run-1", 0);
    // Three stored results minus the deleted img02.jpg leave two.
    EXPECT_EQ((*status)->partial_results.size(), 2u);
    EXPECT_EQ((*status)->completed, 3u);
}

// Starts by claiming the status directly for the window "other", so refusals can be checked
// without a second run in progress. The order of the steps matters, because each claim has to be
// reset before the next one can succeed.
TEST_F(AnalysisRun, ClaimRefusalsAndTheClosedWindow) {
    ASSERT_TRUE(begin_analysis_status(1, "other", root, "x"));
    // Argument errors come first, then the busy message.
    EXPECT_EQ(analyze_folder(access::shared_manager(), request(images(1), options(false, false, false)), {})
                  .error(),
              "Mindestens eine Analyseart muss ausgewählt sein.");
    EXPECT_EQ(analyze_folder(access::shared_manager(), request(images(1)), {}).error(),
              "Eine Bildanalyse läuft bereits in einem anderen Fenster.");
    trip_summary::set_busy_hook_for_test([] { return true; });
    // The claim of "other" is still held here. Getting this message instead of the one about
    // another window shows that the trip summary is checked first.
    EXPECT_EQ(begin_analysis_status(1, "main", root, "y").error(),
              "Bitte zuerst die lokale Ausflugszusammenfassung beenden.");
    trip_summary::set_busy_hook_for_test(nullptr);
    reset_analysis_status();

    // With a damaged status, claiming and polling report the damage while cancelling just answers
    // false. The reset has to work even then, since otherwise no later claim could succeed.
    get_analysis_status().poison_for_test();
    EXPECT_EQ(begin_analysis_status(1, "main", root, "y").error(), "Analyse-Status ist beschädigt");
    EXPECT_EQ(get_analysis_progress(root, "main", "y", 0).error(), "Analyse-Status ist beschädigt");
    EXPECT_FALSE(cancel_analysis_run("main", "y"));
    reset_analysis_status(); // frees even a damaged claim
    EXPECT_TRUE(begin_analysis_status(1, "main", root, "y"));
    reset_analysis_status();

    // Closing another window changes nothing; closing the run's window ends it cancelled.
    std::size_t closed_at = 0;
    // "elsewhere" does not own the run, so it goes on to image 2. Closing "main" there ends it,
    // and images 1 and 2 keep their results.
    auto progress = [&](const AnalysisProgress& p) {
        if (p.current == 1) forget_analysis_window("elsewhere");
        if (p.current == 2) {
            forget_analysis_window("main");
            closed_at = p.current;
        }
    };
    auto run =
        analyze_folder(access::shared_manager(), request(images(5), options(true, false, false)), progress);
    ASSERT_TRUE(run);
    EXPECT_EQ(closed_at, 2u);
    EXPECT_TRUE(run->cancelled);
    EXPECT_EQ(run->results.size(), 2u);
    EXPECT_FALSE(analysis_running().value());
}

// A window may close after the run claimed the status but before it began: the run must still stop.
TEST_F(AnalysisRun, AWindowClosedRightAfterTheClaimStopsTheRun) {
    struct Case {
        const char* closed;
        bool cancelled;
        std::size_t results;
    };
    // Closing the run's own window leaves no time for any image, hence 0 results; closing an
    // unrelated one lets all three finish.
    for (const Case& c : {Case{"main", true, 0}, Case{"elsewhere", false, 3}}) {
        SCOPED_TRACE(c.closed);
        set_claimed_hook_for_test([&] { forget_analysis_window(c.closed); });
        auto run =
            analyze_folder(access::shared_manager(), request(images(3), options(true, false, false)), {});
        // The hook refers to this iteration's case and is shared by the process, so it is cleared
        // before the assertion that could leave the test.
        set_claimed_hook_for_test(nullptr);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->cancelled, c.cancelled);
        EXPECT_EQ(run->results.size(), c.results);
        EXPECT_FALSE(analysis_running().value());
    }
}

TEST_F(AnalysisRun, StopWhileARequestIsHeldEndsWhenItAnswers) {
    test::LlmDouble ollama;
    // The time-out has to be well above the one-second hold below, or the request would end by
    // timing out instead of being answered.
    ASSERT_TRUE(vision::configure_ollama_client({.base_url = ollama.origin(), .total_timeout = 10s}));
    // Replies are used in order: two ordinary ones for images 1 and 2, then one that is held back
    // until release() is called. This relies on one request per image.
    ollama.script("/api/generate", {});
    ollama.script("/api/generate", {});
    ollama.script("/api/generate", {.hold_head = true});
    std::jthread stopper;
    auto progress = [&](const AnalysisProgress& p) {
        if (p.current != 3) return;
        // The stop has to come from another thread, because the run's own thread is blocked in the
        // held request by then.
        stopper = std::jthread([&] {
            // Image 3's request is in flight and held: stop, and let it answer a second later.
            while (ollama.count("/api/generate") < 3)
                std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(cancel_analysis_run("main", "run-1"));
            std::this_thread::sleep_for(1s);
            ollama.release();
        });
    };
    testing::internal::CaptureStdout();
    auto run =
        analyze_folder(access::shared_manager(), request(images(10), options(true, false, false)), progress);
    const std::string out = testing::internal::GetCapturedStdout();
    // Assigning an empty jthread joins the old one, so its expectation has been checked and it no
    // longer uses the double when the test goes on.
    stopper = {};
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->cancelled);
    EXPECT_EQ(run->results.size(), 3u);
    // Nothing began after the stop: no second try of image 3, no image 4.
    EXPECT_EQ(ollama.count("/api/generate"), 3u);
    EXPECT_NE(out.find("⏹️ Cancelled Batch analysis: 3 of 10 images"), std::string::npos);
    EXPECT_FALSE(analysis_running().value());
}

// Visibility is checked again as the run goes on, not just at the start. The folder of the fifth
// path is hidden during image 4, which ends the whole run as cancelled: img06.jpg is not analysed
// although its own folder is still visible.
TEST_F(AnalysisRun, HidingTheNextImagesFolderEndsTheRun) {
    fs::create_directories(root / "sub");
    fs::copy_file(root / "img05.jpg", root / "sub" / "img05.jpg");
    App app;
    // The visibility settings go into the test's temporary directory, beside the library and not
    // inside it.
    app.paths.config_dir = tmp / "config";
    app.paths.cache_dir = tmp / "cache";
    ASSERT_TRUE(folder_visibility::initialize(app));
    auto progress = [&](const AnalysisProgress& p) {
        if (p.current != 4) return;
        ASSERT_TRUE(folder_visibility::set_folder_visibility(app, access::shared_manager(), root / "sub",
                                                             folder_visibility::Mode::Hidden, "de"));
    };
    auto run = analyze_folder(access::shared_manager(),
                              request(std::vector<std::string>{"img01.jpg", "img02.jpg", "img03.jpg",
                                                               "img04.jpg", "sub/img05.jpg", "img06.jpg"},
                                      options(true, false, false)),
                              progress);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->cancelled);
    ASSERT_EQ(run->results.size(), 4u);
    EXPECT_EQ(run->results.back().first, "img04.jpg");
}

// LM Studio answers here but does not list the wanted model, so no chat request may be sent to it.
// The first half has no Ollama to fall back on and ends with rule tags; the second adds one and
// expects it to be used.
TEST_F(AnalysisRun, ModelNotListedFallsBackToOllamaOrRuleTags) {
    test::LlmDouble lmstudio;
    lmstudio.set_models({"some-other-model"});
    ASSERT_TRUE(vision::configure_lmstudio_client({.base_url = lmstudio.origin() + "/v1"}));
    auto without_ollama =
        analyze_folder(access::shared_manager(), request(images(1), options(true, false, false)), {});
    ASSERT_TRUE(without_ollama) << without_ollama.error();
    EXPECT_EQ(without_ollama->provider, "basic");
    EXPECT_EQ(without_ollama->model, std::nullopt);
    EXPECT_EQ(lmstudio.count("/v1/chat/completions"), 0u);

    test::LlmDouble ollama;
    ASSERT_TRUE(vision::configure_ollama_client({.base_url = ollama.origin()}));
    // Forgets what the first half learned about LM Studio, so the second run has to look at its
    // model list again.
    vision::reset_lmstudio_state_for_test();
    auto with_ollama =
        analyze_folder(access::shared_manager(), request(images(1), options(true, false, false)), {});
    ASSERT_TRUE(with_ollama) << with_ollama.error();
    EXPECT_EQ(with_ollama->provider, "ollama");
    EXPECT_EQ(to_json(*with_ollama)["model"], nullptr);
    EXPECT_EQ(lmstudio.count("/v1/chat/completions"), 0u);
    // At least one, because the number of tries for an image is not what this test fixes.
    EXPECT_GE(ollama.count("/api/generate"), 1u);
}

// LM Studio is reachable but lists no model, and Ollama still points at the dead address from
// SetUp. The final count of 0 covers every call in this test.
TEST_F(AnalysisRun, SingleImageCommand) {
    // Servers down: the rule tags answer; damaged or foreign files fail without any request.
    test::LlmDouble silent;
    ASSERT_TRUE(vision::configure_lmstudio_client({.base_url = silent.origin() + "/v1"}));
    silent.set_models({});
    auto tags = analyze_image(access::shared_manager(), root.string(), "img01.jpg");
    ASSERT_TRUE(tags) << tags.error();
    EXPECT_NE(std::find(tags->begin(), tags->end(), "dunkel"), tags->end());

    {
        std::ofstream damaged(root / "broken.jpg", std::ios::binary);
        // The name passes for a picture but the content cannot be decoded, so the failure comes
        // from reading the image and carries the general prefix.
        damaged << "\xff\xd8\xff\xe0 not really a picture";
    }
    // A RAW name on TIFF bytes: a gallery file, but not one to analyse directly.
    ASSERT_EQ(
        std::system(fmt::format("vips black '{}' 8 8 >/dev/null 2>&1", (tmp / "pic.tif").string()).c_str()),
        0);
    // vips chooses the format from the file suffix, so the picture is written as .tif first and
    // renamed afterwards.
    fs::rename(tmp / "pic.tif", root / "pic.dng");
    auto broken = analyze_image(access::shared_manager(), root.string(), "broken.jpg");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to analyze image: ")) << broken.error();
    EXPECT_EQ(analyze_image(access::shared_manager(), root.string(), "pic.dng").error(),
              "Diese Datei kann nicht direkt analysiert werden.");
    // Two ways out of the permitted area: a relative path that climbs above the root, and a base
    // folder that was never picked.
    EXPECT_FALSE(analyze_image(access::shared_manager(), root.string(), "../outside.jpg"));
    EXPECT_FALSE(analyze_image(access::shared_manager(), (tmp / "elsewhere").string(), "img01.jpg"));
    EXPECT_EQ(silent.count("/v1/chat/completions"), 0u);
}

} // namespace
} // namespace kestrova
