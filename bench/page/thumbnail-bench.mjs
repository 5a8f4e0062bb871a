// Figures of thumbnail loading in a real opened folder (never asserted): node bench/page/thumbnail-bench.mjs
// with KESTROVA_BUILD_DIR set; KESTROVA_BENCH_FILES sets the folder size (default 3000).
// Reports the time from the scan answer to the first tiles drawn and to the first thumbnails shown, the
// frame times while scrolling through tiles whose thumbnails are still being made (the folder's
// pre-generation running), and the same scroll once the pre-generation has finished, with their ratio.
import { execFileSync } from "node:child_process";
import { copyFile, mkdtemp, realpath, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";

const count = Number(process.env.KESTROVA_BENCH_FILES) || 3000;
const dir = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-thumb-bench-")));
const first = path.join(dir, "img00000.jpg");
execFileSync("vips", ["gaussnoise", first, "1600", "1200"]);
for (let i = 1; i < count; i += 1) await copyFile(first, path.join(dir, `img${String(i).padStart(5, "0")}.jpg`));

const host = await startHost();
try {
    // Marks the scan answer (as the bridge's fetch resolves), the first drawn tile and the first loaded
    // thumbnail, all in page time.
    const { page } = await openPage(host, {
        prepare: (p) =>
            p.addInitScript(() => {
                window.benchMarks = {};
                const plain = window.fetch;
                window.fetch = async (...args) => {
                    const response = await plain(...args);
                    if (String(args[0]).includes("/__ipc/scan_directory")) window.benchMarks.scan ??= performance.now();
                    return response;
                };
            }),
    });
    await page.setViewportSize({ width: 1500, height: 900 });
    await page.evaluate(() => {
        const grid = document.getElementById("galleryGrid");
        new MutationObserver(() => {
            if (!window.benchMarks.tiles && grid.querySelector(".gallery-item")) window.benchMarks.tiles = performance.now();
        }).observe(grid, { childList: true, subtree: true });
        grid.addEventListener("load", () => (window.benchMarks.thumb ??= performance.now()), true);
    });
    await host.queueDialog("folder", dir);
    await page.click("#openFolderBtn");
    await page.waitForFunction(() => window.benchMarks.thumb && window.benchMarks.scan, null, { timeout: 120000 });
    const scroll = () => page.evaluate(async () => {
        const area = document.getElementById("gallerySection");
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const intervals = [];
        let last = performance.now();
        const steps = 240;
        for (let step = 0; step <= steps; step += 1) {
            area.scrollTop = (area.scrollHeight * step) / steps;
            await frame();
            const now = performance.now();
            intervals.push(now - last);
            last = now;
        }
        intervals.sort((a, b) => a - b);
        const q = (p) => intervals[Math.min(intervals.length - 1, Math.floor(p * intervals.length))];
        return { frameP50Ms: Number(q(0.5).toFixed(1)), frameP95Ms: Number(q(0.95).toFixed(1)), longFrames: intervals.filter((v) => v > 50).length, frames: intervals.length };
    });
    const progress = () => host.invoke(page, "get_thumbnail_progress", {}).then((answer) => answer.value ?? {});
    // The page starts the folder's pre-generation itself where it does; otherwise it is started here.
    if (!(await progress()).is_running) await host.invoke(page, "pregenerate_thumbnails", { basePath: dir, maxSize: 512 });
    const runningAtStart = (await progress()).is_running === true;
    const generating = await scroll();
    const runningAtEnd = (await progress()).is_running === true;
    const marks = await page.evaluate(() => window.benchMarks);
    const started = Date.now();
    while ((await progress()).is_running && Date.now() - started < 600_000) await new Promise((r) => setTimeout(r, 250));
    const idle = await scroll();
    console.log(JSON.stringify({
        files: count,
        scanAnswerToTilesMs: Math.round(marks.tiles - marks.scan),
        scanAnswerToFirstThumbnailMs: Math.round(marks.thumb - marks.scan),
        pregenerationRunning: { atStart: runningAtStart, atEnd: runningAtEnd },
        whileGenerating: generating,
        afterGeneration: idle,
        p95Ratio: Number((generating.frameP95Ms / idle.frameP95Ms).toFixed(2)),
    }));
} finally {
    await host.close();
    await rm(dir, { recursive: true, force: true });
    // The browser started by the harness waits for node's test runner; outside it the process would stay.
    process.exit(0);
}
