import assert from "node:assert/strict";
import { test } from "node:test";
import { createBackgroundJobs, createEtaEstimator, detailLine, formatTimeLeft, pregenerationPill, whenIdle } from "../../../web/js/background-jobs.js";

const de = (g) => g;
const en = (_g, e) => e;
const flush = async () => {
    for (let i = 0; i < 5; i += 1) await new Promise((r) => setImmediate(r));
};

function setup(progressAnswers, { exifAnswers = [], rescan = async () => true, startFails = false, startAnswers = false } = {}) {
    let id = 0;
    const timers = new Map();
    const pills = [];
    const calls = [];
    const warnings = [];
    const invoke = async (command, args) => {
        calls.push(command);
        if (command === "get_thumbnail_progress") return progressAnswers.shift() ?? { is_running: false };
        if (command === "get_exif_indexing_progress") return exifAnswers.shift() ?? { is_running: false, outcome: "finished" };
        if (command === "start_exif_indexing" && startFails) throw "nope";
        if (command === "pregenerate_thumbnails") return startAnswers ? null : new Promise(() => {});
        return null;
    };
    const jobs = createBackgroundJobs({
        invoke, tr: de, now: () => 0, inShell: () => true, libraryFolder: () => "/lib",
        pill: {
            show: (spec) => pills.push(["show", spec.text, spec.state]),
            done: (text, detail) => pills.push(["done", text, detail]),
            hide: () => pills.push(["hide"]),
        },
        // Like the folder scan marked as following the indexing: when it ran, it schedules the pre-generation.
        rescan: async (folder) => {
            calls.push(`rescan ${folder}`);
            const ran = await rescan();
            if (ran) jobs.schedulePregeneration(folder);
            return ran;
        },
        setTimer: (fn) => (timers.set(++id, fn), id),
        clearTimer: (t) => timers.delete(t),
        idle: (fn) => fn(),
        warn: (...args) => warnings.push(args.join(" ")),
    });
    const tick = async () => {
        for (const [key, fn] of [...timers]) {
            timers.delete(key);
            fn();
        }
        await flush();
    };
    return { jobs, pills, calls, warnings, tick, timers };
}

test("pre-generation: running, then done with errors; an idle job stops after 11 polls", async () => {
    const a = setup([{ is_running: true, current: 1, total: 4, failed: 0 }, { is_running: false, failed: 3 }]);
    a.jobs.schedulePregeneration("/lib");
    for (let i = 0; i < 4; i += 1) await a.tick();
    assert.deepEqual(a.pills, [
        ["show", "Suche Dateien…", "running"],
        ["show", "Vorschauen 1 / 4", "running"],
        ["done", "Vorschauen fertig", "3 Fehler"],
    ]);
    assert.equal(a.timers.size, 0);

    const b = setup([]);
    b.jobs.startPregeneration("/lib");
    for (let i = 0; i < 15; i += 1) await b.tick();
    assert.equal(b.calls.filter((c) => c === "get_thumbnail_progress").length, 11);
    assert.deepEqual(b.pills.at(-1), ["hide"]);

    // A job that ran and ended before the first poll: once its start answered, its failures are shown.
    const quick = setup([{ is_running: false, current: 4, total: 4, failed: 2 }], { startAnswers: true });
    quick.jobs.startPregeneration("/lib");
    await quick.tick();
    assert.deepEqual(quick.pills.at(-1), ["done", "Vorschauen fertig", "2 Fehler"]);
    assert.equal(quick.calls.filter((x) => x === "get_thumbnail_progress").length, 1);
    // Before the start answered, such a status may be an earlier job's: it counts as idle.
    const early = setup([{ is_running: false, current: 4, total: 4, failed: 2 }]);
    early.jobs.startPregeneration("/lib");
    await early.tick();
    assert.deepEqual(early.pills.at(-1), ["show", "Suche Dateien…", "running"]);

    const c = setup([{ is_running: false, paused: "budget", current: 5, total: 10 }]);
    c.jobs.startPregeneration("/lib");
    await c.tick();
    await c.tick();
    assert.deepEqual(c.pills.at(-1), ["show", "Vorschauen pausiert – Speicherlimit", "paused"]);
    assert.equal(c.calls.filter((x) => x === "get_thumbnail_progress").length, 1);
});

test("EXIF indexing: finishing rescans then pre-generates; cancel stops it", async () => {
    const a = setup([], { exifAnswers: [{ is_running: true, current: 2, total: 5 }] });
    await a.jobs.startExifIndexing("/lib", 5);
    await a.tick();
    await a.tick();
    assert.deepEqual(a.calls.slice(0, 4), ["start_exif_indexing", "get_exif_indexing_progress", "get_exif_indexing_progress", "rescan /lib"]);
    assert.ok(a.calls.includes("pregenerate_thumbnails"));
    assert.deepEqual(a.pills.slice(0, 2).map((p) => p[1]), ["Aufnahmedaten 0 / 5", "Aufnahmedaten 2 / 5"]);

    const b = setup([], { exifAnswers: [{ is_running: true, current: 1, total: 5 }] });
    await b.jobs.startExifIndexing("/lib", 5);
    b.jobs.cancelExifIndexing();
    await b.tick();
    assert.deepEqual(b.pills.at(-1), ["done", "Aufnahmedaten abgebrochen", "Erneutes Öffnen des Ordners setzt fort."]);
    assert.ok(b.calls.includes("cancel_exif_indexing"));
    assert.ok(!b.calls.includes("pregenerate_thumbnails"));

    assert.equal(a.calls.filter((x) => x === "pregenerate_thumbnails").length, 1, "scheduled once, by the rescan");

    const refused = setup([], { rescan: async () => false });
    await refused.jobs.startExifIndexing("/lib", 5);
    await refused.tick();
    assert.deepEqual(refused.pills.at(-1), ["hide"]);
    assert.ok(!refused.calls.includes("pregenerate_thumbnails"));

    const c = setup([], { startFails: true });
    await c.jobs.startExifIndexing("/lib", 5);
    assert.match(c.warnings[0], /EXIF-Indexierung konnte nicht starten/);
    assert.ok(c.calls.includes("pregenerate_thumbnails"));
});

test("time left, estimator and detail texts", () => {
    const cases = [
        [30, "noch < 1 Min.", "< 1 min left"],
        [150, "noch ≈ 3 Min.", "≈ 3 min left"],
        [3600 + 29 * 60 + 40, "noch ≈ 1 Std. 30 Min.", "≈ 1 h 30 min left"],
    ];
    for (const [s, g, e] of cases) assert.deepEqual([formatTimeLeft(s, de), formatTimeLeft(s, en)], [g, e]);

    let now = 0;
    const eta = createEtaEstimator(() => now);
    assert.equal(eta(0, 100), null);
    now = 4000;
    assert.equal(eta(10, 100), null, "under five seconds");
    now = 10_000;
    assert.equal(eta(20, 100), 40);
    assert.equal(eta(100, 100), null);

    assert.equal(detailLine({ eta: null, estimating: true, active: [{ kind: "pdf", elapsedMs: 4200 }], failed: 1 }, en), "Estimating time left… · PDF for 4 s · 1 error");
    assert.equal(pregenerationPill({ current: 0, total: 0 }, null, de).text, "Suche Dateien…");
    assert.match(pregenerationPill({ current: 1, total: 3, active: [{ name: "x.mov", kind: "video", elapsedMs: 2000 }] }, null, de).title, /In Arbeit: x\.mov \(Video, 2 s\)/);
});

test("without idle callbacks the scheduling waits 250 ms on a timer", async () => {
    let timer = null;
    whenIdle(() => {}, { scope: { setTimeout: (_fn, ms) => (timer = ms) } });
    assert.equal(timer, 250);
    await new Promise((resolve) => whenIdle(resolve, { scope: {} }));
    let asked = null;
    whenIdle(() => {}, { scope: { requestIdleCallback: (_fn, options) => (asked = options) } });
    assert.deepEqual(asked, { timeout: 1200 });
});
