#include "fixtures/exif_builder.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library/record_file.hpp"
#include "library_command_test.hpp"
#include "metadata/backup_restore.hpp"
#include "metadata/backup_runs.hpp"
#include "metadata/container_writers.hpp"
#include "metadata/file_revision.hpp"
#include "metadata/metadata_copies.hpp"
#include "metadata/metadata_read.hpp"
#include "metadata/orientation.hpp"
#include "metadata/original_writes.hpp"
#include "metadata/protected_rotation.hpp"
#include "shell/bind/bind_all.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;

std::vector<std::uint8_t> jpeg_with_orientation(std::uint16_t value) {
    test::ExifBuilder b;
    b.shorts(test::ExifDir::Image, 0x0112, {value});
    return test::jpeg_with_exif(b.tiff());
}

// Standard output of a command (its arguments are fixed test paths, never user input).
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

// Names below a folder that a failed or interrupted write may have left behind.
std::vector<std::string> temporary_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name == ".kestrova-metadata-backups") continue;
        if (name.starts_with(".kestrova-metadata-") || name.ends_with(".tmp"))
            out.push_back(e.path().string());
    }
    return out;
}

// Every file and folder below `folder`.
std::set<fs::path> everything_in(const fs::path& folder) {
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out.insert(e.path());
    return out;
}

// Every entry below a folder with its bytes (folders as empty), to see that nothing there changed.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[fs::relative(e.path(), folder).string()] =
            e.is_regular_file() ? read_bytes(e.path()) : std::string();
    return out;
}

std::map<std::string, std::string> errors_of(const Json& answer) {
    std::map<std::string, std::string> out;
    for (const Json& e : answer["errors"])
        out[e["imagePath"]] = e["errorMessage"];
    return out;
}

class MetadataBackupsTest : public test::LibraryCommandTest {
protected:
    void SetUp() override {
        LibraryCommandTest::SetUp();
        fs::create_directories(tmp / "lib" / "sub");
    }
    void TearDown() override {
        metadata::set_restore_step_hook_for_test(nullptr);
        metadata::set_restore_workers_for_test(0);
        metadata::set_export_step_hook_for_test(nullptr);
        metadata::set_export_workers_for_test(0);
        metadata::set_write_step_hook_for_test(nullptr);
        metadata::set_rotation_writer_for_test(nullptr);
        LibraryCommandTest::TearDown();
    }

    Json answer(const std::string& command, const Json& args) {
        const std::string out = text(command, args);
        if (out.starts_with("error: ")) {
            ADD_FAILURE() << out;
            return Json::object();
        }
        return Json::parse(out);
    }

    // The safe write of `map` after its preflight, as the page runs it.
    Json write(const Json& map) {
        const Json pre =
            answer("preflight_metadata_write", {{"basePath", root.string()}, {"metadataMap", map}});
        Json revisions = Json::object();
        for (const Json& item : pre["items"])
            revisions[item["imagePath"].get<std::string>()] = item["revision"];
        return answer("write_metadata_expert",
                      {{"basePath", root.string()}, {"metadataMap", map}, {"expectedRevisions", revisions}});
    }
    std::string restore(const std::string& run) {
        return text("restore_metadata_backup_run", {{"basePath", root.string()}, {"backupRun", run}});
    }
    Json revision(const std::string& image) {
        auto r = metadata::file_revision(root / image);
        EXPECT_TRUE(r);
        return r ? metadata::to_json(*r) : Json::object();
    }
    std::string rotate(const std::string& image, int turns) {
        return text("save_image_rotation", {{"basePath", root.string()},
                                            {"imagePath", image},
                                            {"quarterTurns", turns},
                                            {"revision", revision(image)}});
    }
    fs::path run_folder(const std::string& run) const { return root / ".kestrova-metadata-backups" / run; }
};

TEST_F(MetadataBackupsTest, RestoreBringsBackTheBytesAndItsRescueRunUndoesIt) {
    test::write_bytes(root / "sub" / "a.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "b.jpg", jpeg_with_orientation(3));
    ASSERT_EQ(::chmod((root / "sub" / "a.jpg").c_str(), 0640), 0);
    const bool xattrs = ::setxattr((root / "sub" / "a.jpg").c_str(), "user.label", "rot", 3, 0) == 0;
    const std::string a0 = read_bytes(root / "sub" / "a.jpg"), b0 = read_bytes(root / "b.jpg");

    const Json written = write({{"sub/a.jpg", {{"tags", {"Berg"}}}}, {"b.jpg", {{"description", "See"}}}});
    ASSERT_EQ(written["successCount"], 2) << written.dump();
    const std::string a1 = read_bytes(root / "sub" / "a.jpg"), b1 = read_bytes(root / "b.jpg");
    ASSERT_NE(a1, a0);

    const Json restored = Json::parse(restore(written["backupRun"]));
    EXPECT_EQ(restored["successCount"], 2) << restored.dump();
    EXPECT_EQ(restored["errorCount"], 0);
    EXPECT_EQ(restored["outputs"], Json::array());
    EXPECT_EQ(read_bytes(root / "sub" / "a.jpg"), a0);
    EXPECT_EQ(read_bytes(root / "b.jpg"), b0);
    struct stat st {};
    ASSERT_EQ(::stat((root / "sub" / "a.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    if (xattrs) {
        std::array<char, 16> value{};
        EXPECT_EQ(::getxattr((root / "sub" / "a.jpg").c_str(), "user.label", value.data(), value.size()), 3);
        EXPECT_EQ(std::string(value.data(), 3), "rot");
    }
    EXPECT_TRUE(temporary_files(root / "sub").empty());

    // The rescue run holds the written state, mirrored like the library, and restores it.
    const std::string rescue = restored["backupRun"];
    EXPECT_NE(rescue, written["backupRun"]);
    EXPECT_EQ(read_bytes(run_folder(rescue) / "sub" / "a.jpg"), a1);
    const Json undone = Json::parse(restore(rescue));
    EXPECT_EQ(undone["successCount"], 2) << undone.dump();
    EXPECT_EQ(read_bytes(root / "sub" / "a.jpg"), a1);
    EXPECT_EQ(read_bytes(root / "b.jpg"), b1);
    EXPECT_TRUE(undone.contains("backupRun"));
    EXPECT_NE(undone["backupRun"], rescue);
}

// A restore keeps each current state under the rescue name as the very file it replaces when that file has no
// other name (nothing is copied and the replace frees nothing); a file with a second name is copied, or a
// write through that name would change the rescue run after the restore.
TEST_F(MetadataBackupsTest, ARescueKeepsTheReplacedFileItselfOnlyWhenNoOtherNameCanChangeIt) {
    for (const bool twin : {false, true}) {
        SCOPED_TRACE(twin ? "second name" : "one name");
        test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
        const std::string a0 = read_bytes(root / "a.jpg");
        const Json written = write({{"a.jpg", {{"tags", {"Berg"}}}}});
        ASSERT_EQ(written["successCount"], 1) << written.dump();
        const std::string a1 = read_bytes(root / "a.jpg");
        fs::remove(root / "twin.jpg");
        if (twin) fs::create_hard_link(root / "a.jpg", root / "twin.jpg");
        struct stat before {};
        ASSERT_EQ(::stat((root / "a.jpg").c_str(), &before), 0);

        const Json restored = Json::parse(restore(written["backupRun"]));
        ASSERT_EQ(restored["successCount"], 1) << restored.dump();
        EXPECT_EQ(read_bytes(root / "a.jpg"), a0);
        const fs::path rescued = run_folder(restored["backupRun"]) / "a.jpg";
        struct stat kept {};
        ASSERT_EQ(::stat(rescued.c_str(), &kept), 0);
        EXPECT_EQ(kept.st_ino == before.st_ino, !twin);
        if (twin) {
            std::ofstream(root / "twin.jpg", std::ios::binary | std::ios::app) << "more";
            EXPECT_TRUE(read_bytes(root / "twin.jpg").ends_with("more"));
        }
        EXPECT_EQ(read_bytes(rescued), a1);
        const Json undone = Json::parse(restore(restored["backupRun"]));
        EXPECT_EQ(undone["successCount"], 1) << undone.dump();
        EXPECT_EQ(read_bytes(root / "a.jpg"), a1);
    }
}

// A desktop session's usual limit is 1,024 descriptors: a large run holds its folders once, not one
// descriptor per file.
// Each folder of a restore is held twice (the originals' and the rescue copies'): over many folders those
// must not add up to the descriptor limit and refuse the later files.
TEST_F(MetadataBackupsTest, ARestoreOfManyFilesStaysWithinTheDescriptorLimit) {
    constexpr int kFiles = 300;
    const struct {
        const char* name;
        const char* run;
        int folders; // the files go round them in turn; folder 0 is the root itself
    } cases[] = {
        {"many files in two folders", "6f1c8d0e-2b7a-4c1e-9d3f-5a8b7c6d5e4f", 2},
        {"a file in each of many folders", "0b5e2a7c-9d41-4f3e-8a6b-1c2d3e4f5a6b", kFiles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = c.run;
        std::vector<metadata::MetadataBackupItem> items;
        std::map<std::string, std::string> backups;
        for (int i = 0; i < kFiles; ++i) {
            const int folder = i % c.folders;
            const std::string name = folder == 0      ? fmt::format("f{}.jpg", i)
                                     : c.folders == 2 ? fmt::format("sub/f{}.jpg", i)
                                                      : fmt::format("d{}/f{}.jpg", folder, i);
            test::write_bytes(root / name, jpeg_with_orientation(1));
            auto bytes = jpeg_with_orientation(static_cast<std::uint16_t>(2 + i % 6));
            bytes.push_back(static_cast<std::uint8_t>(i));
            test::write_bytes(run_folder(run) / name, bytes);
            backups[name] = read_bytes(run_folder(run) / name);
            items.push_back({name, fmt::format(".kestrova-metadata-backups/{}/{}", run, name)});
        }
        ASSERT_TRUE(metadata::save_backup_manifest(root, run, items));

        int open_now = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
            ++open_now;
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
        rlimit low = before;
        low.rlim_cur = static_cast<rlim_t>(open_now + 250);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const std::string answer = restore(run);
        ::setrlimit(RLIMIT_NOFILE, &before);

        const Json restored = Json::parse(answer);
        EXPECT_EQ(restored["successCount"], kFiles) << answer.substr(0, 400);
        for (const auto& [name, bytes] : backups)
            ASSERT_EQ(read_bytes(root / name), bytes) << name;
        EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
    }
}

// A backup copy taken away after the rescue list is written, so its restore fails while the copies are made.
fs::path g_drop_backup;
void drop_backup_at(std::string_view step) {
    if (step == "manifest") fs::remove(g_drop_backup);
}

// The restored copies are made on several workers, a batch at a time while its folders stay open: over more
// folders than are held open and more files than one group, each file gets its own backup's bytes and its
// own original's mode and attributes, and the answer is the one a single worker gives.
TEST_F(MetadataBackupsTest, ARestoreOnSeveralWorkersAnswersAsOneWorkerDoes) {
    constexpr int kFiles = 150, kFolders = 40;
    const auto name_of = [](int i) { return fmt::format("d{}/f{}.jpg", i % kFolders, i); };
    bool xattrs = true;
    const auto restored = [&](std::size_t workers, const std::string& run) {
        std::vector<metadata::MetadataBackupItem> items;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = name_of(i);
            fs::remove(root / name);
            test::write_bytes(root / name, jpeg_with_orientation(1));
            EXPECT_EQ(::chmod((root / name).c_str(), i % 2 ? 0640 : 0604), 0);
            const std::string label = fmt::format("n{}", i);
            xattrs =
                ::setxattr((root / name).c_str(), "user.label", label.data(), label.size(), 0) == 0 && xattrs;
            auto bytes = jpeg_with_orientation(static_cast<std::uint16_t>(2 + i % 6));
            bytes.push_back(static_cast<std::uint8_t>(i));
            if (i != 7) test::write_bytes(run_folder(run) / name, bytes); // missing from the start
            items.push_back({name, fmt::format(".kestrova-metadata-backups/{}/{}", run, name)});
        }
        EXPECT_TRUE(metadata::save_backup_manifest(root, run, items));
        g_drop_backup = run_folder(run) / name_of(131);
        metadata::set_restore_workers_for_test(workers);
        metadata::set_restore_step_hook_for_test(drop_backup_at);
        Json answer = Json::parse(restore(run));
        metadata::set_restore_step_hook_for_test(nullptr);
        std::map<std::string, std::string> files; // bytes, mode and label of each original afterwards
        for (int i = 0; i < kFiles; ++i) {
            const fs::path file = root / name_of(i);
            struct stat st {};
            EXPECT_EQ(::stat(file.c_str(), &st), 0);
            std::array<char, 16> label{};
            const ssize_t n = ::getxattr(file.c_str(), "user.label", label.data(), label.size());
            files[name_of(i)] =
                fmt::format("{:o} {} ", st.st_mode & 0777,
                            std::string(label.data(), n > 0 ? static_cast<std::size_t>(n) : 0)) +
                read_bytes(file);
        }
        answer.erase("backupRun"); // a new rescue run each time
        return std::pair{answer, files};
    };
    const auto [one, one_files] = restored(1, "3d0e6a1b-7c2f-4e8a-9b5d-0f1e2d3c4b5a");
    const auto [four, four_files] = restored(4, "8a7b6c5d-4e3f-4a1b-8c2d-9e0f1a2b3c4d");
    EXPECT_EQ(one["successCount"], kFiles - 2) << one.dump().substr(0, 400);
    const auto errors = errors_of(one);
    ASSERT_EQ(errors.size(), 2u) << one.dump().substr(0, 400);
    EXPECT_EQ(errors.at(name_of(7)), "Sicherungsdatei fehlt oder liegt außerhalb des Sicherungslaufs.");
    EXPECT_EQ(errors.at(name_of(131)), "Sicherungsdatei fehlt oder liegt außerhalb des Sicherungslaufs.");
    EXPECT_EQ(four, one);
    EXPECT_EQ(four_files, one_files);
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(name_of(i));
        // The two refused files keep their state before.
        auto bytes = jpeg_with_orientation(i == 7 || i == 131 ? 1 : static_cast<std::uint16_t>(2 + i % 6));
        if (i != 7 && i != 131) bytes.push_back(static_cast<std::uint8_t>(i));
        const std::string label = xattrs ? fmt::format("n{}", i) : "";
        ASSERT_EQ(four_files.at(name_of(i)), fmt::format("{:o} {} ", i % 2 ? 0640 : 0604, label) +
                                                 std::string(bytes.begin(), bytes.end()));
    }
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

TEST_F(MetadataBackupsTest, RefusedRunsTouchNothingAndBadItemsAreConfinedToThemselves) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "b.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "c.jpg", jpeg_with_orientation(1));
    const Json first = write({{"a.jpg", {{"tags", {"Eins"}}}}, {"b.jpg", {{"tags", {"Eins"}}}}});
    const Json other = write({{"c.jpg", {{"tags", {"Zwei"}}}}});
    const std::string run = first["backupRun"], other_run = other["backupRun"];

    for (const char* bad : {"", "../x", "a/b", "..", "not-a-uuid"})
        EXPECT_EQ(restore(bad), "error: Ungültige Sicherungskennung.") << bad;
    EXPECT_TRUE(restore("00000000-0000-4000-8000-000000000000")
                    .starts_with("error: Sicherungsprotokoll konnte nicht gelesen werden: "));

    // b's copy is gone; a's entry now points into the other run; an entry leaves the backup folder.
    const std::string c2 = read_bytes(root / "c.jpg");
    fs::remove(run_folder(run) / "b.jpg");
    const std::string prefix = ".kestrova-metadata-backups/";
    const Json manifest = {{"createdAt", 1},
                           {"items",
                            {{{"imagePath", "a.jpg"}, {"backupPath", prefix + other_run + "/c.jpg"}},
                             {{"imagePath", "b.jpg"}, {"backupPath", prefix + run + "/b.jpg"}},
                             {{"imagePath", "c.jpg"}, {"backupPath", prefix + run + "/../../c.jpg"}},
                             {{"imagePath", "c.jpg"}, {"backupPath", prefix + other_run + "/c.jpg"}}}}};
    // The run restores c from the other run's copy it names: write it as a run of its own.
    fs::copy_file(run_folder(other_run) / "c.jpg", run_folder(run) / "c.jpg");
    std::ofstream(run_folder(run) / "manifest.json", std::ios::trunc)
        << json::pretty({{"createdAt", 1},
                         {"items",
                          {manifest["items"][0],
                           manifest["items"][1],
                           manifest["items"][2],
                           {{"imagePath", "c.jpg"}, {"backupPath", prefix + run + "/c.jpg"}},
                           {{"imagePath", "c.jpg"}, {"backupPath", prefix + run + "/c.jpg"}}}}});
    const std::string a1 = read_bytes(root / "a.jpg");
    const Json answer = Json::parse(restore(run));
    EXPECT_EQ(answer["successCount"], 1) << answer.dump();
    ASSERT_EQ(answer["errors"].size(), 4u) << answer.dump();
    const std::string missing = "Sicherungsdatei fehlt oder liegt außerhalb des Sicherungslaufs.";
    EXPECT_EQ(answer["errors"][0], Json({{"imagePath", "a.jpg"}, {"errorMessage", missing}}));
    EXPECT_EQ(answer["errors"][1], Json({{"imagePath", "b.jpg"}, {"errorMessage", missing}}));
    EXPECT_EQ(answer["errors"][2],
              Json({{"imagePath", "c.jpg"},
                    {"errorMessage", "Übergeordnete Pfadsegmente sind hier nicht erlaubt."}}));
    EXPECT_EQ(answer["errors"][3],
              Json({{"imagePath", "c.jpg"}, {"errorMessage", "Doppelter Originalpfad wurde abgelehnt."}}));
    EXPECT_EQ(read_bytes(root / "a.jpg"), a1);
    EXPECT_NE(read_bytes(root / "c.jpg"), c2) << "c got its backup back";
    EXPECT_EQ(read_bytes(run_folder(answer["backupRun"]) / "c.jpg"), c2)
        << "the rescue copy is the first state";

    // An empty run answers nothing and no rescue run.
    std::ofstream(run_folder(run) / "manifest.json", std::ios::trunc) << R"({"createdAt": 1, "items": []})";
    EXPECT_EQ(restore(run), R"({"successCount":0,"errorCount":0,"errors":[],"outputs":[]})");
    std::ofstream(run_folder(run) / "manifest.json", std::ios::trunc) << R"({"items": []})";
    EXPECT_TRUE(restore(run).starts_with("error: Sicherungsprotokoll ist ungültig: ")) << restore(run);
}

// The step of a restore at which the child process kills itself.
std::string g_kill_at;
void kill_at_step(std::string_view step) {
    if (step == g_kill_at) ::kill(::getpid(), SIGKILL);
}

TEST_F(MetadataBackupsTest, AKilledRestoreLeavesEachFileWholeAndARescueRunThatUndoesIt) {
    for (const char* step : {"rescue", "manifest", "replaced"}) {
        SCOPED_TRACE(step);
        test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
        test::write_bytes(root / "b.jpg", jpeg_with_orientation(6));
        const Json written = write({{"a.jpg", {{"tags", {"Berg"}}}}, {"b.jpg", {{"tags", {"Tal"}}}}});
        const std::string run = written["backupRun"];
        const std::string a_old = read_bytes(run_folder(run) / "a.jpg"),
                          b_old = read_bytes(run_folder(run) / "b.jpg");
        const std::string a_now = read_bytes(root / "a.jpg"), b_now = read_bytes(root / "b.jpg");
        std::set<fs::path> runs_before;
        for (const auto& e : fs::directory_iterator(root / ".kestrova-metadata-backups"))
            runs_before.insert(e.path());

        g_kill_at = step;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            metadata::set_restore_step_hook_for_test(kill_at_step);
            (void)metadata::restore_metadata_backup_run(root, run);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::string a = read_bytes(root / "a.jpg"), b = read_bytes(root / "b.jpg");
        EXPECT_TRUE(a == a_now || a == a_old);
        EXPECT_EQ(b, b_now) << "the second file was not reached";
        fs::path rescue;
        for (const auto& e : fs::directory_iterator(root / ".kestrova-metadata-backups"))
            if (!runs_before.contains(e.path())) rescue = e.path();
        ASSERT_FALSE(rescue.empty());
        if (fs::exists(rescue / "manifest.json")) {
            const Json undone = Json::parse(restore(rescue.filename().string()));
            EXPECT_EQ(undone["errorCount"], 0) << undone.dump();
        } else {
            EXPECT_EQ(a, a_now) << "a changed file is always listed";
        }
        EXPECT_EQ(read_bytes(root / "a.jpg"), a_now);
        EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
    }
}

// The write's step and its occurrence (1 = the first file) at which the child kills itself.
int g_kill_occurrence = 0;
int g_steps_seen = 0;
void kill_at_write_step(std::string_view step) {
    if (step == g_kill_at && ++g_steps_seen == g_kill_occurrence) ::kill(::getpid(), SIGKILL);
}

TEST_F(MetadataBackupsTest, AKilledWriteLeavesEachFileOldOrVerifiedWithAListedBackup) {
    const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg"};
    // Every backup comes first, then the one manifest listing them all, then the writes file by file.
    struct Kill {
        const char* step;
        int occurrence;
    };
    for (const auto [step, occurrence] : {Kill{"backup", 1}, Kill{"backup", 3}, Kill{"manifest", 1},
                                          Kill{"temporary", 1}, Kill{"temporary", 3}, Kill{"rename", 1},
                                          Kill{"rename", 3}, Kill{"verified", 1}, Kill{"verified", 3}}) {
        SCOPED_TRACE(fmt::format("{} of file {}", step, occurrence));
        fs::remove_all(root / ".kestrova-metadata-backups");
        std::map<std::string, std::string> originals;
        Json map = Json::object();
        for (std::size_t i = 0; i < names.size(); ++i) {
            test::write_bytes(root / names[i], jpeg_with_orientation(static_cast<std::uint16_t>(i + 1)));
            originals[names[i]] = read_bytes(root / names[i]);
            map[names[i]] = {{"tags", {"Neu"}}, {"description", "Ufer"}};
        }
        const Json pre =
            answer("preflight_metadata_write", {{"basePath", root.string()}, {"metadataMap", map}});
        metadata::ExpectedRevisions expected;
        for (const Json& item : pre["items"]) {
            auto revision = metadata::file_revision_from_json(item["revision"]);
            ASSERT_TRUE(revision);
            expected.emplace_back(item["imagePath"].get<std::string>(), *revision);
        }
        auto request = metadata::metadata_request_from_json(map);
        ASSERT_TRUE(request) << request.error();

        g_kill_at = step;
        g_kill_occurrence = occurrence;
        g_steps_seen = 0;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            metadata::set_write_step_hook_for_test(kill_at_write_step);
            (void)metadata::write_metadata_expert(root, *request, expected);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        std::vector<fs::path> runs;
        if (fs::exists(root / ".kestrova-metadata-backups"))
            for (const auto& e : fs::directory_iterator(root / ".kestrova-metadata-backups"))
                runs.push_back(e.path());
        ASSERT_LE(runs.size(), 1u);
        std::map<std::string, std::string> listed;
        if (!runs.empty() && fs::exists(runs[0] / "manifest.json")) {
            auto manifest = metadata::read_backup_manifest(root, runs[0].filename().string());
            ASSERT_TRUE(manifest) << manifest.error().message;
            for (const auto& item : manifest->items)
                listed[item.imagePath] = read_bytes(root / item.backupPath);
        }
        for (const auto& name : names) {
            const std::string now = read_bytes(root / name);
            if (now == originals[name]) continue;
            // Changed: the verified new file over the same picture, its backup listed and equal to the
            // old.
            auto read = metadata::read_native_metadata(root / name);
            ASSERT_TRUE(read) << name;
            EXPECT_EQ(read->keywords, std::vector<std::string>{"Neu"}) << name;
            EXPECT_EQ(metadata::compressed_picture_data(now),
                      metadata::compressed_picture_data(originals[name]));
            ASSERT_TRUE(listed.contains(name)) << name << " changed without a listed backup";
            EXPECT_EQ(listed[name], originals[name]) << name;
        }
        // Past the manifest every file has its backup listed, whichever was written yet.
        if (std::string_view(step) != "backup") {
            EXPECT_EQ(listed.size(), names.size());
        }
        // One restore of the run brings every original back.
        if (!listed.empty()) {
            const Json restored = Json::parse(restore(runs[0].filename().string()));
            EXPECT_EQ(restored["errorCount"], 0) << restored.dump();
        }
        for (const auto& name : names)
            EXPECT_EQ(read_bytes(root / name), originals[name]) << name;
        // A kill between the temporary file and the rename may leave that hidden sibling; it is never
        // listed by a scan. Clear it so the next round starts clean.
        for (const auto& left : temporary_files(root))
            fs::remove(left);
    }
}

TEST_F(MetadataBackupsTest, CopiesAreMadeBesideTheOriginalsUnderFreeNames) {
    test::write_bytes(root / "sub" / "IMG_1.JPG", jpeg_with_orientation(1));
    test::write_bytes(root / "sub" / "IMG_1_kestrova.JPG", {'x'});
    test::write_bytes(root / "b.png", test::png_with_exif({}));
    test::write_bytes(root / "c.heic", {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'});
    test::write_bytes(root / "d.cr2", {'I', 'I', '*', 0});
    const std::string original = read_bytes(root / "sub" / "IMG_1.JPG"), png = read_bytes(root / "b.png");
    const Json map = {{"sub/IMG_1.JPG", {{"tags", {"Berg", "See"}}, {"description", "Ufer"}, {"rating", 9}}},
                      {"b.png", {{"tags", {"Wald"}}, {"rating", 0}}},
                      {"c.heic", {{"tags", {"x"}}}},
                      {"d.cr2", {{"tags", {"x"}}}}};
    {
        std::lock_guard gate(CACHE_FILE_GATE);
        CacheMap records;
        records["b_kestrova.png"].rating = 4; // a record left from an earlier copy of that name is updated
        ASSERT_TRUE(save_cache(root, records));
    }
    const Json answer =
        this->answer("export_metadata_copies", {{"basePath", root.string()}, {"metadataMap", map}});
    EXPECT_EQ(answer["successCount"], 2) << answer.dump();
    EXPECT_EQ(answer["outputs"],
              Json::array({{{"imagePath", "sub/IMG_1.JPG"}, {"outputPath", "sub/IMG_1_kestrova_2.JPG"}},
                           {{"imagePath", "b.png"}, {"outputPath", "b_kestrova.png"}}}));
    EXPECT_FALSE(answer.contains("backupRun"));
    const auto errors = errors_of(answer);
    const std::string unsupported = "Metadatenkopien sind derzeit nur für JPEG, PNG und WebP freigegeben.";
    // HEIC is no gallery kind here at all; either way no file is made.
    EXPECT_EQ(errors.at("c.heic"), "Diese Datei darf nicht aus der Galerie geöffnet werden.");
    EXPECT_EQ(errors.at("d.cr2"), unsupported);
    EXPECT_EQ(test::file_names(root), (std::vector<std::string>{".doverizoriv-cache.json", "b.png",
                                                                "b_kestrova.png", "c.heic", "d.cr2", "sub"}));
    EXPECT_EQ(read_bytes(root / "sub" / "IMG_1.JPG"), original);
    EXPECT_EQ(read_bytes(root / "b.png"), png);
    EXPECT_TRUE(temporary_files(root).empty());

    const fs::path copy = root / "sub" / "IMG_1_kestrova_2.JPG";
    EXPECT_EQ(run("exiftool -s3 -XMP-dc:Subject -XMP-dc:Description -XMP-xmp:Rating '" + copy.string() + "'"),
              "Berg, See\nUfer\n5\n");
    EXPECT_NE(run("exiv2 -q -PXkv '" + copy.string() + "'").find("Xmp.dc.subject"), std::string::npos);

    const Json records = Json::parse(read_bytes(root / ".doverizoriv-cache.json"));
    EXPECT_EQ(records["sub/IMG_1_kestrova_2.JPG"]["tags"], Json::array({"Berg", "See"}));
    EXPECT_EQ(records["sub/IMG_1_kestrova_2.JPG"]["description"], "Ufer");
    EXPECT_EQ(records["sub/IMG_1_kestrova_2.JPG"]["rating"], 5);
    EXPECT_FALSE(records["b_kestrova.png"].contains("rating")) << records.dump();
    EXPECT_FALSE(records.contains("sub/IMG_1.JPG")) << "the original's record stays as it was";

    EXPECT_EQ(text("export_metadata_copies", {{"basePath", root.string()}, {"metadataMap", Json::object()}}),
              R"({"successCount":0,"errorCount":0,"errors":[],"outputs":[]})");
}

TEST_F(MetadataBackupsTest, FreeNamesRunOutAfterTenThousandCandidates) {
    const fs::path folder = root / "many";
    fs::create_directories(folder);
    const fs::path original = folder / "IMG_1.JPG";
    test::write_bytes(original, jpeg_with_orientation(1));
    test::write_bytes(folder / "IMG_1_kestrova.JPG", {'x'});
    for (int n = 2; n <= 10000; ++n)
        std::ofstream(folder / ("IMG_1_kestrova_" + std::to_string(n) + ".JPG"));
    auto none = metadata::free_metadata_export_path(original);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Für die Metadatenkopie konnte kein freier Dateiname gefunden werden.");
    // A dangling link is an entry: it is not replaced.
    fs::remove(folder / "IMG_1_kestrova_77.JPG");
    fs::create_symlink(folder / "gone", folder / "IMG_1_kestrova_77.JPG");
    EXPECT_FALSE(metadata::free_metadata_export_path(original));
    fs::remove(folder / "IMG_1_kestrova_9999.JPG");
    EXPECT_EQ(metadata::free_metadata_export_path(original).value(), folder / "IMG_1_kestrova_9999.JPG");

    EXPECT_EQ(metadata::free_metadata_export_path(folder / "noext").error(),
              "Bilddatei hat keine unterstützte Endung.");
}

fs::path g_touch;
void touch_original(std::string_view) {
    std::ofstream(g_touch, std::ios::app) << "more";
}

// A restore copies every current state before it replaces the first file; a file another writer changes in
// between keeps that change (its rescue copy would not undo it) and leaves the rescue list.
TEST_F(MetadataBackupsTest, AFileChangedBeforeItsRestoreKeepsTheChangeAndLeavesTheRescueList) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "b.jpg", jpeg_with_orientation(3));
    const Json written = write({{"a.jpg", {{"tags", {"Berg"}}}}, {"b.jpg", {{"tags", {"Tal"}}}}});
    ASSERT_EQ(written["successCount"], 2) << written.dump();
    const std::string a_old = read_bytes(run_folder(written["backupRun"]) / "a.jpg");
    g_touch = root / "b.jpg";
    metadata::set_restore_step_hook_for_test([](std::string_view step) {
        if (step == "manifest") touch_original(step);
    });
    const Json restored = Json::parse(restore(written["backupRun"]));
    metadata::set_restore_step_hook_for_test(nullptr);
    EXPECT_EQ(restored["successCount"], 1) << restored.dump();
    EXPECT_EQ(errors_of(restored).at("b.jpg"),
              "Die Datei wurde während der Sicherung geändert. Sie wurde nicht geschrieben.");
    EXPECT_EQ(read_bytes(root / "a.jpg"), a_old);
    EXPECT_TRUE(read_bytes(root / "b.jpg").ends_with("more"));
    const std::string rescue = restored["backupRun"];
    auto manifest = metadata::read_backup_manifest(root, rescue);
    ASSERT_TRUE(manifest) << manifest.error().message;
    ASSERT_EQ(manifest->items.size(), 1u);
    EXPECT_EQ(manifest->items[0].imagePath, "a.jpg");
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
    // The refused file's rescue copy goes with its listing: no second name of the original stays behind.
    struct stat b {};
    ASSERT_EQ(::stat((root / "b.jpg").c_str(), &b), 0);
    EXPECT_EQ(b.st_nlink, 1u);
    EXPECT_FALSE(fs::exists(run_folder(rescue) / "b.jpg"));
    EXPECT_TRUE(fs::exists(run_folder(rescue) / "a.jpg"));
}

std::vector<fs::path> g_touch_all;

// Every file changed before its replace: no rescue run is answered, and none of its copies stays as a second
// name of an original.
TEST_F(MetadataBackupsTest, ARestoreOfOnlyChangedFilesLeavesNoRescueCopies) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "b.jpg", jpeg_with_orientation(3));
    const Json written = write({{"a.jpg", {{"tags", {"Berg"}}}}, {"b.jpg", {{"tags", {"Tal"}}}}});
    ASSERT_EQ(written["successCount"], 2) << written.dump();
    const auto before = everything_in(root / ".kestrova-metadata-backups");
    g_touch_all = {root / "a.jpg", root / "b.jpg"};
    metadata::set_restore_step_hook_for_test([](std::string_view step) {
        if (step != "manifest") return;
        for (const auto& file : g_touch_all)
            std::ofstream(file, std::ios::app) << "more";
    });
    const Json restored = Json::parse(restore(written["backupRun"]));
    metadata::set_restore_step_hook_for_test(nullptr);
    EXPECT_EQ(restored["successCount"], 0) << restored.dump();
    EXPECT_EQ(restored["errorCount"], 2) << restored.dump();
    EXPECT_FALSE(restored.contains("backupRun"));
    for (const auto& file : g_touch_all) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << file.filename();
        EXPECT_TRUE(read_bytes(file).ends_with("more"));
    }
    for (const auto& made : everything_in(root / ".kestrova-metadata-backups"))
        EXPECT_TRUE(before.contains(made) || fs::is_directory(made)) << made.filename() << " left behind";
}

// All backups are made before the first write; a file another writer changes after its backup keeps that
// change, is refused and leaves the run's list, while the others are written.
TEST_F(MetadataBackupsTest, AFileChangedAfterItsBackupKeepsTheChangeAndLeavesTheRun) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "b.jpg", jpeg_with_orientation(3));
    const std::string a_old = read_bytes(root / "a.jpg");
    g_touch = root / "b.jpg";
    metadata::set_write_step_hook_for_test([](std::string_view step) {
        if (step == "manifest") touch_original(step);
    });
    const Json written = write({{"a.jpg", {{"tags", {"Berg"}}}}, {"b.jpg", {{"tags", {"Tal"}}}}});
    metadata::set_write_step_hook_for_test(nullptr);
    EXPECT_EQ(written["successCount"], 1) << written.dump();
    EXPECT_EQ(errors_of(written).at("b.jpg"),
              "Die Datei wurde seit der Vorprüfung geändert. Sie wurde nicht geschrieben.");
    EXPECT_TRUE(read_bytes(root / "b.jpg").ends_with("more"));
    const fs::path run = run_folder(written["backupRun"]);
    EXPECT_EQ(read_bytes(run / "a.jpg"), a_old);
    EXPECT_FALSE(fs::exists(run / "b.jpg"));
    auto manifest = metadata::read_backup_manifest(root, written["backupRun"].get<std::string>());
    ASSERT_TRUE(manifest) << manifest.error().message;
    ASSERT_EQ(manifest->items.size(), 1u);
    EXPECT_EQ(manifest->items[0].imagePath, "a.jpg");
}

// Copies are named only after a whole group is written and synced: a batch larger than a group gets every
// copy, and names of one original (links beside it) get free names of their own, not one taken twice, also
// across groups.
TEST_F(MetadataBackupsTest, ALargeExportNamesEveryCopyOnceAndLeavesNoTemporary) {
    constexpr int kFiles = 70;
    Json map = Json::object();
    for (int i = 0; i < kFiles; ++i) {
        test::write_bytes(root / fmt::format("f{}.jpg", i), jpeg_with_orientation(1));
        map[fmt::format("f{}.jpg", i)] = {{"tags", {"Berg"}}};
        if (i == 0) map["alias.jpg"] = {{"description", "Ufer"}}; // in the first group with f0.jpg
    }
    // In the second group, written while the first is still being synced and not yet named.
    map["late-alias.jpg"] = {{"rating", 1}};
    fs::create_symlink("f0.jpg", root / "alias.jpg");
    fs::create_symlink("f0.jpg", root / "late-alias.jpg");
    const std::string before = read_bytes(root / "f0.jpg");
    const Json answer =
        this->answer("export_metadata_copies", {{"basePath", root.string()}, {"metadataMap", map}});
    EXPECT_EQ(answer["successCount"], kFiles + 2) << answer.dump().substr(0, 400);
    std::set<std::string> outputs;
    for (const Json& o : answer["outputs"])
        outputs.insert(o["outputPath"].get<std::string>());
    EXPECT_EQ(outputs.size(), static_cast<std::size_t>(kFiles + 2));
    EXPECT_TRUE(outputs.contains("f0_kestrova.jpg") && outputs.contains("f0_kestrova_2.jpg") &&
                outputs.contains("f0_kestrova_3.jpg"));
    EXPECT_EQ(read_bytes(root / "f0.jpg"), before);
    auto last = metadata::read_native_metadata(root / fmt::format("f{}_kestrova.jpg", kFiles - 1), root);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->keywords, std::vector<std::string>{"Berg"});
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

// Writes of a batch larger than one sync group: every file is written once, keeps its mode and user
// attributes, and has its backup listed; an entry with persons beside other fields takes its own road.
TEST_F(MetadataBackupsTest, ALargeSafeWriteWritesEveryFileAcrossItsGroups) {
    constexpr int kFiles = 70;
    Json map = Json::object();
    for (int i = 0; i < kFiles; ++i) {
        test::write_bytes(root / fmt::format("f{}.jpg", i), jpeg_with_orientation(1));
        map[fmt::format("f{}.jpg", i)] = {{"tags", {"Berg"}}};
    }
    map["f5.jpg"] = {{"description", "Ufer"}, {"persons", {"Ada"}}};
    const fs::path kept = root / fmt::format("f{}.jpg", kFiles - 1);
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    const bool xattrs = ::setxattr(kept.c_str(), "user.label", "rot", 3, 0) == 0;
    const Json written = write(map);
    ASSERT_EQ(written["successCount"], kFiles) << written.dump().substr(0, 400);
    for (int i = 0; i < kFiles; ++i) {
        auto read = metadata::read_native_metadata(root / fmt::format("f{}.jpg", i), root);
        ASSERT_TRUE(read) << read.error();
        if (i == 5) {
            EXPECT_EQ(read->caption, "Ufer");
            EXPECT_EQ(read->persons, std::vector<std::string>{"Ada"});
        } else {
            EXPECT_EQ(read->keywords, std::vector<std::string>{"Berg"}) << i;
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    if (xattrs) {
        std::array<char, 16> value{};
        EXPECT_EQ(::getxattr(kept.c_str(), "user.label", value.data(), value.size()), 3);
    }
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
    const Json restored = Json::parse(restore(written["backupRun"]));
    EXPECT_EQ(restored["successCount"], kFiles) << restored.dump().substr(0, 400);
    EXPECT_EQ(read_bytes(kept), read_bytes(root / "f0.jpg"));
}

// Copies are made by several workers at once; the answer, its order and every copy's bytes are what one
// worker makes, with refused files in the middle of the request and one original asked for twice.
TEST_F(MetadataBackupsTest, AnExportOnSeveralWorkersAnswersAsOneWorkerDoes) {
    auto signed_jpeg = jpeg_with_orientation(1);
    const std::string marker = "C2PA";
    signed_jpeg.insert(signed_jpeg.begin() + 2, {0xFF, 0xFE, 0x00, 0x06});
    signed_jpeg.insert(signed_jpeg.begin() + 6, marker.begin(), marker.end());
    Json map = Json::object();
    for (int i = 0; i < 12; ++i) {
        const std::string name = fmt::format("sub/f{:02}.jpg", i);
        test::write_bytes(root / name, i == 5 ? signed_jpeg : jpeg_with_orientation(1));
        map[name] = {{"tags", {"Berg", fmt::format("n{}", i)}}, {"description", "Ufer"}};
        if (i == 7) map["sub/gone.jpg"] = {{"tags", {"x"}}};
    }
    fs::create_symlink("f03.jpg", root / "sub/alias.jpg");
    map["sub/alias.jpg"] = {{"rating", 2}};
    const auto originals = tree_of(root);

    const auto exported = [&](std::size_t workers) {
        metadata::set_export_workers_for_test(workers);
        const Json answer =
            this->answer("export_metadata_copies", {{"basePath", root.string()}, {"metadataMap", map}});
        auto tree = tree_of(root);
        // The next run starts from the originals again.
        for (const auto& [name, bytes] : tree)
            if (!originals.contains(name)) fs::remove(root / name);
        return std::pair{answer, tree};
    };
    const auto [one, one_tree] = exported(1);
    const auto [four, four_tree] = exported(4);
    EXPECT_EQ(one["successCount"], 12) << one.dump();
    const auto errors = errors_of(one);
    ASSERT_EQ(errors.size(), 2u) << one.dump();
    EXPECT_TRUE(errors.at("sub/f05.jpg").starts_with("Content Credentials/C2PA erkannt;"));
    EXPECT_TRUE(errors.contains("sub/gone.jpg"));
    EXPECT_TRUE(one_tree.contains("sub/f03_kestrova.jpg") && one_tree.contains("sub/f03_kestrova_2.jpg"));
    EXPECT_EQ(four, one);
    EXPECT_EQ(four_tree, one_tree);
    EXPECT_EQ(tree_of(root), originals);
}

TEST_F(MetadataBackupsTest, AnOriginalChangedDuringItsExportLeavesNoCopy) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    g_touch = root / "a.jpg";
    metadata::set_export_step_hook_for_test(touch_original);
    const Json answer =
        this->answer("export_metadata_copies",
                     {{"basePath", root.string()}, {"metadataMap", {{"a.jpg", {{"tags", {"x"}}}}}}});
    EXPECT_EQ(answer["successCount"], 0);
    EXPECT_EQ(errors_of(answer).at("a.jpg"),
              "Das Original wurde während des Exports extern geändert; die Kopie wurde verworfen.");
    EXPECT_EQ(test::file_names(root), (std::vector<std::string>{"a.jpg", "sub"}));
}

// Swaps the folder `g_swap` for a link to `g_outside` once, at the named step of a write.
fs::path g_swap, g_outside;
std::string g_swap_step;
void swap_folder_at(std::string_view step) {
    if (step != g_swap_step || g_swap.empty()) return;
    fs::rename(g_swap, fs::path(g_swap.string() + ".old"));
    fs::create_directory_symlink(g_outside, g_swap);
    g_swap.clear();
}

// A restore run with `folder` swapped for a link to `outside` at the named step.
template <class Restore>
std::string restore_swapping(const fs::path& folder, const fs::path& outside, const char* step, Restore run) {
    g_swap = folder;
    g_outside = outside;
    g_swap_step = step;
    metadata::set_restore_step_hook_for_test(swap_folder_at);
    std::string out = run();
    metadata::set_restore_step_hook_for_test(nullptr);
    EXPECT_TRUE(g_swap.empty()) << "the swap never happened";
    return out;
}

// The original's folder is replaced by a link to an outside folder holding a file of the same size and time
// (the same revision) after the original was opened: the write and the copy go through the folder opened
// first or refuse, never into the outside folder.
TEST_F(MetadataBackupsTest, AFolderSwappedForAnOutsideLinkMidWriteChangesNothingOutside) {
    const fs::path outside = tmp / "outside";
    struct Case {
        const char* command;
        const char* step;
    };
    for (const Case& c : {Case{"write_metadata_expert", "backup"}, Case{"write_metadata_expert", "manifest"},
                          Case{"export_metadata_copies", "verified"}}) {
        SCOPED_TRACE(std::string(c.command) + " at " + c.step);
        fs::remove_all(root / "sub");
        fs::remove_all(root / "sub.old");
        fs::remove_all(outside);
        fs::create_directories(root / "sub");
        fs::create_directories(outside);
        test::write_bytes(root / "sub/a.jpg", jpeg_with_orientation(1));
        test::write_bytes(outside / "a.jpg", jpeg_with_orientation(3));
        fs::last_write_time(outside / "a.jpg", fs::last_write_time(root / "sub/a.jpg"));
        const auto before = tree_of(outside);
        const auto original = read_bytes(root / "sub/a.jpg");

        g_swap = root / "sub";
        g_outside = outside;
        g_swap_step = c.step;
        const Json map{{"sub/a.jpg", {{"tags", {"x"}}}}};
        Json answer;
        if (std::string_view(c.command) == "write_metadata_expert") {
            metadata::set_write_step_hook_for_test(swap_folder_at);
            answer = write(map);
            metadata::set_write_step_hook_for_test(nullptr);
        } else {
            metadata::set_export_step_hook_for_test(swap_folder_at);
            answer = this->answer(c.command, {{"basePath", root.string()}, {"metadataMap", map}});
            metadata::set_export_step_hook_for_test(nullptr);
        }
        ASSERT_TRUE(g_swap.empty()) << "the swap never happened";
        EXPECT_EQ(tree_of(outside), before) << answer.dump();
        if (std::string_view(c.command) == "write_metadata_expert") {
            // Refused, and the original in the folder first opened is as it was.
            EXPECT_EQ(answer["successCount"], 0) << answer.dump();
            EXPECT_EQ(read_bytes(root / "sub.old/a.jpg"), original);
        } else {
            // The copy is finished in the folder the original was opened in.
            EXPECT_EQ(answer["successCount"], 1) << answer.dump();
            EXPECT_TRUE(fs::is_regular_file(root / "sub.old/a_kestrova.jpg"));
        }
        fs::remove(root / "sub");
    }
}

// A rotation whose writer damaged the original and failed, while the folder was swapped for an outside
// link: the backup goes back into the folder first opened, nothing outside changes.
TEST_F(MetadataBackupsTest, AFailedRotationRestoresIntoTheFolderItOpenedNotThroughASwappedLink) {
    const fs::path outside = tmp / "outside";
    test::write_bytes(root / "sub/a.jpg", jpeg_with_orientation(1));
    test::write_bytes(outside / "a.jpg", jpeg_with_orientation(3));
    const auto before = tree_of(outside);
    const auto original = read_bytes(root / "sub/a.jpg");
    g_swap = root / "sub";
    g_outside = outside;
    g_swap_step = "rotation";
    metadata::set_rotation_writer_for_test([](const fs::path& file, unsigned) -> Result<std::uint8_t> {
        std::ofstream(file, std::ios::trunc) << "damaged";
        swap_folder_at("rotation");
        return fail("writer failed");
    });
    const std::string answer = rotate("sub/a.jpg", 1);
    EXPECT_EQ(answer, "error: writer failed; das Original wurde aus der Sicherung wiederhergestellt.");
    ASSERT_TRUE(g_swap.empty()) << "the swap never happened";
    EXPECT_EQ(tree_of(outside), before);
    EXPECT_EQ(read_bytes(root / "sub.old/a.jpg"), original);
}

// A restore whose original's folder is swapped for an outside link after the rescue copies: the backup goes
// back into the folder first opened; the outside file of the same revision is not replaced.
TEST_F(MetadataBackupsTest, ARestoreReplacesInTheFolderItOpenedNotThroughASwappedLink) {
    const fs::path outside = tmp / "outside";
    test::write_bytes(root / "sub/a.jpg", jpeg_with_orientation(1));
    const auto original = read_bytes(root / "sub/a.jpg");
    const Json written = write({{"sub/a.jpg", {{"tags", {"x"}}}}});
    ASSERT_EQ(written["successCount"], 1) << written.dump();
    // Same size and time as the written file, other bytes.
    std::string decoy = read_bytes(root / "sub/a.jpg");
    decoy[decoy.size() / 2] ^= 0x55;
    fs::create_directories(outside);
    std::ofstream(outside / "a.jpg", std::ios::binary) << decoy;
    fs::last_write_time(outside / "a.jpg", fs::last_write_time(root / "sub/a.jpg"));
    const auto before = tree_of(outside);
    const std::string restored =
        restore_swapping(root / "sub", outside, "manifest", [&] { return restore(written["backupRun"]); });
    EXPECT_EQ(tree_of(outside), before) << restored;
    EXPECT_EQ(read_bytes(root / "sub.old/a.jpg"), original) << restored;
}

// The originals' folder is swapped for a link out of the library after the first file of a restore has
// its rescue copy: the second file, asked for by the folder's name, is refused and nothing outside changes.
TEST_F(MetadataBackupsTest, AFolderSwappedBetweenTwoFilesOfARestoreRefusesTheSecond) {
    const fs::path outside = tmp / "outside";
    test::write_bytes(root / "sub/a.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "sub/b.jpg", jpeg_with_orientation(1));
    const Json written = write({{"sub/a.jpg", {{"tags", {"x"}}}}, {"sub/b.jpg", {{"tags", {"x"}}}}});
    ASSERT_EQ(written["successCount"], 2) << written.dump();
    fs::create_directories(outside);
    for (const char* name : {"a.jpg", "b.jpg"})
        fs::copy_file(root / "sub" / name, outside / name);
    const auto before = tree_of(outside);
    const std::string restored =
        restore_swapping(root / "sub", outside, "rescue", [&] { return restore(written["backupRun"]); });
    const Json answer = Json::parse(restored);
    EXPECT_EQ(answer["successCount"], 1) << restored;
    ASSERT_EQ(answer["errors"].size(), 1u) << restored;
    EXPECT_EQ(answer["errors"][0]["errorMessage"], "Diese Datei darf nicht aus der Galerie geöffnet werden.")
        << restored;
    EXPECT_EQ(tree_of(outside), before) << restored;
}

// A restore over more folders than it keeps open lets the first ones go and opens them again for the
// replaces: a folder swapped in between, for a link out or for another folder of the same name holding a
// file of the same revision, is refused there and nothing is written into it.
fs::path g_moved;
bool g_moved_for_link = false;
void move_folder_at(std::string_view step) {
    if (step != "manifest" || g_moved.empty()) return;
    const fs::path decoy = g_moved.parent_path() / "decoy";
    fs::rename(g_moved, fs::path(g_moved.string() + ".old"));
    if (g_moved_for_link)
        fs::create_directory_symlink(decoy, g_moved);
    else
        fs::rename(decoy, g_moved);
    g_moved.clear();
}

TEST_F(MetadataBackupsTest, AFolderLetGoDuringARestoreAndSwappedMeanwhileIsRefused) {
    constexpr int kFolders = 40;
    for (const bool for_link : {true, false}) {
        SCOPED_TRACE(for_link ? "swapped for a link" : "swapped for another folder");
        const std::string top = for_link ? "l" : "f";
        Json map = Json::object();
        for (int i = 0; i < kFolders; ++i) {
            test::write_bytes(root / fmt::format("{}/d{}/a.jpg", top, i), jpeg_with_orientation(1));
            map[fmt::format("{}/d{}/a.jpg", top, i)] = {{"tags", {"x"}}};
        }
        const Json written = write(map);
        ASSERT_EQ(written["successCount"], kFolders) << written.dump();
        // Same size and time as the written file in the first folder, other bytes.
        std::string bytes = read_bytes(root / top / "d0/a.jpg");
        bytes[bytes.size() / 2] ^= 0x55;
        const fs::path decoy = root / top / "decoy";
        fs::create_directories(decoy);
        std::ofstream(decoy / "a.jpg", std::ios::binary) << bytes;
        fs::last_write_time(decoy / "a.jpg", fs::last_write_time(root / top / "d0/a.jpg"));
        const auto before = tree_of(decoy);
        const auto first = read_bytes(root / top / "d0/a.jpg");

        g_moved = root / top / "d0";
        g_moved_for_link = for_link;
        metadata::set_restore_step_hook_for_test(move_folder_at);
        const std::string restored = restore(written["backupRun"]);
        metadata::set_restore_step_hook_for_test(nullptr);
        ASSERT_TRUE(g_moved.empty()) << "the swap never happened";

        const Json answer = Json::parse(restored);
        EXPECT_EQ(answer["successCount"], kFolders - 1) << restored;
        EXPECT_EQ(errors_of(answer).at(top + "/d0/a.jpg"),
                  "Die Datei wurde während der Sicherung geändert. Sie wurde nicht geschrieben.");
        EXPECT_EQ(tree_of(for_link ? decoy : root / top / "d0"), before) << restored;
        EXPECT_EQ(read_bytes(root / top / "d0.old/a.jpg"), first) << restored;
    }
}

TEST_F(MetadataBackupsTest, ADamagedRecordFileIsKeptAndReported) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    std::ofstream(root / ".doverizoriv-cache.json") << "{damaged";
    const Json answer =
        this->answer("export_metadata_copies",
                     {{"basePath", root.string()}, {"metadataMap", {{"a.jpg", {{"tags", {"x"}}}}}}});
    EXPECT_EQ(answer["successCount"], 1);
    EXPECT_EQ(answer["errorCount"], 1);
    EXPECT_TRUE(
        errors_of(answer)
            .at(".doverizoriv-cache.json")
            .starts_with("Bildkopien wurden erstellt, aber der Galeriecache konnte nicht ergänzt werden: "));
    EXPECT_EQ(read_bytes(root / ".doverizoriv-cache.json"), "{damaged");
    EXPECT_TRUE(fs::exists(root / "a_kestrova.jpg"));
}

TEST_F(MetadataBackupsTest, RotationIsBackedUpAndItsRunRestoresTheBytesBefore) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(2));
    test::write_bytes(root / "b.jpg", jpeg_with_orientation(9));
    test::write_bytes(root / "photo.JPEG", test::jpeg_with_exif({}));
    const std::string before = read_bytes(root / "a.jpg");
    EXPECT_EQ(rotate("a.jpg", 1), "7");
    EXPECT_EQ(rotate("a.jpg", 1), "4");
    EXPECT_EQ(rotate("b.jpg", 5), "6") << "9 counts as 1; 5 is one turn";
    EXPECT_EQ(rotate("photo.JPEG", 2), "3");
    EXPECT_EQ(rotate("a.jpg", 4), "error: Es liegt keine zu speichernde Drehung vor.");

    // Each turn made a run of one item; the first one holds the bytes before it.
    std::vector<Json> manifests;
    for (const auto& e : fs::directory_iterator(root / ".kestrova-metadata-backups"))
        manifests.push_back(Json::parse(read_bytes(e.path() / "manifest.json")));
    ASSERT_EQ(manifests.size(), 4u);
    std::string first_run;
    for (const Json& m : manifests) {
        ASSERT_EQ(m["items"].size(), 1u);
        const std::string backup = m["items"][0]["backupPath"];
        if (m["items"][0]["imagePath"] == "a.jpg" && read_bytes(root / backup) == before)
            first_run = backup.substr(std::string(".kestrova-metadata-backups/").size(), 36);
    }
    ASSERT_FALSE(first_run.empty());
    const Json restored = Json::parse(restore(first_run));
    EXPECT_EQ(restored["successCount"], 1);
    EXPECT_EQ(read_bytes(root / "a.jpg"), before);
    EXPECT_EQ(metadata::read_exif_orientation(root / "a.jpg"), 2);

    // A revision the file no longer has is refused before anything is copied.
    const Json stale = revision("a.jpg");
    std::ofstream(root / "a.jpg", std::ios::app) << "x";
    EXPECT_EQ(
        text("save_image_rotation",
             {{"basePath", root.string()}, {"imagePath", "a.jpg"}, {"quarterTurns", 1}, {"revision", stale}}),
        "error: Die Datei wurde seit der Vorprüfung geändert. Sie wurde nicht geschrieben.");
    EXPECT_TRUE(text("save_image_rotation",
                     {{"basePath", root.string()}, {"imagePath", "a.jpg"}, {"quarterTurns", 1}})
                    .starts_with("error: invalid args `revision`"));
}

// A writer that rewrites the file half and then fails, like a crash of the imaging layer mid-write.
Result<std::uint8_t> broken_writer(const fs::path& file, unsigned) {
    const fs::path part = file.parent_path() / ".partial";
    std::ofstream(part) << "half";
    fs::rename(part, file);
    return fail("Schreiben fehlgeschlagen");
}
Result<std::uint8_t> refusing_writer(const fs::path&, unsigned) {
    return fail("Ordner ist schreibgeschützt");
}

TEST_F(MetadataBackupsTest, AFailedRotationLeavesTheOriginal) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    const std::string before = read_bytes(root / "a.jpg");
    metadata::set_rotation_writer_for_test(broken_writer);
    EXPECT_EQ(rotate("a.jpg", 1),
              "error: Schreiben fehlgeschlagen; das Original wurde aus der Sicherung wiederhergestellt.");
    EXPECT_EQ(read_bytes(root / "a.jpg"), before);
    metadata::set_rotation_writer_for_test(refusing_writer);
    EXPECT_EQ(rotate("a.jpg", 1), "error: Ordner ist schreibgeschützt");
    EXPECT_EQ(read_bytes(root / "a.jpg"), before);
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

// A backup folder swapped for a link out of the library gets nothing made or written through it by a write
// or a rotation, and the original stays as it was.
TEST_F(MetadataBackupsTest, ABackupFolderLinkedOutOfTheLibraryGetsNothingWrittenThroughIt) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    ASSERT_EQ(write({{"a.jpg", {{"tags", {"Berg"}}}}})["successCount"], 1);
    fs::rename(root / ".kestrova-metadata-backups", tmp / "out");
    fs::create_directory_symlink(tmp / "out", root / ".kestrova-metadata-backups");
    const auto before = everything_in(tmp / "out");
    const std::string a = read_bytes(root / "a.jpg");

    const Json written = write({{"a.jpg", {{"tags", {"Tal"}}}}});
    EXPECT_EQ(written["successCount"], 0) << written.dump();
    EXPECT_NE(errors_of(written).at("a.jpg").find("konnte nicht erstellt werden: "), std::string::npos)
        << written.dump();
    const std::string rotated = rotate("a.jpg", 1);
    EXPECT_TRUE(rotated.starts_with("error: ")) << rotated;
    EXPECT_NE(rotated.find("konnte nicht erstellt werden: "), std::string::npos) << rotated;
    EXPECT_EQ(read_bytes(root / "a.jpg"), a);
    EXPECT_EQ(everything_in(tmp / "out"), before);
}

TEST_F(MetadataBackupsTest, BackupCopiesAreNeverOpenedFromTheGallery) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    const Json written = write({{"a.jpg", {{"tags", {"x"}}}}});
    const std::string backup =
        ".kestrova-metadata-backups/" + written["backupRun"].get<std::string>() + "/a.jpg";
    ASSERT_TRUE(fs::exists(root / backup));
    const std::string refused = "error: Diese Datei darf nicht aus der Galerie geöffnet werden.";
    EXPECT_EQ(text("set_image_rating", {{"basePath", root.string()}, {"imagePath", backup}, {"rating", 2}}),
              refused);
    EXPECT_EQ(rotate(backup, 1), refused);
    auto served = context.open_library_file(root / backup);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().code, EACCES);
    EXPECT_TRUE(context.open_library_file(root / "a.jpg"));
}

} // namespace
} // namespace kestrova::shell
