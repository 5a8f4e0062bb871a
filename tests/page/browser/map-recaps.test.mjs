// Local AI recaps on the library map against the loopback model double: a draft made from the photos' texts,
// reviewed and adopted; a source changed mid-run stores nothing; closing the evaluation cancels its run.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startHost } from "./harness.mjs";
import { hostArgs, silentOrigin, startDouble } from "./analysis-fixture.mjs";
import { openPage } from "./page-session.mjs";
import { recordCalls } from "./sidebar-fixture.mjs";

const HOSTILE = '<img src=x onerror="window.x=1">';
const ANSWER = JSON.stringify({ title: HOSTILE, summary: "Ein Spaziergang an der Isar." });
const record = (name, extra = {}) => ({ name, path: name, fileKind: "image", fileExtension: "jpg", createdAt: 0, modifiedAt: 0, fileCreatedAt: 0, ...extra });

// A walk of four photos, 10 minutes and 600 m apart, on 1 May 2024; `texts` gives their descriptions.
async function showWalk(page, texts, basePath = "/lib") {
    const start = await page.evaluate(() => new Date(2024, 4, 1, 10, 0).getTime() / 1000);
    const files = texts.map((description, i) => record(`w${i}.jpg`, { latitude: 48.1 + i * 0.0054, longitude: 11.5, createdAt: start + i * 600, description }));
    const data = { folderStructure: { name: "lib", path: "/", children: [] }, images: { "/": files }, exifPending: 0 };
    await page.evaluate(([d, base]) => window.KestrovaPage.gallery.show(d, { basePath: base }), [data, basePath]);
}

async function openOutings(page, texts) {
    await showWalk(page, texts);
    await page.click('#viewModeToggle [data-mode="map"]');
    await page.waitForSelector("#libraryMap .leaflet-container");
    await page.click("#libraryMap .library-map-trips");
    await page.click("#libraryMap .library-map-trip-editor > summary");
}

const storedDecisions = (page, part) =>
    page.evaluate((p) => Object.entries(localStorage).filter(([k]) => k.includes(p)).map(([, v]) => JSON.parse(v)), part);
const text = (page, selector) => page.locator(`#libraryMap ${selector}`).first().textContent();

describe("AI recaps on the library map", () => {
    let model;
    let host;
    before(async () => {
        model = await startDouble(["--models", "qwen3.8-27b-mlx", "--chat", ANSWER, "--delay-ms", "900"]);
        host = await startHost({ hostArgs: hostArgs({ lmstudio: model.origin, ollama: await silentOrigin() }) });
    });
    after(async () => {
        await host?.close();
        await model?.close();
    });

    test("an outing's draft is made from its texts, shown as text, and adopting it stores the recap", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        await openOutings(page, ["", "", "", ""]);
        // Without any text there is nothing to summarise.
        assert.equal(await page.locator("#libraryMap .library-map-recap-start").isDisabled(), true);
        assert.match(await text(page, ".library-map-recap-coverage"), /^No source text yet: /);

        await showWalk(page, ["Brücke am Morgen", "", "Kiesbank", "Biergarten"]);
        await page.waitForFunction(() => document.querySelector("#libraryMap .library-map-recap-start")?.disabled === false);
        assert.equal(await text(page, ".library-map-recap-coverage"), "3 / 3 photos with source text · 4 photos in total");
        await page.click("#libraryMap .library-map-recap-start");
        await page.waitForFunction(() => document.querySelector("#libraryMap .library-map-recap-status")?.textContent === "Summarizing…");
        assert.equal(await page.locator("#libraryMap .library-map-recap-stop").isVisible(), true);
        await page.waitForSelector("#libraryMap .library-map-recap-draft", { timeout: 20000 });

        const [start] = calls.of("start_trip_summary");
        assert.equal(start.args.profile, "default");
        assert.equal(start.args.model, "qwen3.8-27b-mlx");
        assert.deepEqual(start.args.input, {
            language: "en",
            total: 4,
            available: 3,
            samples: [
                { description: "Brücke am Morgen", tags: [] },
                { description: "Kiesbank", tags: [] },
                { description: "Biergarten", tags: [] },
            ],
        });
        const polls = calls.of("get_trip_summary_progress");
        assert.ok(polls.length >= 2 && polls.every((c) => c.args.runId === start.args.runId), `${polls.length} polls`);
        // A finished run is cancelled too, which frees the native job.
        assert.deepEqual(calls.of("cancel_trip_summary").map((c) => c.args.runId), [start.args.runId]);

        assert.equal(await text(page, ".library-map-recap-label"), "AI draft · Please review · Pallad / LM Studio · qwen3.8-27b-mlx · 3 / 4 photos");
        assert.equal(await page.inputValue("#libraryMap .library-map-recap-title"), HOSTILE);
        assert.equal(await text(page, ".library-map-recap-status"), "Local AI draft saved. Review it under Outings.");
        assert.equal(await page.locator("#libraryMap .library-map-trip-form").isHidden(), true, "own form hidden while a draft waits");
        const [waiting] = await storedDecisions(page, "map-trip-v1");
        assert.equal(waiting.draft.summary, "Ein Spaziergang an der Isar.");
        assert.equal(waiting.confirmed, false);

        await page.fill("#libraryMap .library-map-recap-summary", "  Ein Spaziergang an der Isar, mit Pause.  ");
        await page.click("#libraryMap .library-map-recap-adopt");
        await page.waitForSelector("#libraryMap .library-map-trip-summary");
        assert.equal(await text(page, ".library-map-trip-summary"), "Ein Spaziergang an der Isar, mit Pause.");
        assert.equal(await text(page, ".library-map-trip .library-map-row-name"), HOSTILE);
        const [adopted] = await storedDecisions(page, "map-trip-v1");
        assert.equal(adopted.draft, null);
        assert.equal(adopted.confirmed, true);
        assert.equal(adopted.summarySource, waiting.draft.source);
        assert.deepEqual(adopted.summaryOrigin, waiting.draft);
        assert.equal(await page.locator("#libraryMap img[src='x']").count(), 0);
        assert.equal(await page.evaluate(() => window.x), undefined);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a description added while the run works ends it stale and stores no draft", async () => {
        const { page, errors } = await openPage(host);
        await openOutings(page, ["Brücke", "Kiesbank", "", ""]);
        await page.click("#libraryMap .library-map-recap-start");
        await page.waitForFunction(() => document.querySelector("#libraryMap .library-map-recap-status")?.textContent === "Summarizing…");
        await showWalk(page, ["Brücke", "Kiesbank", "Biergarten", ""]);
        await page.waitForFunction(() => document.querySelector("#libraryMap .library-map-trip-error")?.textContent !== "", null, { timeout: 20000 });
        assert.equal(await text(page, ".library-map-trip-error"), "The source text has changed. Please create a new draft.");
        assert.equal(await page.locator("#libraryMap .library-map-recap-draft").count(), 0);
        assert.ok((await storedDecisions(page, "map-trip-v1")).every((d) => !d.draft));
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the fixed selection's evaluation: closing it mid-run cancels the native job and keeps nothing", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        await openOutings(page, ["Brücke", "Kiesbank", "Biergarten", ""]);
        await page.click("#libraryMap .library-map-trip .library-map-row");
        assert.equal(await text(page, ".library-map-selection-open"), "Evaluate with local AI");
        await page.click("#libraryMap .library-map-selection-open");
        assert.equal(await text(page, ".library-map-selection-scope"), "4 photos in the fixed selection · 3 with source text");
        assert.equal(await text(page, ".library-map-selection-headline"), "Ready for group evaluation");
        assert.equal(await text(page, ".library-map-selection-analyze"), "Analyze missing photo text (1)");
        await page.click("#libraryMap .library-map-selection-source > summary");
        assert.equal(await text(page, ".library-map-selection-dates"), "May 1, 2024 – May 1, 2024 · 0 without a date");
        assert.equal(await text(page, ".library-map-selection-places"), "Your place names: No place names of your own for this selection.");
        await page.click("#libraryMap .library-map-selection .library-map-recap-start");
        await page.waitForSelector("#libraryMap .library-map-selection-run");
        assert.equal(await text(page, ".library-map-selection-headline"), "Group evaluation is running");
        const [start] = calls.of("start_trip_summary");
        assert.deepEqual(start.args.input.context, { startDay: "2024-05-01", endDay: "2024-05-01", undated: 0, placeNames: [] });
        await page.waitForFunction(() => /^qwen3\.8-27b-mlx · \d+ s · Please wait…$/.test(document.querySelector("#libraryMap .library-map-selection-run")?.textContent ?? ""));

        await page.click("#libraryMap .library-map-selection-close");
        assert.deepEqual(calls.of("cancel_trip_summary").map((c) => c.args.runId), [start.args.runId]);
        assert.equal(await page.locator("#libraryMap .library-map-selection").isHidden(), true);
        assert.equal(await text(page, ".library-map-recap-status"), "");
        await page.waitForTimeout(1500);
        assert.deepEqual(await storedDecisions(page, "map-selection-v1"), []);
        assert.equal(await text(page, ".library-map-selection-open"), "Evaluate with local AI");

        // Where the platform offers no local AI back-ends the evaluation says so and cannot start.
        await page.evaluate(() => Object.assign(window.KestrovaPage.state.platformCapabilities, { localAiBackends: false }));
        await page.click("#libraryMap .library-map-selection-open");
        assert.equal(await text(page, ".library-map-selection-status"), "Local AI is not available on this device.");
        assert.equal(await page.locator("#libraryMap .library-map-selection .library-map-recap-start").isDisabled(), true);
        assert.equal(await page.locator("#libraryMap .library-map-selection-analyze").isDisabled(), true);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("typing in the selection's draft goes on where it was while the panel redraws, and is what gets adopted", async () => {
        const { page, errors } = await openPage(host);
        const texts = ["Brücke", "Kiesbank", "Biergarten", ""];
        await openOutings(page, texts);
        await page.click("#libraryMap .library-map-trip .library-map-row");
        await page.click("#libraryMap .library-map-selection-open");
        await page.click("#libraryMap .library-map-selection .library-map-recap-start");
        const title = "#libraryMap .library-map-selection .library-map-recap-title";
        const summary = "#libraryMap .library-map-selection .library-map-recap-summary";
        await page.waitForSelector(title, { timeout: 20000 });
        // Each redraw replaces the panel: the library's images arriving again (a rescan) and a language change.
        const redraws = [() => showWalk(page, texts), () => page.evaluate(() => window.KestrovaPage.setLanguage("de")), () => showWalk(page, texts)];
        const opened = () => page.evaluate(() => [...document.querySelectorAll("#libraryMap .library-map-selection details")].map((d) => `${d.className}:${d.open}`));
        await page.click("#libraryMap .library-map-selection-source > summary");
        await page.click("#libraryMap .library-map-selection-model > summary");
        const open = ["library-map-selection-more:false", "library-map-selection-source:true", "library-map-selection-model:true"];
        assert.deepEqual(await opened(), open);
        await page.click(title);
        await page.keyboard.press("End");
        await page.keyboard.type(" am");
        await redraws[0]();
        await page.keyboard.type(" Morgen");
        await page.keyboard.press("Home");
        await redraws[1]();
        await page.keyboard.type("Die ");
        assert.equal(await page.inputValue(title), `Die ${HOSTILE} am Morgen`);
        await page.click(summary);
        await page.keyboard.press("End");
        await redraws[2]();
        await page.keyboard.type(" Mit Pause.");
        assert.equal(await page.inputValue(summary), "Ein Spaziergang an der Isar. Mit Pause.");
        assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s), summary), true);
        assert.deepEqual(await opened(), open, "opened sections stay open for the same selection");

        await page.click("#libraryMap .library-map-selection .library-map-recap-adopt");
        await page.waitForSelector("#libraryMap .library-map-selection-adopted-title");
        const [stored] = await storedDecisions(page, "map-selection-v1");
        assert.equal(stored.title, `Die ${HOSTILE} am Morgen`);
        assert.equal(stored.summary, "Ein Spaziergang an der Isar. Mit Pause.");
        assert.equal(stored.draft, null);
        assert.equal(await page.evaluate(() => window.x), undefined);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("typing in an outing's own title and its draft goes on across a rescan; saved text replaces what was held", async () => {
        const { page, errors } = await openPage(host);
        const texts = ["Brücke", "Kiesbank", "Biergarten", ""];
        await openOutings(page, texts);
        const own = "#libraryMap .library-map-trip-title";
        const focused = (s) => page.evaluate((q) => document.activeElement === document.querySelector(q), s);
        await page.click(own);
        await page.keyboard.type("Isar");
        await showWalk(page, texts);
        await page.keyboard.type(" am Morgen");
        await page.keyboard.press("Home");
        await showWalk(page, texts);
        await page.keyboard.type("Die ");
        assert.equal(await page.inputValue(own), "Die Isar am Morgen");
        assert.equal(await focused(own), true);

        await page.click("#libraryMap .library-map-trip .library-map-recap-start");
        const summary = "#libraryMap .library-map-trip .library-map-recap-summary";
        await page.waitForSelector(summary, { timeout: 20000 });
        await page.click(summary);
        await page.keyboard.press("End");
        await showWalk(page, texts);
        await page.keyboard.type(" Mit Pause.");
        assert.equal(await page.inputValue(summary), "Ein Spaziergang an der Isar. Mit Pause.");
        assert.equal(await focused(summary), true);

        await page.click("#libraryMap .library-map-trip .library-map-recap-adopt");
        await page.waitForSelector("#libraryMap .library-map-trip-summary");
        const [stored] = await storedDecisions(page, "map-trip-v1");
        assert.equal(stored.summary, "Ein Spaziergang an der Isar. Mit Pause.");
        // The adopted title is now the stored one: the own form no longer shows the older typing.
        await showWalk(page, texts);
        assert.equal(await page.inputValue(own), HOSTILE);
        // The same photos under other library roots have outings of the same ids: typing held in one
        // library's form is not shown in another's.
        await showWalk(page, texts, "/copy");
        await page.fill(own, "Kopie");
        await showWalk(page, texts, "/other");
        assert.equal(await page.inputValue(own), "");
        assert.equal(await page.evaluate(() => window.x), undefined);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the selection's source data: its dates, the date note and the user's place names, shown as text", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        const calls = recordCalls(page);
        const names = await host.invoke(page, "get_map_names", { profileId: "default" });
        await host.invoke(page, "set_place_name", { profileId: "default", expectedToken: names.value.token, name: HOSTILE, latitude: 48.108, longitude: 11.5, radiusMeters: 2000 });
        await openOutings(page, ["Brücke", "Kiesbank", "Biergarten", ""]);
        await page.click("#libraryMap .library-map-trip .library-map-row");
        await page.click("#libraryMap .library-map-selection-open");
        const source = page.locator("#libraryMap .library-map-selection-source");
        assert.equal(await source.locator("summary").textContent(), "Datenbasis ansehen");
        await source.locator("summary").click();
        assert.equal(await source.getAttribute("open"), "");
        assert.match(await text(page, ".library-map-selection-dates"), /^1\. Mai 2024 – 1\. Mai 2024 · 0 ohne Datum$/);
        assert.equal(await text(page, ".library-map-selection-date-note"), "Datum wie in der Galerie; bei fehlender Aufnahmezeit ggf. Dateidatum.");
        assert.deepEqual(await source.locator(".library-map-selection-place-names li").allTextContents(), [HOSTILE]);
        // The panel shows what the run is given.
        await page.click("#libraryMap .library-map-selection .library-map-recap-start");
        await page.waitForSelector("#libraryMap .library-map-selection-run");
        const [start] = calls.of("start_trip_summary");
        assert.deepEqual(start.args.input.context.placeNames, [HOSTILE]);
        await page.click("#libraryMap .library-map-selection-close");
        assert.equal(await page.evaluate(() => window.x), undefined);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
