import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, readdir, readFile, realpath, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder, recordCalls } from "./sidebar-fixture.mjs";

// The orientation as an independent reader reports it ("" without one).
const orientation = (file) => execFileSync("exiftool", ["-n", "-s3", "-Orientation", file]).toString().trim();

async function until(condition, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    while (!condition()) {
        if (Date.now() > end) throw new Error("condition not reached");
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// The rating as the folder's record file holds it (0 when the key is absent). Read from the file rather than
// through a scan of the test's own: the page's watcher reloads the folder after the rotation rewrote the photo,
// and scans of one window supersede each other.
async function storedRating(folder, key) {
    const records = JSON.parse(await readFile(path.join(folder, ".doverizoriv-cache.json"), "utf8"));
    return records[key]?.rating ?? 0;
}

// The page's own work after a folder changed (a watcher reload, EXIF indexing of the changed file, its rescan)
// ends with the pre-generation; waiting for it keeps stale scan answers from racing the rating checks.
const jobsSettled = (page) => page.waitForRequest((r) => r.url().endsWith("/__ipc/pregenerate_thumbnails"), { timeout: 30000 });

describe("rotation and rating through the real commands", () => {
    const host = suiteHost();
    let folder;
    before(async () => {
        folder = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-metadata-")));
        execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", path.join(folder, "photo.jpg")]);
    });
    after(async () => {
        if (folder) await rm(folder, { recursive: true, force: true });
    });

    test("a saved rotation turns the file and the lightbox reloads it; a rating is stored in the record file", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        const opened = jobsSettled(page);
        await addFolder(host, page, folder);
        await opened;
        await page.evaluate(() => window.KestrovaPage.lightbox.open({ files: window.KestrovaPage.state.shownFiles, index: 0 }));
        await page.waitForFunction(() => document.getElementById("lightboxImage").naturalWidth === 160);
        const before = await page.locator("#lightboxImage").getAttribute("src");
        assert.equal(orientation(path.join(folder, "photo.jpg")), "");

        await page.waitForFunction(() => document.querySelector(".gallery-item img")?.complete);
        const thumbnailsBefore = calls.of("get_thumbnail").length;
        assert.ok(thumbnailsBefore > 0);
        const watcherReloaded = page
            .waitForSelector(".toast-notification.success >> text=Gallery updated automatically.", { timeout: 20000 })
            .then(() => {});
        const jobsBefore = calls.of("pregenerate_thumbnails").length;
        await page.keyboard.press("Shift+R");
        await page.click("#lightboxSaveRotation");
        await page.click("#consentConfirmBtn");
        await page.waitForSelector(".toast-notification.success");
        assert.equal(await page.locator(".toast-notification.success").textContent(), "Rotation saved losslessly in the image properties.");
        const [rotation] = calls.of("save_image_rotation").map((c) => c.args);
        const [preflight] = calls.of("preflight_metadata_write").map((c) => c.args);
        assert.deepEqual(preflight, { basePath: folder, metadataMap: { "photo.jpg": {} } });
        assert.deepEqual(Object.keys(rotation.revision), ["sizeBytes", "modifiedMs"]);
        assert.deepEqual({ ...rotation, revision: undefined }, { basePath: folder, imagePath: "photo.jpg", quarterTurns: 3, revision: undefined });
        // The turn was backed up first: its run holds the bytes before it.
        const runs = await readdir(path.join(folder, ".kestrova-metadata-backups"));
        assert.equal(runs.length, 1);
        assert.equal(orientation(path.join(folder, ".kestrova-metadata-backups", runs[0], "photo.jpg")), "");
        assert.equal(orientation(path.join(folder, "photo.jpg")), "8");

        const reloaded = await page.locator("#lightboxImage").getAttribute("src");
        assert.notEqual(reloaded, before);
        assert.match(reloaded, /[?&]mtime=\d+/);
        await page.waitForFunction(() => document.getElementById("lightboxImage").complete && document.getElementById("lightboxImage").naturalWidth > 0);
        assert.equal((await page.evaluate(() => window.KestrovaPage.lightbox.state())).rotation, 0);
        // The gallery forgot the tile's thumbnail and asks for it again.
        await until(() => calls.of("get_thumbnail").length > thumbnailsBefore);

        await watcherReloaded;
        // The reload's background jobs may start before the toast is seen: counted, not awaited as the next request.
        await until(() => calls.of("pregenerate_thumbnails").length > jobsBefore);
        await page.keyboard.press("3");
        await page.waitForFunction(() => window.KestrovaPage.state.shownFiles[0].rating === 3);
        assert.deepEqual(calls.of("set_image_rating").map((c) => c.args), [{ basePath: folder, imagePath: "photo.jpg", rating: 3 }]);
        assert.equal(await storedRating(folder, "photo.jpg"), 3);

        const removed = page.waitForResponse((r) => r.url().endsWith("/__ipc/set_image_rating"));
        await page.keyboard.press("0");
        await removed;
        await page.waitForFunction(() => !window.KestrovaPage.state.shownFiles[0].rating);
        assert.deepEqual(calls.of("set_image_rating")[1].args, { basePath: folder, imagePath: "photo.jpg", rating: 0 });
        assert.equal(await storedRating(folder, "photo.jpg"), 0);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
