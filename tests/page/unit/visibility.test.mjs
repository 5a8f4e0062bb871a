import assert from "node:assert/strict";
import { test } from "node:test";
import { privateRuleFor, visibilityMessage, visibilityStateFrom } from "../../../web/js/visibility.js";

test("native folder-protection texts are translated by their exact wording; others pass unchanged", () => {
    const cases = [
        ["Authentication cancelled or unavailable.", "Entsperren abgebrochen oder derzeit nicht verfügbar."],
        ["Folder protection unavailable", "Der Ordnerschutz ist nicht verfügbar."],
        ["authentication cancelled or unavailable.", "authentication cancelled or unavailable."],
        ["Remove protection for this folder first.", "Remove protection for this folder first."],
    ];
    for (const [native, de] of cases) assert.deepEqual(visibilityMessage(native), { de, en: native });
});

test("only a private rule for exactly this path counts as private", () => {
    const state = visibilityStateFrom({ rules: [{ path: "/p", mode: "private" }, { path: "/h", mode: "hidden" }], privateView: true });
    assert.ok(privateRuleFor(state, "/p"));
    assert.ok(!privateRuleFor(state, "/p/sub"));
    assert.ok(!privateRuleFor(state, "/h"));
    assert.equal(visibilityStateFrom(null).authenticationAvailable, false);
});
