import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmod, mkdtemp, readFile, readdir, realpath, rm, stat, unlink } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder, recordCalls, toastTexts } from "./sidebar-fixture.mjs";

const ffmpeg = (...args) => execFileSync("ffmpeg", ["-loglevel", "error", "-y", ...args]);
const exif = (file, ...tags) => execFileSync("exiftool", ["-s3", "-n", ...tags, file]).toString().trim().split("\n");
const vipsSize = (file) => ["width", "height"].map((f) => Number(execFileSync("vipsheader", ["-f", f, file]).toString().trim()));
const XSS = "<img src=x onerror=alert(1)>.jpg";

// A 2000 × 1500 photo stored sideways (orientation 6) with keywords, GPS and a capture time, mode 0600.
function photo(file) {
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=2000x1500", "-frames:v", "1", "-q:v", "3", file);
    execFileSync("exiftool", [
        "-q", "-overwrite_original", "-Orientation#=6", "-XMP-dc:Subject=Berg", "-IPTC:Keywords=Berg",
        "-DateTimeOriginal=2021:07:04 10:20:30", "-GPSLatitude=47.5", "-GPSLatitudeRef=N", "-GPSLongitude=11.25", "-GPSLongitudeRef=E", file,
    ]);
}

async function openLightboxAt(page, name) {
    await page.evaluate((n) => {
        const files = window.KestrovaPage.state.shownFiles;
        window.KestrovaPage.lightbox.open({ files, index: files.findIndex((f) => f.name === n) });
    }, name);
    await page.waitForFunction(() => document.getElementById("lightboxImage").naturalWidth > 0);
}

async function openEditor(page, name) {
    await openLightboxAt(page, name);
    await page.click("#lightboxImageEditor");
    await page.waitForFunction(() => !document.getElementById("imageEditorFrame").hidden);
}

const status = (page) => page.locator("#imageEditorStatus").textContent();
const editorState = (page) => page.evaluate(() => window.KestrovaPage.imageEditor.state());

// Sets a slider the way a user's drag does: the value, then the input event.
const slide = (page, id, value) =>
    page.evaluate(([i, v]) => {
        const el = document.getElementById(i);
        el.value = String(v);
        el.dispatchEvent(new Event("input", { bubbles: true }));
    }, [id, value]);

// The preview canvas's pixels after the pending frame has been drawn.
const canvasPixels = (page) =>
    page.evaluate(
        () =>
            new Promise((resolve) =>
                requestAnimationFrame(() =>
                    requestAnimationFrame(() => {
                        const c = document.getElementById("imageEditorCanvas");
                        resolve({ width: c.width, height: c.height, data: Array.from(c.getContext("2d").getImageData(0, 0, c.width, c.height).data.filter((_, i) => i % 997 === 0)) });
                    }),
                ),
            ),
    );

describe("image editor on real files", () => {
    const host = suiteHost();
    let folder;
    before(async () => {
        folder = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-editor-")));
        photo(path.join(folder, "a.jpg"));
        await chmod(path.join(folder, "a.jpg"), 0o600);
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1", path.join(folder, XSS));
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", path.join(folder, "c.png"));
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", path.join(folder, "d.webp"));
    });
    after(async () => {
        if (folder) await rm(folder, { recursive: true, force: true });
    });

    test("a neutral save writes an upright full-size copy with the metadata and mode; the tile appears", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await addFolder(host, page, folder);
        const source = await readFile(path.join(folder, "a.jpg"));
        const answered = page.waitForResponse((r) => r.url().endsWith("/__ipc/load_image_editor_preview"));
        await openEditor(page, "a.jpg");
        const { dataUrl } = await (await answered).json();
        assert.equal(await page.locator("#imageEditorTitle").textContent(), "a.jpg");
        assert.equal(await status(page), "Vorschau 1050 × 1400 · Ausgabe 1500 × 2000 Pixel");

        // All values at 0 show the preview's own pixels; a tone value changes them, the original view does not.
        const plain = await canvasPixels(page);
        assert.deepEqual([plain.width, plain.height], [1050, 1400]);
        const preview = await page.evaluate(async (url) => {
            const image = new Image();
            image.src = url;
            await image.decode();
            const c = document.createElement("canvas");
            c.width = image.naturalWidth;
            c.height = image.naturalHeight;
            c.getContext("2d").drawImage(image, 0, 0);
            return Array.from(c.getContext("2d").getImageData(0, 0, c.width, c.height).data.filter((_, i) => i % 997 === 0));
        }, dataUrl);
        assert.deepEqual(plain.data, preview);
        await slide(page, "imageEditorBrightness", 40);
        assert.equal(await page.locator("#imageEditorBrightnessValue").textContent(), "+40");
        const brighter = await canvasPixels(page);
        assert.notDeepEqual(brighter.data, plain.data);
        await page.click("#imageEditorCompareBtn");
        assert.equal(await page.locator("#imageEditorCompareBtn").textContent(), "Bearbeitung anzeigen");
        assert.deepEqual((await canvasPixels(page)).data, plain.data);
        await page.click("#imageEditorResetBtn");
        assert.equal(await page.locator("#imageEditorBrightnessValue").textContent(), "0");
        assert.equal(await page.locator("#imageEditorCompareBtn").textContent(), "Original anzeigen");

        await page.click("#imageEditorSaveBtn");
        await page.waitForFunction(() => document.getElementById("imageEditorStatus").textContent === "Kopie gespeichert. Du kannst weiter bearbeiten.", null, { timeout: 60000 });
        assert.ok((await toastTexts(page)).includes("Bearbeitete Kopie gespeichert: a_bearbeitet.jpg"));
        await page.waitForSelector('.gallery-item[data-path="a_bearbeitet.jpg"]', { state: "attached", timeout: 30000 });
        assert.equal(await page.locator("#imageEditorModal").evaluate((m) => m.classList.contains("active")), true, "the editor stays open");

        const copy = path.join(folder, "a_bearbeitet.jpg");
        assert.deepEqual(vipsSize(copy), [1500, 2000]);
        assert.deepEqual(exif(copy, "-Orientation", "-XMP-dc:Subject", "-DateTimeOriginal", "-GPSLatitude"), ["1", "Berg", "2021:07:04 10:20:30", "47.5"]);
        assert.equal((await stat(copy)).mode & 0o777, 0o600);
        assert.deepEqual(await readFile(path.join(folder, "a.jpg")), source, "the original is untouched");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("16:9 crop with rotation and perspective: the copy has the size the status names", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await addFolder(host, page, folder);
        await openEditor(page, "c.png");
        await page.click('[data-crop-mode="sixteen-nine"]');
        await slide(page, "imageEditorRotation", 3);
        await slide(page, "imageEditorVerticalPerspective", 20);
        assert.equal(await page.locator("#imageEditorRotationValue").textContent(), "+3.0°");
        const state = await editorState(page);
        assert.equal(state.grid, true, "a perspective value switches the grid on");
        assert.equal(state.cropMode, "sixteen-nine");
        // A corner dragged far past the picture stops at its edge with the aspect kept; dragged onto the
        // opposite corner it keeps 28 screen pixels.
        await page.waitForTimeout(100);
        const frame = await page.locator("#imageEditorFrame").boundingBox();
        const handle = async (corner) => page.locator(`.image-editor-crop-handle[data-corner="${corner}"]`).boundingBox();
        let se = await handle("se");
        await page.mouse.move(se.x + se.width / 2, se.y + se.height / 2);
        await page.mouse.down();
        await page.mouse.move(frame.x + frame.width * 3, frame.y + frame.height * 3, { steps: 4 });
        await page.mouse.up();
        let crop = (await editorState(page)).crop;
        const [, ow, oh] = /Ausgabe (\d+) × (\d+) Pixel$/.exec(await status(page)).map(Number);
        assert.ok(crop.x + crop.width <= 1 + 1e-9 && crop.y + crop.height <= 1 + 1e-9, JSON.stringify(crop));
        assert.ok(Math.abs(crop.x + crop.width - 1) < 1e-9 || Math.abs(crop.y + crop.height - 1) < 1e-9, "it reaches an edge");
        assert.ok(Math.abs(ow / oh - 16 / 9) < 0.02, `${ow} × ${oh}`);
        const nw = await handle("nw");
        se = await handle("se");
        await page.mouse.move(nw.x + nw.width / 2, nw.y + nw.height / 2);
        await page.mouse.down();
        await page.mouse.move(se.x + se.width, se.y + se.height, { steps: 4 });
        await page.mouse.up();
        crop = (await editorState(page)).crop;
        assert.ok(crop.width * frame.width >= 28 - 0.01 && crop.height * frame.height >= 28 - 0.01, JSON.stringify(crop));
        // Moving the frame keeps it inside.
        const box = await page.locator("#imageEditorCropBox").boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(frame.x - 500, frame.y - 500, { steps: 4 });
        await page.mouse.up();
        crop = (await editorState(page)).crop;
        assert.deepEqual([crop.x, crop.y], [0, 0]);

        const [, w, h] = /Ausgabe (\d+) × (\d+) Pixel$/.exec(await status(page)).map(Number);

        await page.click("#imageEditorSaveBtn");
        await page.waitForFunction(() => document.getElementById("imageEditorStatus").textContent.startsWith("Kopie gespeichert"), null, { timeout: 60000 });
        assert.deepEqual(vipsSize(path.join(folder, "c_bearbeitet.png")), [w, h]);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("names show literally; a native failure reaches status and toast; Escape waits for a running save", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        const dialogs = [];
        page.on("dialog", (d) => {
            dialogs.push(d.message());
            d.dismiss();
        });
        await addFolder(host, page, folder);
        await openEditor(page, XSS);
        assert.equal(await page.locator("#imageEditorTitle").textContent(), XSS);

        // A held save: Escape does nothing, neither to the editor nor the lightbox; afterwards it closes the editor only.
        let release;
        const held = new Promise((resolve) => (release = resolve));
        await page.route("**/__ipc/export_edited_image", async (route) => {
            await held;
            await route.continue();
        });
        await page.click("#imageEditorSaveBtn");
        await page.keyboard.press("Escape");
        assert.equal((await editorState(page)).saving, true);
        assert.equal(await page.evaluate(() => window.KestrovaPage.imageEditor.isOpen() && window.KestrovaPage.lightbox.isOpen()), true);
        assert.equal(await page.locator("#imageEditorCancelBtn").isDisabled(), true);
        release();
        const name = XSS.replace(/\.jpg$/, "_bearbeitet.jpg");
        await page.waitForFunction((n) => [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent === `Bearbeitete Kopie gespeichert: ${n}`), name, { timeout: 60000 });
        await page.unroute("**/__ipc/export_edited_image");

        // The source vanished: the native refusal is the text after the fixed prefixes.
        await unlink(path.join(folder, XSS));
        await page.click("#imageEditorSaveBtn");
        await page.waitForFunction(() => document.getElementById("imageEditorStatus").textContent.startsWith("Speichern fehlgeschlagen: "), null, { timeout: 60000 });
        const failure = (await status(page)).slice("Speichern fehlgeschlagen: ".length);
        assert.ok(failure.length > 0);
        assert.ok((await toastTexts(page)).includes(`Bearbeitete Kopie konnte nicht gespeichert werden: ${failure}`));
        assert.equal(await page.locator("#imageEditorSaveBtn").isDisabled(), false, "saving can be tried again");

        await page.keyboard.press("Escape");
        assert.equal(await page.evaluate(() => window.KestrovaPage.imageEditor.isOpen()), false);
        assert.equal(await page.evaluate(() => window.KestrovaPage.lightbox.isOpen()), true);
        assert.deepEqual(dialogs, []);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("suggestions: automatic tone applies and restores, a slider cancels it; weak straightening only warns; WebP is refused", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await addFolder(host, page, folder);
        // The native answer with suggestions of our choosing.
        await page.route("**/__ipc/load_image_editor_preview", async (route) => {
            const answer = await (await route.fetch()).json();
            answer.suggestedAdjustments = { brightness: 0.12, contrast: 0.2, saturation: -0.05, shadows: 0.15, highlights: 7 };
            answer.suggestedGeometry = { rotationDegrees: 2, verticalPerspective: 0.1, confidence: 0.1 };
            await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
        });
        await openEditor(page, "c.png");
        await slide(page, "imageEditorContrast", -30);
        await page.click("#imageEditorAutoBtn");
        let s = await editorState(page);
        assert.deepEqual([s.params.brightness, s.params.contrast, s.params.highlights, s.autoTone], [0.12, 0.2, 1, true]);
        assert.equal(await status(page), "Automatischer Vorschlag angewendet. Alle Regler bleiben manuell anpassbar.");
        await page.click("#imageEditorAutoBtn");
        s = await editorState(page);
        assert.deepEqual([s.params.brightness, s.params.contrast, s.autoTone], [0, -0.3, false], "the values before come back");

        await page.click("#imageEditorAutoBtn");
        await slide(page, "imageEditorBrightness", 5);
        assert.equal((await editorState(page)).autoTone, false, "a slider ends the automatic state");
        await page.click("#imageEditorAutoBtn");
        assert.equal((await editorState(page)).params.brightness, 0.12, "pressing again applies anew");

        await page.click("#imageEditorGeometryAutoBtn");
        assert.ok((await toastTexts(page)).includes("Keine ausreichend verlässlichen Architektur- oder Horizontlinien erkannt."));
        s = await editorState(page);
        assert.deepEqual([s.params.rotationDegrees, s.params.verticalPerspective, s.autoGeometry], [0, 0, false]);
        await page.click("#imageEditorCloseBtn");

        await openLightboxAt(page, "d.webp");
        assert.equal(await page.locator("#lightboxImageEditor").isDisabled(), true);
        await page.evaluate(() => window.KestrovaPage.imageEditor.open());
        assert.ok((await toastTexts(page)).includes("Die einfache Bildbearbeitung unterstützt zunächst JPEG und PNG."));
        assert.equal(await page.evaluate(() => window.KestrovaPage.imageEditor.isOpen()), false);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
