#include "shell/run_event_handler.hpp"

#include "core/thread_pool.hpp"
#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "shell/companion.hpp"
#include "shell/gallery_windows.hpp"

#include <spdlog/spdlog.h>

namespace kestrova::run_events {

ExitAction exit_requested(const shell::WindowServices& services, const App& app,
                          std::optional<int> exit_code) {
    if (exit_code) return ExitAction::Proceed;
    if (app.windows && !app.windows->labels().empty()) return ExitAction::Proceed;
    services.lock_private_area();
    return ExitAction::Prevent;
}

void window_destroyed(const shell::WindowServices& services, const App& app, const std::string& label) {
    auto profile = window_profile(label);
    // The jobs go before the registry entries: a job that still runs must not find its window's context gone.
    window_jobs::fire(window_jobs::Occasion::WindowClosed, label);
    forget_window_context(label);
    // Our own entry is gone, so the profile's folders stay open only when another window still uses it.
    if (profile) services.release_profile_access_if_unused(app, *profile);
    if (!app.windows || app.windows->labels().empty()) services.lock_private_area();
}

void focus_changed(const shell::WindowServices& services, const App& app, bool focused) {
    if (focused) return;
    // Detached: the task reads the application state itself and decides whether the private area locks.
    runtime_pool().post([app, lock = services.schedule_focus_lock] { lock(app); });
}

void documents_opened(const shell::WindowServices& services, const App& app,
                      const std::vector<std::string>& urls) {
    companion::receive_opened_documents(services, app, urls);
}

void reopen(const shell::WindowServices& services, const App& app, bool any_window_visible) {
    if (any_window_visible || !app.windows) return;
    auto labels = app.windows->labels();
    if (!labels.empty()) {
        app.windows->show_and_focus(labels.front());
        return;
    }
    auto created = gallery_windows::create_gallery_window_internal(services, app, std::nullopt, true,
                                                                   std::nullopt, "main");
    if (!created) spdlog::error("Kestrova-Fenster konnte nicht wieder geöffnet werden: {}", created.error());
}

} // namespace kestrova::run_events
