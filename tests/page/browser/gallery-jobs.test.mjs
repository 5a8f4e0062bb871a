// Thumbnail requests and the background jobs of an opened folder, against the test host's real commands.
// The page's timers run on playwright's clock; idle callbacks are removed as in WebKitGTK, so the page's
// timer fallback is what runs. Only cases the native side cannot be made to produce are routed.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFile, mkdtemp, realpath, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startHost } from "./harness.mjs";
import { openPage } from "./page-session.mjs";
import { addFolder, recordCalls } from "./sidebar-fixture.mjs";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const bare = (p) => String(p).replace(/^\/+/, "");

async function folderOf(files) {
    const dir = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-jobs-")));
    await files(dir);
    return dir;
}

// Copies of one vips-made picture: distinct files for the native side, made quickly.
async function pictures(dir, count, { name = "p", ext = "jpg", width = 48, height = 32 } = {}) {
    const first = path.join(dir, `${name}000.${ext}`);
    execFileSync("vips", ["black", first, String(width), String(height), "--bands", "3"]);
    for (let i = 1; i < count; i += 1) await copyFile(first, path.join(dir, `${name}${String(i).padStart(3, "0")}.${ext}`));
}

function exifJpeg(file, taken) {
    execFileSync("vips", ["black", file, "40", "30", "--bands", "3"]);
    execFileSync("exiftool", ["-q", "-overwrite_original", `-DateTimeOriginal=${taken}`, file]);
}

// A host of its own per test: the library remembers its last folder and would open it on the next page load.
// folder(files) makes a temporary folder that goes with the host, whatever the outcome.
function hostTest(name, body) {
    test(name, async () => {
        const host = await startHost();
        const made = [];
        const folder = async (files) => {
            const dir = await folderOf(files);
            made.push(dir);
            return dir;
        };
        try {
            await body(host, folder);
        } finally {
            await host.close();
            await Promise.all(made.map((dir) => rm(dir, { recursive: true, force: true })));
        }
    });
}

// lastBackdrop: the backdrop takes the last shown file instead of a random one, so its thumbnail call is
// known and not one of the top tiles' calls.
async function jobsPage(host, { clock = true, viewport = { width: 1200, height: 800 }, lastBackdrop = false } = {}) {
    const session = await openPage(host, {
        languages: ["de-DE"],
        prepare: async (page) => {
            await page.setViewportSize(viewport);
            if (clock) await page.clock.install();
            await page.addInitScript(() => {
                delete window.requestIdleCallback;
                delete window.cancelIdleCallback;
            });
            if (lastBackdrop) await page.addInitScript(() => (Math.random = () => 1 - Number.EPSILON));
        },
    });
    const { page } = session;
    assert.equal(await page.evaluate(() => typeof window.requestIdleCallback), "undefined");
    if (clock) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    trackOpenCalls(page);
    return { ...session, calls: recordCalls(page) };
}

function pill(page) {
    return page.evaluate(() => {
        const el = document.getElementById("scanStatus");
        return {
            hidden: el.hidden,
            text: document.getElementById("scanStatusText").textContent,
            detail: document.getElementById("scanStatusDetail").textContent,
            title: el.title,
            paused: el.classList.contains("is-paused"),
            cancel: !document.getElementById("scanStatusCancel").hidden,
        };
    });
}

// The native calls of each page still waiting for their answer.
const openCalls = new WeakMap();
function trackOpenCalls(page) {
    const open = new Map();
    const finish = (request) => {
        open.get(request)?.();
        open.delete(request);
    };
    page.on("request", (request) => {
        if (!request.url().includes("/__ipc/")) return;
        let answered;
        const promise = new Promise((resolve) => (answered = resolve));
        open.set(request, () => answered());
        request.answered = promise;
    });
    page.on("requestfinished", finish);
    page.on("requestfailed", finish);
    openCalls.set(page, open);
}

// Moves the paused clock in poll steps until done() holds, max steps or, by default, as long as the native
// work behind it takes (a minute and a half at most). After each step the calls it sent are awaited (a call a
// test's route holds back for at most two seconds), so the page's timers do not run ahead of the native
// answers however loaded the machine is; an answer later than that only costs one more step.
async function advanceUntil(page, done, { step = 500, max = Infinity } = {}) {
    const open = openCalls.get(page) ?? new Map();
    const end = Date.now() + 90_000;
    for (let i = 0; i < max && Date.now() < end; i += 1) {
        if (await done()) return true;
        const earlier = new Set(open.keys());
        await page.clock.runFor(step);
        const sent = [...open.keys()].filter((r) => !earlier.has(r)).map((r) => r.answered);
        let timer;
        await Promise.race([Promise.all(sent), new Promise((resolve) => (timer = setTimeout(resolve, sent.length ? 2000 : 40)))]);
        clearTimeout(timer);
        await page.evaluate(() => 0);
    }
    return done();
}

const tilesLoaded = (page) =>
    page.evaluate(() => {
        const imgs = [...document.querySelectorAll(".gallery-item img")];
        return imgs.length > 0 && imgs.every((img) => img.complete && img.naturalWidth > 0 && img.src.includes("__file"));
    });

// Hundreds of sanitizer-built thumbnails on a loaded two-core machine take a minute; a stuck tile never loads.
const LOADING = 120_000;

describe("thumbnail queue against the native thumbnails", () => {
    let many;
    before(async () => {
        many = await folderOf((dir) => pictures(dir, 300));
    });
    after(async () => {
        await rm(many, { recursive: true, force: true });
    });

    hostTest("far tiles are skipped when a slot frees, ask again on return; shared calls and a new cache revision", async (host, folder) => {
        // A random backdrop of a top file would send that file's call past the slots.
        const { page, calls, errors } = await jobsPage(host, { clock: false, lastBackdrop: true });
        // The moment the first tiles exist, every slot is taken and the rest waits in the queue: jump to the end.
        await page.evaluate(() => {
            const grid = document.getElementById("galleryGrid");
            const observer = new MutationObserver(() => {
                if (!grid.querySelector(".gallery-item")) return;
                observer.disconnect();
                window.firstTiles = [...grid.querySelectorAll(".gallery-item")].map((el) => el.dataset.path);
                const area = document.getElementById("gallerySection");
                area.scrollTop = area.scrollHeight;
            });
            observer.observe(grid, { childList: true, subtree: true });
        });
        await addFolder(host, page, many);
        await page.waitForFunction(() => window.firstTiles && document.getElementById("gallerySection").scrollTop > 0);
        await page.waitForFunction(() => {
            const imgs = [...document.querySelectorAll(".gallery-item img")];
            return imgs.length > 0 && imgs.every((img) => img.complete && img.naturalWidth > 0);
        }, null, { timeout: LOADING });
        const slots = await page.evaluate(() => Math.min(32, Math.max(8, navigator.hardwareConcurrency || 8)));
        const firstTiles = await page.evaluate(() => window.firstTiles);
        const asked = (list) => list.filter((p) => calls.of("get_thumbnail").some((c) => c.args.imagePath === bare(p)));
        assert.ok(firstTiles.length > slots, `${firstTiles.length} first tiles`);
        assert.equal(asked(firstTiles).length, slots, "only the calls that held a slot were sent for the top");

        // Back at the top the skipped tiles ask again and load.
        const before = calls.of("get_thumbnail").length;
        // Rows are drawn ahead further than tiles load: only those within 500 px of the view are asked for.
        await page.evaluate(() => (document.getElementById("gallerySection").scrollTop = 0));
        await page.waitForFunction((paths) => {
            const band = document.getElementById("gallerySection").getBoundingClientRect();
            const near = paths.map((p) => document.querySelector(`.gallery-item[data-path="${p}"]`)).filter((el) => {
                const r = el?.getBoundingClientRect();
                return r && r.bottom >= band.top - 500 && r.top <= band.bottom + 500;
            });
            return near.length > 0 && near.every((el) => {
                const img = el.querySelector("img");
                return img && img.complete && img.naturalWidth > 0 && img.src.includes("__file");
            });
        }, firstTiles, { timeout: LOADING });
        assert.ok(calls.of("get_thumbnail").length > before);

        // Two tiles and a preload of one file share one call; a new cache revision asks the native side anew.
        const shared = firstTiles[0];
        const sharedCalls = () => calls.of("get_thumbnail").filter((c) => c.args.imagePath === bare(shared)).length;
        const beforeShared = sharedCalls();
        const answers = await page.evaluate(async (p) => {
            const g = window.KestrovaPage.gallery;
            g.newCacheRevision();
            return Promise.all([g.requestThumbnail(p, () => 0), g.requestThumbnail(p, () => 120), g.requestThumbnail(p)]);
        }, shared);
        assert.equal(new Set(answers).size, 1);
        assert.match(answers[0], /__file/);
        assert.equal(sharedCalls(), beforeShared + 1);
        // The tiles within 500 px of the view, the band in which tiles are asked for.
        await page.evaluate(() => {
            window.nearTiles = () => {
                const band = document.getElementById("gallerySection").getBoundingClientRect();
                return [...document.querySelectorAll(".gallery-item")].filter((el) => {
                    const r = el.getBoundingClientRect();
                    return r.bottom >= band.top - 500 && r.top <= band.bottom + 500;
                });
            };
        });
        const drawn = await page.evaluate(() => window.nearTiles().map((el) => el.dataset.path));
        const beforeRender = calls.of("get_thumbnail").length;
        await page.evaluate(() => {
            window.KestrovaPage.gallery.newCacheRevision();
            window.KestrovaPage.gallery.renderGallery({ keepScroll: true });
        });
        await page.waitForFunction(() => window.nearTiles().every((el) => {
            const img = el.querySelector("img");
            return img.complete && img.naturalWidth > 0;
        }), null, { timeout: LOADING });
        const askedAgain = new Set(calls.of("get_thumbnail").slice(beforeRender).map((c) => c.args.imagePath));
        assert.deepEqual(drawn.filter((p) => !askedAgain.has(bare(p))), [], "every tile near the view asked again");
        assert.deepEqual(errors, []);
    });

    hostTest("a thumbnail address that fails to load is asked for once more (the native answer passes a route that removes the file once)", async (host, folder) => {
        const dir = await folder((d) => pictures(d, 2));
        const { page, calls } = await jobsPage(host, { clock: false });
        let removed = null;
        await page.route("**/__ipc/get_thumbnail", async (route) => {
            const response = await route.fetch();
            if (!removed && JSON.parse(route.request().postData()).imagePath === "p000.jpg") {
                removed = await response.json();
                await rm(removed);
            }
            await route.fulfill({ response });
        });
        await addFolder(host, page, dir);
        await page.waitForFunction(() => {
            const img = document.querySelector('.gallery-item[data-path="p000.jpg"] img');
            return img && img.complete && img.naturalWidth > 0 && img.src.includes("__file");
        }, null, { timeout: 15000 });
        assert.ok(removed?.startsWith(host.cacheDir), removed);
        assert.equal(calls.of("get_thumbnail").filter((c) => c.args.imagePath === "p000.jpg").length, 2);
        const src = await page.evaluate(() => decodeURIComponent(document.querySelector('.gallery-item[data-path="p000.jpg"] img').src));
        assert.ok(src.includes(host.cacheDir), "the second answer's thumbnail, not the fallback");
    });

    hostTest("a call that takes longer than a second gives its slot back (routed: the native side is never that slow)", async (host, folder) => {
        const small = await folder((dir) => pictures(dir, 40));
        const { page, calls } = await jobsPage(host);
        const held = [];
        let holding = true;
        await page.route("**/__ipc/get_thumbnail", (route) => (holding ? held.push(route) : route.continue()));
        const slots = await page.evaluate(() => Math.min(32, Math.max(8, navigator.hardwareConcurrency || 8)));
        await addFolder(host, page, small);
        const sent = () => calls.of("get_thumbnail").length;
        await page.waitForFunction((n) => document.querySelectorAll(".gallery-item img.thumb-loading").length > n, slots);
        await sleep(200);
        assert.equal(sent(), slots, "every slot holds an unanswered call");
        await page.clock.runFor(999);
        await sleep(200);
        assert.equal(sent(), slots);
        await page.clock.runFor(1);
        await advanceUntil(page, async () => sent() >= 2 * slots, { step: 0, max: 20 });
        assert.equal(sent(), 2 * slots, "the slow calls still run, the next ones started beside them");
        holding = false;
        for (const route of held.splice(0)) await route.continue();
        assert.ok(await advanceUntil(page, () => tilesLoaded(page), { step: 1000 }), "every tile loads in the end");
    });
});

describe("background jobs in the status pill", () => {

    hostTest("a real pre-generation with a broken file ends with the error count and hides after six seconds", async (host, folder) => {
        // Large pictures keep the job running long enough to be seen; a small view leaves most to the job.
        const dir = await folder(async (d) => {
            await pictures(d, 24, { ext: "png", width: 3000, height: 2000 });
            await writeFile(path.join(d, "kaputt.jpg"), "kein JPEG");
        });
        const { page, calls } = await jobsPage(host, { viewport: { width: 700, height: 500 } });
        // The last poll's answer may arrive while a clock step is still running its timers, so the hiding is
        // timed from the page clock's moment at which the pill turned done, not from the step that saw it.
        await page.evaluate(() => {
            const text = document.getElementById("scanStatusText");
            new MutationObserver(() => {
                if (text.textContent === "Vorschauen fertig") window.pillDoneAt ??= Date.now();
            }).observe(text, { childList: true, characterData: true, subtree: true });
        });
        await addFolder(host, page, dir);
        assert.ok(await advanceUntil(page, async () => calls.of("pregenerate_thumbnails").length > 0, { step: 50 }));
        assert.equal(calls.of("pregenerate_thumbnails").length, 1);
        assert.deepEqual(calls.of("pregenerate_thumbnails")[0].args, { basePath: dir, maxSize: 512 });
        const seen = [];
        assert.ok(await advanceUntil(page, async () => {
            const p = await pill(page);
            seen.push(p.text);
            return p.text === "Vorschauen fertig";
        }), `pill texts: ${[...new Set(seen)].join(" | ")}`);
        assert.ok(seen.some((t) => /^Vorschauen \d+ \/ 25$/.test(t)), "the running job was shown with its count");
        const done = await pill(page);
        assert.deepEqual({ ...done, title: undefined }, { hidden: false, text: "Vorschauen fertig", detail: "1 Fehler", title: undefined, paused: true, cancel: false });
        assert.equal(done.title, "Vorschauen fertig · 1 Fehler");
        const polls = calls.of("get_thumbnail_progress").length;
        const shownFor = await page.evaluate(() => Date.now() - window.pillDoneAt);
        assert.ok(shownFor >= 0 && shownFor < 5999, `done for ${shownFor} ms when seen`);
        await page.clock.runFor(5999 - shownFor);
        assert.equal((await pill(page)).hidden, false);
        await page.clock.runFor(1);
        assert.equal((await pill(page)).hidden, true);
        assert.equal(calls.of("get_thumbnail_progress").length, polls, "polling stopped with the job");
        // The broken file's own thumbnail call failed too: its tile falls back to the source file's address, and
        // when that cannot be decoded either, to the drawn card of an unreadable picture.
        const brokenTile = await page.evaluate(() => document.querySelector('.gallery-item[data-path="kaputt.jpg"] img')?.src ?? null);
        assert.ok(
            brokenTile &&
                (decodeURIComponent(brokenTile).includes(path.join(dir, "kaputt.jpg")) || brokenTile.startsWith("data:image/svg+xml")),
            brokenTile,
        );
    });

    hostTest("a real pre-generation that ends before the first poll still reports its broken file", async (host, folder) => {
        const dir = await folder(async (d) => {
            await pictures(d, 3);
            await writeFile(path.join(d, "kaputt.jpg"), "kein JPEG");
        });
        const { page, calls } = await jobsPage(host);
        await addFolder(host, page, dir);
        assert.ok(await advanceUntil(page, async () => calls.of("pregenerate_thumbnails").length === 1, { step: 50 }));
        await host.waitForOutput(/\[perf\] thumbnail_pregeneration: outcome=finished files=4 .*failed=1 /, 15000);
        assert.equal(calls.of("get_thumbnail_progress").length, 0, "the job ended unseen");
        assert.ok(await advanceUntil(page, async () => (await pill(page)).text === "Vorschauen fertig"));
        assert.equal((await pill(page)).detail, "1 Fehler");
        assert.equal(calls.of("get_thumbnail_progress").length, 1);
    });

    hostTest("a job that never reports running stops polling after eleven idle polls (routed)", async (host, folder) => {
        const dir = await folder((d) => pictures(d, 3));
        const { page, calls } = await jobsPage(host);
        await page.route("**/__ipc/pregenerate_thumbnails", () => {});
        await page.route("**/__ipc/get_thumbnail_progress", (route) =>
            route.fulfill({ contentType: "application/json", body: JSON.stringify({ is_running: false, current: 0, total: 0, failed: 0 }) }));
        await addFolder(host, page, dir);
        assert.ok(await advanceUntil(page, async () => (await pill(page)).text === "Suche Dateien…", { step: 50 }));
        assert.equal((await pill(page)).cancel, true);
        assert.ok(await advanceUntil(page, async () => (await pill(page)).hidden));
        assert.equal(calls.of("get_thumbnail_progress").length, 11);
        await advanceUntil(page, async () => false, { max: 6 });
        assert.equal(calls.of("get_thumbnail_progress").length, 11);
    });

    hostTest("a budget pause shows the paused pill, stops polling, and visible tiles still load (routed progress)", async (host, folder) => {
        const dir = await folder((d) => pictures(d, 6));
        const { page, calls } = await jobsPage(host);
        const answers = [
            { is_running: true, current: 2, total: 10, failed: 0 },
            { is_running: false, current: 3, total: 10, failed: 0, paused: "budget" },
        ];
        await page.route("**/__ipc/get_thumbnail_progress", (route) =>
            route.fulfill({ contentType: "application/json", body: JSON.stringify(answers.shift() ?? { is_running: false }) }));
        await addFolder(host, page, dir);
        assert.ok(await advanceUntil(page, async () => (await pill(page)).text.startsWith("Vorschauen pausiert")));
        const paused = await pill(page);
        assert.deepEqual({ text: paused.text, paused: paused.paused, cancel: paused.cancel, hidden: paused.hidden }, {
            text: "Vorschauen pausiert – Speicherlimit", paused: true, cancel: false, hidden: false,
        });
        assert.match(paused.title, /^Das Limit des Vorschau-Caches ist erreicht \(3 \/ 10\)\. Sichtbare Bilder erhalten weiterhin Vorschauen\./);
        const polls = calls.of("get_thumbnail_progress").length;
        await advanceUntil(page, async () => false, { step: 1000, max: 8 });
        assert.equal(calls.of("get_thumbnail_progress").length, polls);
        assert.equal((await pill(page)).text, "Vorschauen pausiert – Speicherlimit", "the paused pill stays");
        assert.ok(await tilesLoaded(page));
    });

    hostTest("a progress answer that arrives after the document was wiped for a reload is dropped (routed)", async (host, folder) => {
        const dir = await folder((d) => pictures(d, 3));
        const { page, errors } = await jobsPage(host);
        const held = [];
        await page.route("**/__ipc/get_thumbnail_progress", (route) => held.push(route));
        await addFolder(host, page, dir);
        assert.ok(await advanceUntil(page, async () => held.length > 0, { step: 50 }));
        // The first half of the native wipe-and-reload script; the reload follows a moment later.
        await page.evaluate(() => document.documentElement.replaceChildren());
        await held[0].fulfill({ contentType: "application/json", body: JSON.stringify({ is_running: true, current: 1, total: 3, failed: 0 }) });
        assert.ok(await advanceUntil(page, async () => held.length > 1 || errors.length > 0));
        assert.deepEqual(errors, []);
        assert.equal(held.length, 2, "polling goes on until the reload");
    });

    hostTest("EXIF indexing finishing rescans the folder, re-sorts by capture date, then pre-generates", async (host, folder) => {
        // Made oldest capture last, seconds apart, so the file times order them the other way round until the
        // indexed capture dates arrive.
        const dir = await folder(async (d) => {
            exifJpeg(path.join(d, "a-2023.jpg"), "2023:05:01 10:00:00");
            await sleep(1100);
            exifJpeg(path.join(d, "b-2021.jpg"), "2021:05:01 10:00:00");
            await sleep(1100);
            exifJpeg(path.join(d, "c-2019.jpg"), "2019:05:01 10:00:00");
        });
        const { page, calls } = await jobsPage(host);
        await addFolder(host, page, dir);
        const shownOrder = () => page.evaluate(() => window.KestrovaPage.state.shownFiles.map((f) => f.name));
        assert.deepEqual(await shownOrder(), ["c-2019.jpg", "b-2021.jpg", "a-2023.jpg"], "before indexing: newest file first");
        assert.equal((await pill(page)).text, "Aufnahmedaten 0 / 3");
        assert.ok(await advanceUntil(page, async () => calls.of("pregenerate_thumbnails").length > 0));
        const order = calls.all.map((c) => c.command).filter((c) => ["scan_directory", "start_exif_indexing", "get_exif_indexing_progress", "pregenerate_thumbnails"].includes(c));
        const firstPregen = order.indexOf("pregenerate_thumbnails");
        assert.deepEqual(order.slice(0, 2), ["scan_directory", "start_exif_indexing"]);
        assert.equal(order.lastIndexOf("scan_directory", firstPregen), firstPregen - 1, "the rescan comes right before the pre-generation");
        assert.ok(order.slice(2, firstPregen - 1).every((c) => c === "get_exif_indexing_progress"));
        assert.equal(calls.of("scan_directory").length, 2);
        assert.deepEqual(await shownOrder(), ["a-2023.jpg", "b-2021.jpg", "c-2019.jpg"]);
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.selectedFolder), "/");
        // A pre-generation without failures ends by hiding the pill.
        assert.ok(await advanceUntil(page, async () => (await pill(page)).hidden));
        assert.ok(calls.of("get_thumbnail_progress").length > 0);
    });

    hostTest("cancelling the EXIF indexing shows its done pill and starts no pre-generation", async (host, folder) => {
        const dir = await folder(async (d) => {
            for (const year of [2018, 2019, 2020]) exifJpeg(path.join(d, `${year}.jpg`), `${year}:01:02 03:04:05`);
        });
        const { page, calls } = await jobsPage(host);
        await addFolder(host, page, dir);
        assert.equal((await pill(page)).cancel, true);
        const cancels = calls.of("cancel_exif_indexing").length;
        await page.click("#scanStatusCancel");
        const done = await pill(page);
        assert.deepEqual([done.text, done.detail, done.hidden, done.cancel], ["Aufnahmedaten abgebrochen", "Erneutes Öffnen des Ordners setzt fort.", false, false]);
        assert.ok(await advanceUntil(page, async () => calls.of("cancel_exif_indexing").length === cancels + 1, { step: 0, max: 20 }));
        await page.clock.runFor(5999);
        assert.equal((await pill(page)).text, "Aufnahmedaten abgebrochen");
        await page.clock.runFor(1);
        assert.equal((await pill(page)).hidden, true);
        await advanceUntil(page, async () => false, { max: 6 });
        assert.equal(calls.of("pregenerate_thumbnails").length, 0);
        assert.equal(calls.of("get_exif_indexing_progress").length, 0);
    });

    hostTest("opening another folder stops the first folder's jobs before its scan", async (host, folder) => {
        const first = await folder(async (d) => {
            for (const year of [2015, 2016, 2017]) exifJpeg(path.join(d, `${year}.jpg`), `${year}:01:02 03:04:05`);
        });
        // Text files await no capture data, so any EXIF poll afterwards would be the first folder's.
        const second = await folder(async (d) => {
            await writeFile(path.join(d, "notes.txt"), "eins");
            await writeFile(path.join(d, "todo.txt"), "zwei");
        });
        const { page, calls } = await jobsPage(host);
        await addFolder(host, page, first);
        assert.equal((await pill(page)).text, "Aufnahmedaten 0 / 3");
        calls.clear();
        await addFolder(host, page, second);
        const commands = calls.all.map((c) => c.command);
        const scan = commands.indexOf("prepare_directory_scan");
        assert.ok(scan > 0);
        for (const cancel of ["cancel_thumbnail_preparation", "cancel_exif_indexing"]) {
            const at = commands.indexOf(cancel);
            assert.ok(at >= 0 && at < scan, `${cancel} before the new scan: ${commands.join(" ")}`);
        }
        assert.ok(await advanceUntil(page, async () => calls.of("pregenerate_thumbnails").length === 1));
        assert.equal(calls.of("pregenerate_thumbnails")[0].args.basePath, second);
        assert.equal(calls.of("get_exif_indexing_progress").length, 0, "the first folder's indexing is no longer polled");
    });

    hostTest("the scan and scroll timing records reach the native diagnostics", async (host, folder) => {
        const dir = await folder((d) => pictures(d, 120));
        const { page } = await jobsPage(host, { clock: false });
        await addFolder(host, page, dir);
        await host.waitForOutput(/\[perf\]\[ui\] gallery_visible: window=main files=120 /, 10000);
        await page.waitForFunction(() => document.querySelectorAll(".gallery-item img").length > 0);
        await page.mouse.move(500, 400);
        for (let i = 0; i < 10; i += 1) {
            await page.mouse.wheel(0, 400);
            await sleep(30);
        }
        await host.waitForOutput(/\[perf\]\[ui\] gallery_scroll: window=main .*frames=\d+/, 15000);
        await page.evaluate(() => window.KestrovaPage.lightbox.open({ files: window.KestrovaPage.state.shownFiles, index: 0 }));
        await host.waitForOutput(/\[perf\]\[ui\] lightbox_image: window=main .*kind=open .*mp=0\.0/, 10000);
        await page.keyboard.press("ArrowRight");
        await host.waitForOutput(/\[perf\]\[ui\] lightbox_image: window=main .*kind=next /, 10000);
        assert.equal(host.output.filter((l) => l.includes("[perf][ui] lightbox_image:")).length, 2, "one record per image shown");
    });
});
