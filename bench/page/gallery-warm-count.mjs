// What the gallery's pictures cost the engine over one scroll pass (never asserted): node
// bench/page/gallery-warm-count.mjs with KESTROVA_BUILD_DIR set. KESTROVA_TRACE_FILES picks the file count
// (default 5000), KESTROVA_TRACE_PATH "wheel" (240 steps of 120 px, the default) or "jump" (120 jumps top to
// bottom), KESTROVA_BENCH_ROUNDS the number of measured passes (1 unless told).
//
// After one unmeasured pass that makes the previews (waiting at every step for the pictures in view), each
// measured pass counts exactly, from the image elements' own source writes: warm images made (a source set on
// an image outside every tile), those of them no tile took during the pass, warm images given up before they
// loaded, tile loads, loads of an address another image of the pass had already loaded or was loading, the
// distinct picture addresses (each one an image resource of the engine that dies again) and the bodies
// fetched. Every image resource that dies costs the major collections' weak phase, whose pauses are the long
// tasks while scrolling; the frame figures beside the counts are noisy, the counts are not.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import nodePath from "node:path";
import { makeBenchLibrary, openBenchLibrary } from "./bench-library.mjs";
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";
import { notePictureWrites } from "../../tests/page/browser/picture-writes.mjs";

const files = Number(process.env.KESTROVA_TRACE_FILES ?? 5000);
const path = process.env.KESTROVA_TRACE_PATH === "jump" ? "jump" : "wheel";
const rounds = Math.max(1, Math.floor(Number(process.env.KESTROVA_BENCH_ROUNDS ?? 1)) || 1);

const host = await startHost();
const root = await mkdtemp(nodePath.join(tmpdir(), "kestrova-gallery-warm-"));
try {
    const { page } = await openPage(host);
    await page.setViewportSize({ width: 1500, height: 900 });
    const library = await makeBenchLibrary(root, files);
    await openBenchLibrary(host, page, library);
    await page.evaluate(([n, basePath]) => {
        const images = {};
        for (let i = 0; i < n; i += 1) {
            const folder = `/f${Math.floor(i / 100)}`;
            (images[folder] ??= []).push({ name: `img${i}.jpg`, path: `${folder}/img${i}.jpg`, createdAt: 1_500_000_000 + i * 600, rating: i % 6, fileExtension: "jpg" });
        }
        window.KestrovaPage.gallery.show({ images, exifPending: 0 }, { basePath });
        // Removals of a loading image's source, while a pass counts.
        const counts = { on: false, removed: [] };
        window.warmCounts = counts;
        const removeAttribute = Element.prototype.removeAttribute;
        Element.prototype.removeAttribute = function (name) {
            if (counts.on && this instanceof HTMLImageElement && name === "src" && !this.complete) counts.removed.push(this);
            return removeAttribute.call(this, name);
        };
    }, [files, library]);
    await notePictureWrites(page);
    await page.waitForTimeout(500);
    const scroll = (kind, prepare = false) =>
        page.evaluate(async ([kind, prepare]) => {
            const area = document.getElementById("gallerySection");
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            const settle = async () => {
                const until = performance.now() + 10000;
                const loading = () => [...document.querySelectorAll(".gallery-item img")].some((img) => !img.complete || img.classList.contains("thumb-loading"));
                while (loading() && performance.now() < until) await new Promise((r) => setTimeout(r, 100));
            };
            const counts = window.warmCounts;
            // Images that were in a tile at some time of the pass.
            const shown = new Set();
            const watcher = new MutationObserver((records) => {
                for (const r of records) for (const node of r.addedNodes) if (node.nodeType === 1) for (const img of node.nodeName === "IMG" ? [node] : node.getElementsByTagName("img")) shown.add(img);
            });
            area.scrollTop = 0;
            await frame();
            await frame();
            await settle();
            const grid = document.getElementById("galleryGrid");
            for (const img of grid.getElementsByTagName("img")) shown.add(img);
            if (!prepare) {
                window.pictureWrites = [];
                counts.removed = [];
                counts.on = true;
                performance.clearResourceTimings();
            }
            watcher.observe(grid, { childList: true, subtree: true });
            const intervals = [];
            let last = performance.now();
            const steps = kind === "jump" ? 120 : 240;
            for (let step = 1; step <= steps; step += 1) {
                if (kind === "jump") area.scrollTop = ((area.scrollHeight - area.clientHeight) * step) / steps;
                else area.scrollTop += 120;
                await frame();
                if (prepare) await settle();
                const now = performance.now();
                intervals.push(now - last);
                last = now;
            }
            for (const r of watcher.takeRecords()) for (const node of r.addedNodes) if (node.nodeType === 1) for (const img of node.nodeName === "IMG" ? [node] : node.getElementsByTagName("img")) shown.add(img);
            watcher.disconnect();
            counts.on = false;
            const writes = window.pictureWrites;
            intervals.sort((a, b) => a - b);
            const q = (p) => Number(intervals[Math.min(intervals.length - 1, Math.floor(p * intervals.length))].toFixed(1));
            if (prepare) return null;
            const warm = writes.filter((w) => w.warm);
            const warmImages = new Set(warm.map((w) => w.img));
            // Loads of an address loaded before in the pass, by what loaded it first and again.
            const seen = new Map();
            let duplicates = 0;
            const again = {};
            const by = (w) => (w.warm ? "warm" : "tile");
            for (const w of writes) {
                const earlier = seen.get(w.url);
                if (earlier) {
                    duplicates += 1;
                    const key = `${by(earlier)} then ${by(w)}`;
                    again[key] = (again[key] ?? 0) + 1;
                }
                seen.set(w.url, w);
            }
            const bodies = performance.getEntriesByType("resource").filter((e) => e.name.includes("/__file/"));
            return {
                frames: { p50: q(0.5), p95: q(0.95) },
                warmMade: warmImages.size,
                warmNeverShown: [...warmImages].filter((img) => !shown.has(img)).length,
                warmGivenUp: counts.removed.filter((img) => warmImages.has(img) && !shown.has(img)).length,
                tileLoads: writes.length - warm.length,
                duplicateLoads: duplicates,
                again,
                addresses: seen.size,
                bodies: bodies.length,
                bodiesTwice: bodies.length - new Set(bodies.map((e) => e.name)).size,
            };
        }, [kind, prepare]);
    await scroll(path, true);
    await page.waitForFunction(() => [...document.querySelectorAll(".gallery-item img")].every((img) => img.complete && !img.classList.contains("thumb-loading")), null, { timeout: 60000 });
    const passes = [];
    for (let r = 0; r < rounds; r += 1) passes.push(await scroll(path));
    console.log(JSON.stringify({ files, path, passes }));
} finally {
    await host.close();
    await rm(root, { recursive: true, force: true });
    // The browser started by the harness waits for node's test runner; outside it the process would stay.
    process.exit(0);
}
