/*
 * Checks that the set_menu_language command changes the menu texts, which are held per process,
 * and that the registered sink hears of real changes. Both ends of a test put the language back to
 * German.
 */
#include "command_test.hpp"
#include "shell/app_menu.hpp"
#include "shell/bind/bind_all.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrova::shell {
namespace {

class BindMenuTest : public kestrova::test::CommandTest {
protected:
    void SetUp() override {
        bind_all(table, context);
        // Cleared first, so that setting the language below reports to nobody.
        app_menu::set_menu_text_sink(nullptr);
        app_menu::set_menu_language("de");
    }
    void TearDown() override {
        // The sink writes to a vector local to the test body, which is gone by now. It must go
        // before the language is reset.
        app_menu::set_menu_text_sink(nullptr);
        app_menu::set_menu_language("de");
    }
};

// The page's language reaches the menu; an unknown code falls back to German like the page does, and a
// repeated language does not rebuild the menu.
TEST_F(BindMenuTest, TheMenuFollowsThePagesLanguage) {
    std::vector<std::string> shown;
    app_menu::set_menu_text_sink([&](const app_menu::MenuTexts& t) {
        shown.push_back(t.window + " | " + t.new_window + " | " + t.close_window);
    });
    struct Case {
        const char* language;
        const char* window;
        const char* new_window;
        const char* close_window;
    };
    // Each case differs from the one before it, so five calls make five reports.
    const Case cases[] = {
        {"en", "Window", "Open New Window", "Close Window"},
        {"ja", "ウィンドウ", "新しいウィンドウを開く", "ウィンドウを閉じる"},
        {"de", "Fenster", "Neues Fenster öffnen", "Fenster schließen"},
        {"en", "Window", "Open New Window", "Close Window"},
        {"xx", "Fenster", "Neues Fenster öffnen", "Fenster schließen"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text("set_menu_language", {{"language", c.language}}), "null") << c.language;
        const auto now = app_menu::current_menu_texts();
        EXPECT_EQ(now.window, c.window) << c.language;
        EXPECT_EQ(now.new_window, c.new_window) << c.language;
        EXPECT_EQ(now.close_window, c.close_window) << c.language;
    }
    EXPECT_EQ(shown.size(), 5U);
    // The unknown code "xx" already left the menu in German, so "de" is a repeat.
    EXPECT_EQ(text("set_menu_language", {{"language", "de"}}), "null");
    EXPECT_EQ(shown.size(), 5U) << "the same language again changes nothing";
    EXPECT_NE(text("set_menu_language", {}).find("error"), std::string::npos);
}

} // namespace
} // namespace kestrova::shell
