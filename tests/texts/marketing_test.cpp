/*
 * Covers the stored form of marketing texts: which contents are valid, how they are written to and
 * read from JSON, and how an edit is merged into what is stored. The merge tests build on each
 * other, feeding every result into the next call with a later time, so a change to an early step
 * shifts the later expectations. Times are plain numbers passed in, which keeps the results
 * repeatable.
 */
#include "texts/marketing.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

// Gives contents that differ only in their texts; the generation time of 10 is what the merge
// tests later look for.
MarketingContent content(std::optional<std::string> de, std::optional<std::string> en) {
    return MarketingContent{.template_ = "product",
                            .usage = "informative",
                            .tone = "",
                            .terminology = "",
                            .context = "",
                            .de = std::move(de),
                            .en = std::move(en),
                            .status = "unreviewed",
                            .generatedAt = 10};
}

TEST(Marketing, Validation) {
    struct Case {
        std::string template_;
        std::string status;
        std::optional<std::string> de;
        std::optional<std::string> en;
        std::string error; // "" passes
    };
    // An empty string counts as a text that is present; only nullopt in both languages is refused.
    // Names must match exactly, including case and spaces. The template is checked before the
    // status, so \" social\" with \"bogus\" reports the template.
    const std::vector<Case> cases = {
        {"product", "approved", "", std::nullopt, ""},
        {"alt-text", "needs-work", std::nullopt, "x", ""},
        {"product", "unreviewed", std::nullopt, std::nullopt,
         "Mindestens ein Marketing-Text muss vorhanden sein."},
        {"Alt-Text", "unreviewed", "x", std::nullopt, "Unbekannte Marketing-Vorlage."},
        {"alt_text", "unreviewed", "x", std::nullopt, "Unbekannte Marketing-Vorlage."},
        {" social", "bogus", "x", std::nullopt, "Unbekannte Marketing-Vorlage."},
        {"social", "Approved", "x", std::nullopt, "Unbekannter Freigabestatus."},
    };
    for (const auto& c : cases) {
        auto m = content(c.de, c.en);
        m.template_ = c.template_;
        m.status = c.status;
        auto r = validate_marketing_content(m);
        EXPECT_EQ(r ? "" : r.error(), c.error) << c.template_ << "/" << c.status;
    }
}

TEST(Marketing, WrittenFormAndReading) {
    auto fresh = content("Text", std::nullopt);
    fresh.originalDe = "Text";
    // A missing text is written as null, but unset history fields (originalEn, editedAt,
    // revisions) are left out altogether.
    EXPECT_EQ(
        json::compact(to_json(fresh)),
        R"({"template":"product","usage":"informative","tone":"","terminology":"","context":"","de":"Text",)"
        R"("en":null,"status":"unreviewed","generatedAt":10,"originalDe":"Text"})");
    auto back = marketing_content_from_json(to_json(fresh));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, fresh);
    EXPECT_EQ(marketing_content_from_json(Json{{"template", "product"}}).error(), "missing field `usage`");
    Json null_revisions = to_json(fresh);
    // Revisions may be absent but not null.
    null_revisions["revisions"] = nullptr;
    EXPECT_FALSE(marketing_content_from_json(null_revisions));
    // Positional form: the last four fields may be left off.
    auto positional = marketing_content_from_json(
        Json::array({"social", "u", "t", "k", "c", "de", nullptr, "approved", 3}));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->status, "approved");
    EXPECT_NE(marketing_content_from_json(Json("x")).error().find("struct MarketingContent"),
              std::string::npos);
}

TEST(Marketing, MergeKeepsHistory) {
    auto stored = content("A", "E");
    // Only the German original is set, so that the merge has to fill in the English one itself.
    stored.originalDe = "A";
    auto b = merge_marketing_review(stored, content("B", "E"), 100);
    // Two edits in a row: A to B at 100, then B to C at 200. Each revision holds both languages
    // before and after, including the English text that did not change.
    auto c = merge_marketing_review(b, content("C", "E"), 200);
    ASSERT_EQ(c.revisions.size(), 2u);
    EXPECT_EQ(c.revisions[1],
              (MarketingRevision{
                  .editedAt = 200, .previousDe = "B", .previousEn = "E", .newDe = "C", .newEn = "E"}));
    EXPECT_EQ(c.originalDe, "A");
    EXPECT_EQ(c.originalEn, "E"); // filled once from the stored text
    EXPECT_EQ(c.editedAt, 200u);

    // Only the status changed: no revision, editedAt kept; what the page sent for history is ignored.
    auto status_only = content("C", "E");
    status_only.status = "approved";
    // Both this time and the revision below must lose to the stored values, so they are chosen to
    // be easy to tell apart: 999 against 10, and one revision against two.
    status_only.generatedAt = 999;
    status_only.revisions = {MarketingRevision{.editedAt = 1}};
    auto d = merge_marketing_review(c, status_only, 300);
    EXPECT_EQ(d.revisions, c.revisions);
    EXPECT_EQ(d.editedAt, 200u);
    EXPECT_EQ(d.generatedAt, 10u);
    EXPECT_EQ(d.status, "approved");

    // Clearing a text is a change.
    auto cleared = merge_marketing_review(d, content("C", std::nullopt), 400);
    // Two revisions came from the earlier edits; the status change at 300 added none, so this is
    // the third.
    ASSERT_EQ(cleared.revisions.size(), 3u);
    EXPECT_EQ(cleared.revisions.back().newEn, std::nullopt);

    // Nothing stored: generation time 0 becomes now, originals from the texts.
    auto first = content("X", std::nullopt);
    first.generatedAt = 0;
    auto made = merge_marketing_review(std::nullopt, first, 50);
    EXPECT_EQ(made.generatedAt, 50u);
    EXPECT_EQ(made.originalDe, "X");
    EXPECT_EQ(made.originalEn, std::nullopt);
}

} // namespace
} // namespace kestrova
