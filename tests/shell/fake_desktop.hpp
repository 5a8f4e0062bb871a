/*
 * Answers desktop requests from public fields that a test fills beforehand and inspects
 * afterwards. In the workspace double, flags and sets decide what is accepted, and a refused
 * launch or reveal leaves no trace. The window double appends created labels to the same list that
 * tests overwrite to pose as open windows, and it writes titles, scripts and focus requests into
 * one log so that their order can be compared. Neither class locks its fields.
 */
#pragma once

// Doubles of the desktop for the window and system-action tests: a workspace that records what it was asked
// and a window host whose windows are a list of labels.

#include "core/host.hpp"
#include "platform/workspace.hpp"
#include "shell/window_services.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kestrova::test {

class FakeWorkspace : public platform::Workspace {
public:
    std::vector<std::string> launched;                             // URIs handed to default handlers
    std::vector<std::string> shown;                                // URIs revealed
    std::vector<std::pair<std::string, std::string>> app_launches; // (desktop id, uri)
    std::set<std::string> installed;                               // desktop ids that exist
    bool accepts = true;                                           // default handlers take what they get
    bool file_manager = true;
    // Used up from the front, one per chooser call. An entry is an error, an empty optional or a
    // string.
    std::deque<Result<std::optional<std::string>>> chooser_answers; // scripted application chooser
    std::vector<std::string> chooser_titles;

    bool launch_default_for_uri(const std::string& uri) override {
        // Refuses before recording, so launched holds accepted URIs only.
        if (!accepts) return false;
        launched.push_back(uri);
        return true;
    }
    bool show_items(const std::string& uri) override {
        if (!file_manager) return false;
        shown.push_back(uri);
        return true;
    }
    std::optional<std::string> application_for_id(const std::string& id) override {
        if (!installed.contains(id)) return std::nullopt;
        // The path is put together from the id and not looked up on disk: "a.desktop" gives
        // "/usr/share/applications/a.desktop".
        return "/usr/share/applications/" + id;
    }
    bool launch_application(const std::string& id, const std::string& uri) override {
        // Does not consult installed, so a launch with an unknown id is recorded and succeeds too.
        app_launches.emplace_back(id, uri);
        return true;
    }
    std::string system_version() override { return "Testsystem 1"; }
    Result<std::optional<std::string>> choose_application(const std::string&, const std::filesystem::path&,
                                                          const std::string& title) override {
        // Recorded before the script is checked, so an unplanned chooser still leaves its title
        // behind along with the error.
        chooser_titles.push_back(title);
        if (chooser_answers.empty()) return fail("unexpected application chooser");
        // Copied first, because pop_front() destroys the element that front() refers to.
        auto answer = chooser_answers.front();
        chooser_answers.pop_front();
        return answer;
    }
};

class FakeWindows : public WindowHost {
public:
    std::vector<std::string> open; // labels in the host's order
    std::optional<std::string> focused;
    std::vector<WindowSpec> created;
    // Stays in force for every creation until a test resets it.
    std::optional<std::string> create_error;
    std::vector<std::string> log; // "show:main", "title:main=...", "script:main"

    std::vector<std::string> labels() override { return open; }
    Result<void> create_window(const WindowSpec& spec) override {
        // Fails before touching created and open, as if the window had never existed.
        if (create_error) return fail(*create_error);
        created.push_back(spec);
        open.push_back(spec.label);
        return {};
    }
    void set_title(const std::string& label, const std::string& title) override {
        log.push_back("title:" + label + "=" + title);
    }
    void eval_script(const std::string& label, PageScript script) override {
        log.push_back(std::string("script:") + label + "=" + page_script_source(script));
    }
    // Events are dropped, so the log says nothing about them.
    void emit_event(const std::string&, const std::string&, const std::string&) override {}
    void show_and_focus(const std::string& label) override { log.push_back("show:" + label); }
    std::optional<std::string> focused_label() override { return focused; }
    std::vector<Monitor> monitors() override { return {}; }
    // Only takes the label off the list. A test that wants the cleanup of a destroyed window has
    // to trigger that event itself.
    void close(const std::string& label) { std::erase(open, label); }
};

} // namespace kestrova::test
