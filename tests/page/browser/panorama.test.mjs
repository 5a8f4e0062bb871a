import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, realpath, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder } from "./sidebar-fixture.mjs";

const ffmpeg = (...args) => execFileSync("ffmpeg", ["-loglevel", "error", "-y", ...args]);
const UNAVAILABLE = "Panoramaansicht nicht verfügbar. Das flache Bild bleibt sichtbar.";

// Opens the lightbox (or shows in it) a file of the open library folder, once its flat picture has loaded.
async function openAt(page, name) {
    await page.evaluate((n) => {
        const files = window.KestrovaPage.state.shownFiles;
        window.KestrovaPage.lightbox.open({ files, index: files.findIndex((f) => f.name === n) });
    }, name);
    await page.waitForFunction(() => document.getElementById("lightboxImage").complete && document.getElementById("lightboxImage").naturalWidth > 0);
}

const toolbar = (page) =>
    page.evaluate(() => {
        const bar = document.querySelector(".panorama-toolbar");
        return {
            hidden: bar.hidden,
            toggle: bar.querySelector(".panorama-toggle").textContent,
            pressed: bar.querySelector(".panorama-toggle").getAttribute("aria-pressed"),
            message: bar.querySelector(".panorama-message").textContent,
            canvas: document.querySelectorAll(".panorama-canvas").length,
            active: document.getElementById("lightbox").classList.contains("panorama-active"),
            open: window.KestrovaPage.lightbox.isOpen(),
            flat: getComputedStyle(document.getElementById("lightboxSourceCanvas")).display !== "none",
        };
    });

// The centre pixel of the panorama canvas after setting the view: the buffer is read in the same task as the
// draw, since it is not preserved.
const centrePixel = (page, view = {}) =>
    page.evaluate((v) => {
        const renderer = window.KestrovaPage.lightbox.panorama().renderer;
        Object.assign(renderer, v);
        renderer.draw();
        const gl = renderer.gl;
        const out = new Uint8Array(4);
        gl.readPixels(Math.floor(gl.drawingBufferWidth / 2), Math.floor(gl.drawingBufferHeight / 2), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, out);
        return [...out];
    }, view);

const near = (actual, expected, tolerance, what) =>
    assert.ok(actual.every((c, i) => Math.abs(c - expected[i]) <= tolerance), `${what}: ${actual} vs ${expected}`);

describe("panorama view in the lightbox", () => {
    const host = suiteHost();
    let folder;
    before(async () => {
        folder = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-panorama-")));
        ffmpeg("-f", "lavfi", "-i", "color=c=red:s=400x200", "-frames:v", "1", path.join(folder, "a-sphere.jpg"));
        ffmpeg("-f", "lavfi", "-i", "color=c=blue:s=300x100", "-frames:v", "1", path.join(folder, "b-wide.jpg"));
        ffmpeg("-f", "lavfi", "-i", "color=c=white:s=300x200", "-frames:v", "1", path.join(folder, "c-flat.jpg"));
        // A Photo Sphere covering the middle half of the full sphere's height.
        const gpano = path.join(folder, "d-gpano.jpg");
        ffmpeg("-f", "lavfi", "-i", "color=c=0x00ff00:s=800x200", "-frames:v", "1", gpano);
        execFileSync("exiftool", [
            "-q", "-overwrite_original", "-XMP-GPano:ProjectionType=equirectangular",
            "-XMP-GPano:FullPanoWidthPixels=8000", "-XMP-GPano:FullPanoHeightPixels=4000",
            "-XMP-GPano:CroppedAreaLeftPixels=0", "-XMP-GPano:CroppedAreaTopPixels=1000",
            "-XMP-GPano:CroppedAreaImageWidthPixels=8000", "-XMP-GPano:CroppedAreaImageHeightPixels=2000", gpano,
        ]);
    });
    after(async () => {
        if (folder) await rm(folder, { recursive: true, force: true });
    });

    test("a 2:1 JPEG offers 360°, opens through the native preview, Escape leaves it and a second closes", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await addFolder(host, page, folder);
        await openAt(page, "a-sphere.jpg");
        await page.waitForFunction(() => !document.querySelector(".panorama-toolbar").hidden);
        let t = await toolbar(page);
        assert.equal(t.toggle, "360° ansehen");
        assert.equal(t.canvas, 0, "a plain 2:1 picture is not opened by itself");

        await page.click(".panorama-toggle");
        await page.waitForSelector(".panorama-canvas");
        t = await toolbar(page);
        assert.deepEqual([t.toggle, t.pressed, t.message, t.active], ["Panorama verlassen · Esc", "true", "Ziehen: umschauen · Scrollen: zoomen", true]);
        near(await centrePixel(page), [254, 0, 0, 255], 6, "straight ahead sees the picture");

        // No view rotation while the panorama shows; the canvas consumes its arrow keys.
        await page.keyboard.press("r");
        assert.equal((await page.evaluate(() => window.KestrovaPage.lightbox.state())).rotation, 0);
        await page.focus(".panorama-canvas");
        const look = () => page.evaluate(() => ({ yaw: window.KestrovaPage.lightbox.panorama().renderer.yaw, index: window.KestrovaPage.lightbox.state().index }));
        const before = await look();
        await page.keyboard.press("ArrowRight");
        const after = await look();
        assert.ok(after.yaw > before.yaw, "ArrowRight turns the view");
        assert.equal(after.index, before.index, "and does not step the lightbox");

        // Pitch stops at ±89°, the field of view between 30 and 110.
        const limits = await page.evaluate(() => {
            const r = window.KestrovaPage.lightbox.panorama().renderer;
            r.move(0, 1e6);
            const up = r.pitch;
            for (let i = 0; i < 50; i++) r.zoom(200);
            const wide = r.fov;
            for (let i = 0; i < 50; i++) r.zoom(-200);
            return { up, wide, close: r.fov };
        });
        assert.ok(Math.abs(limits.up - (89 * Math.PI) / 180) < 1e-9);
        assert.deepEqual([limits.wide, limits.close], [110, 30]);

        await page.keyboard.press("Escape");
        t = await toolbar(page);
        assert.deepEqual([t.canvas, t.active, t.open, t.toggle], [0, false, true, "360° ansehen"]);
        await page.keyboard.press("Escape");
        assert.equal((await toolbar(page)).open, false);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a Photo Sphere with its cropped area opens by itself; looking up meets the grey outside the crop", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await addFolder(host, page, folder);
        await openAt(page, "d-gpano.jpg");
        await page.waitForSelector(".panorama-canvas");
        const spec = await page.evaluate(() => window.KestrovaPage.lightbox.panorama().specification);
        assert.deepEqual(spec, { mode: "sphere", automatic: true, crop: [0, 0.25, 1, 0.5], yaw: 0, pitch: 0 });
        near(await centrePixel(page), [0, 255, 1, 255], 6, "the horizon lies inside the crop");
        near(await centrePixel(page, { pitch: (89 * Math.PI) / 180 }), [23, 23, 23, 255], 1, "up is outside the crop");
        near(await centrePixel(page, { pitch: (-89 * Math.PI) / 180 }), [23, 23, 23, 255], 1, "so is down");

        // Leaving releases the context and removes the canvas; the next picture starts flat.
        await page.click(".panorama-toggle");
        assert.equal((await toolbar(page)).canvas, 0);
        await openAt(page, "c-flat.jpg");
        await page.waitForFunction(() => document.getElementById("lightboxImage").naturalWidth === 300 && document.getElementById("lightboxImage").naturalHeight === 200);
        await page.waitForTimeout(300);
        assert.equal((await toolbar(page)).hidden, true, "a 3:2 picture is no panorama");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a wide strip is explored; a busy preview leaves the flat picture with the message; a late answer is dropped", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await addFolder(host, page, folder);
        await openAt(page, "b-wide.jpg");
        await page.waitForFunction(() => !document.querySelector(".panorama-toolbar").hidden);
        assert.equal((await toolbar(page)).toggle, "Panorama erkunden");
        await page.click(".panorama-toggle");
        await page.waitForSelector(".panorama-canvas");
        near(await centrePixel(page), [0, 0, 254, 255], 6, "the strip's middle");
        // Zoomed out fully the whole height shows: nothing outside the strip vertically.
        const clamped = await page.evaluate(() => {
            const r = window.KestrovaPage.lightbox.panorama().renderer;
            r.move(0, -1e6);
            return r.pitch;
        });
        assert.equal(clamped, 0);
        await page.keyboard.press("Escape");

        await page.route("**/__ipc/load_panorama_preview", (route) =>
            route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "Eine Panorama-Vorschau wird bereits geladen. Bitte erneut versuchen." }),
        );
        await page.click(".panorama-toggle");
        await page.waitForFunction((m) => document.querySelector(".panorama-message").textContent === m, UNAVAILABLE);
        let t = await toolbar(page);
        assert.deepEqual([t.canvas, t.active, t.flat, t.toggle], [0, false, true, "Panorama erkunden"]);
        await page.unroute("**/__ipc/load_panorama_preview");

        // The answer for the first picture arrives after the lightbox moved on: nothing opens.
        let release;
        const held = new Promise((resolve) => (release = resolve));
        await page.route("**/__ipc/load_panorama_preview", async (route) => {
            await held;
            await route.continue();
        });
        await page.click(".panorama-toggle");
        assert.equal((await toolbar(page)).toggle, "Abbrechen");
        await openAt(page, "a-sphere.jpg");
        await page.waitForFunction(() => document.querySelector(".panorama-toggle").textContent === "360° ansehen");
        release();
        await page.waitForTimeout(500);
        t = await toolbar(page);
        assert.deepEqual([t.canvas, t.active, t.toggle, t.message], [0, false, "360° ansehen", ""]);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
