import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, realpath, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";

// Capture dates written into the JPEGs; the scan reads them once the EXIF index has run.
const DATED = {
    "may.jpg": "2025:05:10 12:00:00",
    "jun30.jpg": "2025:06:30 09:00:00",
    "jul06.jpg": "2025:07:06 18:00:00",
    "jul07.jpg": "2025:07:07 10:00:00",
    "xmas.jpg": "2024:12:24 20:00:00",
};
const SUBFOLDERS = ["Ferien", "Ferien/Strand", "Zuhause"];
const PER_SUBFOLDER = 14;

async function makeLibrary() {
    const dir = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-timeline-")));
    const seed = path.join(dir, "seed.jpg");
    execFileSync("vips", ["black", seed, "48", "32"]);
    const copy = (target) => execFileSync("vips", ["copy", seed, target]);
    for (const name of Object.keys(DATED)) copy(path.join(dir, name));
    const spring = [];
    for (const sub of SUBFOLDERS) {
        await mkdir(path.join(dir, sub), { recursive: true });
        for (let i = 0; i < PER_SUBFOLDER; i += 1) {
            const file = path.join(dir, sub, `p${String(i).padStart(2, "0")}.jpg`);
            copy(file);
            spring.push(file);
        }
    }
    await rm(seed);
    const args = [];
    for (const [name, date] of Object.entries(DATED)) args.push(`-DateTimeOriginal=${date}`, "-overwrite_original", path.join(dir, name), "-execute");
    args.push("-DateTimeOriginal=2025:03:15 08:00:00", "-overwrite_original", ...spring);
    execFileSync("exiftool", ["-q", ...args]);
    return dir;
}

// A second window adds the folder and runs the EXIF index over it, so the page under test gets capture
// dates from its first scan whatever the page itself starts after a scan.
async function indexCaptureDates(host, dir) {
    const { page } = await openPage(host, { label: "indexer" });
    await host.queueDialog("folder", dir);
    const picked = await host.invoke(page, "open_folder_dialog", {});
    assert.equal(picked.ok, true, picked.error);
    const added = await host.invoke(page, "add_library_folder", { path: picked.value ?? dir });
    assert.equal(added.ok, true, added.error);
    const scanId = await host.invoke(page, "prepare_directory_scan", {});
    const scan = await host.invoke(page, "scan_directory", { path: dir, scanId: scanId.value });
    assert.equal(scan.ok, true, scan.error);
    assert.ok(scan.value.exifPending > 0);
    const started = await host.invoke(page, "start_exif_indexing", { path: dir });
    assert.equal(started.ok, true, started.error);
    // Until the index has finished, even on a slow machine: the page under test would otherwise index and
    // rescan on its own while its test runs.
    let progress;
    for (const end = Date.now() + 120_000; Date.now() < end; ) {
        progress = await host.invoke(page, "get_exif_indexing_progress", {});
        if (!progress.value?.is_running) break;
        await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(progress.value?.outcome, "finished");
    await page.close();
}

async function openLibrary(host, dir, options = {}) {
    const session = await openPage(host, { languages: ["de-DE"], ...options });
    const { page } = session;
    await page.setViewportSize({ width: 1500, height: 700 });
    await page.waitForFunction((p) => window.KestrovaPage.state.currentLibraryFolder === p && window.KestrovaPage.state.galleryData?.folderStructure, dir);
    return session;
}

// Header texts of the rendered arrangement, top to bottom.
const headerTexts = (page) =>
    page.evaluate(() =>
        [...document.querySelectorAll("#galleryGrid .gallery-row-header")]
            .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
            .map((h) => h.querySelector(".section-title").textContent),
    );

const frames = (page, n = 3) =>
    page.evaluate(async (count) => {
        for (let i = 0; i < count; i += 1) await new Promise((r) => requestAnimationFrame(() => r()));
    }, n);

describe("gallery timeline and view modes with a scanned library", () => {
    const host = suiteHost();
    let dir;
    before(async () => {
        dir = await makeLibrary();
        await indexCaptureDates(host, dir);
    });
    after(async () => {
        if (dir) await rm(dir, { recursive: true, force: true });
    });

    test("months newest first, the week across June and July under both, choices kept per profile", async () => {
        const { page, errors, storage } = await openLibrary(host, dir);
        // Tall enough for every section of the small library to be rendered at once.
        await page.setViewportSize({ width: 1500, height: 2400 });
        assert.equal(await page.isHidden("#timelineGranularity"), true);
        await page.click('#viewModeToggle [data-mode="timeline"]');
        assert.equal(await page.getAttribute("#galleryGrid", "data-section-mode"), "timeline");
        assert.equal(await page.isVisible("#timelineGranularity"), true);
        assert.equal(await page.getAttribute('#viewModeToggle [data-mode="timeline"]', "aria-pressed"), "true");
        assert.equal(await page.getAttribute('#viewModeToggle [data-mode="timeline"]', "title"), "Nach Zeit gruppieren");
        assert.deepEqual((await headerTexts(page)).filter((t) => !/^\d{4}$/.test(t)), ["Juli 2025", "Juni 2025", "Mai 2025", "März 2025", "Dezember 2024"]);
        assert.deepEqual((await headerTexts(page)).filter((t) => /^\d{4}$/.test(t)), ["2025", "2024"]);

        await page.click('#timelineGranularity [data-granularity="week"]');
        assert.deepEqual(await headerTexts(page), [
            "2025",
            "Juli 2025", "KW 28 · 7.7. – 13.7.", "KW 27 · 30.6. – 6.7.",
            "Juni 2025", "KW 27 · 30.6. – 6.7.",
            "Mai 2025", "KW 19 · 5.5. – 11.5.",
            "März 2025", "KW 11 · 10.3. – 16.3.",
            "2024",
            "Dezember 2024", "KW 52 · 23.12. – 29.12.",
        ]);
        const weekFiles = await page.evaluate(() => window.KestrovaPage.state.shownFiles.slice(0, 3).map((f) => f.name));
        assert.deepEqual(weekFiles, ["jul07.jpg", "jul06.jpg", "jun30.jpg"], "each month holds its own days of the week");
        assert.equal(await page.textContent("#imageCount"), `${Object.keys(DATED).length + SUBFOLDERS.length * PER_SUBFOLDER} Dateien`);
        assert.equal(await page.isVisible("#timelinePosition"), true);
        assert.equal(await page.textContent("#timelinePositionText"), "KW 28 · Juli 2025");

        const stored = await storage();
        const key = (name) => Object.keys(stored).find((k) => k.startsWith("profile:") && k.endsWith(`:${name}`));
        assert.equal(stored[key("galleryViewMode")], "timeline");
        assert.equal(stored[key("timelineGranularity")], "week");

        // A new page of the same profile starts in the stored arrangement.
        await page.reload();
        await page.waitForFunction((p) => window.KestrovaPage?.state.galleryData?.folderStructure && window.KestrovaPage.state.currentLibraryFolder === p, dir);
        assert.equal(await page.getAttribute("#galleryGrid", "data-section-mode"), "timeline");
        assert.equal(await page.getAttribute('#timelineGranularity [data-granularity="week"]', "aria-pressed"), "true");

        await page.click('#viewModeToggle [data-mode="folders"]');
        assert.equal(await page.getAttribute("#galleryGrid", "data-section-mode"), "folders");
        assert.equal(await page.isHidden("#timelinePosition"), true);
        assert.equal(await page.isHidden("#timelineGranularity"), true);
        assert.deepEqual(await headerTexts(page), ["Ferien", "Strand", "Zuhause"]);
        assert.equal((await storage())[key("galleryViewMode")], "folders");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the folder tree follows the section under the header; the background shows outside folder sections", async () => {
        const { page, errors } = await openLibrary(host, dir);
        await page.setViewportSize({ width: 1500, height: 500 });
        const current = () => page.evaluate(() => document.querySelector("#folderList .folder-item.current-section")?.dataset.path ?? null);
        const scrollToSection = (name) =>
            page.evaluate(async (wanted) => {
                const area = document.getElementById("gallerySection");
                const headerBottom = document.getElementById("galleryHeader").getBoundingClientRect().bottom;
                for (let i = 0; i < 40; i += 1) {
                    const h = [...document.querySelectorAll(".folder-section-header")].find((el) => el.dataset.folderPath === wanted);
                    if (h) {
                        area.scrollTop += h.getBoundingClientRect().top - headerBottom - 5;
                        break;
                    }
                    area.scrollTop += 200;
                    await new Promise((r) => requestAnimationFrame(() => r()));
                }
                for (let i = 0; i < 3; i += 1) await new Promise((r) => requestAnimationFrame(() => r()));
            }, name);
        const strand = (await page.evaluate(() => window.KestrovaPage.state.galleryData.folderStructure.children.find((c) => c.name === "Ferien").children[0].path));
        // The tree marks the section after the scroll has settled, which a loaded machine may take a while; a
        // watcher reload meanwhile (the index writes beside the pictures) draws gallery and tree anew and may move
        // the view, so the section is scrolled to again until the tree follows.
        const marked = async (path) => {
            for (let i = 0; i < 10 && (await current()) !== path; i += 1) {
                await page.waitForFunction((p) => document.querySelector("#folderList .folder-item.current-section")?.dataset.path === p, path, { timeout: 1000 }).catch(() => {});
                if ((await current()) !== path) await scrollToSection(path);
            }
        };
        await scrollToSection(strand);
        await marked(strand);
        assert.equal(await current(), strand);
        const zuhause = await page.evaluate(() => window.KestrovaPage.state.galleryData.folderStructure.children.find((c) => c.name === "Zuhause").path);
        await scrollToSection(zuhause);
        await marked(zuhause);
        assert.equal(await current(), zuhause);

        await page.waitForFunction(() => document.getElementById("backgroundImage").classList.contains("loaded"), null, { timeout: 15000 });
        assert.match(await page.evaluate(() => document.getElementById("backgroundImage").style.backgroundImage), /^url\(/);
        const backdropShown = () => page.evaluate(() => getComputedStyle(document.querySelector(".gallery-backdrop")).display !== "none");
        assert.equal(await backdropShown(), false, "hidden behind folder sections");
        await page.click('#viewModeToggle [data-mode="timeline"]');
        assert.equal(await backdropShown(), true);
        await page.click('#viewModeToggle [data-mode="folders"]');

        // A folder picked in the tree becomes the start: its own section has no header.
        const ferien = await page.evaluate(() => window.KestrovaPage.state.galleryData.folderStructure.children.find((c) => c.name === "Ferien").path);
        await page.click(`#folderList .folder-item[data-path="${ferien}"] .folder-name`);
        assert.deepEqual(await headerTexts(page), ["Strand"]);
        assert.equal(await page.textContent("#imageCount"), `${2 * PER_SUBFOLDER} Dateien`);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

// A synthetic library of n files in the page itself: a root and three subfolders, one hour apart, a few
// without any date.
function fillLibrary(n) {
    const folders = ["/", "/a", "/a/b", "/c"];
    const images = Object.fromEntries(folders.map((f) => [f, []]));
    for (let i = 0; i < n; i += 1) {
        const folder = folders[Math.min(3, Math.floor((i * 4) / n))];
        const dated = i % 1000 !== 7;
        images[folder].push({
            name: `img${i}.jpg`, path: `${folder === "/" ? "" : folder}/img${i}.jpg`,
            createdAt: dated ? 1_500_000_000 + i * 3600 : 0, modifiedAt: 0, fileCreatedAt: 0,
            rating: 0, fileKind: "image", fileExtension: "jpg",
        });
    }
    const node = (p, children = []) => ({ name: p === "/" ? "Root" : p.split("/").pop(), path: p, children });
    return { folderStructure: node("/", [node("/a", [node("/a/b")]), node("/c")]), images, exifPending: 0 };
}

describe("gallery arrangements of huge libraries", () => {
    const host = suiteHost();

    test("a million files: every arrangement reaches the last file below the height limit; the timeline indicator", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await page.setViewportSize({ width: 1500, height: 900 });
        const reach = () =>
            page.evaluate(async () => {
                const area = document.getElementById("gallerySection");
                const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
                area.scrollTop = area.scrollHeight;
                await frame();
                await frame();
                const indexes = [...document.querySelectorAll(".gallery-item")].map((el) => Number(el.dataset.index));
                return { height: area.scrollHeight, last: Math.max(...indexes), shown: window.KestrovaPage.state.shownFiles.length, tiles: indexes.length };
            });
        // The indicator just before and just after the next time section header crosses the line under the header.
        const crossing = (fraction) =>
            page.evaluate(async (f) => {
                const area = document.getElementById("gallerySection");
                const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
                const text = () => document.getElementById("timelinePositionText").textContent;
                area.scrollTop = (area.scrollHeight - area.clientHeight) * f;
                for (let i = 0; i < 3; i += 1) await frame();
                const line = area.getBoundingClientRect().top + document.getElementById("galleryHeader").getBoundingClientRect().height + 20;
                let next = null;
                for (let step = 0; step < 40 && !next; step += 1) {
                    next = [...document.querySelectorAll(".timeline-section-header[data-time-label]")]
                        .map((h) => ({ label: h.dataset.timeLabel, top: h.getBoundingClientRect().top }))
                        .filter((h) => h.top > line + 10)
                        .sort((a, b) => a.top - b.top)[0];
                    if (next) break;
                    area.scrollTop += area.clientHeight / 2;
                    for (let i = 0; i < 2; i += 1) await frame();
                }
                if (!next) return null;
                // Under the capped height one scrolled pixel moves the rows by more than one: bisect the
                // scroll position at which the header crosses the line.
                const topOf = () => document.querySelector(`.timeline-section-header[data-time-label="${next.label}"]`).getBoundingClientRect().top;
                const at = async (y) => {
                    area.scrollTop = y;
                    for (let i = 0; i < 2; i += 1) await frame();
                    return { below: topOf() > line, label: text() };
                };
                let lo = area.scrollTop;
                let hi = lo + (next.top - line);
                while (hi - lo > 1) {
                    const mid = Math.floor((lo + hi) / 2);
                    if ((await at(mid)).below) lo = mid;
                    else hi = mid;
                }
                const before = await at(lo);
                const after = await at(hi);
                return { label: next.label, before: before.label, after: after.label, crossed: before.below && !after.below };
            }, fraction);
        await page.evaluate(`window.KestrovaPage.gallery.show((${fillLibrary})(1_000_000), { basePath: "/nowhere" })`);
        for (const arrangement of ["folders", "timeline", "flat"]) {
            await page.evaluate((which) => {
                if (which === "timeline") window.KestrovaPage.gallery.setViewMode("timeline");
                if (which !== "flat") return;
                // A search narrows the files: the flat grid, whatever the view mode.
                const search = document.getElementById("searchInput");
                search.value = "img";
                search.dispatchEvent(new Event("input"));
            }, arrangement);
            await page.waitForFunction((which) => document.getElementById("galleryGrid").dataset.sectionMode === which, arrangement, { timeout: 30000 });
            const r = await reach();
            assert.ok(r.height < 2 ** 24, `${arrangement}: height ${r.height}`);
            assert.equal(r.shown, 1_000_000);
            assert.equal(r.last, r.shown - 1, `${arrangement}: the last file is reachable`);
            assert.ok(r.tiles < 400, `${arrangement}: ${r.tiles} tiles`);
            // Under the cap every frame moves each placed row: rows and headers are moved as layers of their own.
            const layered = await page.$$eval("#galleryGrid .gallery-row, #galleryGrid .gallery-row-header", (list) => list.map((el) => getComputedStyle(el).willChange));
            assert.ok(layered.length > 0 && layered.every((v) => v === "transform"), `${arrangement}: ${layered}`);
            if (arrangement !== "timeline") continue;
            assert.equal(await page.textContent("#timelinePositionText"), "Ohne Datum", "undated files come last");
            assert.ok(await page.evaluate(() => window.KestrovaPage.state.shownFiles.slice(-1000).every((f) => f.createdAt === 0)));
            for (const fraction of [0.1, 0.5, 0.9]) {
                const c = await crossing(fraction);
                assert.ok(c?.crossed, `a section header crossing near ${fraction}`);
                assert.notEqual(c.before, c.label, `at ${fraction}`);
                assert.match(c.before, /^[A-Za-zä]+ \d{4}$/);
                assert.equal(c.after, c.label, `at ${fraction}`);
            }
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("header classes follow its width; a background rescan keeps the top tile where it was", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        const classes = async (width) => {
            await page.setViewportSize({ width, height: 800 });
            // The resize observer's relayout runs in the frame after the one that saw the new width.
            await page.waitForFunction((w) => window.innerWidth === w, width);
            await frames(page);
            return page.evaluate(() => {
                const h = document.getElementById("galleryHeader");
                return { width: h.getBoundingClientRect().width, stacked: h.classList.contains("is-stacked"), compact: h.classList.contains("is-compact"), filled: h.classList.contains("is-context-filled") };
            });
        };
        const wide = await classes(2600);
        assert.ok(wide.width >= 1780, String(wide.width));
        assert.deepEqual([wide.stacked, wide.compact, wide.filled], [false, false, false]);
        const middle = await classes(1500);
        assert.ok(middle.width >= 1080 && middle.width < 1780, String(middle.width));
        assert.deepEqual([middle.stacked, middle.compact, middle.filled], [true, false, true]);
        const narrow = await classes(900);
        assert.ok(narrow.width < 800, String(narrow.width));
        assert.deepEqual([narrow.stacked, narrow.compact, narrow.filled], [true, true, false]);

        await page.setViewportSize({ width: 1500, height: 900 });
        await page.evaluate(`window.KestrovaPage.gallery.setViewMode("folders"); window.KestrovaPage.gallery.show((${fillLibrary})(5000), { basePath: "/nowhere" })`);
        const top = () =>
            page.evaluate(() => {
                const area = document.getElementById("gallerySection").getBoundingClientRect();
                const tiles = [...document.querySelectorAll(".gallery-item")].filter((el) => el.getBoundingClientRect().bottom > area.top);
                tiles.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
                return { path: tiles[0].dataset.path, offset: Math.round(tiles[0].getBoundingClientRect().top - area.top) };
            });
        await page.evaluate(() => {
            document.getElementById("gallerySection").scrollTop = 40_000;
        });
        await frames(page);
        const before = await top();
        // The same library with new files at the start: the tile at the top stays at its place.
        await page.evaluate(`(() => {
            const data = (${fillLibrary})(5000);
            for (let i = 0; i < 40; i += 1) data.images["/"].unshift({ name: "new" + i + ".jpg", path: "/new" + i + ".jpg", createdAt: 1_900_000_000 + i, fileKind: "image", fileExtension: "jpg" });
            window.KestrovaPage.gallery.show(data, { basePath: "/nowhere", background: true });
        })()`);
        await frames(page, 5);
        // The rows shift by 40 files: the anchor stays at its offset, whichever column it moved to.
        const offsetOf = (p) =>
            page.evaluate((wanted) => {
                const area = document.getElementById("gallerySection").getBoundingClientRect();
                const tile = [...document.querySelectorAll(".gallery-item")].find((el) => el.dataset.path === wanted);
                return tile ? Math.round(tile.getBoundingClientRect().top - area.top) : null;
            }, p);
        assert.equal(await offsetOf(before.path), before.offset);

        const scrollTop = await page.evaluate(() => document.getElementById("gallerySection").scrollTop);
        await page.evaluate((y) => window.KestrovaPage.gallery.renderGallery({ preserveScrollTop: y }), scrollTop);
        await frames(page);
        assert.equal(await page.evaluate(() => document.getElementById("gallerySection").scrollTop), scrollTop);
        assert.match(await page.textContent("#galleryRenderStatus"), /^Sichtbar: \d+ \/ 5040$/);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

describe("grouping a large library in slices", () => {
    const host = suiteHost();
    // Large enough that a pass takes several slices even on a quiet machine.
    const N = 600_000;
    // fillLibrary's files with two faults for later in a pass: the last folder's subfolders throw once
    // window.breakTree is set, its last file's name once window.breakNames is set.
    const stage = (page) =>
        page.evaluate(`(() => {
            const data = (${fillLibrary})(${N});
            window.stagedData = data;
            const folder = data.folderStructure.children.at(-1);
            const { children } = folder;
            Object.defineProperty(folder, "children", { get() { if (window.breakTree) throw new Error("kaputt"); return children; } });
            const last = data.images["/c"].at(-1);
            const { name } = last;
            Object.defineProperty(last, "name", { get() { if (window.breakNames) throw new Error("kaputt"); return name; } });
            window.statusSeen = [];
            window.groupHeadersSeen = 0;
            const line = document.getElementById("galleryRenderStatus");
            new MutationObserver(() => window.statusSeen.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
            new MutationObserver((records) => {
                for (const r of records) for (const el of r.addedNodes) if (el.classList?.contains("timeline-section-header")) window.groupHeadersSeen += 1;
            }).observe(document.getElementById("galleryGrid"), { childList: true });
            const g = window.KestrovaPage.gallery;
            g.show(data, { basePath: "/nowhere" });
            return { arranging: g.arranging(), shown: window.KestrovaPage.state.shownFiles.length };
        })()`);
    const landed = (page, mode) =>
        page.waitForFunction((m) => !window.KestrovaPage.gallery.arranging() && document.getElementById("galleryGrid").dataset.sectionMode === m, mode, { timeout: 30000 });
    const status = (page) => page.textContent("#galleryRenderStatus");
    // A page with the staged library shown in folder sections, its grouping pass finished.
    const openStaged = async (viewport = null) => {
        const session = await openPage(host);
        if (viewport) await session.page.setViewportSize(viewport);
        await stage(session.page);
        await landed(session.page, "folders");
        return session;
    };

    test("folder and time sections group in slices with progress; the newest request wins", async () => {
        const { page, errors } = await openPage(host);
        await page.setViewportSize({ width: 1500, height: 900 });
        // Nothing drawn before: no tile indexes the files until the sections land.
        // The background's picture is loaded detached: what it was asked for shows which files it chose from.
        await page.evaluate(() => {
            window.imageSources = [];
            const Plain = window.Image;
            window.Image = class extends Plain {
                set src(v) {
                    window.imageSources.push(v);
                    super.src = v;
                }
                get src() {
                    return super.src;
                }
            };
        });
        assert.deepEqual(await stage(page), { arranging: true, shown: 0 });
        await landed(page, "folders");
        const own = () => window.imageSources.filter((s) => /%2Fnowhere%2F.*img\d+\.jpg$/.test(s)).length;
        await page.waitForFunction(own, null, { timeout: 5000 }).catch(() => {});
        assert.equal(await page.evaluate(own), 1, "the background picks among the landed files, not the none drawn before");
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.shownFiles.length), N);

        // Month groups asked for and replaced by years in the same task: the month pass never lands, and
        // until the year pass does the folder sections stay with the files in their order.
        const during = await page.evaluate(() => {
            const g = window.KestrovaPage.gallery;
            const firstPath = () => document.querySelector(".gallery-item").dataset.path;
            const before = firstPath();
            g.setViewMode("timeline");
            g.setTimelineGranularity("year");
            const tileFile = () => window.KestrovaPage.state.shownFiles[Number(document.querySelector(".gallery-item").dataset.index)].path;
            const filtering = { arranging: g.arranging(), after: firstPath(), tileFile: tileFile() };
            // The filter pass landed at once, as a caller reading the shown files asks: the grouping follows.
            g.settleFilter();
            const landing = g.landingFiles();
            return { before, filtering, arranging: g.arranging(), after: firstPath(), tileFile: tileFile(), landing: [landing.length, landing[0].path] };
        });
        assert.deepEqual(during.filtering, { arranging: true, after: during.before, tileFile: during.before }, "filtering: the tiles keep their files");
        assert.equal(during.arranging, true);
        assert.equal(during.after, during.before);
        assert.equal(during.tileFile, during.before, "a tile's index still finds its own file");
        // What a selection by paths takes meanwhile: the files of the pass, newest first as filtered.
        assert.deepEqual(during.landing, [N, `/c/img${N - 1}.jpg`]);
        await landed(page, "timeline");
        await page.waitForTimeout(1000);
        assert.equal(await page.evaluate(() => window.groupHeadersSeen), 0, "no month group was drawn");
        assert.ok(await page.$(".timeline-year-header"));
        assert.ok((await page.evaluate(() => window.statusSeen)).some((t) => /^Grouping… \d+ %$/.test(t)), "progress shown");
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.shownFiles.length), N);

        // A relayout after the pass takes the kept sections instead of grouping again.
        const regrouped = await page.evaluate(() => {
            const before = window.KestrovaPage.state.shownFiles;
            window.KestrovaPage.gallery.relayoutGallery();
            return window.KestrovaPage.state.shownFiles !== before || window.KestrovaPage.gallery.arranging();
        });
        assert.equal(regrouped, false);
        assert.deepEqual(errors, []);
        await page.close();
    });

    // The pass leaves the old rows shown and scrollable; the user moving them meanwhile is not undone when
    // it lands: the tile then at the top stays where it is. A background rescan keeps a tile, a new rating
    // (a filter pass) a scroll position.
    test("a view moved while a redraw's pass runs stays where the user put it when the pass lands", async () => {
        const { page, errors } = await openStaged({ width: 1500, height: 900 });
        for (const kind of ["rescan", "filter"]) {
            const seen = await page.evaluate(async (k) => {
                const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
                const g = window.KestrovaPage.gallery;
                const area = document.getElementById("gallerySection");
                const topTile = () => {
                    const a = area.getBoundingClientRect();
                    const tiles = [...document.querySelectorAll(".gallery-item")].filter((el) => el.getBoundingClientRect().bottom > a.top);
                    tiles.sort((x, y) => x.getBoundingClientRect().top - y.getBoundingClientRect().top);
                    return { path: tiles[0].dataset.path, offset: Math.round(tiles[0].getBoundingClientRect().top - a.top) };
                };
                area.scrollTop = 20_000;
                for (let i = 0; i < 3; i += 1) await frame();
                if (k === "rescan") g.show(window.stagedData, { basePath: "/nowhere", background: true });
                else g.refilter({ keepScroll: true, preserveScrollTop: area.scrollTop });
                const arranging = g.arranging();
                area.scrollTop = 60_000;
                await frame();
                await frame();
                const moved = topTile();
                while (g.arranging()) await frame();
                for (let i = 0; i < 6; i += 1) await frame();
                return { arranging, moved, landed: topTile() };
            }, kind);
            assert.equal(seen.arranging, true, kind);
            assert.deepEqual(seen.landed, seen.moved, kind);
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a large library's tags are counted after its answer is shown, and the newest answer's count wins", async () => {
        const { page, errors } = await openStaged();
        const cloud = await page.evaluate(async () => {
            const g = window.KestrovaPage.gallery;
            const data = window.stagedData;
            const files = Object.values(data.images).flat();
            for (let i = 0; i < files.length; i += 1000) files[i].tags = ["strand"];
            const older = { ...data, images: { ...data.images, "/older": [{ name: "o.jpg", path: "/older/o.jpg", tags: ["alt"] }] } };
            let draws = 0;
            new MutationObserver((records) => (draws += records.length)).observe(document.getElementById("tagCloud"), { childList: true });
            g.show(older, { basePath: "/nowhere", background: true });
            g.show(data, { basePath: "/nowhere", background: true });
            const atOnce = document.getElementById("tagCloud").textContent;
            const items = () => [...document.querySelectorAll("#tagCloud .tag-cloud-item")].map((b) => b.textContent);
            for (let i = 0; i < 2000 && items().length === 0; i += 1) await new Promise((r) => setTimeout(r, 5));
            while (g.arranging()) await new Promise((r) => setTimeout(r, 5));
            await new Promise((r) => setTimeout(r, 100));
            return { atOnce, tags: items(), hidden: document.getElementById("tagCloudSection").hidden, draws };
        });
        // The older answer's count stopped when the newer one came: the cloud was drawn once.
        assert.deepEqual(cloud, { atOnce: "", tags: ["strand (600)"], hidden: false, draws: 1 });
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a filter pass begun during a grouping stops it: every tile keeps finding its own file until the filter lands", async () => {
        const { page, errors } = await openStaged({ width: 1500, height: 900 });
        const seen = await page.evaluate(async () => {
            const g = window.KestrovaPage.gallery;
            const state = window.KestrovaPage.state;
            const mismatches = [];
            const check = (when) => {
                const tile = document.querySelector(".gallery-item");
                if (state.shownFiles[Number(tile.dataset.index)]?.path !== tile.dataset.path) mismatches.push(when);
            };
            // Time sections asked for: the grouping is under way once the filter pass is settled...
            g.setViewMode("timeline");
            g.settleFilter();
            const grouping = g.arranging();
            const line = document.getElementById("galleryRenderStatus");
            const percent = () => Number(/^Grouping… (\d+) %$/.exec(line.textContent)?.[1] ?? 0);
            for (let i = 0; i < 3000 && g.arranging() && percent() < 60; i += 1) await new Promise((r) => setTimeout(r, 5));
            // ...then, well into it, the same files are filtered again, as a rescan's answer or an edit would.
            g.refilter();
            let ticks = 0;
            while (g.arranging() && ticks < 3000) {
                check(ticks);
                ticks += 1;
                await new Promise((r) => setTimeout(r, 5));
            }
            check("end");
            return { grouping, mismatches: mismatches.slice(0, 5), mode: document.getElementById("galleryGrid").dataset.sectionMode, shown: state.shownFiles.length };
        });
        assert.deepEqual(seen, { grouping: true, mismatches: [], mode: "timeline", shown: N });
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a fault in a slice ends the grouping or the filter pass with a message, the shown files kept", async () => {
        const { page, errors } = await openStaged();
        // A background rescan's answer: the same folders, grouped again.
        await page.evaluate(() => {
            window.statusSeen = [];
            window.breakTree = true;
            window.KestrovaPage.gallery.show(window.stagedData, { basePath: "/nowhere", background: true });
        });
        await page.waitForFunction(() => /^Grouping failed: /.test(document.getElementById("galleryRenderStatus").textContent), null, { timeout: 30000 });
        assert.equal(await status(page), "Grouping failed: kaputt");
        assert.equal(await page.evaluate(() => window.KestrovaPage.gallery.arranging()), false);
        assert.equal(await page.$eval("#galleryGrid", (g) => g.dataset.sectionMode), "folders", "the sections shown stay");
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.shownFiles.length), N);
        assert.match(await page.textContent(".toast-notification"), /Grouping failed: kaputt/);

        // The filter pass of the same library: a search over every name meets the fault.
        await page.evaluate(() => {
            window.breakTree = false;
            window.breakNames = true;
            window.statusSeen = [];
        });
        await page.fill("#searchInput", "img1");
        await page.waitForFunction(() => /^Filtering failed: /.test(document.getElementById("galleryRenderStatus").textContent), null, { timeout: 30000 });
        assert.equal(await status(page), "Filtering failed: kaputt");
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.shownFiles.length), N);

        // The same fault met by a caller finishing the pass at once: the same message, and who waited is told.
        const settled = await page.evaluate(() => {
            const g = window.KestrovaPage.gallery;
            document.getElementById("galleryRenderStatus").textContent = "";
            let told = false;
            g.refilter();
            const filtering = g.arranging();
            g.afterArranged(() => (told = true));
            g.settleFilter();
            return { filtering, told, arranging: g.arranging(), status: document.getElementById("galleryRenderStatus").textContent };
        });
        assert.deepEqual(settled, { filtering: true, told: true, arranging: false, status: "Filtering failed: kaputt" });
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.shownFiles.length), N);

        // A filter pass that fails after stopping a grouping: who waited for the grouping is told too.
        const stopped = await page.evaluate(async () => {
            const g = window.KestrovaPage.gallery;
            const state = window.KestrovaPage.state;
            window.breakNames = false;
            state.searchText = "";
            g.setViewMode("timeline");
            g.settleFilter();
            const grouping = g.arranging();
            let told = false;
            g.afterArranged(() => (told = true));
            window.breakNames = true;
            state.searchText = "img1";
            g.refilter();
            for (let i = 0; i < 3000 && g.arranging(); i += 1) await new Promise((r) => setTimeout(r, 5));
            return { grouping, told, arranging: g.arranging() };
        });
        assert.deepEqual(stopped, { grouping: true, told: true, arranging: false });

        assert.deepEqual(errors, []);
        await page.close();
    });
});
