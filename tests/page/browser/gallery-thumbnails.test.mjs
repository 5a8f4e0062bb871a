import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { link, mkdtemp, realpath, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startHost } from "./harness.mjs";
import { openPage, suiteHost } from "./page-session.mjs";
import { notePictureWrites } from "./picture-writes.mjs";

// A library of 240 (or count) hard links to one small JPEG, added from another window: a page opened
// afterwards opens it at its start and scans it once.
async function linkedLibrary(own, name, count = 240) {
    const library = await realpath(await mkdtemp(path.join(tmpdir(), `kestrova-gallery-${name}-`)));
    execFileSync("vips", ["black", path.join(library, "source.jpg"), "64", "48"]);
    for (let i = 1; i < count; i += 1) await link(path.join(library, "source.jpg"), path.join(library, `p${String(i).padStart(3, "0")}.jpg`));
    const adder = await openPage(own, { label: "adder" });
    await own.queueDialog("folder", library);
    const picked = await own.invoke(adder.page, "open_folder_dialog", {});
    await own.invoke(adder.page, "add_library_folder", { path: picked.value ?? library });
    await adder.page.close();
    return library;
}

// The scan's answer, which draws the gallery anew from the top.
const scanned = (page, library, count = 240) =>
    page.waitForFunction(([dir, count]) => {
        const state = window.KestrovaPage.state;
        return state.currentLibraryFolder === dir && state.galleryData?.folderStructure && state.shownFiles.length === count;
    }, [library, count], { timeout: 20000 });

// A page of a host of its own on a fresh linked library, 1500 × 900; both are removed afterwards. prepare(page)
// runs before the page loads.
async function withLinkedLibrary(name, body, { count = 240, prepare = null } = {}) {
    const own = await startHost();
    let library = null;
    try {
        library = await linkedLibrary(own, name, count);
        const { page, errors } = await openPage(own, { prepare });
        await page.setViewportSize({ width: 1500, height: 900 });
        await body({ own, page, errors, library });
    } finally {
        await own.close();
        if (library) await rm(library, { recursive: true, force: true });
    }
}

// Every image in the view shows a loaded picture.
const picturesSettled = (page) =>
    page.waitForFunction(() => {
        const area = document.getElementById("gallerySection").getBoundingClientRect();
        return [...document.querySelectorAll(".gallery-item img")].every((img) => {
            const r = img.getBoundingClientRect();
            const visible = r.bottom > area.top && r.top < area.bottom;
            return !visible || (img.complete && img.naturalWidth > 0 && !img.classList.contains("thumb-loading") && !img.classList.contains("thumb-pending"));
        });
    }, null, { timeout: 20000 });

// The capture data are indexed: each batch of it rescans and draws the gallery anew.
const indexed = (page) =>
    page.waitForFunction(() => {
        const pill = document.getElementById("scanStatus");
        return !(pill?.hidden === false && /^(Capture data|Aufnahmedaten)/.test(document.getElementById("scanStatusText")?.textContent ?? ""));
    }, null, { timeout: 20000 });

// What every tile in the view shows, beside the thumbnail address of its own file and whether its image is
// the one noted in window.earlier.
const tilesInView = (page) =>
    page.evaluate(async () => {
        const area = document.getElementById("gallerySection").getBoundingClientRect();
        const out = [];
        for (const tile of document.querySelectorAll(".gallery-item")) {
            const r = tile.getBoundingClientRect();
            if (r.bottom <= area.top || r.top >= area.bottom) continue;
            const img = tile.querySelector("img");
            const own = await window.KestrovaPage.gallery.requestThumbnail(tile.dataset.path);
            out.push({ path: tile.dataset.path, src: img.getAttribute("src"), own, alt: img.alt, earlier: window.earlier?.get(tile.dataset.path) === img });
        }
        return out;
    });

// Every file's preview made and its address known, as in a library opened before: previews made while the
// view moves come after their tiles on a loaded machine, before any warm image or picture of them.
const previewsMade = (page) =>
    page.evaluate(() => Promise.all(window.KestrovaPage.state.shownFiles.map((f) => window.KestrovaPage.gallery.requestThumbnail(f.path))));

// Picture bodies held from the start (or from hold()), then let through at once by release(), or failed by
// fail() with those asked for afterwards let through.
async function holdPictures(page, from = true) {
    const held = [];
    let holding = from;
    await page.route("**/__file/**", (route) => (holding ? held.push(route) : route.continue()));
    const end = async (how) => {
        holding = false;
        for (const route of held.splice(0)) await how(route).catch(() => {});
    };
    return {
        hold: () => (holding = true),
        release: () => end((route) => route.continue()),
        fail: () => end((route) => route.abort()),
    };
}

// A scanned library with its pictures in view shown, its capture data indexed and its previews made; its picture
// bodies are held from hold() on.
async function readyLibrary(page, library) {
    const pictures = await holdPictures(page, false);
    await scanned(page, library);
    await picturesSettled(page);
    await indexed(page);
    await previewsMade(page);
    return pictures;
}

// Once the pictures are there, every tile in the view shows its own file's picture, whatever its element
// loaded before.
async function assertOwnPictures(page) {
    await picturesSettled(page);
    const tiles = await tilesInView(page);
    assert.ok(tiles.length >= 10, `tiles in view: ${tiles.length}`);
    for (const t of tiles) {
        assert.equal(t.src, t.own, `${t.path} shows its own thumbnail`);
        assert.equal(t.alt, t.path.split("/").pop());
    }
}

describe("gallery tiles with real thumbnails", () => {
    const host = suiteHost();
    let folder;
    before(async () => {
        folder = await mkdtemp(path.join(tmpdir(), "kestrova-gallery-"));
        execFileSync("vips", ["black", path.join(folder, "a.png"), "64", "48"]);
        execFileSync("vips", ["copy", path.join(folder, "a.png"), path.join(folder, "b.jpg")]);
    });
    after(async () => {
        if (folder) await rm(folder, { recursive: true, force: true });
    });

    test("tiles load thumbnails through get_thumbnail, one call per file", async () => {
        const { page, commands, errors } = await openPage(host);
        await host.queueDialog("folder", folder);
        const picked = await host.invoke(page, "open_folder_dialog", {});
        assert.equal(picked.ok, true, picked.error);
        const added = await host.invoke(page, "add_library_folder", { path: picked.value ?? folder });
        assert.equal(added.ok, true, added.error);
        const file = (name, ext) => ({ name, path: `/${name}`, createdAt: 1_700_000_000, modifiedAt: 0, fileCreatedAt: 0, rating: 0, fileKind: "image", fileExtension: ext });
        await page.evaluate(([base, files]) => {
            window.KestrovaPage.gallery.show({ folderStructure: { name: "Root", path: "/", children: [] }, images: { "/": files }, exifPending: 0 }, { basePath: base });
            // A preload of a shown file shares the tile's call.
            window.KestrovaPage.gallery.requestThumbnail("/a.png");
        }, [folder, [file("a.png", "png"), file("b.jpg", "jpg")]]);
        await page.waitForFunction(() => [...document.querySelectorAll(".gallery-item img")].every((img) => img.complete && img.naturalWidth > 0), null, { timeout: 15000 });
        assert.equal(commands.filter((c) => c === "get_thumbnail").length, 2);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a render keeps the tiles' loaded images; a new cache revision or a changed file loads them again", async () => {
        // A host of its own: with the suite's, the page reopens the folder of the test before and its scan
        // re-shows the gallery as a new library in the middle of the checks.
        const own = await startHost();
        try {
            const { page, commands, errors } = await openPage(own);
            await own.queueDialog("folder", folder);
            const picked = await own.invoke(page, "open_folder_dialog", {});
            await own.invoke(page, "add_library_folder", { path: picked.value ?? folder });
            const file = (name, ext, modifiedAt = 0) => ({ name, path: `/${name}`, createdAt: 1_700_000_000, modifiedAt, fileCreatedAt: 0, rating: 0, fileKind: "image", fileExtension: ext });
            const loaded = () => page.waitForFunction(() => [...document.querySelectorAll(".gallery-item img")].every((img) => img.complete && img.naturalWidth > 0), null, { timeout: 15000 });
            await page.evaluate(([base, files]) => {
                window.KestrovaPage.gallery.show({ folderStructure: { name: "Root", path: "/", children: [] }, images: { "/": files }, exifPending: 0 }, { basePath: base });
            }, [folder, [file("a.png", "png"), file("b.jpg", "jpg")]]);
            await loaded();
            await page.evaluate(() => {
                window.keptBefore = [...document.querySelectorAll(".gallery-item img")];
            });
            const sameImages = () => page.evaluate(() => [...document.querySelectorAll(".gallery-item img")].map((img) => window.keptBefore.includes(img)));
            const calls = () => commands.filter((c) => c === "get_thumbnail").length;
            const before = calls();

            // A plain render and a background rescan of the same files: the same elements, nothing asked again.
            await page.evaluate(() => window.KestrovaPage.gallery.renderGallery());
            assert.deepEqual(await sameImages(), [true, true]);
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            assert.equal(calls(), before);
            await page.evaluate(([files]) => {
                window.KestrovaPage.gallery.show({ folderStructure: { name: "Root", path: "/", children: [] }, images: { "/": files }, exifPending: 0 }, { background: true });
            }, [[file("a.png", "png"), file("b.jpg", "jpg", 5)]]);
            assert.deepEqual(await sameImages(), [true, false], "b.jpg changed on disk and needs its new thumbnail");
            await loaded();

            // Dropped thumbnails (the cache was cleared) are never shown from the old elements.
            await page.evaluate(() => {
                window.keptBefore = [...document.querySelectorAll(".gallery-item img")];
                window.KestrovaPage.gallery.newCacheRevision();
                window.KestrovaPage.gallery.renderGallery();
            });
            assert.deepEqual(await sameImages(), [false, false]);
            await loaded();
            assert.deepEqual(errors, []);
            await page.close();
        } finally {
            await own.close();
        }
    });

    test("tiles scrolled away and back take over their warm images, each showing its own file's thumbnail", async () => {
        await withLinkedLibrary("warm", async ({ page, errors, library }) => {
            await scanned(page, library);
            const scrollTo = (target) =>
                page.evaluate(async (target) => {
                    const area = document.getElementById("gallerySection");
                    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
                    // In steps, so the rows on the way are refilled with other files.
                    const from = area.scrollTop;
                    for (let step = 1; step <= 30; step += 1) {
                        area.scrollTop = from + ((target - from) * step) / 30;
                        await frame();
                        await frame();
                    }
                }, target);
            await picturesSettled(page);
            await page.evaluate(() => {
                window.earlier = new Map([...document.querySelectorAll(".gallery-item")].map((tile) => [tile.dataset.path, tile.querySelector("img")]));
            });
            const top = await tilesInView(page);
            assert.ok(top.length >= 10, `tiles in view: ${top.length}`);

            await scrollTo(4000);
            await picturesSettled(page);
            const far = await tilesInView(page);
            assert.ok(far.every((t) => !top.some((u) => u.path === t.path)), "the view left the first rows");
            await scrollTo(0);
            await picturesSettled(page);
            const back = await tilesInView(page);
            const paths = (tiles) => tiles.map((t) => t.path).sort();
            assert.deepEqual(paths(back), paths(top));
            for (const t of [...far, ...back]) {
                assert.equal(t.src, t.own, `${t.path} shows its own thumbnail`);
                assert.equal(t.alt, t.path.split("/").pop());
            }
            // Rows refilled with other files on the way down kept their images warm: back up, their tiles hold
            // their first images again instead of loading them anew (rows the view dropped start afresh).
            const again = back.filter((t) => t.earlier).length;
            assert.ok(again >= 6, `tiles back with their first images: ${again} of ${back.length}`);
            assert.deepEqual(errors, []);
            await page.close();
        });
    });

    test("a tile that takes another file gives up the picture still on its way, then shows its own", async () => {
        // Picture bodies are held from before the page loads until the view has moved on, so the pictures of
        // the rows it passes are still on their way when their tiles take other files. A body asked for before
        // the hold would load while the view moves, and a loaded picture rightly stays warm under its address.
        let pictures = null;
        await withLinkedLibrary("given-up", async ({ page, errors, library }) => {
            await scanned(page, library);
            await page.waitForFunction(() => document.querySelectorAll(".gallery-item img[src]").length >= 10, null, { timeout: 20000 });
            // What the page did with each image that showed a loading picture on the way, not when the browser
            // reports a load cancelled. A rescan that draws the gallery anew drops whole tiles (their images
            // stay in them); a tile that takes another file puts a fresh image in place of its old one.
            const fate = await page.evaluate(async () => {
                const area = document.getElementById("gallerySection");
                const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
                const seen = new Set();
                const note = () => {
                    for (const img of document.querySelectorAll(".gallery-item img[src]")) if (!img.complete) seen.add(img);
                };
                for (let step = 1; step <= 30; step += 1) {
                    note();
                    area.scrollTop = (4000 * step) / 30;
                    await frame();
                    await frame();
                }
                const replaced = [...seen].filter((img) => img.parentElement === null);
                return { seen: seen.size, replaced: replaced.length, addressed: replaced.map((img) => img.getAttribute("src")).filter((src) => src !== null) };
            });
            assert.ok(fate.replaced >= 6, `loading images their tiles replaced: ${fate.replaced} of ${fate.seen}`);
            // An image given up keeps no address, so its body is no longer fetched ahead of the pictures in view.
            assert.deepEqual(fate.addressed, [], "replaced images still holding their address");
            await pictures.release();
            await assertOwnPictures(page);
            assert.deepEqual(errors, []);
            await page.close();
        }, { prepare: async (page) => (pictures = await holdPictures(page)) });
    });

    const scrollInSteps = (page, from, to, steps) =>
        page.evaluate(async ([from, to, steps]) => {
            const area = document.getElementById("gallerySection");
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            for (let step = 1; step <= steps; step += 1) {
                area.scrollTop = from + ((to - from) * step) / steps;
                await frame();
                await frame();
                await new Promise((r) => setTimeout(r, 60));
            }
        }, [from, to, steps]);

    // Bodies are held once the scan and its follow-up rescans are drawn (a rescan draws tiles anew, which load
    // their pictures again), so the warm images ahead of the view are still loading when their tiles come as
    // the view moves a few rows down. The picture writes are noted from the hold on; the images those tiles
    // took are window.taken.
    async function warmOnTheWay(page, library) {
        const pictures = await readyLibrary(page, library);
        pictures.hold();
        await notePictureWrites(page);
        await scrollInSteps(page, 0, 1800, 15);
        const taken = await page.evaluate(() => {
            const warm = new Set(window.pictureWrites.filter((w) => w.warm).map((w) => w.img));
            window.taken = [...document.querySelectorAll(".gallery-item img")].filter((img) => warm.has(img) && !img.complete);
            return window.taken.length;
        });
        assert.ok(taken >= 6, `tiles holding a warm image still on its way: ${taken}`);
        return pictures;
    }

    test("tiles take warm images still on their way instead of loading the address again, and show their own files", async () => {
        await withLinkedLibrary("on-the-way", async ({ page, errors, library }) => {
            const pictures = await warmOnTheWay(page, library);
            const twice = await page.evaluate(() => {
                const seen = new Set();
                const again = [];
                for (const w of window.pictureWrites) {
                    if (seen.has(w.url)) again.push(w.url);
                    seen.add(w.url);
                }
                return again;
            });
            assert.deepEqual(twice, [], "addresses loaded a second time");
            await pictures.release();
            await assertOwnPictures(page);
            assert.deepEqual(errors, []);
            await page.close();
        });
    });

    test("a warm image whose picture fails on its way is asked for again by its tile, which shows its own file", async () => {
        await withLinkedLibrary("warm-failed", async ({ page, errors, library }) => {
            const pictures = await warmOnTheWay(page, library);
            await pictures.fail();
            // The tiles that took them lie mostly in the rows kept below the view: it moves on to them.
            await scrollInSteps(page, 1800, 2400, 3);
            const shown = await page.evaluate(() => {
                const area = document.getElementById("gallerySection").getBoundingClientRect();
                return window.taken.filter((img) => {
                    const r = img.getBoundingClientRect();
                    return img.isConnected && r.bottom > area.top && r.top < area.bottom;
                }).length;
            });
            assert.ok(shown >= 3, `tiles in view that took a warm image which failed: ${shown}`);
            await assertOwnPictures(page);
            assert.deepEqual(errors, []);
            await page.close();
        });
    });

    test("answers that land after their tiles were drawn anew or took other files go only to the tiles in the page", async () => {
        await withLinkedLibrary("late-answers", async ({ page, errors, library }) => {
            await scanned(page, library);
            await picturesSettled(page);
            await indexed(page);
            // Thumbnail answers are held while the tiles that asked for them are drawn anew twice and the view
            // moves a few rows (rows refilled with other files); a new cache revision makes every tile ask.
            const held = [];
            let holding = true;
            await page.route("**/__ipc/get_thumbnail", (route) => (holding ? held.push(route) : route.continue()));
            await notePictureWrites(page);
            const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            await page.evaluate(() => {
                window.KestrovaPage.gallery.newCacheRevision();
                window.KestrovaPage.gallery.renderGallery();
            });
            // The tiles' first questions are out (a loaded machine may take a while) before they are drawn anew.
            for (let wait = 0; wait < 200 && held.length < 8; wait += 1) await new Promise((r) => setTimeout(r, 50));
            assert.ok(held.length >= 8, `answers held: ${held.length}`);
            await page.evaluate(() => window.KestrovaPage.gallery.renderGallery());
            await frames();
            await scrollInSteps(page, 0, 600, 3);
            holding = false;
            for (const route of held.splice(0)) await route.continue().catch(() => {});
            await assertOwnPictures(page);
            const outside = await page.evaluate(() => window.pictureWrites.filter((w) => !w.warm && !w.connected).length);
            assert.equal(outside, 0, "pictures written into tile images no tile holds any more");
            assert.deepEqual(errors, []);
            await page.close();
        });
    });

    test("a new width lays the tiles out again with their images, loaded or still on their way", async () => {
        await withLinkedLibrary("new-width", async ({ page, errors, library }) => {
            const pictures = await readyLibrary(page, library);
            // The rows the view moves to load pictures that are held: those are on their way at the new width.
            pictures.hold();
            await scrollInSteps(page, 0, 600, 3);
            const before = await page.evaluate(() => {
                window.earlier = new Map([...document.querySelectorAll(".gallery-item")].map((tile) => [tile.dataset.path, tile.querySelector("img")]));
                return { columns: getComputedStyle(document.getElementById("galleryGrid")).gridTemplateColumns, loading: [...window.earlier.values()].filter((img) => !img.complete).length };
            });
            assert.ok(before.loading >= 6, `pictures on their way: ${before.loading}`);
            await notePictureWrites(page);
            await page.setViewportSize({ width: 1100, height: 900 });
            await page.waitForFunction((columns) => getComputedStyle(document.getElementById("galleryGrid")).gridTemplateColumns !== columns, before.columns);
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            const after = await page.evaluate(() => {
                const tiles = [...document.querySelectorAll(".gallery-item")].filter((tile) => window.earlier.has(tile.dataset.path));
                return { tiles: tiles.length, fresh: tiles.filter((tile) => tile.querySelector("img") !== window.earlier.get(tile.dataset.path)).map((tile) => tile.dataset.path), written: window.pictureWrites.filter((w) => !w.warm).length };
            });
            assert.ok(after.tiles >= 10, `tiles of files shown before: ${after.tiles}`);
            assert.deepEqual(after.fresh, [], "tiles with a fresh image");
            assert.equal(after.written, 0, "pictures loaded again");
            await pictures.release();
            await assertOwnPictures(page);
            assert.deepEqual(errors, []);
            await page.close();
        });
    });

    test("warm images still on their way for rows the view left are given up; the tiles there show their own files", async () => {
        await withLinkedLibrary("left-warm", async ({ page, errors, library }) => {
            const pictures = await holdPictures(page, false);
            await scanned(page, library, 600);
            await picturesSettled(page);
            await indexed(page);
            pictures.hold();
            await notePictureWrites(page);
            // A short way down warms the rows ahead; then the view goes to the end, far from them.
            await scrollInSteps(page, 0, 300, 3);
            await page.waitForFunction(() => window.pictureWrites.filter((w) => w.warm).length >= 6, null, { timeout: 10000 });
            const warmed = await page.evaluate(() => {
                window.warmBefore = window.pictureWrites.filter((w) => w.warm && !w.img.isConnected && !w.img.complete).map((w) => w.img);
                return window.warmBefore.length;
            });
            assert.ok(warmed >= 6, `warm images on their way: ${warmed}`);
            const end = await page.evaluate(() => document.getElementById("gallerySection").scrollHeight);
            await scrollInSteps(page, 300, end, 2);
            const left = await page.evaluate(() => window.warmBefore.filter((img) => !img.isConnected && img.getAttribute("src") !== null).length);
            assert.equal(left, 0, "warm images of rows far from the view still loading");
            await pictures.release();
            await assertOwnPictures(page);
            assert.deepEqual(errors, []);
            await page.close();
        }, { count: 600 });
    });

    // 600 px a frame passes a row through the view in under three frames, as a wheel does far under the
    // height cap; 120 px a frame keeps it there for nine.
    test("rows a fast wheel moves through the view in a frame or two ask for no picture; a slow wheel's and the rows it rests at do", async () => {
        await withLinkedLibrary("fast-wheel", async ({ page, errors, library }) => {
            await scanned(page, library, 600);
            await picturesSettled(page);
            await indexed(page);
            await previewsMade(page);
            await notePictureWrites(page);
            const wheel = (step, steps) =>
                page.evaluate(async ([step, steps]) => {
                    const area = document.getElementById("gallerySection");
                    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
                    // Which tiles in view have their picture asked for, seen in each frame the view moves right
                    // after the gallery's own frame callback (whose scroll listener came first).
                    const seen = [];
                    const snapshot = () => {
                        const box = area.getBoundingClientRect();
                        const inView = [...document.querySelectorAll(".gallery-item")].filter((tile) => {
                            const r = tile.getBoundingClientRect();
                            return r.bottom > box.top && r.top < box.bottom;
                        });
                        seen.push({ tiles: inView.length, withPicture: inView.filter((tile) => tile.querySelector("img").getAttribute("src")).length });
                    };
                    const onScroll = () => requestAnimationFrame(snapshot);
                    area.addEventListener("scroll", onScroll);
                    for (let k = 0; k < steps; k += 1) {
                        area.scrollTop += step;
                        await frame();
                    }
                    await frame();
                    area.removeEventListener("scroll", onScroll);
                    // The first frames still count the rest before.
                    return { scrollTop: area.scrollTop, moving: seen.slice(2) };
                }, [step, steps]);
            const fast = await wheel(600, 16);
            assert.equal(fast.scrollTop, 9600);
            await assertOwnPictures(page);
            // The rows passed between the first view's warm rows and the rows kept around the resting view.
            const passed = await page.evaluate(async () => {
                const tile = document.querySelector(".gallery-item").getBoundingClientRect();
                const columns = Math.round((document.getElementById("galleryGrid").clientWidth + 16) / (tile.width + 16));
                const rowHeight = tile.height + 16;
                const files = window.KestrovaPage.state.shownFiles.slice(Math.ceil(3000 / rowHeight) * columns, Math.floor(7500 / rowHeight) * columns);
                const urls = await Promise.all(files.map((f) => window.KestrovaPage.gallery.requestThumbnail(f.path)));
                const written = new Set(window.pictureWrites.map((w) => w.url));
                return { files: files.length, written: urls.filter((url) => written.has(url)).length };
            });
            assert.ok(passed.files >= 60, `files passed: ${passed.files}`);
            assert.equal(passed.written, 0, "pictures of rows passed in a frame or two");
            const slow = await wheel(120, 20);
            assert.ok(slow.moving.length >= 10 && slow.moving.every((f) => f.tiles >= 20), JSON.stringify(slow.moving));
            assert.deepEqual(slow.moving.filter((f) => f.withPicture < f.tiles), [], "tiles in view of a slow wheel without their pictures asked for");
            await assertOwnPictures(page);
            assert.deepEqual(errors, []);
            await page.close();
        }, { count: 600 });
    });

    test("a rating from the lightbox: the same rating sends nothing, a failed save changes nothing", async () => {
        // A host of its own: the suite's host remembers the folder of the test before, and the page would
        // open and rescan it under the staged gallery, replacing the rated entry.
        const own = await startHost();
        try {
            const { page, commands } = await openPage(own, { languages: ["de-DE"] });
            // The save fails on purpose: routed, since a real folder accepts the rating.
            await page.route("**/__ipc/set_image_rating", (route) =>
                route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "Datei gesperrt" }));
            await own.queueDialog("folder", folder);
            const picked = await own.invoke(page, "open_folder_dialog", {});
            await own.invoke(page, "add_library_folder", { path: picked.value ?? folder });
            await page.evaluate((base) => {
                const files = [{ name: "a.png", path: "/a.png", createdAt: 1_700_000_000, rating: 4, fileKind: "image", fileExtension: "png" }];
                window.KestrovaPage.gallery.show({ folderStructure: { name: "Root", path: "/", children: [] }, images: { "/": files }, exifPending: 0 }, { basePath: base });
                window.KestrovaPage.lightbox.open({ basePath: base, files: window.KestrovaPage.state.shownFiles, index: 0 });
            }, folder);
            await page.keyboard.press("4");
            await page.keyboard.press("2");
            await page.waitForFunction(() => [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent.startsWith("Bewertung konnte nicht gespeichert werden: Datei gesperrt")));
            assert.equal(commands.filter((c) => c === "set_image_rating").length, 1);
            assert.equal(await page.evaluate(() => window.KestrovaPage.state.shownFiles[0].rating), 4);
            await page.close();
        } finally {
            await own.close();
        }
    });
});
