/*
 * Answers dialogs and window calls from scripted data, with nothing shown on screen. Answers are
 * queued by kind through queue_answer() before the dialog is asked for; the dialog methods go
 * through take(), which logs the question and uses up the oldest answer. Window creation, titles,
 * focus, scripts and events become numbered messages in the EventHub, where readers poll or wait
 * for them. The hub has its own mutex, and the desktop releases its own before it pushes.
 */
#include "test_host/scripted_desktop.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace kestrova::test_host {
namespace {

const char* script_name(PageScript script) {
    switch (script) {
    case PageScript::CompanionOpen:
        return "CompanionOpen";
    case PageScript::MapSettingsChanged:
        return "MapSettingsChanged";
    case PageScript::WipeAndReload:
        return "WipeAndReload";
    case PageScript::NativeMapEscape:
        return "NativeMapEscape";
    }
    return "";
}

bool is_path_list(const Json& v) {
    if (!v.is_array()) return false;
    // An empty array passes too and later means that nothing was picked.
    for (const Json& p : v)
        if (!p.is_string()) return false;
    return true;
}

// {"hold": true}: the dialog stays open until its caller's stop test says stop, then answers cancelled.
bool is_hold(const Json& v) {
    // The object test comes first because value() throws on any other JSON type.
    return v.is_object() && v.value("hold", false) == true;
}

// Null gives an empty list, which stands for a cancelled dialog. The unchecked get() calls rely on
// queue_answer() having admitted only strings inside arrays.
std::vector<std::filesystem::path> paths_of(const Json& answer) {
    std::vector<std::filesystem::path> out;
    if (answer.is_string()) out.emplace_back(answer.get<std::string>());
    if (answer.is_array())
        for (const Json& p : answer)
            out.emplace_back(p.get<std::string>());
    return out;
}

} // namespace

void EventHub::push(Json message) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    // Several readers may wait, each with its own position, so all are woken; the lock is already
    // released, so they can take it at once.
    changed_.notify_all();
}

// Returns the messages numbered above after. Numbers start at 1: with five stored and after = 3,
// the loop visits indexes 3 and 4 and returns numbers 4 and 5. A wait of 0 only polls, and a
// time-out or an after past the end gives an empty list.
std::vector<std::pair<size_t, Json>> EventHub::wait_after(size_t after, int wait_ms) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                      [&] { return closed_ || messages_.size() > after; });
    std::vector<std::pair<size_t, Json>> out;
    for (size_t i = after; i < messages_.size(); ++i)
        out.emplace_back(i + 1, messages_[i]);
    return out;
}

size_t EventHub::next() const {
    std::lock_guard lock(mutex_);
    // The count is also the newest message's number, so passing it to wait_after() yields only
    // later ones.
    return messages_.size();
}

void EventHub::close() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that a reader between its test and its sleep cannot miss the
        // wake-up. Stored messages stay readable.
        closed_ = true;
    }
    changed_.notify_all();
}

bool EventHub::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Checks the type before queuing, so that the dialog methods can convert an answer without testing
// it again. Null stands for cancelled, and a missing answer counts as null.
Result<void> ScriptedDesktop::queue_answer(const Json& request) {
    if (!request.is_object() || !request.contains("kind") || !request["kind"].is_string())
        return fail("dialog answer needs a string \"kind\"");
    const std::string kind = request["kind"].get<std::string>();
    const Json answer = request.value("answer", Json());
    bool fits = false;
    if (kind == "folder" || kind == "files")
        fits = answer.is_null() || answer.is_string() || is_path_list(answer) || is_hold(answer);
    if (kind == "save") fits = answer.is_null() || answer.is_string();
    if (kind == "confirm" || kind == "auth") fits = answer.is_boolean();
    // Only the presence of an answer matters here; message() ignores its value.
    if (kind == "message") fits = true;
    if (kind != "folder" && kind != "files" && kind != "save" && kind != "confirm" && kind != "auth" &&
        kind != "message")
        return fail(fmt::format("unknown dialog kind \"{}\"", kind));
    if (!fits) return fail(fmt::format("answer does not fit a \"{}\" dialog", kind));
    std::lock_guard lock(mutex_);
    answers_[kind].push_back(answer);
    return {};
}

Json ScriptedDesktop::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

Result<Json> ScriptedDesktop::take(const std::string& kind, const DialogRequest& request) {
    std::lock_guard lock(mutex_);
    // Logged before the queue is checked, so asked() also shows a dialog nobody prepared for. That
    // dialog fails at once instead of waiting.
    asked_.push_back({{"kind", kind}, {"title", request.title}, {"window", request.window_label}});
    auto& queue = answers_[kind];
    if (queue.empty())
        return fail(
            fmt::format("Testhost: kein Dialog der Art \"{}\" vorbereitet (\"{}\")", kind, request.title));
    Json answer = std::move(queue.front());
    queue.pop_front();
    return answer;
}

Result<std::vector<std::filesystem::path>> ScriptedDesktop::pick_folders(const DialogRequest& request) {
    auto a = take("folder", request);
    if (!a) return fail(a.error());
    return paths_of(*a);
}

Result<std::vector<std::filesystem::path>> ScriptedDesktop::pick_files(const DialogRequest& request) {
    auto a = take("files", request);
    if (!a) return fail(a.error());
    if (is_hold(*a)) {
        // Without a stop test the loop below could never end. The wait holds no lock, so other
        // dialogs and window calls go on meanwhile.
        if (!request.stop) return fail("Testhost: ein gehaltener Dialog braucht einen Abbruchtest");
        while (!request.stop())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::vector<std::filesystem::path>{};
    }
    return paths_of(*a);
}

Result<std::optional<std::filesystem::path>> ScriptedDesktop::save_file(const DialogRequest& request) {
    auto a = take("save", request);
    if (!a) return fail(a.error());
    if (a->is_null()) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(a->get<std::string>());
}

Result<void> ScriptedDesktop::message(const DialogRequest& request, const std::string& text, MessageLevel) {
    DialogRequest titled = request;
    // Only the title reaches the log, so an untitled message is recorded by its text.
    if (titled.title.empty()) titled.title = text;
    auto a = take("message", titled);
    if (!a) return fail(a.error());
    return {};
}

Result<bool> ScriptedDesktop::confirm(const DialogRequest& request, const std::string& text) {
    DialogRequest titled = request;
    if (titled.title.empty()) titled.title = text;
    auto a = take("confirm", titled);
    if (!a) return fail(a.error());
    return a->get<bool>();
}

Result<bool> ScriptedDesktop::authenticate(const std::string& reason) {
    auto a = take("auth", DialogRequest{.title = reason});
    if (!a) return fail(a.error());
    return a->get<bool>();
}

std::vector<std::string> ScriptedDesktop::labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, title] : windows_)
        out.push_back(label);
    return out;
}

Result<void> ScriptedDesktop::create_window(const WindowSpec& spec) {
    {
        std::lock_guard lock(mutex_);
        // A duplicate label fails before the push, so readers see no second "created" message.
        if (windows_.contains(spec.label)) return fail(fmt::format("window {} exists", spec.label));
        windows_[spec.label] = spec.title;
    }
    hub_.push({{"label", spec.label}, {"window", "created"}, {"title", spec.title}});
    return {};
}

void ScriptedDesktop::set_title(const std::string& label, const std::string& title) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = windows_.find(label); it != windows_.end()) it->second = title;
    }
    hub_.push({{"label", label}, {"title", title}});
}

void ScriptedDesktop::eval_script(const std::string& label, PageScript script) {
    hub_.push({{"label", label}, {"script", script_name(script)}});
}

void ScriptedDesktop::emit_event(const std::string& label, const std::string& event,
                                 const std::string& json_payload) {
    Json payload = Json::parse(json_payload, nullptr, false);
    // Text that is not valid JSON is sent as a plain string, so the event still arrives.
    if (payload.is_discarded()) payload = json_payload;
    hub_.push({{"label", label}, {"event", event}, {"payload", payload}});
}

void ScriptedDesktop::show_and_focus(const std::string& label) {
    {
        std::lock_guard lock(mutex_);
        focused_ = label;
    }
    hub_.push({{"label", label}, {"window", "focused"}});
}

std::optional<std::string> ScriptedDesktop::focused_label() {
    std::lock_guard lock(mutex_);
    return focused_;
}

std::vector<Monitor> ScriptedDesktop::monitors() {
    return {Monitor{.x = 0,
                    .y = 0,
                    .width = 1920,
                    .height = 1080,
                    .work_x = 0,
                    .work_y = 0,
                    .work_width = 1920,
                    .work_height = 1080,
                    .scale = 1.0}};
}

void ScriptedDesktop::forget_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
    // Clears the focus too, so that focused_label() does not name a window that is gone. The label
    // can then be created again.
    if (focused_ == label) focused_.reset();
}

} // namespace kestrova::test_host
