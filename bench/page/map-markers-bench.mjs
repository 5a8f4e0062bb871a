// Figures of the library map's marker grouping in Chromium (never asserted): node bench/page/map-markers-bench.mjs
// [--full] with KESTROVA_BUILD_DIR set. 50,000 located photos (200,000 with --full) on the offline map: the
// summed and the longest marker batch against one loop projecting every point at each indexed zoom into
// 55-pixel cells, and the heap afterwards.
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";
import { locatedLibrary } from "./located-library.mjs";
import { timeMarkerBatches } from "./marker-batch-timer.mjs";

const count = process.argv.includes("--full") ? 200_000 : 50_000;
const host = await startHost();
try {
    const { page } = await openPage(host);
    await page.setViewportSize({ width: 1500, height: 900 });
    await page.evaluate(`window.kestrovaBenchLibrary = (${locatedLibrary})(${count})`);
    await page.evaluate(`window.kestrovaTimeMarkerBatches = ${timeMarkerBatches}`);
    const figures = await page.evaluate(async (n) => {
        const batches = [];
        let added = 0;
        const { LibraryMapView } = await import(new URL("js/library-map-view.js", document.baseURI).href);
        window.kestrovaTimeMarkerBatches(LibraryMapView, L, (t, n) => {
            batches.push(performance.now() - t);
            added += n;
        });
        const data = window.kestrovaBenchLibrary;
        const files = data.images["/"];
        window.KestrovaPage.gallery.show(data, { basePath: "/lib" });
        document.querySelector('#viewModeToggle [data-mode="map"]').click();
        while (added < n) await new Promise((r) => setTimeout(r, 50));
        const container = document.querySelector("#libraryMap .leaflet-container");
        // The baseline: every point projected at each zoom the cluster index keeps, into 55-pixel cells.
        const map = L.map(document.createElement("div"), { crs: L.CRS.EPSG3857 });
        const t = performance.now();
        let cells = 0;
        for (let z = 18; z >= 0; z -= 1) {
            const grid = new Map();
            for (const f of files) {
                const p = L.CRS.EPSG3857.latLngToPoint(L.latLng(f.latitude, f.longitude), z);
                const key = `${Math.floor(p.x / 55)}:${Math.floor(p.y / 55)}`;
                grid.set(key, (grid.get(key) ?? 0) + 1);
            }
            cells += grid.size;
        }
        const baseline = performance.now() - t;
        map.remove();
        const summed = batches.reduce((a, b) => a + b, 0);
        const sorted = [...batches].sort((a, b) => a - b);
        const p95 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))];
        return { batches: batches.length, summed, p95, over: batches.filter((b) => b > 16.7).length, longest: sorted.at(-1), baseline, cells, heap: performance.memory?.usedJSHeapSize ?? null, shown: Boolean(container) };
    }, count);
    const mb = figures.heap === null ? "n/a" : `${(figures.heap / 1048576).toFixed(0)} MB`;
    console.log(`${count} markers in ${figures.batches} batches: summed ${figures.summed.toFixed(0)} ms vs cell loop ${figures.baseline.toFixed(0)} ms (${(figures.summed / figures.baseline).toFixed(2)}x, goal 5x); batch p95 ${figures.p95.toFixed(1)} ms, longest ${figures.longest.toFixed(1)} ms, ${figures.over} over a frame (16.7 ms); heap ${mb}`);
} finally {
    await host.close();
    // The harness keeps its shared browser for a test runner's end, which a plain script never reaches.
    process.exit(0);
}
