// Figures of the gallery against the test host (never asserted): node bench/page/gallery-bench.mjs
// [--full] with KESTROVA_BUILD_DIR set. The default is one library of 10,000 files; --full measures 50,000
// and 1,000,000 (a million hard links and their previews: several minutes). KESTROVA_BENCH_SIZES lists
// other file counts.
//
// Beside the gallery, in the same page and run, a minimal virtual grid of 72 recycled tiles scrolls the
// same files along the same path; the ratios of frame-interval p95 (gallery / reference) are what to read.
// Each scroll path is 120 jumps top to bottom (scroll-bar drags) and then 240 wheel-sized steps.
//
// The files exist: hard links to a few noise JPEGs, in a folder opened as a library, so tiles show real
// thumbnails made by get_thumbnail; each view scrolls its path once unmeasured, waiting at every step for the
// pictures in view, so the previews are present, as in a library that was opened before. The reference grid
// stays text only, as the goal defines it.
// KESTROVA_BENCH_THUMBS=0 gives the older figure without a library (every tile takes the failure path of a
// missing file).
//
// A single pass of either grid swings with the machine (the reference's own wheel p95 went from 23.5 to 37 ms
// between two runs), so beside the one-pass ratios each view also runs rounds: a gallery pass and a reference
// pass right after it, KESTROVA_BENCH_ROUNDS times (3 unless told; the view's measured pass is the first
// round's gallery pass), in the same page and run. `rounds` holds each round's ratio and their median.
// Each pass also counts the elements and images it put into the page (`added`): what the engine's object
// heap has to trace and drop again while scrolling.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { makeBenchLibrary, openBenchLibrary } from "./bench-library.mjs";
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";

const full = process.argv.includes("--full");
const sizes = (process.env.KESTROVA_BENCH_SIZES ?? (full ? "50000,1000000" : "10000")).split(",").map(Number).filter((n) => n > 0);
const withThumbnails = process.env.KESTROVA_BENCH_THUMBS !== "0";
const rounds = Math.max(0, Math.floor(Number(process.env.KESTROVA_BENCH_ROUNDS ?? 3)) || 0);

const host = await startHost();
const root = withThumbnails ? await mkdtemp(path.join(tmpdir(), "kestrova-gallery-bench-")) : null;
let linked = 0;
let library = null;
try {
    const { page } = await openPage(host);
    await page.setViewportSize({ width: 1500, height: 900 });
    const cdp = await page.context().newCDPSession(page);
    const heapMb = async () => {
        await cdp.send("HeapProfiler.collectGarbage");
        const { usedSize } = await cdp.send("Runtime.getHeapUsage");
        return Math.round(usedSize / 1e6);
    };
    await page.evaluate(() => {
        window.benchLong = [];
        // Every picture request of a pass is kept for the delivery figures (the buffer holds 250 by default).
        performance.setResourceTimingBufferSize(200_000);
        new PerformanceObserver((list) => {
            for (const e of list.getEntries()) window.benchLong.push({ at: e.startTime, ms: e.duration });
        }).observe({ type: "longtask", buffered: true });
        // Files in folders of 100, a tag on every 50th; made once per size and kept for both views. Passed
        // through JSON as the page gets a scan answer: joined strings of 13 characters and more stay ropes in
        // the engine, which every name comparison walks again (more than twice as slow as a parsed name).
        window.benchData = (n) => JSON.parse(JSON.stringify(benchFilesOf(n)));
        const benchFilesOf = (n) => {
            const images = {};
            const children = [];
            for (let i = 0; i < n; i += 1) {
                const folder = `/f${Math.floor(i / 100)}`;
                if (!images[folder]) {
                    images[folder] = [];
                    children.push({ name: folder.slice(1), path: folder, children: [] });
                }
                images[folder].push({ name: `img${i}.jpg`, path: `${folder}/img${i}.jpg`, createdAt: 1_500_000_000 + i * 600, rating: i % 6, fileExtension: "jpg", ...(i % 50 === 0 ? { tags: ["beach"] } : {}) });
            }
            return { folderStructure: { name: "Root", path: "/", children }, images, exifPending: 0 };
        };
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const quantiles = (intervals) => {
            const v = [...intervals].sort((a, b) => a - b);
            const q = (p) => Number(v[Math.min(v.length - 1, Math.floor(p * v.length))].toFixed(1));
            return { p50: q(0.5), p95: q(0.95), longFrames: v.filter((x) => x > 50).length };
        };
        const longTasksSince = (t) => {
            const hits = window.benchLong.filter((e) => e.at >= t);
            return { count: hits.length, maxMs: Math.round(Math.max(0, ...hits.map((e) => e.ms))) };
        };
        // How the pictures of a pass arrived: picture bodies and thumbnail calls whose loads ended in the pass
        // (a cancelled load or an image reused from memory makes no entry), the time from asking until the
        // request went out (the browser's request scheduling and its six sockets per HTTP/1.1 origin, which
        // the app's own scheme, answered without sockets, does not go through) and until the last byte.
        const deliveries = () => {
            const entries = performance.getEntriesByType("resource");
            const figures = (list) => {
                const waited = list.map((e) => (e.requestStart > 0 ? e.requestStart - e.startTime : 0));
                const total = list.map((e) => e.responseEnd - e.startTime);
                const q = (v, p) => (v.length ? Number([...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(p * v.length))].toFixed(1)) : 0);
                return { count: list.length, waitedP50: q(waited, 0.5), waitedP95: q(waited, 0.95), totalP50: q(total, 0.5), totalP95: q(total, 0.95) };
            };
            return { bodies: figures(entries.filter((e) => e.name.includes("/__file/"))), calls: figures(entries.filter((e) => e.name.includes("/__ipc/get_thumbnail"))) };
        };
        // Until every image near the view has its thumbnail and the capture data are indexed (each batch of it
        // rescans and re-renders), or the time is up: a library opened before.
        const indexing = () => {
            const pill = document.getElementById("scanStatus");
            return pill?.hidden === false && /^(Capture data|Aufnahmedaten)/.test(document.getElementById("scanStatusText")?.textContent ?? "");
        };
        window.benchSettle = async (ms) => {
            const until = performance.now() + ms;
            while (performance.now() < until) {
                const loading = [...document.querySelectorAll(".gallery-item img")].some((img) => !img.complete || img.classList.contains("thumb-loading"));
                if (!loading && !indexing()) return true;
                await new Promise((r) => setTimeout(r, 100));
            }
            return false;
        };
        // The scroll path over an area: jumps, then wheel steps from the top; frame intervals for each. With
        // `prepare` every step waits until the tiles near the view have their pictures: the thumbnail queue drops
        // tiles the view left behind, so a pass that does not wait leaves most previews of the path unmade.
        window.benchScroll = async (area, visibleIndexes, { prepare = false } = {}) => {
            area.scrollTop = 0;
            await frame();
            await frame();
            const started = performance.now();
            performance.clearResourceTimings();
            // Elements the pass puts into the area (each with the elements inside it) and images among them: what
            // the engine's object heap gets to trace and later drop.
            const added = { elements: 0, images: 0 };
            const note = (records) => {
                for (const r of records) {
                    for (const node of r.addedNodes) {
                        if (node.nodeType !== 1) continue;
                        const inside = node.getElementsByTagName("*");
                        added.elements += 1 + inside.length;
                        added.images += (node.nodeName === "IMG" ? 1 : 0) + node.getElementsByTagName("img").length;
                    }
                }
            };
            const watcher = new MutationObserver(note);
            watcher.observe(area, { childList: true, subtree: true });
            const run = async (steps, place) => {
                const intervals = [];
                let last = performance.now();
                for (let step = 0; step <= steps; step += 1) {
                    place(step);
                    await frame();
                    if (prepare) await window.benchSettle(10000);
                    const now = performance.now();
                    intervals.push(now - last);
                    last = now;
                }
                return intervals;
            };
            let lastIndex = -1;
            const jumps = await run(120, (step) => {
                area.scrollTop = ((area.scrollHeight - area.clientHeight) * step) / 120;
                if (step === 120) requestAnimationFrame(() => (lastIndex = Math.max(-1, ...visibleIndexes())));
            });
            area.scrollTop = 0;
            await frame();
            await frame();
            const wheel = await run(240, () => (area.scrollTop += 120));
            note(watcher.takeRecords());
            watcher.disconnect();
            return { jump: quantiles(jumps), wheel: quantiles(wheel), lastIndex, longTasks: longTasksSince(started), pictures: deliveries(), added };
        };
        // The reference: a scroller over the gallery's area, a capped spacer and 72 absolutely placed tiles
        // whose text and position are rewritten in place.
        window.benchReference = (files, { columns, tile, gap, cap }) => {
            const box = document.getElementById("gallerySection").getBoundingClientRect();
            const area = document.createElement("div");
            area.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;overflow-y:auto;z-index:99999;background:#fff;contain:strict`;
            const spacer = document.createElement("div");
            const rowHeight = tile + gap;
            const rows = Math.ceil(files.length / columns);
            const real = rows * rowHeight;
            const height = Math.min(real, cap);
            const k = real > height ? (real - box.height) / Math.max(1, height - box.height) : 1;
            spacer.style.cssText = `position:relative;height:${height}px;contain:strict`;
            area.append(spacer);
            const tiles = [];
            for (let i = 0; i < 72; i += 1) {
                const el = document.createElement("div");
                el.style.cssText = `position:absolute;left:0;top:0;width:${tile}px;height:${tile}px;contain:strict;background:#ddd;font:12px sans-serif`;
                spacer.append(el);
                tiles.push(el);
            }
            const place = () => {
                const top = area.scrollTop * k;
                const firstRow = Math.max(0, Math.floor(top / rowHeight) - 1);
                for (let t = 0; t < tiles.length; t += 1) {
                    const index = firstRow * columns + t;
                    const el = tiles[t];
                    if (index >= files.length) {
                        el.style.display = "none";
                        continue;
                    }
                    el.style.display = "";
                    el.dataset.index = String(index);
                    el.textContent = files[index].name;
                    const y = Math.floor(index / columns) * rowHeight - top + area.scrollTop;
                    el.style.transform = `translate(${(index % columns) * rowHeight}px, ${y}px)`;
                }
            };
            area.addEventListener("scroll", () => requestAnimationFrame(place), { passive: true });
            document.body.append(area);
            place();
            return { area, indexes: () => tiles.filter((el) => el.style.display !== "none").map((el) => Number(el.dataset.index)), remove: () => area.remove() };
        };
    });

    for (const count of sizes) {
        if (withThumbnails) {
            library = await makeBenchLibrary(root, count, linked);
            if (linked === 0) await openBenchLibrary(host, page, library);
            linked = count;
        }
        await page.evaluate((n) => {
            window.benchFiles = window.benchData(n);
        }, count);
        const heapBeforeMb = await heapMb();
        const figures = await page.evaluate(async ([n, basePath, rounds]) => {
            const data = window.benchFiles;
            const g = window.KestrovaPage.gallery;
            const area = document.getElementById("gallerySection");
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            const indexes = () => [...document.querySelectorAll(".gallery-item")].map((el) => Number(el.dataset.index));
            // A large library's sections are grouped in slices: the view is drawn once the pass lands.
            const arranged = async () => {
                while (g.arranging()) await new Promise((r) => setTimeout(r, 5));
                await frame();
            };
            const out = { files: n, thumbnails: Boolean(basePath) };
            const ratio = (a, b) => Number((a / b).toFixed(2));
            const median = (values) => {
                const v = [...values].sort((a, b) => a - b);
                return v.length ? Number((v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2).toFixed(2)) : null;
            };
            // The reference grid's geometry: the gallery's column count and tile size, read after the first view.
            let geometry = null;
            // Pairs of passes next to each other in time, so a round's ratio sees the machine as both grids saw it.
            const pairedRounds = async (view) => {
                const wheel = [];
                const jump = [];
                for (let r = 0; r < rounds; r += 1) {
                    const gallery = r === 0 ? out[view] : await window.benchScroll(area, indexes);
                    const ref = window.benchReference(window.KestrovaPage.state.shownFiles, geometry);
                    await frame();
                    const reference = await window.benchScroll(ref.area, ref.indexes);
                    ref.remove();
                    await frame();
                    wheel.push({ gallery: gallery.wheel.p95, reference: reference.wheel.p95, ratio: ratio(gallery.wheel.p95, reference.wheel.p95), longTasks: gallery.longTasks, added: gallery.added });
                    jump.push({ gallery: gallery.jump.p95, reference: reference.jump.p95, ratio: ratio(gallery.jump.p95, reference.jump.p95) });
                }
                return { wheelP95: wheel, jumpP95: jump, median: { wheelP95: median(wheel.map((x) => x.ratio)), jumpP95: median(jump.map((x) => x.ratio)) } };
            };
            out.rounds = {};
            // With thumbnails each path runs once unmeasured first, so the measured pass finds previews made.
            const scroll = async (view) => {
                if (basePath) {
                    await window.benchScroll(area, indexes, { prepare: true });
                    out.settled = (out.settled ?? true) && (await window.benchSettle(60000));
                }
                out[view] = await window.benchScroll(area, indexes);
                if (!geometry) {
                    const tile = document.querySelector(".gallery-item").getBoundingClientRect().width;
                    const columns = Math.round((document.getElementById("galleryGrid").clientWidth + 16) / (tile + 16));
                    geometry = { columns, tile, gap: 16, cap: 8_000_000 };
                }
                if (rounds > 0) out.rounds[view] = await pairedRounds(view);
            };
            // Flat grid: the scan answer without a folder tree.
            let t = performance.now();
            g.show({ images: data.images, exifPending: 0 }, { basePath: basePath ?? "/nowhere" });
            // A large library's filter pass lands after some slices.
            await arranged();
            out.firstTilesMs = Math.round(performance.now() - t);
            out.showLongTasks = window.benchLong.filter((e) => e.at >= t).length;
            out.showLongestTaskMs = Math.round(Math.max(0, ...window.benchLong.filter((e) => e.at >= t).map((e) => e.ms)));
            await scroll("flat");
            out.flat.lastReachable = out.flat.lastIndex === n - 1;
            out.height = area.scrollHeight;
            out.maxTiles = document.querySelectorAll(".gallery-item").length;
            // Folder sections.
            t = performance.now();
            g.show(data, { basePath: basePath ?? "/nowhere" });
            await arranged();
            out.foldersFirstTilesMs = Math.round(performance.now() - t);
            // The longest main-thread task from the answer to the drawn sections (the grouping's slices).
            out.foldersLongestTaskMs = Math.round(Math.max(0, ...window.benchLong.filter((e) => e.at >= t).map((e) => e.ms)));
            await scroll("folders");
            // The filter pipeline of applyFilters with a search (the page's input waits for its debounce).
            const filters = await import(new URL("js/filters.js", location.href).href);
            t = performance.now();
            filters.filterFiles([...window.KestrovaPage.state.folderFiles], { search: "beach", sort: "date-captured-new", locale: "de-DE" });
            out.searchMs = Math.round(performance.now() - t);
            // A pass as the page runs it for large libraries: in slices, the longest one beside the whole.
            const sliced = await import(new URL("js/sliced.js", location.href).href);
            // Yields as the page does; a slice ends where it asks for the next task (or at the end).
            const timeSliced = async (steps) => {
                let longest = 0;
                let sliceStart = performance.now();
                const sliceEnds = () => (longest = Math.max(longest, performance.now() - sliceStart));
                const begun = performance.now();
                await sliced.runSliced(steps, {
                    now: () => performance.now(),
                    later: (fn) => {
                        sliceEnds();
                        sliced.nextTask(() => {
                            sliceStart = performance.now();
                            fn();
                        });
                    },
                });
                sliceEnds();
                return { ms: Math.round(performance.now() - begun), longestSliceMs: Math.round(longest) };
            };
            // The first search over the folder files prepares their names and paths; the next ones find them.
            const search = (needle) => timeSliced(filters.filterFileSteps(window.KestrovaPage.state.folderFiles, { search: needle, sort: "date-captured-new", locale: "de-DE" }));
            out.slicedSearchFirst = await search("bea");
            out.slicedSearch = await search("beach");
            // Timeline: the grouping alone per granularity, then the whole render and a scroll through it. It
            // groups the shown files themselves, as the page does (the grouping leaves its input as it is): a
            // copy made inside the timing was a million entries the page never makes.
            const layout = await import(new URL("js/gallery-layout.js", location.href).href);
            const tr = (de) => de;
            out.groupingMs = {};
            out.slicedGrouping = {};
            for (const granularity of ["year", "month", "week", "day"]) {
                const options = { sort: "date-captured-new", granularity, language: "de", locale: "de-DE", tr };
                const shown = window.KestrovaPage.state.shownFiles;
                t = performance.now();
                layout.timelineGroups(shown, options);
                out.groupingMs[granularity] = Math.round(performance.now() - t);
                out.slicedGrouping[granularity] = await timeSliced(layout.timelineGroupSteps(shown, options));
            }
            // The name and rating sorts group what the page hands the timeline under that sort: the filter
            // pass's list (the sort chosen in the timeline) and the folder sections' order (the timeline chosen
            // from the folder view). Both are made outside the timing.
            const folderFiles = window.KestrovaPage.state.folderFiles;
            out.sortedGroupingMs = {};
            out.slicedSortedGrouping = {};
            for (const sort of ["name", "rating"]) {
                const filtered = filters.filterFiles(folderFiles, { sort, locale: "de-DE" });
                const inputs = { filtered, folders: layout.folderSections(data.folderStructure, data.images, filtered, "/", sort, "de-DE").order };
                for (const [input, shown] of Object.entries(inputs)) {
                    const key = `${sort} ${input}`;
                    out.sortedGroupingMs[key] = {};
                    out.slicedSortedGrouping[key] = {};
                    for (const granularity of ["year", "month", "week", "day"]) {
                        const options = { sort, granularity, language: "de", locale: "de-DE", tr };
                        t = performance.now();
                        layout.timelineGroups(shown, options);
                        out.sortedGroupingMs[key][granularity] = Math.round(performance.now() - t);
                        out.slicedSortedGrouping[key][granularity] = await timeSliced(layout.timelineGroupSteps(shown, options));
                    }
                }
            }
            t = performance.now();
            g.setViewMode("timeline");
            await arranged();
            out.timelineRenderMs = Math.round(performance.now() - t);
            out.timelineLongestTaskMs = Math.round(Math.max(0, ...window.benchLong.filter((e) => e.at >= t).map((e) => e.ms)));
            await scroll("timeline");
            out.timeline.lastReachable = out.timeline.lastIndex === n - 1;
            g.setViewMode("folders");
            await arranged();
            // The reference grid over the same files, with the gallery's column count and tile size.
            const files = window.KestrovaPage.state.shownFiles;
            const ref = window.benchReference(files, geometry);
            await frame();
            out.reference = await window.benchScroll(ref.area, ref.indexes);
            out.reference.lastReachable = out.reference.lastIndex === n - 1;
            ref.remove();
            out.ratios = {};
            for (const view of ["flat", "folders", "timeline"]) {
                out.ratios[view] = { jumpP95: ratio(out[view].jump.p95, out.reference.jump.p95), wheelP95: ratio(out[view].wheel.p95, out.reference.wheel.p95) };
            }
            return out;
        }, [count, library, rounds]);
        figures.heapMb = await heapMb();
        figures.heapDataMb = heapBeforeMb;
        console.log(JSON.stringify(figures));
        await page.evaluate(() => {
            window.KestrovaPage.gallery.clear();
            window.benchFiles = null;
        });
    }
} finally {
    await host.close();
    if (root) await rm(root, { recursive: true, force: true });
    // The browser started by the harness waits for node's test runner; outside it the process would stay.
    process.exit(0);
}
