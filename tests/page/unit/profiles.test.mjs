import assert from "node:assert/strict";
import { test } from "node:test";
import { createdProfile, deleteButtonState, profileHue, profileInitial, renameTarget } from "../../../web/js/profiles.js";

test("profile hues are stable, in range, and an empty id counts as the text profile", () => {
    assert.equal(profileHue("default"), 33);
    assert.equal(profileHue(""), 31);
    assert.equal(profileHue(""), profileHue("profile"));
    for (const id of ["a", "Familie", "😀x", "x".repeat(500)]) {
        const hue = profileHue(id);
        assert.ok(hue >= 18 && hue <= 59, `${id}: ${hue}`);
    }
});

test("avatars show the first whole character of the trimmed name", () => {
    const cases = [
        ["  familie", "de", "F"],
        ["", "de", "?"],
        ["   ", "de", "?"],
        ["😀 Ferien", "de", "😀"],
        ["ießen", "tr", "İ"],
    ];
    for (const [name, locale, want] of cases) assert.equal(profileInitial(name, locale), want, name);
});

test("delete is off for the current profile, with its reason, and for a lone profile", () => {
    const cases = [
        [{ id: "a" }, "a", 2, { disabled: true, explainCurrent: true }],
        [{ id: "b" }, "a", 2, { disabled: false, explainCurrent: false }],
        [{ id: "b" }, "a", 1, { disabled: true, explainCurrent: false }],
    ];
    for (const [profile, current, count, want] of cases) assert.deepEqual(deleteButtonState(profile, current, count), want);
});

test("a rename sends only a changed trimmed name", () => {
    const cases = [
        [null, "Arbeit", null],
        ["  Arbeit  ", "Arbeit", null],
        ["   ", "Arbeit", null],
        [" Reisen ", "Arbeit", "Reisen"],
        ["arbeit", "Arbeit", "arbeit"],
    ];
    for (const [answer, current, want] of cases) assert.equal(renameTarget(answer, current), want, String(answer));
});

test("the created profile is the first id not known before", () => {
    const profiles = [{ id: "default" }, { id: "p2" }, { id: "p3" }];
    assert.equal(createdProfile(["default"], profiles).id, "p2");
    assert.equal(createdProfile(["default", "p2", "p3"], profiles), null);
});
