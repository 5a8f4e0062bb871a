import assert from "node:assert/strict";
import { test } from "node:test";
import { createMapSettings } from "../../../web/js/map-settings.js";
import { formatBytes, limitGigabytes, offeredProfiles, statusLine } from "../../../web/js/preview-cache-panel.js";
import { configuredModel, tabIndexForKey } from "../../../web/js/settings.js";
import { layoutFromStored, layoutRecord, mayAddColumn, tradeOffset } from "../../../web/js/sidebar-docking.js";

const tr = (de, en) => en;
const trDe = (de) => de;

test("byte sizes use decimal units chosen before rounding, in the UI locale", () => {
    const cases = [
        [0, "de-DE", "0 KB"],
        [999_999, "de-DE", "1.000 KB"],
        [999_999, "en-US", "1,000 KB"],
        [1_000_000, "en-US", "1 MB"],
        [12_345_678, "de-DE", "12,3 MB"],
        [1_500_000_000, "de-DE", "1,5 GB"],
        [1_500_000_000, "en-US", "1.5 GB"],
        [3_456_789_000, "en-US", "3.46 GB"],
    ];
    for (const [bytes, locale, want] of cases) assert.equal(formatBytes(bytes, locale), want, `${bytes} ${locale}`);
    assert.deepEqual([limitGigabytes(null), limitGigabytes(3_000_000_000), limitGigabytes(10 * 1e9)], [0, 3, 10]);
});

test("the cache status line: errors first, then running jobs, then the outcome of the last job", () => {
    const ready = { ready: true, running: false, phase: "", scanned: 0, processed: 0, totalBytes: 10, limitBytes: null, removedBytes: 0, removedFiles: 0, skippedFiles: 0, cancelled: false, error: null };
    const panel = (status, extra = {}) => ({ status, actionError: null, fetchError: null, action: null, ...extra });
    const cases = [
        [panel(null), "Loading storage management…"],
        [panel(null, { fetchError: "down" }), "down"],
        [panel(ready, { actionError: "busy", fetchError: "down" }), "Storage action failed: busy"],
        [panel({ ...ready, error: "disk" }), "Storage action failed: disk"],
        [panel({ ...ready, running: true, phase: "clean", processed: 1234 }), "Cleaning previews… 1,234 Files"],
        [panel({ ...ready, running: true, phase: "scan", scanned: 7 }), "Checking usage… 7 Files"],
        [panel(ready), "Ready."],
        [panel({ ...ready, cancelled: true, removedFiles: 2, removedBytes: 2_500_000, skippedFiles: 3 }), "Stopped. Freed: 2.5 MB. Skipped: 3."],
        [panel({ ...ready, totalBytes: 2e9, limitBytes: 1e9 }), "Ready. The limit will be applied again at the next background check."],
    ];
    for (const [p, want] of cases) assert.equal(statusLine(p, { tr, locale: "en-US", inShell: true }), want);
    assert.equal(statusLine(panel(ready), { tr: trDe, locale: "de-DE", inShell: false }), "Die Speicherverwaltung ist in der Kestrova-App verfügbar.");
});

test("the profile selector offers known profiles and cache-only ids once, named for the user", () => {
    const offered = offeredProfiles([{ id: "default", name: null }, { id: "p1", name: "<b>x</b>" }], [{ id: "p1" }, { id: "gone" }, { id: "default" }], tr);
    assert.deepEqual(offered, [
        { id: "default", name: "Default profile" },
        { id: "p1", name: "<b>x</b>" },
        { id: "gone", name: "gone" },
    ]);
});

test("stored dock layouts are repaired against the panels that exist", () => {
    const ids = ["library", "folders", "tags"];
    const cases = [
        ["nothing stored", [null, null], null],
        ["not JSON", ["{", "["], null],
        ["older bare list of columns", [JSON.stringify([["tags"], ["library"]]), null], { columns: [["tags", "folders"], ["library"]], widths: [null, null] }],
        ["older single order", [null, JSON.stringify(["folders", "library"])], { columns: [["folders", "library", "tags"]], widths: [null] }],
        ["empty order counts as nothing", [null, "[]"], null],
        [
            "duplicates, unknown ids, empty and surplus columns",
            [JSON.stringify({ columns: [["folders", "nope"], [], ["folders", "library"], ["tags"], ["x"]], widths: [150, 300, 260, 999] }), null],
            { columns: [["folders", "tags"], ["library"]], widths: [200, 260] },
        ],
        ["widths that are not positive numbers", [JSON.stringify({ columns: [["library"], ["folders"]], widths: ["a", -4] }), null], { columns: [["library", "tags"], ["folders"]], widths: [null, null] }],
        ["no known panel at all", [JSON.stringify({ columns: [["x"]] }), null], { columns: [["library", "folders", "tags"]], widths: [null] }],
    ];
    for (const [name, [dock, order], want] of cases) assert.deepEqual(layoutFromStored(dock, order, ids), want, name);
    assert.deepEqual(layoutRecord([["library"], [], ["folders"], ["tags"]], [250.4, 300, null, 310]), { columns: [["library"], ["folders"], ["tags"]], widths: [250, null, null] });
});

test("a new column is allowed while fewer than three would hold panels", () => {
    assert.equal(mayAddColumn([["library", "folders", "tags"]], "tags"), true);
    assert.equal(mayAddColumn([["library"], ["folders"], ["tags"]], "tags"), true, "the dragged panel's column empties");
    assert.equal(mayAddColumn([["library", "folders"], ["tags"], ["x"]], "library"), false);
});

test("height trades stop at each body's minimum and never push a small body further", () => {
    const cases = [
        [40, { body: 100, min: 32 }, { body: 100, min: 32 }, 40],
        [200, { body: 100, min: 32 }, { body: 100, min: 32 }, 68],
        [-200, { body: 100, min: 32 }, { body: 100, min: 32 }, -68],
        [10, { body: 100, min: 32 }, { body: 20, min: 32 }, 0],
        [2.6, { body: 50, min: 32 }, { body: 50, min: 32 }, 3],
    ];
    for (const [dy, upper, lower, want] of cases) assert.equal(tradeOffset(dy, upper, lower), want, `${dy}`);
});

test("tab keys wrap; the model falls back to the default", () => {
    assert.deepEqual(["ArrowLeft", "ArrowRight", "Home", "End", "Tab"].map((k) => tabIndexForKey(k, 0, 6)), [5, 1, 0, 5, -1]);
    assert.equal(tabIndexForKey("ArrowRight", 5, 6), 0);
    assert.deepEqual([configuredModel(null), configuredModel("  "), configuredModel(" m ")], ["qwen3.8-27b-mlx", "qwen3.8-27b-mlx", "m"]);
});

function deferredInvoke() {
    const calls = [];
    const invoke = (command, args) =>
        new Promise((resolve, reject) => {
            calls.push({ command, args, resolve, reject });
        });
    return { calls, invoke };
}

test("map settings: loads fall back offline at once, only the newest answer counts, saves present the token", async () => {
    const { calls, invoke } = deferredInvoke();
    let profile = "default";
    const log = [];
    const maps = createMapSettings({
        invokeCommand: invoke,
        profileId: () => profile,
        platform: () => "linux",
        views: { suspend: () => log.push("suspend"), reset: () => log.push("reset") },
    });
    const first = maps.load();
    const second = maps.load();
    calls[1].resolve({ onlineAllowed: false, provider: "apple", autoLibrary: false, autoPhoto: false, token: "t2" });
    calls[0].resolve({ onlineAllowed: true, provider: "osm-standard", autoLibrary: true, autoPhoto: true, token: "t1" });
    assert.deepEqual([await first, await second], [false, true]);
    assert.equal(maps.settings().token, "t2");
    assert.equal(maps.shownProvider(), "osm-standard", "apple only shows on macOS");
    assert.deepEqual(log, ["suspend", "suspend", "reset"]);

    assert.equal(await Promise.race([maps.switchProvider("osm-standard"), Promise.resolve("pending")]), "consent", "online needs consent first");
    assert.equal(calls.length, 2, "nothing is saved without consent");

    const saving = maps.save({ onlineAllowed: true, provider: "osm-standard", autoLibrary: true, autoPhoto: false });
    assert.equal(calls[2].args.expectedToken, "t2");
    calls[2].resolve({ onlineAllowed: true, provider: "osm-standard", autoLibrary: true, autoPhoto: false, token: "t3" });
    assert.equal(await saving, true);
    assert.equal(maps.consent(), true);
    maps.invoke("get_map_tile", { z: 1 });
    assert.deepEqual(calls[3].args, { z: 1, accessToken: "t3" });

    const refused = maps.save({ onlineAllowed: false, provider: "osm-standard" });
    calls[4].reject("map_settings_unavailable");
    await assert.rejects(refused, (e) => e === "map_settings_unavailable");

    const offline = maps.switchProvider("offline");
    assert.deepEqual(calls[5].args.settings, { onlineAllowed: false, provider: "osm-standard", autoLibrary: false, autoPhoto: false });
    profile = "other";
    calls[5].resolve({ onlineAllowed: false, provider: "osm-standard", autoLibrary: false, autoPhoto: false, token: "t4" });
    assert.equal(await offline, "stale", "an answer for another profile is dropped");
    assert.equal(maps.settings().token, "t3");
});

test("the onboarding's AI check: dots and hint for each answer", async () => {
    const { aiCheckOutcome } = await import("../../../web/js/onboarding.js");
    const cases = [
        [null, ["unknown", "unknown"], "The check failed — AI can be configured later in Settings."],
        [{ lmstudio: true, lmstudioCompatible: false, compatibilityError: "<i>model</i> missing", ollama: true }, ["warn", "ok"], "<i>model</i> missing"],
        [{ lmstudio: true, lmstudioCompatible: false, ollama: false }, ["warn", "unknown"], "Pallad / LM Studio is reachable, but the configured model name does not match."],
        [{ lmstudio: true, lmstudioCompatible: true, model: "m1", ollama: true }, ["ok", "ok"], "Connected! Active model: m1. AI features are ready."],
        [{ lmstudio: false, ollama: true }, ["unknown", "ok"], "Ollama detected — Kestrova will use it automatically for tags, descriptions and OCR."],
        [{ lmstudio: false, ollama: false }, ["unknown", "unknown"], "No local AI service found — no problem: gallery, timeline and ratings work without it. Add AI later in Settings."],
    ];
    for (const [answer, dots, hint] of cases) {
        const out = aiCheckOutcome(answer, tr);
        assert.deepEqual([out.lmstudio, out.ollama, out.hint], [...dots, hint]);
    }
});

test("the tour card goes below, above, beside a tall target, or centred without one", async () => {
    const { cardPlacement } = await import("../../../web/js/intro-tour.js");
    const view = { width: 1200, height: 800 };
    const card = { width: 360, height: 200 };
    const at = (target) => {
        const p = cardPlacement(target, card, view);
        return [Math.round(p.left), Math.round(p.top), p.side === true];
    };
    assert.deepEqual(at(null), [420, 300, false]);
    assert.deepEqual(at({ left: 100, top: 50, width: 200, height: 40 }), [100, 108, false], "below: ring bottom + margin");
    assert.deepEqual(at({ left: 1000, top: 700, width: 100, height: 40 }), [828, 482, false], "above, kept inside the right margin");
    assert.deepEqual(at({ left: 0, top: 60, width: 300, height: 700 }), [324, 60, true], "beside a tall sidebar");
});
