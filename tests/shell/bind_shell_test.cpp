/*
 * Runs shell commands by name through the command table and compares their answers as text. The
 * fixture resets the shared window registry and then binds all handlers to the table and context,
 * so a test can change state through free functions such as remember_window_folder and read the
 * effect back through a command. The performance test first calls the line builders directly, with
 * job probes it can switch, and then goes through two commands to check standard output and
 * argument errors. The OS release parser works on plain strings and needs no fixture.
 */
#include "command_test.hpp"
#include "core/window_registry.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/dispatcher.hpp"
#include "shell/build_info.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kestrova::shell {
namespace {

class BindShellTest : public kestrova::test::CommandTest {
protected:
    void SetUp() override {
        // The registry is shared between tests, so a folder remembered by an earlier one would
        // otherwise appear in the first bootstrap answer.
        window_registry().reset_for_test();
        bind_all(table, context);
    }
};

TEST_F(BindShellTest, EveryBoundNameIsACommand) {
    EXPECT_TRUE(table.unknown_bindings().empty());
}

TEST_F(BindShellTest, WindowBootstrapOfMainAndItsReload) {
    EXPECT_EQ(text("get_window_bootstrap"),
              R"({"label":"main","initialFolder":null,"autoOpenLastActive":true})");
    // One call changes two fields of the answer: the folder is filled in and the automatic opening
    // is turned off.
    remember_window_folder("main", "/pics");
    EXPECT_EQ(text("get_window_bootstrap"),
              R"({"label":"main","initialFolder":"/pics","autoOpenLastActive":false})");
    // The last argument is the calling window, and it wins over the label among the arguments. Had
    // the label "main" been used, the answer would contain /pics.
    EXPECT_EQ(text("get_window_bootstrap", {{"label", "main"}}, "gallery-1"),
              R"({"label":"gallery-1","initialFolder":null,"autoOpenLastActive":true})");
    // An unreadable registry must come back as an error text, not as the defaults of a fresh
    // window.
    window_registry().poison_for_test();
    EXPECT_EQ(text("get_window_bootstrap"), "error: Fensterzustand ist beschädigt");
    window_registry().reset_for_test();
}

TEST_F(BindShellTest, BuildInfoAndCapabilitiesTellTheTruthAboutThisPlatform) {
    auto info = Json::parse(text("get_app_build_info"));
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items())
        keys.push_back(k);
    // The comparison depends on order: the keys must arrive as listed, which is not alphabetical.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "buildNumber", "gitRevision", "gitDirty", "flavor",
                                              "platform", "mobile"}));
    EXPECT_EQ(info["version"], "6.0.3");
    EXPECT_EQ(info["buildNumber"], "59");
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["mobile"], false);
    EXPECT_LE(info["gitRevision"].get<std::string>().size(), 8u);

    auto caps = Json::parse(text("get_platform_capabilities"));
    EXPECT_EQ(caps["platform"], "linux");
    EXPECT_EQ(caps["mobile"], false);
    for (const char* flag :
         {"multipleWindows", "directoryPicker", "persistentDirectoryAccess", "folderWatcher",
          "revealInFileManager", "localAiBackends", "metadataWrite", "advancedFilePreviews"})
        EXPECT_EQ(caps[flag], true) << flag;
    EXPECT_FALSE(caps["architecture"].get<std::string>().empty());
}

TEST(OsReleaseTest, ReadsNameAndVersionQuotedOrNot) {
    // PRETTY_NAME comes first and contains "NAME=", so this passes only if the key is matched as a
    // whole.
    EXPECT_EQ(parse_os_release("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                               "VERSION_ID=\"12\"\n"),
              (std::pair<std::string, std::string>{"Debian GNU/Linux", "12"}));
    // An unquoted value runs to the end of its line, spaces included. The commented VERSION_ID
    // does not count, so the version is empty.
    EXPECT_EQ(parse_os_release("NAME=Arch Linux\n# VERSION_ID=1\n"),
              (std::pair<std::string, std::string>{"Arch Linux", ""}));
}

TEST_F(BindShellTest, PerformanceLinesAreWrittenExactly) {
    // The probes refer to these sets, so a later insert or clear takes effect without registering
    // them again. They are valid only while this test body runs.
    std::set<std::string> thumbs, exif;
    context.set_job_running_probe(BackgroundJob::Thumbnails,
                                  [&](const std::string& l) { return thumbs.contains(l); });
    context.set_job_running_probe(BackgroundJob::ExifIndexing,
                                  [&](const std::string& l) { return exif.contains(l); });

    EXPECT_EQ(
        record_lightbox_image(context, "main",
                              {.opened = false, .loadMs = 12.4, .shownMs = 30.4, .megapixels = 24}),
        "[perf][ui] lightbox_image: window=main background=none kind=next load=12ms shown=30ms mp=24.0");
    // Times are rounded, not cut: 10.6 becomes 11 and 99.5 becomes 100.
    EXPECT_EQ(
        record_gallery_visible("gallery-1", {.files = 0, .scanMs = 10.6, .renderMs = 2, .visibleMs = 99.5}),
        "[perf][ui] gallery_visible: window=gallery-1 files=0 scan_ipc=11ms render=2ms visible=100ms");
    thumbs.insert("main");
    exif.insert("main");
    // The typical and 95th percentile frame times keep one decimal, as in 16.66 to 16.7, while the
    // other times are whole. The jobs appear as exif+thumbs although thumbs was inserted first.
    EXPECT_EQ(record_gallery_scroll(context, "main",
                                    {.durationMs = 1000.2,
                                     .frames = 60,
                                     .frameP50Ms = 16.66,
                                     .frameP95Ms = 33.35,
                                     .frameMaxMs = 80.7,
                                     .longFrames = 2,
                                     .tiles = 40,
                                     .tileP50Ms = 5.2,
                                     .tileP95Ms = 20.8,
                                     .tileMaxMs = 41,
                                     .tilesUnsettled = 3,
                                     .viewportSettleMs = 120.4}),
              "[perf][ui] gallery_scroll: window=main background=exif+thumbs duration=1000ms frames=60 "
              "frame_p50=16.7ms frame_p95=33.4ms frame_max=81ms long50=2 tiles=40 tile_p50=5ms tile_p95=21ms "
              "tile_max=41ms unsettled=3 settle=120ms");
    exif.clear();
    EXPECT_EQ(background_activity(context, "main"), "thumbs");
    thumbs.clear();
    exif.insert("main");
    EXPECT_EQ(background_activity(context, "main"), "exif");

    // The command answers null, so its line can be seen only on standard output. There it names
    // the calling window, and 0.25 prints as 0.2 because an exact tie goes to the even digit.
    testing::internal::CaptureStdout();
    EXPECT_EQ(text("record_lightbox_image",
                   {{"opened", true}, {"loadMs", 1}, {"shownMs", 2}, {"megapixels", 0.25}}, "gallery-3"),
              "null");
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "[perf][ui] lightbox_image: window=gallery-3 background=none kind=open load=1ms shown=2ms mp=0.2\n");
    EXPECT_EQ(
        text("record_gallery_visible", {{"files", -1}, {"scanMs", 1}, {"renderMs", 1}, {"visibleMs", 1}}),
        "error: invalid args `files` for command `record_gallery_visible`: invalid value: integer `-1`, "
        "expected u64");
}

} // namespace
} // namespace kestrova::shell
