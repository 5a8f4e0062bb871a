// Where the library map's marker batches spend their pauses (never asserted): node bench/page/map-markers-trace.mjs
// [--full] with KESTROVA_BUILD_DIR set. The same 50,000 located photos as map-markers-bench (200,000 with --full):
// the heap the markers keep after forced collections, the garbage collections of a Chromium trace taken
// while the batches run (count, total and longest of each kind), and for each batch over a frame the
// collections inside it (none: its own work, or the thread was not given the core), and the batches' time on
// the thread's own clock.
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";
import { prepareMarkerPage } from "./marker-batch-timer.mjs";

const count = process.argv.includes("--full") ? 200_000 : 50_000;
const GC_EVENTS = new Set(["MinorGC", "MajorGC", "V8.GC_MC_INCREMENTAL"]);
const host = await startHost();
try {
    const { page } = await openPage(host);
    const { heap } = await prepareMarkerPage(page, count);
    await page.evaluate(async () => {
        window.kestrovaBatches = [];
        const timed = (t, n) => {
            const end = performance.now();
            // The measure puts the batch on the trace's clock.
            performance.measure("kestrova-batch", { start: t, end });
            window.kestrovaBatches.push({ ms: end - t, n });
        };
        const { LibraryMapView } = await import(new URL("js/library-map-view.js", document.baseURI).href);
        window.kestrovaTimeMarkerBatches(LibraryMapView, L, timed);
        window.KestrovaPage.gallery.show(window.kestrovaBenchLibrary, { basePath: "/lib" });
    });
    const before = await heap();
    const browser = host.context.browser();
    await browser.startTracing(page, { categories: ["devtools.timeline", "toplevel", "v8.gc", "disabled-by-default-v8.gc", "blink.user_timing"] });
    await page.evaluate(() => document.querySelector('#viewModeToggle [data-mode="map"]').click());
    await page.waitForFunction((n) => window.kestrovaBatches.reduce((a, b) => a + b.n, 0) >= n, count, { timeout: 300_000, polling: 100 });
    const trace = JSON.parse((await browser.stopTracing()).toString());
    const after = await heap();
    const events = trace.traceEvents ?? trace;
    const gc = new Map();
    const pauses = [];
    for (const e of events) {
        if (e.ph !== "X" || !e.dur || !GC_EVENTS.has(e.name)) continue;
        pauses.push(e);
        const entry = gc.get(e.name) ?? { n: 0, ms: 0, longest: 0 };
        entry.n += 1;
        entry.ms += e.dur / 1000;
        entry.longest = Math.max(entry.longest, e.dur / 1000);
        gc.set(e.name, entry);
    }
    const batches = await page.evaluate(() => window.kestrovaBatches.map((b) => b.ms));
    const markers = await page.evaluate(() => window.kestrovaBatches.map((b) => b.n));
    const longest = Math.max(...batches);
    console.log(`${count} markers in ${batches.length} batches: longest ${longest.toFixed(1)} ms, ${batches.filter((b) => b > 16.7).length} over a frame (16.7 ms); heap kept by the map ${(after - before).toFixed(1)} MB (${(((after - before) * 1048576) / count).toFixed(0)} B per marker)`);
    for (const [name, e] of gc) console.log(`  ${name}: ${e.n}, total ${e.ms.toFixed(1)} ms, longest ${e.longest.toFixed(1)} ms`);
    const starts = new Map();
    const spans = [];
    let thread = null;
    for (const e of events.filter((e) => e.name === "kestrova-batch").sort((a, b) => a.ts - b.ts)) {
        const id = e.id2?.local ?? e.id;
        if (e.ph === "b") {
            starts.set(id, e.ts);
            thread = e.tid;
        }
        else if (e.ph === "e" && starts.has(id)) spans.push([starts.get(id), e.ts]);
    }
    // The thread's own clock of the task around each batch, where that task is hardly longer than the batch:
    // on a loaded machine the wall clock also counts the time the thread waited for a core.
    const tasks = events.filter((e) => e.ph === "X" && e.tid === thread && e.tdur !== undefined).sort((a, b) => a.dur - b.dur);
    const own = spans.map(([from, to]) => tasks.find((e) => e.ts <= from && e.ts + e.dur >= to && e.dur <= to - from + 1000)?.tdur / 1000);
    const timed = own.filter(Number.isFinite).sort((a, b) => a - b);
    if (timed.length)
        console.log(`  thread time of ${timed.length} batches: p95 ${timed[Math.floor(timed.length * 0.95)].toFixed(1)} ms, longest ${timed.at(-1).toFixed(1)} ms, ${timed.filter((t) => t > 16.7).length} over a frame`);
    spans.forEach(([from, to], i) => {
        if (batches[i] === undefined || batches[i] <= 16.7) return;
        const inside = new Map();
        for (const p of pauses.filter((p) => p.ts < to && p.ts + p.dur > from)) {
            const name = `${p.name}${p.args?.type ? ` (${p.args.type})` : ""}`;
            const entry = inside.get(name) ?? { n: 0, ms: 0 };
            entry.n += 1;
            entry.ms += p.dur / 1000;
            inside.set(name, entry);
        }
        const what = [...inside].map(([name, e]) => `${name}${e.n > 1 ? ` ${e.n}x` : ""} ${e.ms.toFixed(1)} ms`);
        const cpu = Number.isFinite(own[i]) ? ` (thread ${own[i].toFixed(1)} ms)` : "";
        console.log(`  batch ${i} (${markers[i]} markers): ${batches[i].toFixed(1)} ms${cpu}; ${what.length ? what.join(", ") : "no collection"}`);
    });
} finally {
    await host.close();
    // The harness keeps its shared browser for a test runner's end, which a plain script never reaches.
    process.exit(0);
}
