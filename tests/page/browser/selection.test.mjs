import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startHost } from "./harness.mjs";
import { hostArgs, openFolder, picture, pictureFolder, silentOrigin } from "./analysis-fixture.mjs";
import { recordCalls, toastTexts } from "./sidebar-fixture.mjs";

const NAMES = Array.from({ length: 14 }, (_, i) => `p${String(i + 1).padStart(2, "0")}.jpg`);

const selected = (page) => page.evaluate(() => [...window.KestrovaPage.state.selection].sort());
const indexOf = (page, name) => page.evaluate((n) => window.KestrovaPage.state.shownFiles.findIndex((f) => f.path === n), name);
const tile = (page, i) => page.locator(`#galleryGrid .gallery-item[data-index="${i}"]`);
const bar = (page) =>
    page.evaluate(() => ({
        visible: document.querySelector(".batch-toolbar").classList.contains("visible"),
        info: document.getElementById("batchInfo").textContent,
        analyze: document.getElementById("batchAnalyzeBtn").disabled,
        tags: document.getElementById("batchTagBtn").disabled,
    }));

// A selection outside selection mode (the mode is left by hand, the selection kept).
const leaveModeKeepingSelection = (page) => page.evaluate(() => document.getElementById("selectImagesBtn").classList.remove("active"));

async function answerPrompt(page, text) {
    await page.waitForSelector(".text-prompt-input");
    await page.fill(".text-prompt-input", text);
    await page.click(".text-prompt-ok");
}

describe("selection and batch actions", () => {
    let host;
    let pictures;
    before(async () => {
        host = await startHost({ hostArgs: hostArgs({ lmstudio: await silentOrigin(), ollama: await silentOrigin() }) });
        pictures = await pictureFolder(NAMES);
        for (const name of ["doc1.pdf", "doc2.pdf"]) await writeFile(path.join(pictures.dir, name), "%PDF-1.4\n%%EOF\n");
    });
    after(async () => {
        await host?.close();
        await pictures?.remove();
    });

    test("shift-click selects a range from the anchor; plain clicks deselect or open", async () => {
        const { page, errors } = await openFolder(host, pictures.dir);
        const third = await indexOf(page, "p03.jpg");
        await tile(page, third).click({ modifiers: ["Control"] });
        assert.equal(await page.locator("#selectImagesBtn.active").count(), 1);
        const twelfth = await indexOf(page, "p12.jpg");
        await tile(page, twelfth).click({ modifiers: ["Shift"] });
        const shown = await page.evaluate(() => window.KestrovaPage.state.shownFiles.map((f) => f.path));
        const [from, to] = [Math.min(third, twelfth), Math.max(third, twelfth)];
        assert.deepEqual(await selected(page), shown.slice(from, to + 1).sort());
        assert.equal((await bar(page)).info, `${to - from + 1} selected`);

        // Out of selection mode a plain click on a selected tile deselects it; on another, it clears and opens.
        await leaveModeKeepingSelection(page);
        await tile(page, twelfth).click();
        assert.equal((await selected(page)).includes("p12.jpg"), false);
        const outside = await page.evaluate(() => window.KestrovaPage.state.shownFiles.findIndex((f) => f.path.endsWith(".jpg") && !window.KestrovaPage.state.selection.has(f.path)));
        await leaveModeKeepingSelection(page);
        await tile(page, outside).click();
        assert.deepEqual(await selected(page), []);
        assert.equal(await page.locator("#lightbox.active").count(), 1);
        assert.equal((await bar(page)).visible, false);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("only PDFs: analysis and tags are off; batch tags add only what is new and only after the save", async () => {
        const { page, errors } = await openFolder(host, pictures.dir);
        const calls = recordCalls(page);
        await page.click("#selectImagesBtn");
        await tile(page, await indexOf(page, "doc1.pdf")).click();
        await tile(page, await indexOf(page, "doc2.pdf")).click();
        assert.deepEqual(await bar(page), { visible: true, info: "2 selected", analyze: true, tags: true });
        await page.click("#batchDeselectBtn");

        assert.equal((await host.invoke(page, "save_tags", { basePath: pictures.dir, cacheData: { "p01.jpg": { tags: ["beach"], description: "Am Meer" } } })).ok, true);
        await page.evaluate((f) => window.KestrovaPage.folders.scanFolder(f), pictures.dir);
        await page.waitForFunction(() => window.KestrovaPage.state.shownFiles.find((f) => f.path === "p01.jpg")?.tags?.includes("beach"));
        // A description written by another window after this scan must survive the batch tags.
        assert.equal((await host.invoke(page, "save_tags", { basePath: pictures.dir, cacheData: { "p01.jpg": { tags: ["beach"], description: "Aus Fenster zwei" } } })).ok, true);
        await page.click("#selectImagesBtn");
        await tile(page, await indexOf(page, "p01.jpg")).click();
        await tile(page, await indexOf(page, "p02.jpg")).click();

        // A failed save leaves the page's copies as they were.
        await page.route("**/__ipc/save_tags", (route) => route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "Datensatz gesperrt" }), { times: 1 });
        await page.click("#batchTagBtn");
        await answerPrompt(page, "Beach, beach, , Sea");
        await page.waitForFunction(() => [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent.startsWith("Could not save tags")));
        assert.deepEqual((await page.evaluate(() => window.KestrovaPage.state.shownFiles.find((f) => f.path === "p01.jpg").tags)), ["beach"]);

        await page.click("#batchTagBtn");
        await answerPrompt(page, "Beach, beach, , Sea");
        await page.waitForFunction(() => [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent === "Tags added to 2 images."));
        const sent = calls.of("save_tags").at(-1).args.cacheData;
        assert.deepEqual(sent, { "p01.jpg": { tags: ["beach", "Sea"] }, "p02.jpg": { tags: ["Beach", "Sea"] } });
        await page.evaluate((f) => window.KestrovaPage.folders.scanFolder(f), pictures.dir);
        await page.waitForFunction(() => window.KestrovaPage.state.shownFiles.find((f) => f.path === "p01.jpg")?.tags?.includes("Sea"));
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.shownFiles.find((f) => f.path === "p01.jpg").description), "Aus Fenster zwei");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a search hiding one of three selected keeps the other two, and clearing it brings none back", async () => {
        const { page, errors } = await openFolder(host, pictures.dir);
        await page.click("#selectImagesBtn");
        for (const name of ["p05.jpg", "p06.jpg", "p10.jpg"]) await tile(page, await indexOf(page, name)).click();
        assert.equal((await selected(page)).length, 3);
        await page.fill("#searchInput", "p0");
        await page.waitForFunction(() => !window.KestrovaPage.state.shownFiles.some((f) => f.path === "p10.jpg"));
        await page.waitForFunction(() => window.KestrovaPage.state.selection.size === 2);
        assert.deepEqual(await selected(page), ["p05.jpg", "p06.jpg"]);
        assert.equal((await bar(page)).info, "2 selected");
        await page.fill("#searchInput", "");
        await page.waitForFunction(() => window.KestrovaPage.state.shownFiles.some((f) => f.path === "p10.jpg"));
        assert.deepEqual(await selected(page), ["p05.jpg", "p06.jpg"]);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("image copies with metadata: the dialog lists the applied content and writes new copies, originals untouched", async () => {
        const { page, errors } = await openFolder(host, pictures.dir);
        const calls = recordCalls(page);
        const saved = await host.invoke(page, "save_tags", {
            basePath: pictures.dir,
            cacheData: { "p10.jpg": { tags: ["Strand", "Meer"], description: "<b>Wellen</b> am Abend." }, "p11.jpg": { tags: ["Düne"] } },
        });
        assert.equal(saved.ok, true, saved.error);
        await page.evaluate((f) => window.KestrovaPage.folders.scanFolder(f), pictures.dir);
        await page.waitForFunction(() => window.KestrovaPage.state.shownFiles.find((f) => f.path === "p11.jpg")?.tags?.length);
        await page.click("#selectImagesBtn");
        for (const name of ["p10.jpg", "p11.jpg", "p12.jpg"]) await tile(page, await indexOf(page, name)).click();
        await page.click("#batchExportBtn");
        const choice = page.locator(".selection-export-dialog .selection-export-choice").first();
        assert.match(await choice.textContent(), /2 selected images$/);
        await choice.click();
        await page.waitForSelector("#metadataModal.active");
        const rows = await page.$$eval("#metadataImageList .metadata-image-item", (els) =>
            els.map((e) => [e.querySelector(".metadata-image-name").textContent, e.querySelector(".metadata-tags").value, [...e.querySelectorAll("textarea")].map((t) => t.value)]),
        );
        assert.deepEqual(rows.sort(), [
            ["p10.jpg", "Strand, Meer", ["<b>Wellen</b> am Abend."]],
            ["p11.jpg", "Düne", []],
        ]);
        assert.equal(await page.locator("#metadataImageList b").count(), 0);
        assert.equal(await page.textContent("#metadataSaveAllBtn"), "Create new image copies · 2 (recommended)");

        await host.queueDialog("message", null);
        await page.click("#metadataSaveAllBtn");
        await page.waitForFunction(() => !document.getElementById("metadataModal").classList.contains("active"), null, { timeout: 30000 });
        const [copy] = calls.of("export_metadata_copies");
        assert.deepEqual(Object.keys(copy.args.metadataMap).sort(), ["p10.jpg", "p11.jpg"]);
        assert.deepEqual(copy.args.metadataMap["p11.jpg"], { tags: ["Düne"], description: null, text: null });
        let messages = [];
        for (let i = 0; i < 50 && !messages.length; i++) {
            await new Promise((r) => setTimeout(r, 50));
            messages = (await host.dialogs()).filter((d) => d.kind === "message");
        }
        assert.equal(messages.length, 1, "the result is reported in a message dialog");
        assert.equal(await page.isHidden("#metadataProgress"), true);
        assert.equal(await page.textContent("#metadataSaveAllBtn"), "Create new image copies (recommended)");
        // The copies carry the keywords; the originals do not.
        const copies = execFileSync("find", [pictures.dir, "-name", "p10*", "-newer", path.join(pictures.dir, "p10.jpg")]).toString().trim().split("\n").filter(Boolean);
        assert.equal(copies.length, 1, copies.join(", "));
        assert.equal(execFileSync("exiftool", ["-s3", "-XMP-dc:Subject", copies[0]]).toString().trim(), "Strand, Meer");
        assert.equal(execFileSync("exiftool", ["-s3", "-XMP-dc:Subject", path.join(pictures.dir, "p10.jpg")]).toString().trim(), "");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the metadata dialog's rows show their own thumbnails, loaded only near the list's view", async () => {
        // 30 tagged pictures, the first and the last portrait: a row showing another file's picture would show.
        const many = await pictureFolder([]);
        try {
            const names = Array.from({ length: 30 }, (_, i) => `m${String(i + 1).padStart(2, "0")}.jpg`);
            const portrait = (name) => name === names[0] || name === names.at(-1);
            for (const name of names) picture(path.join(many.dir, name), portrait(name) ? "48x64" : "64x48");
            const { page, errors } = await openFolder(host, many.dir);
            const cacheData = Object.fromEntries(names.map((n) => [n, { tags: ["Wald"] }]));
            const saved = await host.invoke(page, "save_tags", { basePath: many.dir, cacheData });
            assert.equal(saved.ok, true, saved.error);
            await page.evaluate((f) => window.KestrovaPage.folders.scanFolder(f), many.dir);
            await page.waitForFunction(() => window.KestrovaPage.state.shownFiles.every((f) => f.tags?.length));
            // By name, so the list runs m01 … m30.
            await page.selectOption("#sortSelect", "name");
            await page.waitForFunction(() => window.KestrovaPage.state.shownFiles[0]?.path === "m01.jpg");
            await page.evaluate((p) => window.KestrovaPage.selection.selectByPaths(p), names);
            await page.click("#batchExportBtn");
            await page.locator(".selection-export-dialog .selection-export-choice").first().click();
            await page.waitForSelector("#metadataModal.active");
            // Each row once its picture has loaded: its name, the address and the picture's orientation.
            const row = (i) =>
                page.waitForFunction((n) => {
                    const item = document.querySelectorAll("#metadataImageList .metadata-image-item")[n < 0 ? document.querySelectorAll("#metadataImageList .metadata-image-item").length + n : n];
                    const img = item?.querySelector("img.metadata-image-thumb");
                    if (!img?.getAttribute("src") || !img.complete || !img.naturalWidth) return null;
                    return { name: item.querySelector(".metadata-image-name").textContent, src: img.getAttribute("src"), portrait: img.naturalHeight > img.naturalWidth };
                }, i).then((h) => h.jsonValue());
            const [first, second] = [await row(0), await row(1)];
            assert.deepEqual([first.portrait, second.portrait], [portrait(first.name), portrait(second.name)]);
            assert.equal(first.portrait, true);
            assert.match(first.src, /\/__file\//);
            const lastSrc = () => page.$$eval("#metadataImageList img.metadata-image-thumb", (imgs) => imgs.at(-1).getAttribute("src"));
            assert.equal(await lastSrc(), null, "a row far below the view asks for nothing");

            await page.locator("#metadataImageList").evaluate((list) => (list.scrollTop = list.scrollHeight));
            const last = await row(-1);
            assert.equal(last.portrait, true, last.name);
            assert.deepEqual(errors, []);
            await page.close();
        } finally {
            await many.remove();
        }
    });

    test("a metadata-copy export of web texts with approved-only and none approved keeps the dialog open", async () => {
        const { page, errors } = await openFolder(host, pictures.dir);
        const calls = recordCalls(page);
        const marketing = { template: "product", usage: "informative", tone: "sachlich und klar", terminology: "", context: "", de: "Ein Rucksack.", en: "A backpack.", status: "unreviewed", generatedAt: 1 };
        const saved = await host.invoke(page, "save_tags", { basePath: pictures.dir, cacheData: { "p08.jpg": { tags: ["x"], marketing } } });
        assert.equal(saved.ok, true, saved.error);
        await page.evaluate((f) => window.KestrovaPage.folders.scanFolder(f), pictures.dir);
        await page.waitForFunction(() => window.KestrovaPage.state.shownFiles.find((f) => f.path === "p08.jpg")?.marketing);
        await page.click("#selectImagesBtn");
        await tile(page, await indexOf(page, "p08.jpg")).click();
        assert.equal(await page.locator("#batchExportBtn").isDisabled(), false);
        await page.click("#batchExportBtn");
        await page.click(".selection-export-dialog .selection-export-choice:nth-of-type(2)");
        await page.check("input[name=marketingExportFormat][value=metadata-copy]");
        assert.equal(await page.locator("#marketingMetadataOptions").isVisible(), true);
        assert.equal(await page.isChecked("#marketingApprovedOnly"), true);
        await page.click("#marketingExportConfirmBtn");
        await page.waitForFunction(() => [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent === "Export failed: No matching approved copy was found."));
        assert.equal(await page.locator("#marketingExportModal").count(), 1);
        assert.equal(calls.of("export_metadata_copies").length, 0);
        await page.click("#marketingExportCancelBtn");
        assert.equal(await page.locator("#marketingExportModal").count(), 0);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
