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
            const q = (p) => intervals[Math.min(intervals.length - 1, Math.floor(p * intervals.length))];
            const search = document.getElementById("searchInput");
            t = performance.now();
            search.value = "beach";
            g.applyFilters();
            const filterMs = performance.now() - t;
            search.value = "";
            g.applyFilters();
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
            const timelineIntervals = [];
            let timelineMaxTiles = 0;
            last = performance.now();
            for (let step = 0; step <= 120; step += 1) {
                area.scrollTop = (area.scrollHeight * step) / 120;
                await frame();
                const now = performance.now();
                timelineIntervals.push(now - last);
                last = now;
                timelineMaxTiles = Math.max(timelineMaxTiles, document.querySelectorAll(".gallery-item").length);
            }
            const timelineLast = Math.max(...[...document.querySelectorAll(".gallery-item")].map((el) => Number(el.dataset.index)));
            timelineIntervals.sort((a, b) => a - b);
            const tq = (p) => timelineIntervals[Math.min(timelineIntervals.length - 1, Math.floor(p * timelineIntervals.length))];
            g.setViewMode("folders");
            return {
                files: n, firstTilesMs: Math.round(firstTiles), maxTiles, lastReachable: lastIndex === n - 1,
                height: area.scrollHeight, frameP50: q(0.5).toFixed(1), frameP95: q(0.95).toFixed(1),
                longFrames: intervals.filter((v) => v > 50).length, applyFiltersSearchMs: Math.round(filterMs),
                timelineGroupingMs: grouping, timelineRenderMs: Math.round(timelineMs), timelineMaxTiles,
                timelineFrameP50: tq(0.5).toFixed(1), timelineFrameP95: tq(0.95).toFixed(1),
                timelineLongFrames: timelineIntervals.filter((v) => v > 50).length, timelineLastReachable: timelineLast === n - 1,
            };
        }, count);
        console.log(JSON.stringify(figures));
    }
} finally {
    await host.close();
}
