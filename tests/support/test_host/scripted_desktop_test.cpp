/*
 * Checks a desktop whose dialogs are answered from queues: answers go in as JSON, a dialog call
 * takes the front answer of its own kind, and requests are recorded even when no answer was
 * waiting. Scripts and events meant for pages go to the EventHub instead, which numbers them so
 * that a reader can ask for those after the last one it saw.
 */
#include "test_host/scripted_desktop.hpp"

#include <gtest/gtest.h>

namespace kestrova::test_host {
namespace {

TEST(ScriptedDesktopTest, AnswersComeFromTheirQueueInOrderAndAnUnqueuedDialogFails) {
    EventHub hub;
    ScriptedDesktop desktop(hub);
    const char* queued[] = {
        R"({"kind":"folder","answer":"/pics"})",  R"({"kind":"folder","answer":["/a","/b"]})",
        R"({"kind":"folder","answer":null})",     R"({"kind":"files","answer":["/a.jpg"]})",
        R"({"kind":"save","answer":"/out.csv"})", R"({"kind":"save","answer":null})",
        R"({"kind":"confirm","answer":false})",   R"({"kind":"auth","answer":true})",
        R"({"kind":"message","answer":null})",
    };
    for (const char* q : queued)
        ASSERT_TRUE(desktop.queue_answer(Json::parse(q))) << q;
    // These are refused on queueing, before any dialog asks: an unknown kind, a string for a
    // yes/no, a list for the single save path, and a request without a kind.
    for (const char* bad : {R"({"kind":"colour","answer":1})", R"({"kind":"confirm","answer":"yes"})",
                            R"({"kind":"save","answer":["/a"]})", R"({"answer":true})"})
        EXPECT_FALSE(desktop.queue_answer(Json::parse(bad))) << bad;

    const DialogRequest in_main{.window_label = "main", .title = "Ordner wählen"};
    using Paths = std::vector<std::filesystem::path>;
    EXPECT_EQ(desktop.pick_folders(in_main).value(), Paths{"/pics"});
    EXPECT_EQ(desktop.pick_folders(in_main).value(), (Paths{"/a", "/b"}));
    // A null answer is still a success: the folder pick gives an empty list, and the second save
    // below gives no path.
    EXPECT_EQ(desktop.pick_folders(in_main).value(), Paths{});
    EXPECT_EQ(desktop.pick_files(in_main).value(), Paths{"/a.jpg"});
    EXPECT_EQ(desktop.save_file(in_main).value(), std::optional<std::filesystem::path>("/out.csv"));
    EXPECT_EQ(desktop.save_file(in_main).value(), std::optional<std::filesystem::path>());
    EXPECT_EQ(desktop.confirm(in_main, "Sicher?").value(), false);
    EXPECT_EQ(desktop.authenticate("Privaten Bereich entsperren").value(), true);
    EXPECT_TRUE(desktop.message(in_main, "Fertig", MessageLevel::Info));

    auto unqueued = desktop.pick_folders({.window_label = "gallery-1", .title = "Noch einmal"});
    ASSERT_FALSE(unqueued);
    EXPECT_NE(unqueued.error().find("folder"), std::string::npos);
    EXPECT_FALSE(desktop.authenticate("Noch einmal"));

    Json asked = desktop.asked();
    // Nine answered calls plus the two that failed. Index 7 is the authentication, which has no
    // window and records its reason as the title.
    ASSERT_EQ(asked.size(), 11u);
    EXPECT_EQ(asked[0], (Json{{"kind", "folder"}, {"title", "Ordner wählen"}, {"window", "main"}}));
    EXPECT_EQ(asked[7], (Json{{"kind", "auth"}, {"title", "Privaten Bereich entsperren"}, {"window", ""}}));
    EXPECT_EQ(asked[9], (Json{{"kind", "folder"}, {"title", "Noch einmal"}, {"window", "gallery-1"}}));
}

TEST(ScriptedDesktopTest, ScriptsAndEventsAreStreamedInOrder) {
    EventHub hub;
    ScriptedDesktop desktop(hub);
    desktop.eval_script("main", PageScript::WipeAndReload);
    desktop.emit_event("gallery-1", "analysis-progress", R"({"current":1,"total":3})");
    auto all = hub.wait_after(0, 0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].second, (Json{{"label", "main"}, {"script", "WipeAndReload"}}));
    EXPECT_EQ(all[1].second["payload"]["total"], 3);
    // Numbers start at 1, so the second message is 2, and asking for messages after 2 finds
    // nothing once the 10 ms are over.
    EXPECT_EQ(all[1].first, 2u);
    EXPECT_TRUE(hub.wait_after(2, 10).empty());
}

} // namespace
} // namespace kestrova::test_host
