/*
 * Gives library tests an App whose dialogs, windows and owner prompt are fakes, with configuration
 * and cache kept in a temporary directory. SetUp() clears process-wide state and then links the
 * fakes into app, so a derived SetUp() has to call it before adding anything of its own. Tests
 * usually create folders with dir() or file(), open them through manager with open_root(), and
 * then call library code with app or manager. The fakes are steered and inspected through their
 * public members.
 */
#pragma once

// A headless application around real folders in a temporary directory: scripted dialogs, recorded window
// calls and an owner authenticator whose answer the test releases.

#include "core/host.hpp"
#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library/profiles.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace kestrova::test {

// Picking folders can be scripted and messages are recorded; the remaining dialogs return an
// error, so one that a test did not expect turns into a failed result.
class FakeDialogs : public Dialogs {
public:
    // Each call to pick_folders() uses up one entry from the front, so answers are queued in the
    // order of the expected dialogs.
    std::deque<std::vector<std::filesystem::path>> folder_answers;
    std::vector<DialogRequest> requests;
    std::vector<std::string> messages;

    Result<std::vector<std::filesystem::path>> pick_folders(const DialogRequest& request) override {
        requests.push_back(request);
        // The request is recorded before this check, so requests also contains a dialog that had
        // no answer waiting.
        if (folder_answers.empty()) return fail("unexpected folder dialog");
        auto answer = folder_answers.front();
        folder_answers.pop_front();
        return answer;
    }
    Result<std::vector<std::filesystem::path>> pick_files(const DialogRequest&) override {
        return fail("unexpected file dialog");
    }
    Result<std::optional<std::filesystem::path>> save_file(const DialogRequest&) override {
        return fail("unexpected save dialog");
    }
    Result<void> message(const DialogRequest&, const std::string& text, MessageLevel) override {
        messages.push_back(text);
        return {};
    }
    Result<bool> confirm(const DialogRequest&, const std::string&) override {
        return fail("unexpected confirm");
    }
};

class FakeWindows : public WindowHost {
public:
    std::vector<std::string> open = {"main"};
    std::optional<std::string> focused;
    std::map<std::string, std::string> titles;
    std::vector<std::pair<std::string, PageScript>> scripts;
    // Guards titles, scripts and focused. labels() reads open without it, so open should be filled
    // before other threads can ask for it.
    std::mutex mutex;

    std::vector<std::string> labels() override { return open; }
    Result<void> create_window(const WindowSpec&) override { return {}; }
    void set_title(const std::string& label, const std::string& title) override {
        std::lock_guard lock(mutex);
        titles[label] = title;
    }
    void eval_script(const std::string& label, PageScript script) override {
        std::lock_guard lock(mutex);
        scripts.emplace_back(label, script);
    }
    void emit_event(const std::string&, const std::string&, const std::string&) override {}
    void show_and_focus(const std::string&) override {}
    std::optional<std::string> focused_label() override {
        std::lock_guard lock(mutex);
        return focused;
    }
    std::vector<Monitor> monitors() override { return {}; }
};

// Blocks in authenticate() until the test calls answer().
class FakeAuthenticator : public OwnerAuthenticator {
public:
    Result<bool> authenticate(const std::string& reason) override {
        std::unique_lock lock(mutex_);
        reasons.push_back(reason);
        ++waiting_;
        // Test and caller wait on the same condition variable for different things, so all waiters
        // are woken and each checks its own condition again.
        changed_.notify_all();
        // The wait gives up the mutex, which lets answer() get in. An answer that is already there
        // ends the wait at once, and this is what preset() relies on.
        changed_.wait(lock, [&] { return answer_.has_value(); });
        auto a = *answer_;
        // An answer serves one call; the next authenticate() blocks until another one is given.
        answer_.reset();
        --waiting_;
        return a;
    }
    void wait_until_asked() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ > 0; });
    }
    // There is one slot and no queue: a second answer given before the first is taken replaces it.
    void answer(Result<bool> a) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
        changed_.notify_all();
    }
    // Answers at once, without blocking.
    void preset(Result<bool> a) { answer(std::move(a)); }
    std::vector<std::string> reasons;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Result<bool>> answer_;
    int waiting_ = 0;
};

class LibraryTest : public ::testing::Test {
protected:
    // These registries outlive a single test, so without the resets windows, jobs, picks or
    // visibility rules from an earlier test in the same process would carry over.
    void SetUp() override {
        window_registry().reset_for_test();
        window_jobs::reset_for_test();
        folder_visibility::reset_for_test();
        profiles::forget_last_selected_profile_for_test();
        access::forget_picks_for_test();
        app.paths.config_dir = tmp / "config";
        app.paths.cache_dir = tmp / "cache";
        app.dialogs = &dialogs;
        app.windows = &windows;
        app.authenticator = &auth;
    }

    // A real folder under the temporary directory; canonical, so tests compare with answers directly.
    std::filesystem::path dir(const std::string& relative) {
        // canonical() fails for a path that does not exist, so the folder is created first.
        const auto p = tmp / "lib" / relative;
        std::filesystem::create_directories(p);
        return std::filesystem::canonical(p);
    }
    std::filesystem::path file(const std::string& relative, const std::string& bytes = "x") {
        return std::filesystem::canonical(tmp.write("lib/" + relative, bytes));
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Opens a folder as if the user had picked it and it was added.
    void open_root(const std::filesystem::path& folder) {
        access::remember_picked_folder(folder);
        auto b = access::create_bookmark(folder);
        // A failed ASSERT leaves only this helper. The test is marked as failed but goes on, with
        // the folder not open.
        ASSERT_TRUE(b) << b.error();
        auto a = manager.activate(*b);
        ASSERT_TRUE(a) << a.error();
    }
    std::filesystem::path library_file(const std::string& profile = "default") {
        return app.paths.config_dir / "profiles" / profile / "library.json";
    }

    // Declared first and therefore destroyed last, so the folders outlast the manager and the app
    // that refer to them.
    TempDir tmp;
    App app;
    FakeDialogs dialogs;
    FakeWindows windows;
    FakeAuthenticator auth;
    access::SecurityScopedAccessManager manager;
};

} // namespace kestrova::test
