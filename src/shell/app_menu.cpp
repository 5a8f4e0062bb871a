/*
 * Keeps the menu language and the sink for its texts, and opens a gallery window when the
 * new-window item fires. A language change stores the code first and then hands the new texts to
 * the sink. One mutex guards both values.
 */
#include "shell/app_menu.hpp"

#include "core/window_registry.hpp"
#include "shell/gallery_windows.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace kestrova::app_menu {
namespace {

std::mutex mutex;
std::function<void(const MenuTexts&)> text_sink;
std::string language = "de";

} // namespace

MenuTexts menu_texts(std::string_view code) {
    if (code == "en") return {"Window", "Open New Window", "Close Window"};
    if (code == "ja") return {"ウィンドウ", "新しいウィンドウを開く", "ウィンドウを閉じる"};
    return {"Fenster", "Neues Fenster öffnen", "Fenster schließen"};
}

// Installing a sink does not call it; the texts of the present language come from
// current_menu_texts().
void set_menu_text_sink(std::function<void(const MenuTexts&)> sink) {
    std::lock_guard lock(mutex);
    text_sink = std::move(sink);
}

void set_menu_language(std::string_view requested) {
    const std::string_view code = requested == "en" || requested == "ja" ? requested : "de";
    std::function<void(const MenuTexts&)> sink;
    {
        std::lock_guard lock(mutex);
        // Unknown codes are "de" by now, so "fr" while German is set ends here without a sink
        // call.
        if (language == code) return;
        language = std::string(code);
        sink = text_sink;
    }
    // Runs on a copy after the lock is released: a sink that calls current_menu_texts() would
    // otherwise lock the same std::mutex twice.
    if (sink) sink(menu_texts(code));
}

MenuTexts current_menu_texts() {
    std::lock_guard lock(mutex);
    return menu_texts(language);
}

void menu_event(const shell::WindowServices& services, const App& app, std::string_view id) {
    if (id != kNewWindowId || !app.windows) return;
    auto focused = app.windows->focused_label();
    std::optional<std::string> folder = focused ? window_folder(*focused) : std::nullopt;
    auto created =
        gallery_windows::create_gallery_window_internal(services, app, folder, false, focused, std::nullopt);
    if (!created) spdlog::error("Neues Fenster konnte nicht geöffnet werden: {}", created.error());
}

} // namespace kestrova::app_menu
