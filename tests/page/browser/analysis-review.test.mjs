import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startHost } from "./harness.mjs";
import { hostArgs, openFolder, picture, pictureFolder, silentOrigin } from "./analysis-fixture.mjs";
import { recordCalls, toastTexts } from "./sidebar-fixture.mjs";
import path from "node:path";
import { execFileSync } from "node:child_process";

const editorView = (page) =>
    page.evaluate(() => ({
        open: document.getElementById("analysisModal").classList.contains("active"),
        tags: document.getElementById("analysisTagsInput").value,
        description: document.getElementById("analysisDescriptionInput").value,
        text: document.getElementById("analysisTextInput").value,
        hint: document.getElementById("analysisDescriptionHint").hidden ? null : document.getElementById("analysisDescriptionHint").textContent,
        notice: !document.getElementById("analysisDraftNotice").hidden,
        counter: document.getElementById("analysisReviewContext").hidden ? null : document.getElementById("analysisReviewCounter").textContent,
        save: document.getElementById("analysisSaveLocalBtn").textContent,
        copy: document.getElementById("analysisSaveBtn").textContent,
        copyDisabled: document.getElementById("analysisSaveBtn").disabled,
        protection: document.getElementById("analysisMetadataProtectionNotice").hidden ? null : document.getElementById("analysisMetadataProtectionNotice").textContent,
    }));

const fileOf = (page, p) => page.evaluate((wanted) => window.KestrovaPage.review.findGalleryFile(wanted), p);

// Drafts and applied content made through the commands, then read back by a fresh scan of the folder.
async function prepare(host, page, folder, { applied = {}, drafts = {}, options = null }) {
    if (Object.keys(applied).length) assert.equal((await host.invoke(page, "save_tags", { basePath: folder, cacheData: applied })).ok, true);
    if (Object.keys(drafts).length) {
        const saved = await host.invoke(page, "save_analysis_drafts", { basePath: folder, drafts, options });
        assert.equal(saved.ok, true, saved.error);
    }
    await page.evaluate((f) => window.KestrovaPage.folders.scanFolder(f), folder);
    await page.waitForFunction((n) => Object.values(window.KestrovaPage.state.galleryData?.images ?? {}).flat().filter((f) => f.analysisDraft).length >= n, Object.keys(drafts).length);
}

describe("the review editor on drafts saved through the commands", () => {
    let host;
    let pictures;
    before(async () => {
        host = await startHost({ hostArgs: hostArgs({ lmstudio: await silentOrigin(), ollama: await silentOrigin() }) });
        pictures = await pictureFolder(["a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg", "g.jpg", "h.jpg", "i.jpg"]);
        picture(path.join(pictures.dir, "anim.gif"));
    });
    after(async () => {
        await host?.close();
        await pictures?.remove();
    });

    test("a tags-only draft shows the applied description and text and sends them back; a description error shows its hint", async () => {
        const { page, errors } = await openFolder(host, pictures.dir);
        const calls = recordCalls(page);
        await prepare(host, page, pictures.dir, {
            applied: { "a.jpg": { tags: ["alt"], description: "Alte Beschreibung", text: "Alter Text" } },
            drafts: {
                "a.jpg": { tags: ["Strand", "Meer"] },
                "b.jpg": { tags: ["Berg"], description_error: "Zeitüberschreitung" },
            },
            options: { tags: true, description: false, ocr: false },
        });
        await page.evaluate(() => window.KestrovaPage.review.reviewImage(window.KestrovaPage.review.findGalleryFile("a.jpg")));
        let shown = await editorView(page);
        assert.deepEqual(
            [shown.open, shown.tags, shown.description, shown.text, shown.notice, shown.save, shown.counter],
            [true, "Strand, Meer", "Alte Beschreibung", "Alter Text", true, "Apply draft", null],
        );
        await page.click("#analysisSaveLocalBtn");
        await page.waitForFunction(() => !document.getElementById("analysisModal").classList.contains("active"));
        const [commit] = calls.of("commit_analysis_draft");
        assert.deepEqual(commit.args.draft, { tags: ["Strand", "Meer"], description: "Alte Beschreibung", text: "Alter Text" });
        assert.equal(commit.args.replaceApproved, false);
        assert.ok((await toastTexts(page)).includes("Analysis draft applied."));
        const a = await fileOf(page, "a.jpg");
        assert.deepEqual([a.tags, a.description, a.analysisDraft], [["Strand", "Meer"], "Alte Beschreibung", undefined]);

        await page.evaluate(() => window.KestrovaPage.review.reviewImage(window.KestrovaPage.review.findGalleryFile("b.jpg")));
        shown = await editorView(page);
        assert.equal(shown.hint, "⚠️ No new description was generated; any existing value is retained: Zeitüberschreitung");
        assert.equal(shown.description, "");

        // Closing with edits asks; "no" keeps the editor.
        await page.fill("#analysisDescriptionInput", "Neu");
        await host.queueDialog("confirm", false);
        await page.click("#analysisCloseBtn");
        await page.waitForTimeout(200);
        assert.equal((await editorView(page)).open, true);
        await host.queueDialog("confirm", true);
        await page.click("#analysisCloseBtn");
        await page.waitForFunction(() => !document.getElementById("analysisModal").classList.contains("active"));

        // The commit is in the record file: a fresh scan reads it back.
        await page.evaluate((f) => window.KestrovaPage.folders.scanFolder(f), pictures.dir);
        await page.waitForFunction(() => window.KestrovaPage.review.findGalleryFile("a.jpg")?.tags?.includes("Meer"));
        assert.equal((await fileOf(page, "a.jpg")).analysisDraft, undefined);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a queue of five counts its position and what remains; a GIF offers no image copy", async () => {
        const { page, errors } = await openFolder(host, pictures.dir);
        const five = ["c.jpg", "d.jpg", "e.jpg", "f.jpg", "anim.gif"];
        await prepare(host, page, pictures.dir, { drafts: Object.fromEntries(five.map((p) => [p, { tags: [`t-${p}`] }])), options: { tags: true, description: false, ocr: false } });
        await page.evaluate((paths) => window.KestrovaPage.review.openReviewQueue(paths), five);
        let shown = await editorView(page);
        assert.deepEqual([shown.counter, shown.save], ["1 / 5 · Remaining: 5", "Apply & next"]);
        assert.equal(await page.locator("#analysisApplyAllDraftsBtn").textContent(), "Apply 5 drafts unchanged");
        await page.waitForFunction(() => document.getElementById("analysisReviewThumbnail").getAttribute("src"), null, { timeout: 20000 });
        for (let i = 0; i < 3; i++) {
            const before = (await editorView(page)).counter;
            await page.click("#analysisSaveLocalBtn");
            await page.waitForFunction((c) => document.getElementById("analysisReviewCounter").textContent !== c, before);
        }
        shown = await editorView(page);
        assert.equal(shown.counter, "4 / 5 · Remaining: 2");
        await page.click("#analysisReviewNextBtn");
        shown = await editorView(page);
        assert.equal(shown.counter, "5 / 5 · Remaining: 2");
        assert.equal(shown.copy, "Image copy unavailable for this format");
        assert.equal(shown.copyDisabled, true);
        assert.equal(shown.protection, "File output is unavailable for this format. You can still apply the information in Kestrova.");
        assert.equal(await page.locator("#analysisReviewNextBtn").isDisabled(), true);

        // Bulk apply of the two left closes the queue.
        await host.queueDialog("confirm", true);
        await page.click("#analysisApplyAllDraftsBtn");
        await page.waitForFunction(() => !document.getElementById("analysisModal").classList.contains("active"));
        assert.ok((await toastTexts(page)).includes("2 drafts applied locally. Originals unchanged."));
        assert.equal((await fileOf(page, "anim.gif")).analysisDraft, undefined);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("an image copy saves the review first and embeds its keywords in the new file", async () => {
        const { page, errors } = await openFolder(host, pictures.dir);
        const calls = recordCalls(page);
        await prepare(host, page, pictures.dir, { drafts: { "b.jpg": { tags: ["Gipfel", "Schnee"], description: "Ein Berg." } }, options: { tags: true, description: true, ocr: false } });
        await page.evaluate(() => window.KestrovaPage.review.reviewImage(window.KestrovaPage.review.findGalleryFile("b.jpg")));
        await page.waitForFunction(() => document.getElementById("analysisSaveBtn").textContent === "Create image copy…" && !document.getElementById("analysisSaveBtn").disabled, null, { timeout: 20000 });
        await page.click("#analysisSaveBtn");
        await page.waitForFunction(() => [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent.startsWith("New image copy with embedded image metadata created: ")), null, { timeout: 30000 });
        assert.deepEqual(calls.all.map((c) => c.command).filter((c) => c === "commit_analysis_draft" || c === "export_metadata_copies"), ["commit_analysis_draft", "export_metadata_copies"]);
        const toast = (await toastTexts(page)).find((t) => t.startsWith("New image copy"));
        const output = toast.slice("New image copy with embedded image metadata created: ".length);
        const copy = path.isAbsolute(output) ? output : path.join(pictures.dir, output);
        assert.equal(execFileSync("exiftool", ["-s3", "-XMP-dc:Subject", copy]).toString().trim(), "Gipfel, Schnee");
        assert.equal(execFileSync("exiftool", ["-s3", "-XMP-dc:Subject", path.join(pictures.dir, "b.jpg")]).toString().trim(), "");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("analysing again from the review asks about edits, steps the editor aside and brings it back", async () => {
        const { page, errors } = await openFolder(host, pictures.dir);
        const calls = recordCalls(page);
        await prepare(host, page, pictures.dir, { drafts: { "e.jpg": { tags: ["alt"] } }, options: { tags: true, description: false, ocr: false } });
        await page.evaluate(() => window.KestrovaPage.review.reviewImage(window.KestrovaPage.review.findGalleryFile("e.jpg")));
        await page.fill("#analysisDescriptionInput", "Meine Änderung");
        await page.click("#analysisRetryBtn");
        assert.equal((await editorView(page)).open, false);
        await page.waitForFunction(() => document.getElementById("analysisStartProviderCard").dataset.state !== "checking", null, { timeout: 20000 });
        assert.equal(await page.locator("#analysisRetryNotice").isVisible(), true);

        // "No" to the question starts nothing; closing the dialog brings the editor back with the edit.
        await host.queueDialog("confirm", false);
        await page.click("#analysisStartConfirmBtn");
        await page.waitForTimeout(300);
        assert.equal(calls.of("analyze_folder").length, 0);
        await page.click("#analysisStartCancelBtn");
        assert.deepEqual([(await editorView(page)).open, (await editorView(page)).description], [true, "Meine Änderung"]);

        await page.click("#analysisRetryBtn");
        await page.waitForFunction(() => document.getElementById("analysisStartProviderCard").dataset.state !== "checking", null, { timeout: 20000 });
        await host.queueDialog("confirm", true);
        await page.click("#analysisStartConfirmBtn");
        await page.waitForFunction(() => document.getElementById("analysisModal").classList.contains("active"), null, { timeout: 60000 });
        assert.equal(calls.of("analyze_folder").length, 1);
        const shown = await editorView(page);
        assert.equal(shown.notice, true);
        assert.ok(shown.tags.includes("Querformat"), shown.tags);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("web texts over approved ones ask first; a bulk apply with one approved says so and replaces it", async () => {
        const { page, errors } = await openFolder(host, pictures.dir);
        const calls = recordCalls(page);
        const web = (de, status) => ({ template: "product", usage: "informative", tone: "sachlich und klar", terminology: "", context: "", de, en: null, status, generatedAt: 1 });
        await prepare(host, page, pictures.dir, {
            applied: { "g.jpg": { tags: ["alt"], marketing: web("Freigegeben.", "approved") } },
            drafts: Object.fromEntries(["g.jpg", "h.jpg", "i.jpg"].map((p) => [p, { tags: ["neu"], marketing: web(`Neu für ${p}.`, "unreviewed") }])),
            options: { tags: true, description: false, ocr: false, marketing: { template: "product", usage: "informative", tone: "sachlich und klar", terminology: "", context: "", german: true, english: false } },
        });
        // The page's questions answered here, in order, with what they asked.
        const answer = (answers) =>
            page.evaluate((a) => {
                window.__asked = [];
                const queue = [...a];
                window.confirm = (text) => {
                    window.__asked.push(String(text));
                    return Promise.resolve(queue.shift() === true);
                };
            }, answers);
        await answer([false]);
        await page.evaluate(() => window.KestrovaPage.review.reviewImage(window.KestrovaPage.review.findGalleryFile("g.jpg")));
        assert.equal(await page.locator("#analysisMarketingSection").isVisible(), true);
        assert.equal(await page.inputValue("#analysisMarketingDe"), "Neu für g.jpg.");
        assert.equal(await page.isDisabled("#analysisMarketingEn"), true);
        await page.click("#analysisSaveLocalBtn");
        await page.waitForFunction(() => window.__asked.length === 1);
        assert.match(await page.evaluate(() => window.__asked[0]), /^This image already has approved web copy\./);
        assert.equal(calls.of("commit_analysis_draft").length, 0);
        assert.ok((await fileOf(page, "g.jpg")).analysisDraft);
        await page.click("#analysisCancelBtn");
        assert.equal((await editorView(page)).open, false);

        await answer([true]);
        await page.evaluate(() => {
            const s = window.KestrovaPage.state;
            s.selection = new Set(["g.jpg", "h.jpg", "i.jpg"]);
            window.KestrovaPage.review.applySelectedDrafts();
        });
        await page.waitForFunction(() => [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent === "3 drafts applied locally. Originals unchanged."));
        const question = await page.evaluate(() => window.__asked[0]);
        assert.match(question, /^Apply 3 unchanged drafts locally\?/);
        assert.match(question, /\n\n1 images already have approved web copy\. It will be replaced and retained in the revision history\.$/);
        const [bulk] = calls.of("commit_analysis_drafts");
        assert.deepEqual([bulk.args.imagePaths, bulk.args.replaceApproved], [["g.jpg", "h.jpg", "i.jpg"], true]);
        assert.equal((await fileOf(page, "g.jpg")).marketing.de, "Neu für g.jpg.");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("Content Credentials block both file buttons; the review can still be applied in Kestrova", async () => {
        const { page, errors } = await openFolder(host, pictures.dir);
        await prepare(host, page, pictures.dir, { drafts: { "h.jpg": { tags: ["Herkunft"] } }, options: { tags: true, description: false, ocr: false } });
        await page.route("**/__ipc/preflight_metadata_write", (route) =>
            route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ items: [], errors: [{ imagePath: "h.jpg", errorMessage: "Enthält C2PA Content Credentials" }] }) }),
        );
        await page.evaluate(() => window.KestrovaPage.review.reviewImage(window.KestrovaPage.review.findGalleryFile("h.jpg")));
        await page.waitForFunction(() => document.getElementById("analysisSaveBtn").textContent === "Image copy blocked · Content Credentials");
        const shown = await editorView(page);
        assert.equal(shown.copyDisabled, true);
        assert.equal(await page.isDisabled("#analysisEmbedOriginalBtn"), true);
        assert.equal(await page.locator("#analysisEmbedOriginalBtn").textContent(), "Original protected · Content Credentials");
        assert.match(shown.protection, /^This image contains Content Credentials\./);
        await page.click("#analysisSaveLocalBtn");
        await page.waitForFunction(() => !document.getElementById("analysisModal").classList.contains("active"));
        assert.deepEqual((await fileOf(page, "h.jpg")).tags, ["Herkunft"]);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
