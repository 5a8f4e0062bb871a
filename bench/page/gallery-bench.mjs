// Figures of the gallery against the test host (never asserted): node bench/page/gallery-bench.mjs
// with KESTROVA_BUILD_DIR set.
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";

const host = await startHost();
try {
    const { page } = await openPage(host);
    await page.setViewportSize({ width: 1500, height: 900 });
    for (const count of [50_000, 1_000_000]) {
        const figures = await page.evaluate(async (n) => {
            const images = { "/": [] };
            for (let i = 0; i < n; i += 1) {
                images["/"].push({ name: `img${i}.jpg`, path: `/a/img${i}.jpg`, createdAt: 1_500_000_000 + i * 600, rating: i % 6, fileExtension: "jpg", ...(i % 50 === 0 ? { tags: ["beach"] } : {}) });
            }
            const data = { folderStructure: { name: "Root", path: "/", children: [] }, images, exifPending: 0 };
            const g = window.KestrovaPage.gallery;
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            let t = performance.now();
            g.show(data, { basePath: "/nowhere" });
            await frame();
            const firstTiles = performance.now() - t;
            const area = document.getElementById("gallerySection");
            // Top to bottom in 120 jumps: frame intervals, the most tiles at once, whether the last file showed.
            const scrollThrough = async () => {
                const intervals = [];
                let maxTiles = 0;
                let last = performance.now();
                for (let step = 0; step <= 120; step += 1) {
                    area.scrollTop = (area.scrollHeight * step) / 120;
                    await frame();
                    const now = performance.now();
                    intervals.push(now - last);
                    last = now;
                    maxTiles = Math.max(maxTiles, document.querySelectorAll(".gallery-item").length);
                }
                const lastIndex = Math.max(...[...document.querySelectorAll(".gallery-item")].map((el) => Number(el.dataset.index)));
                intervals.sort((a, b) => a - b);
                const q = (p) => intervals[Math.min(intervals.length - 1, Math.floor(p * intervals.length))].toFixed(1);
                return { maxTiles, lastReachable: lastIndex === n - 1, p50: q(0.5), p95: q(0.95), longFrames: intervals.filter((v) => v > 50).length };
            };
            const grid = await scrollThrough();
            // The filter pipeline of applyFilters with a search (the page's input waits for its debounce).
            const filters = await import(new URL("js/filters.js", location.href).href);
            t = performance.now();
            filters.filterFiles([...window.KestrovaPage.state.folderFiles], { search: "beach", sort: "date-captured-new", locale: "de-DE" });
            const filterMs = performance.now() - t;
            // Timeline: the grouping alone per granularity, then the whole render and a scroll through it.
            const layout = await import(new URL("js/gallery-layout.js", location.href).href);
            const tr = (de) => de;
            const grouping = {};
            for (const granularity of ["year", "month", "week", "day"]) {
                t = performance.now();
                layout.timelineGroups([...window.KestrovaPage.state.shownFiles], { sort: "date-captured-new", granularity, language: "de", locale: "de-DE", tr });
                grouping[granularity] = Math.round(performance.now() - t);
            }
            t = performance.now();
            g.setViewMode("timeline");
            const timelineMs = performance.now() - t;
            const timeline = await scrollThrough();
            g.setViewMode("folders");
            return {
                files: n, firstTilesMs: Math.round(firstTiles), maxTiles: grid.maxTiles, lastReachable: grid.lastReachable,
                height: area.scrollHeight, frameP50: grid.p50, frameP95: grid.p95, longFrames: grid.longFrames,
                applyFiltersSearchMs: Math.round(filterMs), timelineGroupingMs: grouping, timelineRenderMs: Math.round(timelineMs),
                timelineMaxTiles: timeline.maxTiles, timelineFrameP50: timeline.p50, timelineFrameP95: timeline.p95,
                timelineLongFrames: timeline.longFrames, timelineLastReachable: timeline.lastReachable,
            };
        }, count);
        console.log(JSON.stringify(figures));
    }
} finally {
    await host.close();
}
