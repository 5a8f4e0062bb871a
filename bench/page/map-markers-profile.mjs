// Where the library map's long marker batches spend their time (never asserted): node
// bench/page/map-markers-profile.mjs with KESTROVA_BUILD_DIR set. A sampling CPU profile of the batches of
// 50,000 located photos; each batch is the run of samples inside addMarkerBatch, and for the batches over
// 12 ms it prints which step of the batch and which functions the samples fell in.
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";
import { locatedLibrary } from "./located-library.mjs";

const count = 50_000;
const LONG_MS = 12;
const host = await startHost();
try {
    const { page } = await openPage(host);
    await page.setViewportSize({ width: 1500, height: 900 });
    const cdp = await page.context().newCDPSession(page);
    await page.evaluate(`window.kestrovaBenchLibrary = (${locatedLibrary})(${count})`);
    await page.evaluate(async () => {
        window.kestrovaAdded = 0;
        const { LibraryMapView } = await import(new URL("js/library-map-view.js", document.baseURI).href);
        const own = LibraryMapView.prototype.markerBatch;
        LibraryMapView.prototype.markerBatch = function (items, from, ...rest) {
            const next = own.call(this, items, from, ...rest);
            window.kestrovaAdded += next - from;
            return next;
        };
        window.KestrovaPage.gallery.show(window.kestrovaBenchLibrary, { basePath: "/lib" });
    });
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
    await cdp.send("Profiler.start");
    await page.evaluate(() => document.querySelector('#viewModeToggle [data-mode="map"]').click());
    await page.waitForFunction((n) => window.kestrovaAdded >= n, count, { timeout: 300_000, polling: 100 });
    const { profile } = await cdp.send("Profiler.stop");
    const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
    const parent = new Map();
    for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
    const name = (n) => `${n.callFrame.functionName || "(anonymous)"}:${n.callFrame.lineNumber + 1}${n.callFrame.url ? ` ${n.callFrame.url.split("/").at(-1)}` : ""}`;
    // The batch step a node runs in: the child of addMarkerBatch on its stack, or null outside a batch.
    const stepOf = new Map();
    const step = (id) => {
        if (stepOf.has(id)) return stepOf.get(id);
        let below = null;
        let out = null;
        for (let at = id; at !== undefined; below = at, at = parent.get(at)) {
            if (nodes.get(at).callFrame.functionName === "addMarkerBatch") {
                out = below === null ? "(addMarkerBatch itself)" : name(nodes.get(below));
                break;
            }
        }
        stepOf.set(id, out);
        return out;
    };
    const batches = [];
    let open = null;
    let t = profile.startTime;
    profile.samples.forEach((id, k) => {
        t += profile.timeDeltas[k];
        const s = step(id);
        const gc = nodes.get(id).callFrame.functionName === "(garbage collector)";
        if (s === null && !(gc && open)) {
            if (open) batches.push(open);
            open = null;
            return;
        }
        open ??= { from: t, to: t, samples: [] };
        open.to = t;
        // A sample stands for the time until the next one.
        open.samples.push({ id, step: gc ? "(garbage collector)" : s, ms: (profile.timeDeltas[k + 1] ?? 0) / 1000 });
    });
    if (open) batches.push(open);
    const ms = (b) => (b.to - b.from) / 1000;
    const long = batches.filter((b) => ms(b) > LONG_MS);
    console.log(`${batches.length} batches sampled, ${long.length} over ${LONG_MS} ms, longest ${Math.max(...batches.map(ms)).toFixed(1)} ms`);
    const tally = (list, key) => {
        const m = new Map();
        for (const s of list) m.set(key(s), (m.get(key(s)) ?? 0) + s.ms);
        return [...m].sort((a, b) => b[1] - a[1]);
    };
    for (const b of long) {
        console.log(`batch ${batches.indexOf(b)}: ${ms(b).toFixed(1)} ms`);
        for (const [s, t] of tally(b.samples, (x) => x.step).slice(0, 6)) console.log(`    step ${s}: ${t.toFixed(1)} ms`);
        for (const [f, t] of tally(b.samples, (x) => name(nodes.get(x.id))).slice(0, 8)) console.log(`      self ${f}: ${t.toFixed(1)} ms`);
    }
} finally {
    await host.close();
    process.exit(0);
}
