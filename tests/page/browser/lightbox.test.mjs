import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, rm, truncate, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { recordCalls } from "./sidebar-fixture.mjs";

const ffmpeg = (...args) => execFileSync("ffmpeg", ["-loglevel", "error", "-y", ...args]);
const record = (name, extra = {}) => ({
    name,
    path: name,
    fileKind: "image",
    fileExtension: name.split(".").pop().toLowerCase(),
    createdAt: 0,
    modifiedAt: 0,
    fileCreatedAt: 0,
    ...extra,
});

async function lightboxState(page) {
    return page.evaluate(() => ({ open: window.KestrovaPage.lightbox.isOpen(), ...window.KestrovaPage.lightbox.state() }));
}

// A gallery of hand-made records in one root folder, shown under a library folder that does not exist: the
// thumbnails fail and the tiles fall back to the routed file URL.
async function showGallery(page, files, basePath = "/lib") {
    const data = { folderStructure: { name: "lib", path: "/", children: [] }, images: { "/": files }, exifPending: 0 };
    await page.evaluate(([d, b]) => window.KestrovaPage.gallery.show(d, { basePath: b }), [data, basePath]);
    await page.waitForSelector(".gallery-item");
}

// A command that answers null, its calls kept by the page's request log.
const answerNull = (page, command) =>
    page.route(`**/__ipc/${command}`, (route) => route.fulfill({ status: 200, contentType: "application/json", body: "null" }));

async function clickAt(page, fraction) {
    const box = await page.locator("#lightboxImageContainer").boundingBox();
    await page.mouse.click(box.x + box.width * fraction, box.y + box.height / 2);
}

describe("lightbox", () => {
    const host = suiteHost();
    let dir;
    let portrait;
    let large;
    before(async () => {
        dir = await mkdtemp(path.join(tmpdir(), "kestrova-lightbox-"));
        ffmpeg("-f", "lavfi", "-i", "color=c=red:s=300x400", "-frames:v", "1", path.join(dir, "portrait.png"));
        ffmpeg("-f", "lavfi", "-i", "color=c=blue:s=6000x4000", "-frames:v", "1", path.join(dir, "large.png"));
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "libvpx-vp9", path.join(dir, "clip.webm"));
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440", "-t", "6", "-c:a", "libopus", path.join(dir, "tone.webm"));
        await writeFile(path.join(dir, "junk.mp4"), Buffer.from("this is not a video at all".repeat(100)));
        await writeFile(path.join(dir, "big.mp4"), "");
        await truncate(path.join(dir, "big.mp4"), 268435456 + 1);
        portrait = await readFile(path.join(dir, "portrait.png"));
        large = await readFile(path.join(dir, "large.png"));
    });
    after(async () => {
        if (dir) await rm(dir, { recursive: true, force: true });
    });

    // Pictures come from a routed file endpoint so the records can be hand-made.
    // The routed pictures, and a preflight that passes every file with one revision (a rotation asks it first).
    const revision = { sizeBytes: 10, modifiedMs: 20 };
    async function pictures(page, body = portrait) {
        await page.route("**/__file/**", (route) => route.fulfill({ status: 200, contentType: "image/png", body }));
        await page.route("**/__ipc/preflight_metadata_write", (route) => {
            const items = Object.keys(JSON.parse(route.request().postData()).metadataMap).map((imagePath) => ({ imagePath, revision }));
            return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ items, unsupportedCount: 0, conflictCount: 0, errors: [] }) });
        });
    }

    test("click thirds step and close, the ends do nothing, a pan swallows its click", async () => {
        const { page, errors } = await openPage(host);
        await pictures(page);
        const files = ["a.jpg", "b.jpg", "c.jpg"].map((n) => record(n));
        await page.evaluate((f) => window.KestrovaPage.lightbox.open({ basePath: "/lib", files: f, index: 0 }), files);
        await page.waitForFunction(() => document.getElementById("lightboxImage").complete && document.getElementById("lightboxImage").naturalWidth > 0);

        await clickAt(page, 0.1);
        assert.equal((await lightboxState(page)).index, 0, "nothing before the first");
        assert.equal(await page.locator("#lightboxImageContainer").getAttribute("data-click-zone"), "");
        await clickAt(page, 0.9);
        await clickAt(page, 0.9);
        await clickAt(page, 0.9);
        assert.equal((await lightboxState(page)).index, 2, "nothing after the last");
        assert.equal(await page.locator("#imageCounter").textContent(), "3 / 3");
        await clickAt(page, 0.1);
        assert.equal((await lightboxState(page)).index, 1);

        // Wheel zoom about the pointer: clamp(old·e^(−0.0015·δ), 1, 8).
        const box = await page.locator("#lightboxImageContainer").boundingBox();
        await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
        await page.mouse.wheel(0, -200);
        await page.waitForFunction(() => window.KestrovaPage.lightbox.state().zoom > 1);
        let s = await lightboxState(page);
        assert.ok(Math.abs(s.zoom - Math.exp(0.3)) < 1e-9, String(s.zoom));
        for (let i = 0; i < 20; i++) await page.mouse.wheel(0, -1000);
        await page.waitForFunction(() => window.KestrovaPage.lightbox.state().zoom === 8);

        // A drag pans and its click is swallowed; a plain click afterwards still works by thirds.
        await page.mouse.move(box.x + box.width * 0.8, box.y + box.height * 0.5);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width * 0.8 - 60, box.y + box.height * 0.5, { steps: 5 });
        await page.mouse.up();
        s = await lightboxState(page);
        assert.equal(s.open, true);
        assert.equal(s.index, 1, "the pan's click did not step");
        assert.ok(s.pan.x !== 0);
        await page.waitForTimeout(400);
        await clickAt(page, 0.9);
        assert.equal((await lightboxState(page)).index, 2);
        await clickAt(page, 0.5);
        assert.equal((await lightboxState(page)).open, false);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("rotation: a turned portrait stays visible, 270 saves three quarter turns, a PNG says why", async () => {
        const { page, errors } = await openPage(host);
        await pictures(page);
        const saved = [];
        await page.route("**/__ipc/save_image_rotation", async (route) => {
            saved.push(JSON.parse(route.request().postData()));
            await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
        });
        const files = [record("p.jpg"), record("q.png")];
        await page.evaluate((f) => window.KestrovaPage.lightbox.open({ basePath: "/lib", files: f, index: 0 }), files);
        await page.waitForFunction(() => document.getElementById("lightboxImage").naturalWidth === 300);
        assert.equal(await page.locator("#lightboxSaveRotation").isDisabled(), true);
        const before = await page.locator("#lightboxImage").getAttribute("src");

        await page.keyboard.press("Shift+R");
        const area = await page.locator("#lightboxImageContainer").boundingBox();
        const shown = await page.locator("#lightboxSourceCanvas").boundingBox();
        assert.ok(shown.width <= area.width + 1 && shown.height <= area.height + 1, JSON.stringify({ area, shown }));
        assert.ok(shown.x >= area.x - 1 && shown.y >= area.y - 1);
        assert.equal((await lightboxState(page)).rotation, 270);

        await page.click("#lightboxSaveRotation");
        await page.click("#consentConfirmBtn");
        await page.waitForFunction(() => !document.getElementById("lightboxSaveRotation").classList.contains("saving") && window.KestrovaPage.lightbox.state().rotation === 0);
        assert.deepEqual(saved, [{ basePath: "/lib", imagePath: "p.jpg", quarterTurns: 3, revision }]);
        const after = await page.locator("#lightboxImage").getAttribute("src");
        assert.notEqual(after, before);
        assert.match(after, /[?&]mtime=\d+/);

        await page.keyboard.press("ArrowRight");
        await page.keyboard.press("r");
        const save = page.locator("#lightboxSaveRotation");
        assert.equal(await save.isDisabled(), true);
        assert.equal(await save.getAttribute("title"), "Lossless saving is currently available for JPEG only");
        await page.evaluate(() => window.KestrovaPage.lightbox.saveRotation());
        await page.waitForSelector(".toast-notification.error");
        assert.equal(await page.locator(".toast-notification.error").textContent(), "Lossless saving is currently available for JPEG only.");
        assert.equal(saved.length, 1);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("while the expert warning asks, the lightbox's keys wait and the confirmed turn is saved", async () => {
        const { page } = await openPage(host);
        await pictures(page);
        const calls = recordCalls(page);
        await answerNull(page, "save_image_rotation");
        await page.evaluate((f) => window.KestrovaPage.lightbox.open({ basePath: "/lib", files: f, index: 0 }), [record("p.jpg"), record("q.jpg")]);
        await page.waitForFunction(() => document.getElementById("lightboxImage").naturalWidth === 300);
        await page.keyboard.press("r");
        await page.click("#lightboxSaveRotation");
        await page.waitForSelector("#consentModal.active");
        for (const key of ["ArrowRight", "r", "3"]) await page.keyboard.press(key);
        const s = await lightboxState(page);
        assert.deepEqual({ index: s.index, rotation: s.rotation }, { index: 0, rotation: 90 });
        await page.click("#consentConfirmBtn");
        await page.waitForSelector(".toast-notification.success");
        assert.deepEqual(calls.of("save_image_rotation").map((c) => c.args), [{ basePath: "/lib", imagePath: "p.jpg", quarterTurns: 1, revision }]);
        assert.equal(calls.of("set_image_rating").length, 0);
        await page.close();
    });

    test("a failed rotation save reports the command's error", async () => {
        const { page } = await openPage(host);
        await pictures(page);
        await page.route("**/__ipc/save_image_rotation", (route) => route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "Datei gesperrt" }));
        await page.evaluate((f) => window.KestrovaPage.lightbox.open({ basePath: "/lib", files: f, index: 0 }), [record("p.jpg")]);
        await page.waitForFunction(() => document.getElementById("lightboxImage").naturalWidth === 300);
        await page.keyboard.press("r");
        await page.click("#lightboxSaveRotation");
        await page.click("#consentConfirmBtn");
        await page.waitForSelector(".toast-notification.error");
        assert.equal(await page.locator(".toast-notification.error").textContent(), "Could not save rotation: Datei gesperrt");
        assert.equal((await lightboxState(page)).rotation, 90, "the view keeps its rotation");
        await page.close();
    });

    test("info panel: exposure, coordinates, an invalid latitude and grouped dimensions", async () => {
        const { page } = await openPage(host);
        await pictures(page, large);
        const files = [
            record("x.jpg", { exposureTimeSeconds: 0.004, latitude: 52.520008, longitude: 13.404954, tags: ["<b>bold</b>"], description: "Beach" }),
            record("y.jpg", { latitude: 91, longitude: 10 }),
        ];
        await page.evaluate((f) => window.KestrovaPage.lightbox.open({ basePath: "/lib", files: f, index: 0 }), files);
        const value = (key) => page.locator(`#imageInfo [data-info-key="${key}"] .info-value`).textContent();
        await page.waitForFunction(() => document.querySelector('#imageInfo [data-info-key="dimensions"] .info-value').textContent.endsWith("px"));
        assert.equal(await value("dimensions"), "6,000 × 4,000 px", "grouped for the English page");
        assert.equal(await value("exposure-time"), "1/250 s");
        assert.equal(await page.locator("#lightboxLocationText").textContent(), "52.52001° N, 13.40495° E");
        assert.equal(await page.locator("#lightboxLocation").isHidden(), false);
        assert.equal(await page.locator("#lightboxTags .tag").textContent(), "<b>bold</b>");
        assert.equal(await page.locator("#lightboxTags b").count(), 0);
        await page.keyboard.press("ArrowRight");
        assert.equal(await page.locator("#lightboxLocation").isHidden(), true);
        assert.equal(await page.locator("#lightboxDescription").isHidden(), true);
        await page.close();
    });

    test("Escape in the external-open menu closes only the menu", async () => {
        const { page } = await openPage(host);
        await pictures(page);
        await page.evaluate((f) => window.KestrovaPage.lightbox.open({ basePath: "/lib", files: f, index: 0 }), [record("a.jpg")]);
        await page.evaluate(() => {
            window.menuAnswer = window.KestrovaPage.external.showExternalOpenMenu(window.KestrovaPage.lightbox.currentItem());
        });
        await page.waitForSelector("#externalOpenMenuModal.active");
        assert.equal(await page.locator("#externalOpenMenuBody").textContent(), "How would you like to open “a.jpg”?");
        await page.keyboard.press("Escape");
        assert.equal(await page.evaluate(() => window.menuAnswer), null);
        assert.equal(await page.locator("#externalOpenMenuModal").isHidden(), true);
        assert.equal((await lightboxState(page)).open, true);
        await page.keyboard.press("Escape");
        assert.equal((await lightboxState(page)).open, false);
        await page.close();
    });

    test("3D models open in the viewer, other file-card kinds elsewhere; a missing default application opens the fallback", async () => {
        const { page } = await openPage(host);
        const asked = [];
        await page.route("**/__ipc/open_file_default", async (route) => {
            asked.push(JSON.parse(route.request().postData()));
            await route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "Für „m.obj“ ist kein Standardprogramm eingerichtet." });
        });
        const opened = await page.evaluate(() => {
            window.KestrovaPage.state.currentLibraryFolder = "/lib";
            const entry = { name: "m.obj", path: "/m.obj", fileKind: "model3d", fileExtension: "obj" };
            return window.KestrovaPage.lightbox.open({ basePath: "/lib", files: [entry], index: 0 });
        });
        assert.equal(opened, false);
        assert.equal((await lightboxState(page)).open, false);
        // A model the viewer reads opens there; the default application stays one menu away.
        assert.equal(await page.evaluate(() => window.KestrovaPage.modelViewer.isOpen()), true);
        await page.evaluate(() => {
            window.KestrovaPage.modelViewer.close();
            window.KestrovaPage.external.openInDefaultApp({ name: "m.obj", path: "/m.obj", fileKind: "model3d", fileExtension: "obj" });
        });
        await page.waitForSelector("#systemViewerFallbackModal.active");
        assert.deepEqual(asked, [{ basePath: "/lib", filePath: "m.obj" }]);
        assert.equal(await page.locator("#systemViewerFallbackTitle").textContent(), "No default app available");
        assert.equal(await page.locator("#systemViewerFallbackInternalBtn").textContent(), "Open in Kestrova");
        assert.equal(await page.evaluate(() => document.activeElement.id), "systemViewerFallbackInternalBtn");
        await page.keyboard.press("Escape");
        assert.equal(await page.locator("#systemViewerFallbackModal").isHidden(), true);
        await page.close();
    });

    test("the info panel's width is dragged within 280 px and 45 % and re-clamped on resize without storing", async () => {
        const { page, storage } = await openPage(host);
        await page.setViewportSize({ width: 1600, height: 900 });
        await pictures(page);
        await page.evaluate((f) => window.KestrovaPage.lightbox.open({ basePath: "/lib", files: f, index: 0 }), [record("a.jpg")]);
        const handle = await page.locator("#lightboxInfoResize").boundingBox();
        await page.mouse.move(handle.x + 2, handle.y + 50);
        await page.mouse.down();
        await page.mouse.move(handle.x - 2000, handle.y + 50, { steps: 4 });
        await page.mouse.up();
        const key = await page.evaluate(() => window.KestrovaPage.profileStorageKey("lightboxInfoWidth"));
        assert.equal((await lightboxState(page)).infoWidth, 720);
        assert.equal((await storage())[key], "720");
        assert.equal(await page.locator("#lightboxInfoResize").getAttribute("aria-valuemax"), "720");
        await page.setViewportSize({ width: 500, height: 900 });
        await page.waitForFunction(() => window.KestrovaPage.lightbox.state().infoWidth === 280);
        assert.equal((await storage())[key], "720", "a resize does not store");
        await page.close();
    });

    test("a plain click on a tile opens it; a RAW tile goes to the default application", async () => {
        const { page, errors } = await openPage(host);
        await pictures(page);
        const calls = recordCalls(page);
        await answerNull(page, "open_file_default");
        await showGallery(page, [record("a.jpg", { createdAt: 3 }), record("b.jpg", { createdAt: 2 }), record("x.cr2", { createdAt: 1 })]);
        const order = await page.evaluate(() => window.KestrovaPage.state.shownFiles.map((f) => f.path));

        await page.click('.gallery-item[data-path="b.jpg"]', { modifiers: ["Control"] });
        assert.equal((await lightboxState(page)).open, false, "a modified click is the selection's");
        await page.evaluate(() => document.getElementById("selectImagesBtn").classList.add("active"));
        await page.click('.gallery-item[data-path="b.jpg"]');
        assert.equal((await lightboxState(page)).open, false, "so is a click in selection mode");
        await page.evaluate(() => document.getElementById("selectImagesBtn").classList.remove("active"));
        await page.click('.gallery-item[data-path="b.jpg"]');
        const s = await lightboxState(page);
        assert.equal(s.open, true);
        assert.equal(s.index, order.indexOf("b.jpg"));
        assert.equal(await page.locator("#imageCounter").textContent(), `${order.indexOf("b.jpg") + 1} / 3`);
        assert.equal(await page.locator("#lightboxImage").getAttribute("data-info-path"), "b.jpg");
        await page.keyboard.press("Escape");

        const asked = page.waitForResponse("**/__ipc/open_file_default");
        await page.click('.gallery-item[data-path="x.cr2"]');
        await asked;
        assert.equal((await lightboxState(page)).open, false);
        assert.deepEqual(calls.of("open_file_default").map((c) => c.args), [{ basePath: "/lib", filePath: "x.cr2" }]);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("after a saved rotation the tile asks for its thumbnail again and its file URL carries the new stamp", async () => {
        const { page, errors } = await openPage(host);
        await pictures(page);
        const calls = recordCalls(page);
        await answerNull(page, "save_image_rotation");
        await showGallery(page, [record("p.jpg", { modifiedAt: 1000 })]);
        const tile = page.locator('.gallery-item[data-path="p.jpg"] img');
        await page.waitForFunction(() => document.querySelector(".gallery-item img")?.getAttribute("src")?.includes("__file/"));
        assert.doesNotMatch(await tile.getAttribute("src"), /mtime=/);
        const asked = () => calls.of("get_thumbnail").filter((c) => c.args.imagePath === "p.jpg").length;
        const before = asked();
        assert.ok(before >= 1);

        await page.click('.gallery-item[data-path="p.jpg"]');
        await page.waitForFunction(() => document.getElementById("lightboxImage").naturalWidth === 300);
        await page.keyboard.press("r");
        await page.click("#lightboxSaveRotation");
        await page.click("#consentConfirmBtn");
        await page.waitForSelector(".toast-notification.success");
        await page.waitForFunction(() => /mtime=\d+/.test(document.querySelector('.gallery-item[data-path="p.jpg"] img')?.getAttribute("src") ?? ""));
        assert.ok(asked() > before, "the thumbnail was asked for again");
        const stamp = Number(/mtime=(\d+)/.exec(await tile.getAttribute("src"))[1]);
        const recorded = await page.evaluate(() => window.KestrovaPage.state.galleryData.images["/"][0].modifiedAt);
        assert.equal(recorded, stamp, "the gallery's record carries the same stamp");
        assert.ok(stamp > 1000);
        assert.match(await page.locator("#lightboxImage").getAttribute("src"), new RegExp(`mtime=${stamp}`));
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("closing goes back to where the gallery stood when a re-render moved it", async () => {
        const { page, errors } = await openPage(host);
        await pictures(page);
        await showGallery(page, Array.from({ length: 400 }, (_, i) => record(`f${String(i).padStart(3, "0")}.jpg`)));
        const scrollTop = () => page.evaluate(() => document.getElementById("gallerySection").scrollTop);
        await page.evaluate(() => (document.getElementById("gallerySection").scrollTop = 2000));
        // A tile wholly in view: the click would scroll one at the edge into view and move the gallery itself.
        const inView = () => {
            const area = document.getElementById("gallerySection").getBoundingClientRect();
            return [...document.querySelectorAll(".gallery-item")].find((el) => el.getBoundingClientRect().top > 200 && el.getBoundingClientRect().bottom < area.bottom);
        };
        await page.waitForFunction(inView);
        const tile = await page.evaluateHandle(inView);
        await tile.click();
        assert.equal((await lightboxState(page)).open, true);
        await page.evaluate(() => window.KestrovaPage.gallery.renderGallery());
        assert.equal(await scrollTop(), 0, "the re-render went back to the top");
        await page.keyboard.press("Escape");
        assert.equal(await scrollTop(), 2000);
        assert.deepEqual(errors, []);
        await page.close();
    });

    // While the lightbox is open a background rescan lands files above the view (newer ones, sorted first) or
    // takes some away, or the window gets narrower: closing shows the tile that was at the top before opening
    // at the same place.
    test("closing after the rows above changed keeps the top tile where it stood", async () => {
        const named = (i) => record(`f${String(i).padStart(3, "0")}.jpg`, { createdAt: 1_600_000_000 + i });
        const library = (from, to) => Array.from({ length: to - from }, (_, i) => named(from + i));
        const changes = [
            { name: "files added above", files: library(0, 437) },
            { name: "files removed above", files: library(0, 361) },
            { name: "narrower window", width: 1000 },
        ];
        for (const { name, files, width } of changes) {
            const { page, errors } = await openPage(host);
            await page.setViewportSize({ width: 1400, height: 900 });
            await pictures(page);
            await showGallery(page, library(0, 400));
            await page.evaluate(async () => {
                document.getElementById("gallerySection").scrollTop = 2000;
                await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            });
            const anchor = await page.evaluate(() => window.KestrovaPage.gallery.captureViewportAnchor());
            assert.ok(anchor.path, name);
            const inView = () => {
                const area = document.getElementById("gallerySection").getBoundingClientRect();
                return [...document.querySelectorAll(".gallery-item")].find((el) => el.getBoundingClientRect().top > 200 && el.getBoundingClientRect().bottom < area.bottom);
            };
            await page.waitForFunction(inView);
            await (await page.evaluateHandle(inView)).click();
            assert.equal((await lightboxState(page)).open, true, name);
            if (width) await page.setViewportSize({ width, height: 900 });
            await page.evaluate(async (f) => {
                const data = { folderStructure: { name: "lib", path: "/", children: [] }, images: { "/": f }, exifPending: 0 };
                if (f) window.KestrovaPage.gallery.show(data, { basePath: "/lib", background: true });
                for (let i = 0; i < 6; i += 1) await new Promise((r) => requestAnimationFrame(r));
            }, files ?? null);
            await page.keyboard.press("Escape");
            const shown = await page.evaluate(async (p) => {
                for (let i = 0; i < 6; i += 1) await new Promise((r) => requestAnimationFrame(r));
                const area = document.getElementById("gallerySection");
                const tile = document.querySelector(`.gallery-item[data-path="${p}"]`);
                return { offset: tile ? tile.getBoundingClientRect().top - area.getBoundingClientRect().top : null, scrollTop: area.scrollTop };
            }, anchor.path);
            assert.ok(shown.offset !== null && Math.abs(shown.offset - anchor.offset) <= 1, `${name}: ${anchor.path} at ${anchor.offset}, now ${JSON.stringify(shown)}`);
            assert.notEqual(shown.scrollTop, anchor.scrollTop, `${name}: the rows above changed`);
            assert.deepEqual(errors, []);
            await page.close();
        }
    });

    test("a group is shown in place of the gallery's list and gives it back on close", async () => {
        const { page, errors } = await openPage(host);
        await pictures(page);
        await answerNull(page, "open_file_default");
        await showGallery(page, ["a.jpg", "b.jpg", "c.jpg"].map((n) => record(n)));
        const group = [record("g1.jpg"), record("g2.jpg")];
        // The gallery's list and selection before the group, and every run of the group's callback.
        const openGroup = (items, index) =>
            page.evaluate(([g, i]) => {
                const k = window.KestrovaPage;
                window.saved = { list: k.state.shownFiles, selection: k.state.selection };
                window.groupCloses ??= 0;
                return k.lightbox.openLightboxGroup(g, i, () => (window.groupCloses += 1));
            }, [items, index]);
        const after = () =>
            page.evaluate(() => ({
                restored: window.KestrovaPage.state.shownFiles === window.saved.list,
                selection: [...window.KestrovaPage.state.selection],
                closed: window.groupCloses,
                open: window.KestrovaPage.lightbox.isOpen(),
            }));
        await page.evaluate(() => window.KestrovaPage.state.selection.add("a.jpg"));

        assert.equal(await openGroup(group, 9), true);
        assert.equal(await page.locator("#imageCounter").textContent(), "2 / 2", "the index is clamped into the group");
        assert.deepEqual(await page.evaluate(() => ({ shown: window.KestrovaPage.state.shownFiles.map((f) => f.path), selected: window.KestrovaPage.state.selection.size })), { shown: ["g1.jpg", "g2.jpg"], selected: 0 });
        assert.equal(await page.evaluate((g) => window.KestrovaPage.lightbox.openLightboxGroup(g, 0, () => {}), group), false, "one group at a time");
        await page.keyboard.press("ArrowLeft");
        assert.equal(await page.locator("#imageCounter").textContent(), "1 / 2");
        await page.keyboard.press("Escape");
        assert.deepEqual(await after(), { restored: true, selection: ["a.jpg"], closed: 1, open: false });

        // A gallery render in between: the callback still runs, the old list does not come back.
        assert.equal(await openGroup(group, 0), true);
        await page.evaluate(() => window.KestrovaPage.gallery.renderGallery());
        await page.keyboard.press("Escape");
        const rerendered = await after();
        assert.equal(rerendered.restored, false);
        assert.deepEqual(rerendered.selection, []);
        assert.equal(rerendered.closed, 2);

        // A group that starts on a RAW file opens it elsewhere and gives the list back at once.
        assert.equal(await openGroup([record("x.cr2"), record("g1.jpg")], 0), false);
        assert.deepEqual(await after(), { restored: true, selection: [], closed: 3, open: false });
        assert.equal(await openGroup([], 0), false);
        assert.equal((await after()).closed, 3, "an empty group does nothing");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the click that ends a pan is swallowed for 350 ms", async () => {
        const { page } = await openPage(host);
        await pictures(page);
        await page.clock.install();
        await page.evaluate((f) => window.KestrovaPage.lightbox.open({ basePath: "/lib", files: f, index: 1 }), ["a.jpg", "b.jpg", "c.jpg"].map((n) => record(n)));
        await page.waitForFunction(() => document.getElementById("lightboxImage").naturalWidth > 0);
        const box = await page.locator("#lightboxImageContainer").boundingBox();
        await page.mouse.move(box.x + box.width * 0.8, box.y + box.height * 0.5);
        for (let i = 0; i < 5; i++) await page.mouse.wheel(0, -1000);
        await page.waitForFunction(() => window.KestrovaPage.lightbox.state().zoom === 8);
        // The page's time stands still from here on and moves only when told. The clock belongs to the
        // whole browser context, so it runs on again for the tests after this one.
        await page.clock.pauseAt(Date.now() + 1000);
        try {
            await page.mouse.down();
            await page.mouse.move(box.x + box.width * 0.8 - 40, box.y + box.height * 0.5, { steps: 4 });
            await page.mouse.up();
            await page.clock.runFor(300);
            await clickAt(page, 0.9);
            assert.equal((await lightboxState(page)).index, 1, "swallowed within 350 ms");
            await page.clock.runFor(60);
            await clickAt(page, 0.9);
            assert.equal((await lightboxState(page)).index, 2);
        } finally {
            await page.clock.resume();
        }
        await page.close();
    });

    describe("video", () => {
        async function videoPage() {
            const session = await openPage(host);
            await host.queueDialog("folder", dir);
            assert.equal((await host.invoke(session.page, "open_folder_dialog", {})).ok, true);
            const added = await host.invoke(session.page, "add_library_folder", { path: dir });
            assert.equal(added.ok, true, JSON.stringify(added));
            session.videoCalls = () => session.commands.filter((c) => c === "read_video_data").length;
            return session;
        }
        // The byte answer in its wire form; the native read and its size limit belong to the scan commands.
        async function byteAnswer(page, answer) {
            await page.route("**/__ipc/read_video_data", async (route) => {
                const name = path.basename(JSON.parse(route.request().postData()).path);
                const reply = await answer(name);
                if (typeof reply === "string") await route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: reply });
                else await route.fulfill({ status: 200, contentType: "application/octet-stream", body: reply });
            });
        }
        const video = (name) => record(name, { fileKind: "video" });
        const openVideo = (page, files, index = 0) =>
            page.evaluate(([d, f, i]) => window.KestrovaPage.lightbox.open({ basePath: d, files: f, index: i }), [dir, files, index]);

        test("the WebM streams and plays with a time display", async () => {
            const { page, errors } = await videoPage();
            await openVideo(page, [video("clip.webm")]);
            await page.waitForFunction(() => document.getElementById("lightboxVideo").duration > 0, null, { timeout: 10000 });
            assert.equal(await page.locator("#lightboxVideoDuration").textContent(), "0:01");
            assert.equal(await page.locator("#lightbox").evaluate((el) => el.classList.contains("video-active")), true);
            assert.equal(await page.locator("#lightboxVideoError").isHidden(), true);
            assert.equal(await page.locator('#imageInfo [data-info-key="dimensions"] .info-value').textContent(), "160 × 120 px");
            assert.deepEqual(errors, []);
            await page.close();
        });

        test("no metadata within 2.5 s: exactly one byte request, then playback from memory", async () => {
            const { page, videoCalls } = await videoPage();
            await byteAnswer(page, (name) => readFile(path.join(dir, name)));
            // The stream never answers, as with a container the media engine stalls on.
            await page.route(/clip\.webm/, () => {});
            await openVideo(page, [video("clip.webm")]);
            await page.waitForTimeout(2000);
            assert.equal(videoCalls(), 0);
            await page.waitForFunction(() => document.getElementById("lightboxVideo").dataset.bridge === "done", null, { timeout: 5000 });
            await page.waitForFunction(() => document.getElementById("lightboxVideo").duration > 0, null, { timeout: 5000 });
            assert.match(await page.locator("#lightboxVideo").getAttribute("src"), /^blob:/);
            assert.equal(await page.locator("#lightboxVideo").getAttribute("data-codec"), "VP9");
            await page.waitForTimeout(3000);
            assert.equal(videoCalls(), 1);
            await page.close();
        });

        test("a file without a picture track plays without a decoder notice", async () => {
            const { page, errors } = await videoPage();
            // Chromium keeps its track lists behind a flag; the desktop engine lists them.
            await page.evaluate(() => Object.defineProperty(HTMLMediaElement.prototype, "videoTracks", { get: () => ({ length: 0 }), configurable: true }));
            await openVideo(page, [video("tone.webm")]);
            await page.waitForFunction(() => document.getElementById("lightboxVideo").currentTime > 3, null, { timeout: 10000 });
            assert.equal(await page.locator("#lightboxVideoError").isHidden(), true);
            assert.deepEqual(errors, []);
            await page.close();
        });

        test("junk and oversized files end in the generic message after one byte request", async () => {
            const tooLarge = "Die Datei ist mit 256 MB zu groß für die interne Wiedergabe.";
            for (const [name, bridge] of [["junk.mp4", "done"], ["big.mp4", "failed"]]) {
                const { page, videoCalls } = await videoPage();
                await byteAnswer(page, async (file) => (file === "big.mp4" ? tooLarge : readFile(path.join(dir, file))));
                await openVideo(page, [video(name)]);
                await page.waitForFunction(() => !document.getElementById("lightboxVideoError").hidden, null, { timeout: 8000 });
                assert.equal(
                    await page.locator("#lightboxVideoError").textContent(),
                    "This video cannot be played here. Use ↗ to open it in the default application.",
                    name,
                );
                assert.equal(await page.locator("#lightboxVideo").getAttribute("data-bridge"), bridge, name);
                await page.waitForTimeout(3000);
                assert.equal(videoCalls(), 1, name);
                await page.close();
            }
        });

        test("switching files while the bytes are on their way drops the late answer", async () => {
            const { page } = await videoPage();
            await pictures(page);
            let release;
            const held = new Promise((r) => (release = r));
            await byteAnswer(page, async (name) => {
                await held;
                return readFile(path.join(dir, name));
            });
            await page.route(/clip\.webm/, () => {});
            await openVideo(page, [video("clip.webm"), record("a.jpg")]);
            await page.waitForFunction(() => document.getElementById("lightboxVideo").dataset.bridge === "pending", null, { timeout: 5000 });
            await page.keyboard.press("ArrowRight");
            release();
            await page.waitForTimeout(1000);
            const shown = await page.evaluate(() => {
                const v = document.getElementById("lightboxVideo");
                return { src: v.getAttribute("src"), path: v.dataset.path ?? null, active: document.getElementById("lightbox").classList.contains("video-active") };
            });
            assert.deepEqual(shown, { src: null, path: null, active: false });
            await page.close();
        });
    });
});
