import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startHost } from "./harness.mjs";
import { hostArgs, modelKey, openFolder, pictureFolder, silentOrigin, startDouble } from "./analysis-fixture.mjs";
import { recordCalls, toastTexts } from "./sidebar-fixture.mjs";

const DESCRIPTION = "<img src=x onerror=window.__x=1>Ein Hund läuft über eine Wiese.";
const TAGS_ONLY = { tags: true, description: false, ocr: false };

const panel = (page) =>
    page.evaluate(() => ({
        hidden: document.getElementById("progressContainer").hidden,
        text: document.getElementById("progressText").textContent,
        count: document.getElementById("progressCount").textContent,
        now: document.getElementById("analysisProgressBar").getAttribute("aria-valuenow"),
        preparing: document.getElementById("progressContainer").classList.contains("is-preparing"),
        cancel: document.getElementById("analysisBatchCancelBtn").textContent,
        cancelDisabled: document.getElementById("analysisBatchCancelBtn").disabled,
    }));

async function startFromDialog(page, paths) {
    await page.evaluate((p) => window.KestrovaPage.analysis.openAnalysisStart(p), paths);
    await page.waitForFunction(() => document.getElementById("analysisStartProviderCard").dataset.state !== "checking", null, { timeout: 20000 });
    await page.click("#analysisStartConfirmBtn");
}

const toastWith = (page, prefix, timeout = 60000) =>
    page.waitForFunction((p) => [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent.startsWith(p)), prefix, { timeout });

const savedKeys = (calls) => calls.of("save_analysis_drafts").flatMap((c) => Object.keys(c.args.drafts));

// Each poll asks from the number of drafts saved before it, and every result crosses the save once.
function assertPollsFollowSaves(calls) {
    let saved = 0;
    for (const call of calls.all) {
        if (call.command === "get_analysis_progress") assert.equal(call.args.after, saved);
        if (call.command === "save_analysis_drafts") saved += Object.keys(call.args.drafts).length;
    }
    const keys = savedKeys(calls);
    assert.equal(new Set(keys).size, keys.length, `saved twice: ${keys}`);
}

// One LM Studio double with the given options, a host pointed at it, and a folder of pictures, for a suite.
function suiteRun(doubleArgs, names) {
    const parts = {};
    before(async () => {
        parts.lmstudio = await startDouble(doubleArgs);
        parts.host = await startHost({ hostArgs: hostArgs({ lmstudio: parts.lmstudio.origin, ollama: await silentOrigin() }) });
        parts.pictures = await pictureFolder(names);
    });
    after(async () => {
        await parts.host?.close();
        await parts.lmstudio?.close();
        await parts.pictures?.remove();
    });
    return parts;
}

describe("a run against the model servers' double", () => {
    const parts = suiteRun(["--models", "m1,<b>m</b>", "--chat", DESCRIPTION, "--delay-ms", "400"], ["a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg", "g.jpg", "h.jpg"]);

    test("progress, saves and the completion toast; model output and ids stay text", async () => {
        const { page, errors } = await openFolder(parts.host, parts.pictures.dir, { storage: { [modelKey]: "<b>m</b>" } });
        const calls = recordCalls(page);
        await startFromDialog(page, ["a.jpg", "b.jpg", "c.jpg"]);
        await page.waitForFunction(() => !document.getElementById("progressContainer").hidden);
        const early = await panel(page);
        assert.equal(early.cancelDisabled, false);
        assert.equal(await page.locator("#analyzeBtn").isDisabled(), true);
        assert.equal(await page.locator("#analyzeBtnLabel").textContent(), "⏳ Analyzing…");
        await toastWith(page, "✅ Analysis complete");
        const toast = (await toastTexts(page)).find((t) => t.startsWith("✅"));
        assert.equal(toast, "✅ Analysis complete · 3 images · Pallad / LM Studio · <b>m</b> · 3 descriptions · 3 text results · local drafts · originals unchanged");
        const done = await panel(page);
        assert.equal(done.text, "AI analysis complete");
        assert.match(done.count, /^3 \/ 3 · \d+:\d\d$/);
        assert.equal(done.now, "3");
        assert.equal(done.preparing, false);
        assert.equal(await page.locator("#analysisBatchDismissBtn").isVisible(), true);
        assert.equal(await page.locator("#analyzeBtnLabel").textContent(), "Analyze");

        assertPollsFollowSaves(calls);
        assert.deepEqual(savedKeys(calls).sort(), ["a.jpg", "b.jpg", "c.jpg"]);
        const drafts = await page.evaluate(() =>
            Object.values(window.KestrovaPage.state.galleryData.images)
                .flat()
                .filter((f) => f.analysisDraft)
                .map((f) => [f.path, f.analysisDraft.description]),
        );
        assert.equal(drafts.length, 3);
        for (const [, description] of drafts) assert.equal(description, DESCRIPTION);
        const injected = await page.evaluate(() => ({ x: window.__x, bold: document.querySelectorAll(".toast-notification b, .progress-container b").length, img: document.querySelectorAll("img[src='x']").length }));
        assert.deepEqual(injected, { x: undefined, bold: 0, img: 0 });

        await page.click("#analysisBatchDismissBtn");
        assert.equal((await panel(page)).hidden, true);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the page asks only the test host, and the model server hears only the native side", async () => {
        const urls = [];
        const { page, errors } = await openFolder(parts.host, parts.pictures.dir, { storage: { [modelKey]: "m1" }, prepare: (p) => p.on("request", (r) => urls.push(r.url())) });
        await startFromDialog(page, ["a.jpg"]);
        await toastWith(page, "✅ Analysis complete");
        await page.close();
        assert.deepEqual(urls.filter((u) => !u.startsWith(parts.host.base) && !/^(data|blob):/.test(u)), []);
        assert.ok(urls.some((u) => u.includes("/__ipc/analyze_folder")), "the run went through the bridge");
        const heard = await parts.lmstudio.requests();
        assert.ok(heard.some((r) => r.request === "POST /v1/chat/completions"), JSON.stringify(heard));
        // A page's request carries the browser's User-Agent and a fetch mode; the native client sends neither.
        assert.deepEqual(heard.filter((r) => /Mozilla/.test(r.userAgent) || r.fetchMode), []);
        assert.deepEqual(errors, []);
    });

    test("a stop reads as stopped even when the answer says otherwise, and is sent again while the run goes on", async () => {
        const { page, errors } = await openFolder(parts.host, parts.pictures.dir, { storage: { [modelKey]: "m1" } });
        const calls = recordCalls(page);
        // The first stop never reaches the native side; the answer of the run claims it was not cancelled.
        let swallowed = false;
        await page.route("**/__ipc/cancel_analysis_run", (route) => {
            if (swallowed) return route.continue();
            swallowed = true;
            return route.fulfill({ status: 200, contentType: "application/json", body: "true" });
        });
        await page.route("**/__ipc/analyze_folder", async (route) => {
            const response = await route.fetch({ timeout: 120000 });
            const json = await response.json();
            await route.fulfill({ response, json: { ...json, cancelled: false } });
        });
        await page.evaluate(() => window.KestrovaPage.analysis.openAnalysisStart(["a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg", "g.jpg", "h.jpg"]));
        await page.waitForFunction(() => document.getElementById("analysisStartProviderCard").dataset.state !== "checking", null, { timeout: 20000 });
        await page.uncheck("#analysisOptionDescription");
        await page.uncheck("#analysisOptionOcr");
        await page.click("#analysisStartConfirmBtn");
        await page.waitForFunction(() => /Analyzing image [1-3] of 8/.test(document.getElementById("progressText").textContent), null, { timeout: 20000 });
        await page.click("#analysisBatchCancelBtn");
        const stopping = await panel(page);
        assert.deepEqual([stopping.cancel, stopping.cancelDisabled, stopping.text], ["Stopping…", true, "Stopping after the current image…"]);
        await toastWith(page, "⏹️ Analysis stopped");
        const toast = (await toastTexts(page)).find((t) => t.startsWith("⏹️"));
        const match = /^⏹️ Analysis stopped · (\d) drafts saved · Pallad \/ LM Studio · m1 · local drafts · originals unchanged$/.exec(toast);
        assert.ok(match, toast);
        assert.ok(Number(match[1]) < 8, "the run ended before its last image");
        assert.ok(calls.of("cancel_analysis_run").length >= 2, "the stop was sent again");
        assert.equal((await panel(page)).text, "AI analysis stopped");
        assertPollsFollowSaves(calls);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a one-image run from the lightbox marks the image while it runs and opens its review", async () => {
        const { page, errors } = await openFolder(parts.host, parts.pictures.dir, { storage: { [modelKey]: "m1" } });
        const index = await page.evaluate(() => window.KestrovaPage.state.shownFiles.findIndex((f) => f.path === "a.jpg"));
        await page.evaluate((i) => window.KestrovaPage.lightbox.openLightbox(i), index);
        assert.equal(await page.locator("#lightboxAnalyze").textContent(), "🔍 AI analysis");
        await page.click("#lightboxAnalyze");
        await page.waitForFunction(() => document.getElementById("analysisStartProviderCard").dataset.state !== "checking", null, { timeout: 20000 });
        assert.equal(await page.locator("#analysisStartConfirmBtn").textContent(), "Analyze this image");
        await page.click("#analysisStartConfirmBtn");
        const during = await page.evaluate(() => ({
            scanning: document.getElementById("lightboxImageContainer").classList.contains("scanning"),
            label: document.getElementById("lightboxAnalyze").textContent,
            analyzing: document.getElementById("lightboxAnalyze").classList.contains("analyzing"),
        }));
        assert.deepEqual(during, { scanning: true, label: "✦ AI analysis …", analyzing: true });
        await page.waitForFunction(() => document.getElementById("analysisModal").classList.contains("active"), null, { timeout: 60000 });
        assert.equal(await page.locator("#analysisDraftNotice").isVisible(), true);
        assert.equal(await page.inputValue("#analysisDescriptionInput"), DESCRIPTION);
        assert.equal(await page.evaluate(() => document.getElementById("lightboxImageContainer").classList.contains("scanning")), false);
        assert.equal(await page.evaluate(() => window.__x), undefined);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a failed save during the run is fetched and sent again from the same count", async () => {
        const { page, errors } = await openFolder(parts.host, parts.pictures.dir, { storage: { [modelKey]: "m1" } });
        const calls = recordCalls(page);
        await page.route("**/__ipc/save_analysis_drafts", (route) => route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "Datensatz gesperrt" }), { times: 1 });
        await startFromDialog(page, ["a.jpg", "b.jpg", "c.jpg"]);
        await toastWith(page, "✅ Analysis complete");
        const saves = calls.of("save_analysis_drafts");
        assert.ok(saves.length >= 2);
        // The refused batch came back in the next poll, asked from the same count, and was sent again.
        const failedKeys = Object.keys(saves[0].args.drafts);
        const failedAt = calls.all.indexOf(saves[0]);
        const askedBefore = calls.all.slice(0, failedAt).filter((c) => c.command === "get_analysis_progress").at(-1).args.after;
        const askedAfter = calls.all.slice(failedAt).find((c) => c.command === "get_analysis_progress")?.args.after;
        if (askedAfter !== undefined) assert.equal(askedAfter, askedBefore);
        assert.deepEqual(Object.keys(saves[1].args.drafts).slice(0, failedKeys.length), failedKeys);
        assert.deepEqual([...new Set(saves.slice(1).flatMap((c) => Object.keys(c.args.drafts)))].sort(), ["a.jpg", "b.jpg", "c.jpg"]);
        assert.equal((await panel(page)).now, "3");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a file gone before the end leaves the others saved and says which could not be kept", async () => {
        const { page, errors } = await openFolder(parts.host, parts.pictures.dir, { storage: { [modelKey]: "m1" } });
        const calls = recordCalls(page);
        // Nothing is saved while the run goes on; the file disappears just before the final save.
        await page.route("**/__ipc/get_analysis_progress", async (route) => {
            const response = await route.fetch();
            const json = await response.json();
            await route.fulfill({ response, json: json && { ...json, partial_results: {} } });
        });
        await page.route("**/__ipc/analyze_folder", async (route) => {
            const response = await route.fetch({ timeout: 120000 });
            await rm(path.join(parts.pictures.dir, "b.jpg"));
            await route.fulfill({ response });
        });
        await startFromDialog(page, ["a.jpg", "b.jpg", "c.jpg"]);
        await toastWith(page, "✅ Analysis complete");
        await toastWith(page, "1 results could not be saved as drafts: ");
        const done = await panel(page);
        assert.match(done.count, /^2 \/ 3 /);
        // The batch failed on the missing file; each path was then tried on its own.
        assert.deepEqual(
            calls.of("save_analysis_drafts").map((c) => Object.keys(c.args.drafts)),
            [["a.jpg", "b.jpg", "c.jpg"], ["a.jpg"], ["b.jpg"], ["c.jpg"]],
        );
        assert.deepEqual(await page.evaluate(() => [...window.KestrovaPage.analysis.currentRun().savedPaths].sort()), ["a.jpg", "c.jpg"]);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

describe("a run outliving its page", () => {
    const parts = suiteRun(["--models", "m1", "--chat", "Ein Hund am Strand.", "--delay-ms", "700"], ["a.jpg", "b.jpg", "c.jpg", "d.jpg"]);

    test("a reload mid-run re-attaches and saves the rest", async () => {
        const { page, errors } = await openFolder(parts.host, parts.pictures.dir, { storage: { [modelKey]: "m1" } });
        const calls = recordCalls(page);
        await startFromDialog(page, ["a.jpg", "b.jpg", "c.jpg", "d.jpg"]);
        await page.waitForRequest((r) => r.url().endsWith("/__ipc/save_analysis_drafts"), { timeout: 60000 });
        await page.waitForTimeout(200);
        await page.reload();
        await page.waitForSelector("html[data-page-ready]");
        await toastWith(page, "✅ Analysis complete");
        const toast = (await toastTexts(page)).find((t) => t.startsWith("✅"));
        assert.match(toast, /Unknown analysis path/);
        assert.deepEqual([...new Set(savedKeys(calls))].sort(), ["a.jpg", "b.jpg", "c.jpg", "d.jpg"]);
        assert.equal(await page.evaluate(() => sessionStorage.getItem("kestrovaAnalysisRun")), null);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("destroying the run's window stops it, and another window can start one", async () => {
        const first = await openFolder(parts.host, parts.pictures.dir, { label: "gallery-1", storage: { [modelKey]: "m1" } });
        await startFromDialog(first.page, ["a.jpg", "b.jpg", "c.jpg", "d.jpg"]);
        await first.page.waitForFunction(() => /Analyzing image/.test(document.getElementById("progressText").textContent), null, { timeout: 20000 });
        await first.page.close();
        await parts.host.runEvent("window-destroyed", { label: "gallery-1" });

        const second = await openFolder(parts.host, parts.pictures.dir, { label: "main", storage: { [modelKey]: "m1" } });
        // The stopped run ends once its request in flight is aborted.
        let started = null;
        for (let i = 0; i < 40 && !started?.ok; i++) {
            started = await parts.host.invoke(second.page, "analyze_folder", { runId: crypto.randomUUID(), basePath: parts.pictures.dir, imagePaths: ["a.jpg"], options: TAGS_ONLY });
            if (!started.ok) {
                assert.equal(started.error, "Eine Bildanalyse läuft bereits in einem anderen Fenster.");
                await second.page.waitForTimeout(250);
            }
        }
        assert.equal(started.ok, true);
        assert.deepEqual(second.errors, []);
        await second.page.close();
    });
});
