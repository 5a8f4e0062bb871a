#pragma once

// The desktop of the test host: dialogs and owner authentication answered from queues that the test fills,
// windows that are browser pages, and native-to-page scripts and events kept as a numbered stream.

#include "core/host.hpp"
#include "core/json.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace kestrova::test_host {

class EventHub {
public:
    void push(Json message); // carries "label"
    // Waits up to `wait_ms` for messages after `after`; answers them with their numbers.
    std::vector<std::pair<size_t, Json>> wait_after(size_t after, int wait_ms);
    size_t next() const;
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> messages_;
    bool closed_ = false;
};

class ScriptedDesktop : public Dialogs, public WindowHost, public OwnerAuthenticator {
public:
    explicit ScriptedDesktop(EventHub& hub) : hub_(hub) {}

    // {"kind": ..., "answer": ...}; an error text for a request of unknown kind or answer shape.
    Result<void> queue_answer(const Json& request);
    Json asked() const; // [{"kind","title","window"}...]

    Result<std::vector<std::filesystem::path>> pick_folders(const DialogRequest& request) override;
    Result<std::vector<std::filesystem::path>> pick_files(const DialogRequest& request) override;
    Result<std::optional<std::filesystem::path>> save_file(const DialogRequest& request) override;
    Result<void> message(const DialogRequest& request, const std::string& text, MessageLevel level) override;
    Result<bool> confirm(const DialogRequest& request, const std::string& text) override;
    Result<bool> authenticate(const std::string& reason) override;

    std::vector<std::string> labels() override;
    Result<void> create_window(const WindowSpec& spec) override;
    void set_title(const std::string& label, const std::string& title) override;
    void eval_script(const std::string& label, PageScript script) override;
    void emit_event(const std::string& label, const std::string& event,
                    const std::string& json_payload) override;
    void show_and_focus(const std::string& label) override;
    std::optional<std::string> focused_label() override;
    std::vector<Monitor> monitors() override;
    void forget_window(const std::string& label);

private:
    Result<Json> take(const std::string& kind, const DialogRequest& request);
    EventHub& hub_;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Json>> answers_;
    Json asked_ = Json::array();
    std::map<std::string, std::string> windows_; // label -> title
    std::optional<std::string> focused_;
};

} // namespace kestrova::test_host
