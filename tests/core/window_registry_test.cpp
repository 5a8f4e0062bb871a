/*
 * Drives the window registry, a shared store that keeps a pending bootstrap, a folder and a
 * profile under each window label, through its free functions. SetUp empties that store and the
 * job list, then adds one job whose callback records the labels it is told to forget, so a test
 * can see which folder changes reached the jobs. The tests share this state and depend on SetUp to
 * clear it. Poisoning is tried on a local object first and then on the shared registry, which its
 * test resets before it ends.
 */
#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

class WindowRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)window_registry().with([](WindowRegistry& r) { r = {}; });
        window_jobs::reset_for_test();
        // The callback captures this and appends to the fixture's vector, so it may run only while
        // the fixture is alive.
        window_jobs::add(window_jobs::Job{
            .name = "trips",
            .forget = [this](const std::string& l) { forgotten.push_back(l); },
            .cancel_all = {}}.at(window_jobs::Occasion::FolderLeft, 10));
    }
    std::vector<std::string> forgotten;
};

TEST_F(WindowRegistryTest, MainWindowFirstBootstrapAutoOpensAndLeavesEmptyFolderEntry) {
    auto b = get_window_bootstrap("main");
    ASSERT_TRUE(b);
    EXPECT_EQ(json::compact(to_json(*b)),
              R"({"label":"main","initialFolder":null,"autoOpenLastActive":true})");
    EXPECT_EQ(json::compact(
                  to_json(WindowBootstrap{.label = "g", .initialFolder = "/p", .autoOpenLastActive = false})),
              R"({"label":"g","initialFolder":"/p","autoOpenLastActive":false})");
    // Looks for the key itself, because window_folder() reads as absent both for a missing entry
    // and for one without a folder.
    auto has_entry =
        window_registry().with([](WindowRegistry& r) { return r.window_folders.contains("main"); });
    EXPECT_TRUE(*has_entry);
}

TEST_F(WindowRegistryTest, PendingBootstrapIsHandedOutOnceThenSynthesisedFromFolder) {
    (void)window_registry().with([](WindowRegistry& r) {
        r.bootstraps["gallery-1"] = {.label = "gallery-1", .initialFolder = "/p", .autoOpenLastActive = true};
    });
    auto first = get_window_bootstrap("gallery-1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->initialFolder, "/p");
    EXPECT_TRUE(first->autoOpenLastActive);
    // The first call used up the pending entry. The test never sets a folder itself, so "/p" can
    // only come from what that call recorded, and auto-open is now off.
    auto reload = get_window_bootstrap("gallery-1");
    EXPECT_EQ(reload->initialFolder, "/p");
    EXPECT_FALSE(reload->autoOpenLastActive);
}

TEST_F(WindowRegistryTest, FolderChangesForgetTripSummaryOnlyWhenTheFolderDiffers) {
    remember_window_folder("main", "/a");
    remember_window_folder("main", "/a");
    remember_window_folder("main", std::nullopt);
    remember_window_folder("main", std::nullopt);
    // Absent to "/a" and "/a" to absent each notify once; the two repeats leave the value as it
    // was and add nothing.
    EXPECT_EQ(forgotten, (std::vector<std::string>{"main", "main"}));
}

TEST_F(WindowRegistryTest, ForgetRemovesEverythingAndPoisonedRegistryIsReported) {
    remember_window_profile("main", "p1");
    remember_window_folder("main", "/a");
    forget_window_context("main");
    EXPECT_EQ(window_profile("main"), std::nullopt);
    EXPECT_EQ(window_folder("main"), std::nullopt);

    Guarded<WindowRegistry> damaged(kWindowStateDamaged);
    damaged.poison_for_test();
    auto r = damaged.with([](WindowRegistry&) { return 1; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Fensterzustand ist beschädigt");
}

TEST_F(WindowRegistryTest, ProfileIdFallsBackToTheDefaultAndRecordsIt) {
    App app;
    int asked = 0;
    std::string next = "default";
    DefaultProfileProvider provider = [&](const App&) -> Result<std::string> {
        ++asked;
        if (next.empty()) return fail("Profilindex ist beschädigt");
        return next;
    };
    EXPECT_EQ(window_profile_id(app, "main", provider), "default");
    EXPECT_EQ(window_profile("main"), "default");
    // A changed default must not matter any more: the first answer was recorded for "main", so the
    // provider is not asked again and the count stays at 1.
    next = "other";
    EXPECT_EQ(window_profile_id(app, "main", provider), "default");
    EXPECT_EQ(asked, 1);

    // An empty string makes the provider fail. Its message has to come through unchanged, and
    // nothing may be recorded for the window.
    next.clear();
    EXPECT_EQ(window_profile_id(app, "gallery-1", provider).error(), "Profilindex ist beschädigt");
    EXPECT_EQ(window_profile("gallery-1"), std::nullopt);
    EXPECT_EQ(window_profile_id(app, "gallery-1", {}).error(), "Standardprofil ist nicht verfügbar");
}

TEST_F(WindowRegistryTest, PoisonedRegistryReadsAbsentDropsWritesAndStillForgetsTripSummaries) {
    remember_window_profile("main", "p1");
    window_registry().poison_for_test();
    App app;

    EXPECT_EQ(window_profile("main"), std::nullopt);
    EXPECT_EQ(window_folder("main"), std::nullopt);
    EXPECT_EQ(window_profile_id(app, "main", [](const App&) -> Result<std::string> { return "default"; }),
              "default");
    remember_window_folder("main", "/a"); // previous reads absent: the trip summary goes
    remember_window_folder("main", std::nullopt);
    forget_window_context("main");
    // One entry comes from setting "/a" and one from forget_window_context; clearing the folder in
    // between goes from absent to absent and adds none.
    EXPECT_EQ(forgotten, (std::vector<std::string>{"main", "main"}));
    EXPECT_EQ(get_window_bootstrap("main").error(), "Fensterzustand ist beschädigt");

    // SetUp clears through with(), which returns an error once poisoned, so the shared registry is
    // reset here for the tests that follow.
    window_registry().reset_for_test();
    EXPECT_EQ(window_profile("main"), std::nullopt);
}

} // namespace
} // namespace kestrova
