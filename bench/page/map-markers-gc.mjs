// The collector's own log while the library map's marker batches run (never asserted): node
// bench/page/map-markers-gc.mjs [--full] with KESTROVA_BUILD_DIR set. The same 50,000 located photos as
// map-markers-bench (200,000 with --full) in a Chromium of its own started with --trace-gc-nvp: each full
// (mark-compact) collection with its final pause and heap sizes, the scavenges summed, the batches over a
// frame, and the heap the markers keep after forced collections.
import { chromium } from "playwright-core";
import { CHROMIUM, CHROMIUM_ARGS, startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";
import { prepareMarkerPage } from "./marker-batch-timer.mjs";

const count = process.argv.includes("--full") ? 200_000 : 50_000;
// A browser of its own, as the harness starts its shared one but with the collector's log, read from its output.
const server = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, "--js-flags=--trace-gc-nvp"] });
let log = "";
for (const stream of [server.process().stdout, server.process().stderr]) stream.on("data", (chunk) => (log += chunk));
const browser = await chromium.connect(server.wsEndpoint());
const host = await startHost();
try {
    const context = await browser.newContext();
    const { page } = await openPage({ ...host, context });
    const { heap } = await prepareMarkerPage(page, count);
    await page.evaluate(async () => {
        window.kestrovaBatches = [];
        const { LibraryMapView } = await import(new URL("js/library-map-view.js", document.baseURI).href);
        window.kestrovaTimeMarkerBatches(LibraryMapView, L, (t, n) => window.kestrovaBatches.push({ ms: performance.now() - t, n }));
        window.KestrovaPage.gallery.show(window.kestrovaBenchLibrary, { basePath: "/lib" });
    });
    const before = await heap();
    // The collector's lines from here on are those of the batches.
    const from = log.length;
    await page.evaluate(() => document.querySelector('#viewModeToggle [data-mode="map"]').click());
    await page.waitForFunction((n) => window.kestrovaBatches.reduce((a, b) => a + b.n, 0) >= n, count, { timeout: 300_000, polling: 100 });
    const lines = log.slice(from).split("\n");
    const after = await heap();
    const batches = await page.evaluate(() => window.kestrovaBatches.map((b) => b.ms));
    // Each collection is one line "GC: {...}" of this Chromium's V8.
    const full = [];
    let scavenges = 0;
    let scavenged = 0;
    for (const line of lines) {
        const at = line.indexOf("GC: {");
        if (at < 0) continue;
        let gc;
        try {
            gc = JSON.parse(line.slice(at + 4));
        } catch {
            continue; // another process's output written into the line
        }
        // The forced collections of the heap figures are not the batches'.
        if (gc.reason === "low memory notification") continue;
        if (gc.gc === "s" || gc.gc === "mmc") {
            scavenges += 1;
            scavenged += gc.pause;
        } else full.push(gc);
    }
    const over = batches.filter((b) => b > 16.7);
    console.log(`${count} markers in ${batches.length} batches: longest ${Math.max(...batches).toFixed(1)} ms, ${over.length} over a frame (${over.map((b) => b.toFixed(1)).join(", ")}); heap kept by the map ${(after - before).toFixed(1)} MB (${(((after - before) * 1048576) / count).toFixed(0)} B per marker)`);
    console.log(`  scavenges: ${scavenges}, total ${scavenged.toFixed(1)} ms`);
    console.log(`  full collections: ${full.length}, total ${full.reduce((a, b) => a + b.pause, 0).toFixed(1)} ms, longest ${Math.max(0, ...full.map((f) => f.pause)).toFixed(1)} ms`);
    const mb = (bytes) => (bytes / 1048576).toFixed(0);
    for (const f of full) console.log(`    ${f.gc} pause ${f.pause.toFixed(1)} ms (mark ${f.mark?.toFixed(1)}, evacuate ${f.evacuate?.toFixed(1)}), objects ${mb(f.start_object_size)} -> ${mb(f.end_object_size)} MB, ${f.reason}`);
} catch (e) {
    console.error(e);
} finally {
    await host.close();
    await browser.close();
    await server.close();
    // The harness keeps its shared browser for a test runner's end, which a plain script never reaches.
    process.exit(0);
}
