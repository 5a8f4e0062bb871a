/*
 * Checks a marketing record against fixed template and status words, and folds an edited record
 * into the stored one, whose history fields win over those sent in.
 */
#include "texts/marketing.hpp"

namespace kestrova {

Result<void> validate_marketing_content(const MarketingContent& c) {
    if (c.template_ != "product" && c.template_ != "alt-text" && c.template_ != "social")
        return fail("Unbekannte Marketing-Vorlage.");
    if (c.status != "unreviewed" && c.status != "needs-work" && c.status != "approved")
        return fail("Unbekannter Freigabestatus.");
    if (!c.de && !c.en) return fail("Mindestens ein Marketing-Text muss vorhanden sein.");
    return {};
}

MarketingContent merge_marketing_review(const std::optional<MarketingContent>& stored, MarketingContent in,
                                        std::uint64_t now) {
    if (!stored) {
        if (in.generatedAt == 0) in.generatedAt = now;
        if (!in.originalDe) in.originalDe = in.de;
        if (!in.originalEn) in.originalEn = in.en;
        return in;
    }
    const MarketingContent& s = *stored;
    // A stored record without an original passes on its current text instead, so the wording from
    // before this edit is kept.
    in.originalDe = s.originalDe ? s.originalDe : s.de;
    in.originalEn = s.originalEn ? s.originalEn : s.en;
    in.generatedAt = s.generatedAt;
    in.revisions = s.revisions;
    // With "A" stored and "B" sent in, one revision holds A as previous and B as new. An unchanged
    // pair adds none and keeps the stored edit time, whatever the incoming record says.
    if (in.de != s.de || in.en != s.en) {
        in.revisions.push_back(MarketingRevision{
            .editedAt = now, .previousDe = s.de, .previousEn = s.en, .newDe = in.de, .newEn = in.en});
        in.editedAt = now;
    } else {
        in.editedAt = s.editedAt;
    }
    return in;
}

} // namespace kestrova
