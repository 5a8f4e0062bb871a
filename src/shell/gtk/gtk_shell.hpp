#pragma once

// The desktop around the headless core: GTK windows with one web view each, the page's scheme, native
// dialogs. Every GTK and WebKit call happens on the GTK thread; calls from other threads hop there and wait.

#include "core/host.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge/routes.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>

namespace kestrova::shell::gtk {

class GtkShell : public WindowHost, public Dialogs {
public:
    GtkShell(GtkApplication* application, const AppContext& context, const App& app);

    // Registers the page scheme on the shared web context; call once on the GTK thread before any window.
    void install_scheme(const routes::Context* routes);

    std::vector<std::string> labels() override;
    Result<void> create_window(const WindowSpec& spec) override;
    void set_title(const std::string& label, const std::string& title) override;
    void eval_script(const std::string& label, PageScript script) override;
    void emit_event(const std::string& label, const std::string& event,
                    const std::string& json_payload) override;
    void show_and_focus(const std::string& label) override;
    std::optional<std::string> focused_label() override;
    std::vector<Monitor> monitors() override;

    Result<std::vector<std::filesystem::path>> pick_folders(const DialogRequest& request) override;
    Result<std::vector<std::filesystem::path>> pick_files(const DialogRequest& request) override;
    Result<std::optional<std::filesystem::path>> save_file(const DialogRequest& request) override;
    Result<void> message(const DialogRequest& request, const std::string& text, MessageLevel level) override;
    Result<bool> confirm(const DialogRequest& request, const std::string& text) override;

    void destroy_all_windows();

    // Called from WebKit's callbacks.
    void serve(WebKitURISchemeRequest* request);
    void window_gone(const std::string& label);
    std::optional<std::string> label_of(WebKitWebView* view);

private:
    GtkWindow* window_of(const std::string& label);
    Result<std::vector<std::filesystem::path>> run_chooser(const DialogRequest& request,
                                                           GtkFileChooserAction action);

    GtkApplication* application_;
    const AppContext& context_;
    const App& app_;
    WebKitWebContext* web_context_ = nullptr;
    const routes::Context* routes_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, GtkWidget*> windows_; // label -> GtkApplicationWindow, GTK thread only
    std::map<WebKitWebView*, std::string> views_;
};

} // namespace kestrova::shell::gtk
