import assert from "node:assert/strict";
import { test } from "node:test";
import { findBridge, makeInvokeCommand } from "../../../web/js/bridge-client.js";
import { THEMES, storedThemeChoice, windowIconFor } from "../../../web/js/themes.js";

test("seven themes; an unknown stored theme falls back to the default and is rewritten", () => {
    assert.deepEqual(
        THEMES.map((t) => t.id),
        ["einfachmodern", "brenno", "moosholz", "holzmodern", "pinkplueschmodern", "marblelight", "rainforest"],
    );
    const cases = [
        ["rainforest", { theme: "rainforest", rewrite: false }],
        ["brenno", { theme: "brenno", rewrite: false }],
        ["neon", { theme: "einfachmodern", rewrite: true }],
        ["", { theme: "einfachmodern", rewrite: true }],
        [null, { theme: "einfachmodern", rewrite: true }],
    ];
    for (const [stored, want] of cases) assert.deepEqual(storedThemeChoice(stored), want, String(stored));
    assert.equal(windowIconFor("einfachmodern"), "assets/app-icon-mono-32.png");
    assert.equal(windowIconFor("moosholz"), "app-icon.png");
});

function windowAt(href, bridge) {
    return { location: new URL(href), KestrovaBridge: bridge };
}

test("the bridge counts only where the shell itself serves the page", () => {
    const bridge = { invoke: async () => 1 };
    const cases = [
        { href: "kestrova://localhost/index.html", bridge, present: true },
        { href: "http://127.0.0.1:4711/tok/w/main/", bridge, present: true },
        { href: "http://127.0.0.1:4711/tok/w/gallery-2/index.html", bridge, present: true },
        { href: "http://127.0.0.1:8000/index.html", bridge, present: false },
        { href: "http://localhost:4711/tok/w/main/", bridge, present: false },
        { href: "kestrova://localhost/", bridge: undefined, present: false },
        { href: "kestrova://localhost/", bridge: { invoke: "no" }, present: false },
    ];
    for (const { href, bridge: b, present } of cases) assert.equal(findBridge(windowAt(href, b)) !== null, present, href);
});

test("commands reject with the error string unchanged", async () => {
    const seen = [];
    const invokeCommand = makeInvokeCommand({
        invoke: async (name, args) => {
            seen.push([name, args]);
            if (name === "fails") throw "Der Ordner gehört nicht zur aktiven Bibliothek";
            if (name === "throws") throw new Error("boom");
            return { ok: true };
        },
    });
    assert.deepEqual(await invokeCommand("get_app_build_info"), { ok: true });
    await invokeCommand("set_gallery_window_title", { folder: null });
    assert.deepEqual(seen, [["get_app_build_info", undefined], ["set_gallery_window_title", { folder: null }]]);
    await assert.rejects(invokeCommand("fails", {}), (e) => e === "Der Ordner gehört nicht zur aktiven Bibliothek");
    await assert.rejects(invokeCommand("throws", {}), (e) => e === "boom");
    await assert.rejects(makeInvokeCommand(null)("x"), (e) => typeof e === "string");
});
