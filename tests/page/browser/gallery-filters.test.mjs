import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startHost } from "./harness.mjs";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder, tempRoot, toastTexts } from "./sidebar-fixture.mjs";

// Real pictures in a real folder, opened through the folder dialog and scanned by the host; tags, recognised
// text and ratings come from the folder's record file, written before the scan.
const RECORDS = {
    "tagged.png": { tags: ["Beach", "zeta", "alpha"] },
    "sign.jpg": { tags: ["dog", 'say "hi" [x]'], text: "SALE AT THE BEACH" },
    "dog-park.jpg": { tags: ["dog", "park"] },
    "dog.jpg": { tags: ["dog", 'say "hi" [x]'], rating: 1 },
    "quote.png": { tags: ['say "hi" [x]', "dog", "park"], description: "a walk" },
    "rated.jpg": { tags: [], rating: 4 },
    "low.jpg": { tags: [], rating: 2 },
};

async function makeLibrary(dir) {
    await mkdir(path.join(dir, "Beach-2019"));
    execFileSync("vips", ["black", path.join(dir, "Beach-2019", "sand.jpg"), "32", "24"]);
    for (const name of Object.keys(RECORDS)) execFileSync("vips", ["black", path.join(dir, name), "32", "24"]);
    await writeFile(path.join(dir, ".doverizoriv-cache.json"), JSON.stringify(RECORDS, null, 2));
}

const shownNames = (page) => page.evaluate(() => window.KestrovaPage.state.shownFiles.map((f) => f.name).sort());
const waitShown = (page, names) =>
    page.waitForFunction((want) => JSON.stringify(window.KestrovaPage.state.shownFiles.map((f) => f.name).sort()) === JSON.stringify(want), [...names].sort());

// A later page opens the folder of the one before on its own; adding it again scans once more, so the test
// waits for that scan's answer before it touches the gallery.
async function openLibrary(host, dir, options) {
    const session = await openPage(host, options);
    const scanned = session.page.waitForResponse((r) => r.url().includes("/__ipc/scan_directory"));
    await addFolder(host, session.page, dir);
    await scanned;
    await waitShown(session.page, ["sand.jpg", ...Object.keys(RECORDS)]);
    return session;
}

describe("filters, search, sort and rating on a scanned folder", () => {
    const host = suiteHost();
    let root;
    before(async () => {
        root = await tempRoot();
        await makeLibrary(root.dir);
    });
    after(async () => root?.remove());

    test("search finds a file by its path, a tag and its recognised text; sort by name is stored", async () => {
        const { page, errors } = await openLibrary(host, root.dir, { languages: ["de-DE"] });
        assert.equal((await shownNames(page)).length, 8);
        await page.fill("#searchInput", "beach");
        await waitShown(page, ["sand.jpg", "tagged.png", "sign.jpg"]);
        assert.equal(await page.getAttribute("#galleryGrid", "data-section-mode"), "flat");
        assert.equal(await page.isVisible("#clearSearchBtn"), true);
        assert.equal(await page.textContent("#imageCount"), "3 Dateien (von 8)");

        await page.selectOption("#sortSelect", "name");
        assert.deepEqual(await page.evaluate(() => window.KestrovaPage.state.shownFiles.map((f) => f.name)), ["sand.jpg", "sign.jpg", "tagged.png"]);
        assert.equal(await page.evaluate(() => window.KestrovaPage.readProfileSetting("gallerySort")), "name");

        await page.fill("#searchInput", "  WALK ");
        await waitShown(page, ["quote.png"]);
        await page.click("#clearSearchBtn");
        assert.equal(await page.inputValue("#searchInput"), "");
        assert.equal(await page.isVisible("#clearSearchBtn"), false);
        assert.equal((await shownNames(page)).length, 8);
        assert.equal(await page.getAttribute("#galleryGrid", "data-section-mode"), "folders");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the tag cloud: by count, ties in first-seen order; every tag must match; odd characters toggle", async () => {
        const { page, errors } = await openLibrary(host, root.dir, { languages: ["de-DE"] });
        assert.equal(await page.isVisible("#tagCloudSection"), true);
        const cloud = () => page.$$eval(".tag-cloud-item", (els) => els.map((e) => e.textContent));
        assert.deepEqual(await cloud(), ["dog (4)", 'say "hi" [x] (3)', "park (2)", "Beach (1)", "zeta (1)", "alpha (1)"]);

        const tag = (text) => page.locator(".tag-cloud-item", { hasText: text });
        await tag("dog (4)").click();
        await tag("park (2)").click();
        await waitShown(page, ["dog-park.jpg", "quote.png"]);
        assert.equal(await page.isVisible("#clearTagFilter"), true);
        assert.equal(await page.getAttribute("#galleryGrid", "data-section-mode"), "flat");

        await page.click("#clearTagFilter");
        assert.equal(await page.locator(".tag-cloud-item.active").count(), 0);
        assert.equal(await page.isVisible("#clearTagFilter"), false);
        assert.equal((await shownNames(page)).length, 8);

        // A tag full of selector and markup characters is found by its own button, never by a selector.
        const odd = tag('say "hi" [x]');
        await odd.click();
        assert.equal(await odd.getAttribute("class"), "tag-cloud-item active");
        await waitShown(page, ["sign.jpg", "dog.jpg", "quote.png"]);
        await odd.click();
        assert.equal(await odd.getAttribute("class"), "tag-cloud-item");
        assert.equal((await shownNames(page)).length, 8);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the format filter: 20 hidden formats read 129/149, are stored, and the empty state brings them back", async () => {
        const { page, errors } = await openLibrary(host, root.dir, { languages: ["de-DE"] });
        const trigger = () =>
            page.evaluate(() => ({
                count: document.getElementById("formatFilterTriggerCount").textContent,
                filtered: document.getElementById("formatFilter").classList.contains("is-filtered"),
                title: document.getElementById("formatFilterTrigger").title,
                label: document.getElementById("formatFilterTrigger").getAttribute("aria-label"),
                summary: document.getElementById("formatFilterSummary").textContent,
            }));
        assert.deepEqual(await trigger(), {
            count: "149/149",
            filtered: false,
            title: "Alle 149 Dateiformate werden angezeigt",
            label: "Dateiformate filtern. 149 von 149 sichtbar",
            summary: "149 von 149 sichtbar",
        });

        await page.click("#formatFilterTrigger");
        await page.waitForFunction(() => document.activeElement?.id === "formatFilterSearch");
        // The popover lives in the body, inside the window.
        const box = await page.evaluate(() => {
            const el = document.getElementById("formatFilterPopover");
            const r = el.getBoundingClientRect();
            return { parent: el.parentElement.tagName, top: r.top, bottom: r.bottom, right: r.right, width: innerWidth, height: innerHeight };
        });
        assert.equal(box.parent, "BODY");
        assert.ok(box.top >= 12 && box.bottom <= box.height - 12 && box.right <= box.width - 12, JSON.stringify(box));

        // Camera RAW (14) and creative files (5) as whole categories, GIF on its own.
        await page.evaluate(() => window.KestrovaPage.state.selection.add("dog.jpg"));
        await page.uncheck('[data-category="raw"] input[data-format-category]');
        await page.uncheck('[data-category="creative"] input[data-format-category]');
        await page.uncheck('input[data-gallery-format="gif"]');
        assert.deepEqual(await trigger(), {
            count: "129/149",
            filtered: true,
            title: "20 Dateiformate ausgeblendet",
            label: "Dateiformate filtern. 129 von 149 sichtbar",
            summary: "129 von 149 sichtbar",
        });
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.selection.size), 0, "hiding a format clears the selection");
        const photos = await page.evaluate(() => {
            const block = document.querySelector('[data-category="photos"]');
            const box = block.querySelector("input[data-format-category]");
            return { checked: box.checked, indeterminate: box.indeterminate, count: block.querySelector(".format-category-count").textContent };
        });
        assert.deepEqual(photos, { checked: false, indeterminate: true, count: "4/5" });
        const stored = JSON.parse(await page.evaluate(() => window.KestrovaPage.readProfileSetting("galleryHiddenFormats")));
        assert.equal(stored.length, 20);
        assert.deepEqual(stored.slice(0, 2), ["gif", "cr2"], "stored in category order");

        // The search lists matching formats only, or a whole category whose label matches.
        const listed = () => page.$$eval(".format-category", (blocks) => blocks.map((b) => [b.dataset.category, [...b.querySelectorAll(".format-option span")].map((s) => s.textContent)]));
        await page.fill("#formatFilterSearch", "cmake");
        assert.deepEqual(await listed(), [["code", ["CMakeLists.txt"]]]);
        await page.fill("#formatFilterSearch", "quell");
        const code = await listed();
        assert.equal(code.length, 1);
        assert.equal(code[0][0], "code");
        assert.equal(code[0][1].length, 46, "every source code format");
        await page.fill("#formatFilterSearch", "nichts-dergleichen");
        assert.equal(await page.isVisible("#formatFilterNoResults"), true);

        // Escape closes only the popover, clears its search and gives the focus back to the trigger.
        await page.keyboard.press("Escape");
        assert.equal(await page.isVisible("#formatFilterPopover"), false);
        assert.equal(await page.evaluate(() => document.activeElement?.id), "formatFilterTrigger");
        assert.equal(await page.inputValue("#formatFilterSearch"), "");

        // Hiding the two formats of the folder empties the gallery; its button shows every format again.
        await page.click("#formatFilterTrigger");
        await page.uncheck('input[data-gallery-format="jpg"]');
        await page.uncheck('input[data-gallery-format="png"]');
        // A press outside both closes it without taking the focus back.
        await page.mouse.click(5, 5);
        assert.equal(await page.isVisible("#formatFilterPopover"), false);
        assert.equal((await shownNames(page)).length, 0);
        assert.equal(await page.textContent(".gallery-empty-message"), "Keine Dateien entsprechen den aktiven Filtern.");
        assert.equal(await page.getAttribute(".format-filter-reset-btn", "data-action"), "show-all-formats");

        // The choice survives a reload of the page.
        await page.reload();
        await page.waitForSelector("html[data-page-ready]");
        assert.equal((await trigger()).count, "127/149");

        await page.click("#formatFilterTrigger");
        await page.click("#formatFilterHideAll");
        await page.keyboard.press("Escape");
        await page.waitForFunction(() => document.querySelector(".gallery-empty-message")?.textContent === "Alle Dateiformate sind derzeit ausgeblendet.");
        assert.equal((await trigger()).count, "0/149");
        await page.click(".format-filter-reset-btn");
        assert.equal((await trigger()).count, "149/149");
        await waitShown(page, ["sand.jpg", ...Object.keys(RECORDS)]);
        assert.equal(await page.evaluate(() => window.KestrovaPage.readProfileSetting("galleryHiddenFormats")), "[]");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("rating: 2 under a filter of 3 saves, drops the file and closes the lightbox; same rating sends nothing; a failure changes nothing", async () => {
        const { page, errors } = await openLibrary(host, root.dir, { languages: ["de-DE"] });
        const sent = [];
        let answer = { status: 200, contentType: "application/json", body: "null" };
        let hold = null;
        // The native rating command is stubbed here; its own tests write the record file.
        await page.route("**/__ipc/set_image_rating", async (route) => {
            sent.push(JSON.parse(route.request().postData()));
            if (hold) await hold;
            await route.fulfill(answer);
        });

        await page.click('#ratingFilter .rating-star[data-rating="3"]');
        await waitShown(page, ["rated.jpg"]);
        assert.equal(await page.getAttribute("#galleryGrid", "data-section-mode"), "flat");
        const openOn = (name) =>
            page.evaluate((n) => {
                const files = window.KestrovaPage.state.shownFiles;
                return window.KestrovaPage.lightbox.open({ files, index: files.findIndex((f) => f.name === n) });
            }, name);
        assert.equal(await openOn("rated.jpg"), true);

        // The same rating again sends nothing.
        await page.keyboard.press("4");
        await page.click('#lightboxRating .rating-star[data-rating="4"]');
        assert.equal(sent.length, 0);

        let release;
        hold = new Promise((resolve) => (release = resolve));
        await page.click('#lightboxRating .rating-star[data-rating="2"]');
        await page.waitForFunction(() => [...document.querySelectorAll("#lightboxRating button")].every((b) => b.disabled));
        release();
        await page.waitForFunction(() => !window.KestrovaPage.lightbox.isOpen());
        assert.deepEqual(sent, [{ basePath: root.dir, imagePath: "rated.jpg", rating: 2 }]);
        assert.deepEqual(await shownNames(page), []);
        assert.ok((await toastTexts(page)).some((t) => t.includes("Bewertung lokal gespeichert. Original unverändert.")));

        // Without the filter the file is back with its new rating; a failed save keeps the old one.
        await page.click("#ratingFilter .rating-clear");
        await waitShown(page, ["sand.jpg", ...Object.keys(RECORDS)]);
        hold = null;
        answer = { status: 400, contentType: "text/plain; charset=utf-8", body: "Datensatzdatei ist beschädigt" };
        assert.equal(await openOn("rated.jpg"), true);
        assert.equal(await page.locator("#lightboxRating .rating-star.active").count(), 2);
        await page.keyboard.press("5");
        await page.waitForFunction(() =>
            [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent.includes("Bewertung konnte nicht gespeichert werden: Datensatzdatei ist beschädigt")),
        );
        assert.equal(sent.length, 2);
        assert.deepEqual(sent[1], { basePath: root.dir, imagePath: "rated.jpg", rating: 5 });
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.shownFiles.find((f) => f.name === "rated.jpg").rating), 2);
        assert.equal(await page.evaluate(() => window.KestrovaPage.lightbox.isOpen()), true);
        assert.equal(await page.locator("#lightboxRating .rating-star.active").count(), 2);
        assert.equal(await page.locator("#lightboxRating button:disabled").count(), 0);

        // A saved rating that keeps the file shown stays in the lightbox and redraws its row and info.
        answer = { status: 200, contentType: "application/json", body: "null" };
        await page.keyboard.press("3");
        await page.waitForFunction(() => document.querySelectorAll("#lightboxRating .rating-star.active").length === 3);
        assert.equal(await page.evaluate(() => window.KestrovaPage.lightbox.isOpen()), true);
        assert.equal(await page.textContent('#imageInfo [data-info-key="rating"] .info-value'), "★★★☆☆ · 3/5");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("rating: the XMP sync reports written, cancelled and failed; without the shell nothing is sent", async () => {
        const { page, errors } = await openLibrary(host, root.dir, { languages: ["de-DE"] });
        const sent = [];
        await page.route("**/__ipc/set_image_rating", async (route) => {
            sent.push(JSON.parse(route.request().postData()));
            await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
        });
        // The metadata write flow stands in here: it answers what the test queued and keeps the maps it got.
        await page.evaluate(async () => {
            const app = await import(new URL("app.js", location.href).href);
            window.syncCalls = [];
            window.syncAnswers = [];
            app.hooks.writeMetadataToOriginals = async (map) => {
                window.syncCalls.push(map);
                const next = window.syncAnswers.shift();
                if (next instanceof Error) throw next;
                return next;
            };
            window.KestrovaPage.writeProfileSetting("syncRatingsToOriginal", "1");
            window.syncAnswers.push({ successCount: 1, errorCount: 0 }, undefined, new Error("Datei ist schreibgeschützt"));
            const files = window.KestrovaPage.state.shownFiles;
            window.KestrovaPage.lightbox.open({ files, index: files.findIndex((f) => f.name === "low.jpg") });
        });
        const toastAppears = (text) =>
            page.waitForFunction((t) => [...document.querySelectorAll(".toast-notification")].some((el) => el.textContent.includes(t)), text);
        await page.keyboard.press("3");
        await toastAppears("Bewertung lokal und als XMP im gesicherten Original gespeichert.");
        await page.keyboard.press("4");
        await toastAppears("Bewertung lokal gespeichert; XMP-Synchronisation abgebrochen.");
        await page.keyboard.press("5");
        await toastAppears("Bewertung lokal gespeichert; XMP-Synchronisation fehlgeschlagen: Datei ist schreibgeschützt");
        assert.deepEqual(await page.evaluate(() => window.syncCalls), [{ "low.jpg": { rating: 3 } }, { "low.jpg": { rating: 4 } }, { "low.jpg": { rating: 5 } }]);
        assert.equal(sent.length, 3);
        // A failed sync keeps the rating saved in the record.
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.shownFiles.find((f) => f.name === "low.jpg").rating), 5);

        await page.evaluate(() => {
            window.KestrovaPage.state.inShell = false;
        });
        await page.keyboard.press("1");
        await toastAppears("Bewertungen können nur in der Desktop-App gespeichert werden.");
        assert.equal(sent.length, 3);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

describe("the filter pass of a large library in slices", () => {
    // A host without the folder of the tests above: the page would reopen and rescan it under the staged files.
    let host;
    before(async () => {
        host = await startHost();
    });
    after(async () => {
        await host?.close();
    });
    // Every 50th file tagged; folders of 100 as a scan gives them.
    const stage = (page, n) =>
        page.evaluate((count) => {
            const images = {};
            for (let i = 0; i < count; i += 1) {
                const folder = `/f${Math.floor(i / 100)}`;
                (images[folder] ??= []).push({ name: `img${i}.jpg`, path: `${folder}/img${i}.jpg`, createdAt: 1_500_000_000 + i * 600, rating: 0, fileExtension: "jpg", ...(i % 50 === 0 ? { tags: ["beach"] } : {}) });
            }
            window.KestrovaPage.gallery.show({ images, exifPending: 0 }, { basePath: "/nowhere" });
            window.progressSeen = [];
            const line = document.getElementById("galleryRenderStatus");
            new MutationObserver(() => window.progressSeen.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
        }, n);
    const shownCount = (page) => page.evaluate(() => window.KestrovaPage.state.shownFiles.length);
    // The clear button filters at once (no debounce): what the list holds right after the click tells
    // whether the pass ran synchronously.
    const clearAndCount = (page) =>
        page.evaluate(() => {
            document.getElementById("clearSearchBtn").click();
            return window.KestrovaPage.state.shownFiles.length;
        });

    test("a small library filters at once", async () => {
        const { page, errors } = await openPage(host);
        await stage(page, 1000);
        await page.fill("#searchInput", "beach");
        await page.waitForFunction(() => window.KestrovaPage.state.shownFiles.length === 20);
        assert.equal(await clearAndCount(page), 1000);
        assert.deepEqual(await page.evaluate(() => window.progressSeen.filter((t) => t.startsWith("Filtering"))), []);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a large one filters in slices with progress, and the newest request wins", async () => {
        const { page, errors } = await openPage(host);
        // Large enough that a pass takes several slices even on a quiet machine.
        const n = 600_000;
        await stage(page, n);
        // Typing starts preparing the names, so on a quick machine this first search may end within a slice
        // and show no progress; the slow pass below always takes several and shows it.
        await page.fill("#searchInput", "beach");
        await page.waitForFunction((want) => window.KestrovaPage.state.shownFiles.length === want, n / 50, { timeout: 20000 });
        assert.ok(await page.evaluate(() => window.KestrovaPage.state.shownFiles.every((f) => f.tags?.[0] === "beach")));
        await page.waitForFunction(() => document.querySelectorAll(".gallery-item").length > 0);

        // Cleared: the old list stays until the pass is done, then every file shows.
        assert.equal(await clearAndCount(page), n / 50);
        await page.waitForFunction((want) => window.KestrovaPage.state.shownFiles.length === want, n, { timeout: 20000 });

        // A slow pass (a search every file matches, so all of them are sorted anew) overtaken by a fast one
        // (the tag's files first): the slow one ends last and must not land. A narrower search no longer
        // takes more than a slice: the names are prepared once for the list.
        await page.evaluate(() => (window.progressSeen = []));
        await page.fill("#searchInput", "img");
        await page.waitForFunction(() => window.progressSeen.some((t) => /^Filtering… \d+ %$/.test(t)), null, { timeout: 20000 });
        await page.evaluate(() => document.querySelector('#tagCloud .tag-cloud-item[data-tag="beach"]').click());
        const tagged = await page.evaluate(() => window.KestrovaPage.state.folderFiles.filter((f) => f.tags && f.name.includes("img")).length);
        await page.waitForFunction((want) => window.KestrovaPage.state.shownFiles.length === want, tagged, { timeout: 20000 });
        await page.waitForTimeout(2000);
        assert.equal(await shownCount(page), tagged);
        // Tag and search undone in one task: the list stays until the last pass is done.
        const rightAfter = await page.evaluate(() => {
            document.querySelector('#tagCloud .tag-cloud-item[data-tag="beach"]').click();
            document.getElementById("clearSearchBtn").click();
            return window.KestrovaPage.state.shownFiles.length;
        });
        assert.equal(rightAfter, tagged);
        await page.waitForFunction((want) => window.KestrovaPage.state.shownFiles.length === want, n, { timeout: 20000 });
        assert.equal(await shownCount(page), n);

        // The select button follows the list a format change's pass lands, not the one shown before it.
        const selectDisabled = () => page.$eval("#selectImagesBtn", (b) => b.disabled);
        await page.click("#formatFilterTrigger");
        await page.click("#formatFilterHideAll");
        await page.keyboard.press("Escape");
        await page.waitForSelector(".format-filter-reset-btn", { timeout: 20000 });
        assert.equal(await shownCount(page), 0);
        assert.equal(await selectDisabled(), true);
        await page.click(".format-filter-reset-btn");
        await page.waitForFunction((want) => window.KestrovaPage.state.shownFiles.length === want, n, { timeout: 20000 });
        assert.equal(await selectDisabled(), false);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
