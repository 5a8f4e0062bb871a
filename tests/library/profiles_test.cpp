/*
 * Covers the profile index, the folder kept for each profile, and switching a window from one
 * profile to another. Reading creates or repairs profiles.json where needed, and create(),
 * rename() and delete_profile() work on that index and return the resulting state. The index has
 * one active profile, while each window remembers its own, and the two may differ. Switching also
 * involves the window jobs, the visibility revision and the access manager, so those tests
 * register recording jobs first.
 */
#include "library/profiles.hpp"

#include "library/library_config.hpp"
#include "library_fixture.hpp"

#include <thread>

#include <sys/stat.h>

#include <functional>

namespace kestrova::test {
namespace {
namespace fs = std::filesystem;

class ProfilesTest : public LibraryTest {
protected:
    fs::path index_file() { return app.paths.config_dir / "profiles.json"; }
    // Puts any text in place without going through the profile code, which is how damaged and
    // unusual indexes are made.
    void write_index(const std::string& text) { tmp.write("config/profiles.json", text); }
    std::vector<std::string> names(const profiles::ProfileState& s) {
        std::vector<std::string> out;
        for (const auto& p : s.profiles)
            out.push_back(p.name);
        return out;
    }
};

TEST_F(ProfilesTest, FirstRunWritesDefaultIndexAndCopiesLegacyLibraryOnce) {
    tmp.write("config/library.json", R"({"folders":["/srv/a"]})");
    auto state = profiles::get_profiles(app, "main");
    ASSERT_TRUE(state) << state.error();
    const auto index = profiles::parse_index(read(index_file()));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->profiles.size(), 1u);
    EXPECT_EQ(index->version, 1u);
    EXPECT_EQ(index->activeProfileId, "default");
    EXPECT_EQ(index->profiles[0].name, "Standardprofil");
    // Equal times mark a profile that has not been changed since it was created.
    EXPECT_EQ(index->profiles[0].createdAt, index->profiles[0].updatedAt);
    // A result of 0 means that the file starts with this text, which fixes member order and
    // indentation. The rest contains times that vary from run to run.
    EXPECT_EQ(read(index_file())
                  .find("{\n  \"version\": 1,\n  \"activeProfileId\": \"default\",\n  \"profiles\": ["),
              0u);
    EXPECT_NE(read(index_file()).back(), '\n');
    EXPECT_EQ(read(library_file()), R"({"folders":["/srv/a"]})");
    EXPECT_TRUE(fs::exists(app.paths.config_dir / "library.json"));
    EXPECT_EQ(*profiles::window_profile_id(app, "main"), "default");
}

// There is no index yet, so this is a first run too, but the default profile already has a
// library. The old file may fill a gap there and must not replace anything.
TEST_F(ProfilesTest, ExistingDefaultLibraryIsNotOverwrittenByLegacyFile) {
    tmp.write("config/library.json", R"({"folders":["/legacy"]})");
    tmp.write("config/profiles/default/library.json", R"({"folders":["/mine"]})");
    ASSERT_TRUE(profiles::read_index(app));
    EXPECT_EQ(read(library_file()), R"({"folders":["/mine"]})");
}

TEST_F(ProfilesTest, DamagedOrInvalidIndexFailsAndStaysUntouched) {
    // A valid profile list, so that the repeated key is the only thing wrong in the row that uses
    // it.
    const std::string p = R"("profiles":[{"id":"default","name":"A","createdAt":1,"updatedAt":1}])";
    // IDs also serve as folder names under profiles, so separators and parent segments are refused
    // while reading the index.
    struct Case {
        std::string text, error_prefix;
    } cases[] = {
        {R"({"activeProfileId":"default","profiles":[]})", "Die Profildatei enthält kein Profil"},
        {R"({"activeProfileId":"default","profiles":[{"id":"default","name":"A","createdAt":1}]})",
         "Profile konnten nicht ausgewertet werden: missing field `updatedAt`"},
        {"not json", "Profile konnten nicht ausgewertet werden: "},
        {R"({"activeProfileId":"default","activeProfileId":"x",)" + p + "}",
         "Profile konnten nicht ausgewertet werden: duplicate field `activeProfileId`"},
        {R"({"activeProfileId":"a/b","profiles":[{"id":"a/b","name":"A","createdAt":1,"updatedAt":1}]})",
         "Die Profil-ID darf keine Pfadtrennzeichen enthalten."},
        {R"({"activeProfileId":"x","profiles":[{"id":"../x","name":"A","createdAt":1,"updatedAt":1}]})",
         "Übergeordnete Pfadsegmente sind hier nicht erlaubt."},
    };
    for (const auto& c : cases) {
        write_index(c.text);
        // Drops the selection remembered in memory, so each row is judged by its file alone.
        profiles::forget_last_selected_profile_for_test();
        auto r = profiles::read_index(app);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
        // Text that could not be parsed must stay byte for byte as it was, so that nothing in it
        // is lost.
        if (c.error_prefix.starts_with("Profile konnten")) {
            EXPECT_EQ(read(index_file()), c.text);
        }
        // Creating a profile builds on the existing index. If it went ahead here, it would replace
        // the damaged file with a new one.
        EXPECT_FALSE(profiles::create(app, "Neu")) << c.text;
    }
}

// A folder or a FIFO named like the index answers at once with the system's reason, and stays.
TEST_F(ProfilesTest, IndexThatIsNoRegularFileFailsAtOnce) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* error;
    };
    // Opening a FIFO for reading normally blocks until a writer appears, so this row would hang if
    // the file type were not checked. The assertion inside the lambda works because the lambda
    // returns nothing.
    const std::vector<Case> cases = {
        {"folder", [](const fs::path& f) { fs::create_directories(f); },
         "Profile konnten nicht gelesen werden: Is a directory (os error 21)"},
        {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         "Profile konnten nicht gelesen werden: Not a regular file"},
    };
    for (const auto& c : cases) {
        // Writing and then removing a file leaves the configuration folder behind; mkfifo() does
        // not create missing parents.
        write_index("{}");
        fs::remove(index_file());
        c.make(index_file());
        profiles::forget_last_selected_profile_for_test();
        auto r = profiles::read_index(app);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
        // The unusual entry must not have been replaced by a newly written index.
        EXPECT_FALSE(fs::is_regular_file(index_file()));
        fs::remove(index_file());
    }
}

TEST_F(ProfilesTest, UnknownActiveIdIsRepairedAndMissingVersionWrittenAsOne) {
    // The active ID matches no profile, so the first one in the list, p1, takes over. The document
    // also lacks a version and has an unknown key, and neither makes it unreadable.
    write_index(
        R"({"activeProfileId":"gone","profiles":[{"id":"p1","name":"Eins","createdAt":5,"updatedAt":5},)"
        R"({"id":"p2","name":"Zwei","createdAt":6,"updatedAt":6}],"extra":true})");
    auto index = profiles::read_index(app);
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->activeProfileId, "p1");
    // Reads the file again to show that the repair was saved and not just made in the returned
    // value.
    const auto written = profiles::parse_index(read(index_file()));
    EXPECT_EQ(written->activeProfileId, "p1");
    EXPECT_NE(read(index_file()).find("\"version\": 1"), std::string::npos);
    // Reading also creates the folder of a profile that is not the active one.
    EXPECT_TRUE(fs::is_directory(app.paths.config_dir / "profiles" / "p2"));
}

TEST_F(ProfilesTest, NamesAreTrimmedBoundedAndUniqueIgnoringCase) {
    const std::string fifty(50, 'a');
    struct Case {
        std::string name;
        std::optional<std::string> trimmed;
        std::string error;
    } cases[] = {
        {"  Reise \t", "Reise", ""},
        {"   ", std::nullopt, "Bitte einen Profilnamen eingeben"},
        {"\u3000" + fifty + " ", fifty, ""},
        {fifty + "a", std::nullopt, "Profilnamen dürfen höchstens 50 Zeichen lang sein"},
        {std::string(50 / 2, ' ') +
             "ÄÖÜäöüßéèêñçåøæ漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字",
         std::nullopt, ""}, // 49 scalar values, many bytes
    };
    for (const auto& c : cases) {
        auto r = profiles::validate_profile_name(c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            // The last row sets no expected text; being accepted is enough there.
            if (c.trimmed) {
                EXPECT_EQ(*r, *c.trimmed);
            }
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error);
        }
    }

    ASSERT_TRUE(profiles::create(app, "Reise"));
    auto dup = profiles::create(app, " RÉISE ");
    EXPECT_TRUE(dup) << "different letters are a different name";
    // Differs from the first profile only in case, so it is refused. The message quotes the name
    // as it was entered now, not the stored one.
    auto same = profiles::create(app, "reise");
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error(), "Ein Profil mit dem Namen „reise“ existiert bereits");
    auto state = profiles::get_profiles(app, "main");
    const auto reise = std::find_if(state->profiles.begin(), state->profiles.end(),
                                    [](auto& p) { return p.name == "Reise"; });
    // Ignoring case, the new name equals the profile's own old one. The check for duplicates
    // therefore has to leave out the profile being renamed.
    auto renamed = profiles::rename(app, reise->id, "REISE");
    ASSERT_TRUE(renamed) << renamed.error();
    // A renamed profile keeps its place in the list.
    EXPECT_EQ(names(*renamed), (std::vector<std::string>{"Standardprofil", "REISE", "RÉISE"}));
    EXPECT_EQ(profiles::rename(app, "nope", "X").error(), "Profil wurde nicht gefunden");
}

TEST_F(ProfilesTest, CreatedProfilesKeepCreationOrderAndGetFreshIds) {
    ASSERT_TRUE(profiles::create(app, "B"));
    auto state = profiles::create(app, "A");
    ASSERT_TRUE(state);
    // B was created before A and stays before it, so the list is not sorted by name.
    EXPECT_EQ(names(*state), (std::vector<std::string>{"Standardprofil", "B", "A"}));
    EXPECT_EQ(state->activeProfileId, "default") << "creating does not switch";
    // The ID has the text form of a UUID, 36 characters in groups of 8-4-4-4-12. Index 14 is the
    // first digit of the third group, which holds the version; 4 stands for random.
    EXPECT_EQ(state->profiles[1].id.size(), 36u);
    EXPECT_EQ(state->profiles[1].id[14], '4');
    EXPECT_TRUE(fs::is_directory(app.paths.config_dir / "profiles" / state->profiles[2].id));
}

TEST_F(ProfilesTest, ConcurrentCreatesAndReadsLoseNoProfile) {
    // Creates the index up front, so the threads all start from the one default profile.
    ASSERT_TRUE(profiles::read_index(app));
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Thread and round numbers make each name unique, so no call can fail as a
                // duplicate.
                EXPECT_TRUE(profiles::create(app, "P" + std::to_string(t) + "-" + std::to_string(i)));
                EXPECT_TRUE(profiles::read_index(app));
            }
        });
    // Destroying a jthread joins it, so all the threads have finished before the profiles are
    // counted.
    threads.clear();
    // One default profile plus 4 threads times 5 profiles makes 21. Two overlapping read-and-write
    // cycles that overwrote each other would leave fewer.
    EXPECT_EQ(profiles::read_index(app)->profiles.size(), 21u);
}

TEST_F(ProfilesTest, DeleteRefusesLastActiveAndBusyProfilesAndRemovesBothFolders) {
    // Only the default profile exists, and the ID is unknown as well. The message shows that the
    // rule about the last profile is applied before the ID is looked up.
    auto last = profiles::delete_profile(app, "main", "whatever");
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), "Das letzte Profil kann nicht gelöscht werden");

    auto created = profiles::create(app, "Zweit");
    ASSERT_TRUE(created);
    const std::string other = created->profiles[1].id;
    ASSERT_TRUE(profiles::create(app, "Dritt"));
    EXPECT_EQ(profiles::delete_profile(app, "main", "default").error(),
              "Das aktive Profil kann nicht gelöscht werden. Bitte zuerst zu einem anderen Profil wechseln");
    // A second window showing the profile is enough to block its deletion; forgetting that window
    // below lifts the block.
    remember_window_profile("gallery-1", other);
    EXPECT_EQ(profiles::delete_profile(app, "main", other).error(),
              "Das Profil ist noch in einem anderen Fenster geöffnet und kann dort zuerst gewechselt oder "
              "das Fenster "
              "geschlossen werden.");
    forget_window_context("gallery-1");
    EXPECT_EQ(profiles::delete_profile(app, "main", "missing").error(), "Profil wurde nicht gefunden");

    // The index's active profile goes while no window shows it: the first remaining one takes its place.
    ASSERT_TRUE(profiles::switch_to(app, other));
    const auto cache = app.paths.cache_dir / "profiles" / other;
    // The subfolder makes sure that the cache is removed together with its contents.
    fs::create_directories(cache / "thumbs");
    auto state = profiles::delete_profile(app, "main", other);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->activeProfileId, "default");
    EXPECT_EQ(names(*state), (std::vector<std::string>{"Standardprofil", "Dritt"}));
    EXPECT_EQ(profiles::parse_index(read(index_file()))->activeProfileId, "default");
    EXPECT_FALSE(fs::exists(app.paths.config_dir / "profiles" / other));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(profiles::delete_profile(app, "main", "../x").error(),
              "Übergeordnete Pfadsegmente sind hier nicht erlaubt.");
}

// Registers eight jobs that only record being stopped, so tests can check which ones a switch
// reached, in which order and for which window.
class SwitchProfileTest : public ProfilesTest {
protected:
    void SetUp() override {
        // Has to run first, because it clears the job registry and would otherwise remove the jobs
        // added below.
        ProfilesTest::SetUp();
        // Grows by 10 before each use, so scan gets place 10, trips 20 and exif 80.
        int place = 0;
        for (const char* name :
             {"scan", "trips", "map-tiles", "native-map", "watcher", "thumbnails", "duplicates", "exif"})
            window_jobs::add(window_jobs::Job{
                .name = name,
                .forget =
                    [this, name = std::string(name)](const std::string& label) {
                        stopped.push_back({name, label});
                    },
                .cancel_all = {}}.at(window_jobs::Occasion::ProfileSwitch, place += 10));
    }
    // Pairs of job name and window label, in the order of the calls.
    std::vector<std::pair<std::string, std::string>> stopped;
};

TEST_F(SwitchProfileTest, StopsJobsInOrderSwitchesLocksAndReleasesTheLeftProfile) {
    auto created = profiles::create(app, "Reise");
    const std::string reise = created->profiles[1].id;
    const auto folder = dir("photos");
    open_root(folder);
    // Lists the folder in the default profile's library, which ties the opened folder to the
    // profile the window is about to leave.
    ASSERT_TRUE(library_config::save_library_config_to_path(library_file(), {.folders = {folder.string()}}));
    remember_window_folder("main", folder.string());
    const auto before = folder_visibility::revision();
    // Discards whatever was recorded during the preparation, so that only the switch itself
    // counts.
    stopped.clear();

    auto state = profiles::switch_profile(app, "main", nullptr, manager, reise);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->activeProfileId, reise);
    const std::vector<std::pair<std::string, std::string>> order = {
        {"scan", "main"},    {"trips", "main"},      {"map-tiles", "main"},  {"native-map", "main"},
        {"watcher", "main"}, {"thumbnails", "main"}, {"duplicates", "main"}, {"exif", "main"}};
    // Only the first eight entries are compared with the expected order, so further calls after
    // them do not matter. The size is checked first because the range below needs eight elements.
    ASSERT_GE(stopped.size(), order.size());
    EXPECT_EQ(std::vector(stopped.begin(), stopped.begin() + 8), order);
    // The visibility revision has to go up exactly once per switch.
    EXPECT_EQ(folder_visibility::revision(), before + 1);
    EXPECT_EQ(window_profile("main"), reise);
    // The remembered folder belonged to the profile that was left, so it must not carry over to
    // the new one.
    EXPECT_EQ(window_folder("main"), std::nullopt);
    EXPECT_FALSE(manager.authorized_root_for(folder)) << "no window shows the left profile any more";
    // The switch also reaches the index, not just the window.
    EXPECT_EQ(*profiles::default_profile_id(app), reise);
}

TEST_F(SwitchProfileTest, KeepsAccessWhileAnotherWindowShowsTheLeftProfile) {
    auto created = profiles::create(app, "Reise");
    const auto folder = dir("photos");
    open_root(folder);
    ASSERT_TRUE(library_config::save_library_config_to_path(library_file(), {.folders = {folder.string()}}));
    // The one real difference from the previous test: a second window still shows the default
    // profile, so the folder has to stay open for it.
    remember_window_profile("gallery-1", "default");
    ASSERT_TRUE(profiles::switch_profile(app, "main", nullptr, manager, created->profiles[1].id));
    EXPECT_TRUE(manager.authorized_root_for(folder));
}

TEST_F(SwitchProfileTest, RefusalsLeaveTheWindowAsItWas) {
    remember_window_folder("main", "/p");
    stopped.clear();
    // The callback reports a running analysis. It is asked before anything else happens, so not a
    // single job has been stopped when the switch is refused.
    auto busy = profiles::switch_profile(
        app, "main", []() -> Result<bool> { return true; }, manager, "default");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Während einer laufenden Bildanalyse kann das Profil nicht gewechselt werden");
    EXPECT_TRUE(stopped.empty());
    // When the callback itself fails, a fixed message is returned and its own text, x, does not
    // appear.
    EXPECT_EQ(profiles::switch_profile(
                  app, "main", []() -> Result<bool> { return fail("x"); }, manager, "default")
                  .error(),
              "Analyse-Status ist beschädigt");
    EXPECT_TRUE(stopped.empty());

    // An unknown ID is noticed later than a running analysis: all eight jobs have been stopped by
    // then, but the window keeps its profile and its folder.
    auto missing = profiles::switch_profile(app, "main", nullptr, manager, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Profil wurde nicht gefunden");
    EXPECT_EQ(stopped.size(), 8u) << "jobs are stopped before the switch fails";
    EXPECT_EQ(window_profile("main"), "default");
    EXPECT_EQ(window_folder("main"), "/p");
}

} // namespace
} // namespace kestrova::test
