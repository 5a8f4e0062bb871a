// When the offline world first appears on the library map (never asserted): node bench/page/map-first-world-bench.mjs
// [--full] with KESTROVA_BUILD_DIR set. On a fresh page: the fetch of maps/world.json (until its headers, then
// its body), the JSON parse and the projection of every shape; the early load's turns (their count and the
// longest); then, with 50,000 located photos (200,000 with --full), the time from the click on the map mode
// until the world's labels are in the page, once clicked at once after the library is shown and once after
// two idle seconds (when the early load has run).
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";
import { locatedLibrary } from "./located-library.mjs";

const count = process.argv.includes("--full") ? 200_000 : 50_000;
const rounds = 3;
const host = await startHost();
const range = (list) => `${Math.min(...list).toFixed(0)}–${Math.max(...list).toFixed(0)} ms`;
try {
    const pieces = [];
    for (let r = 0; r < rounds; r += 1) {
        const { page } = await openPage(host);
        pieces.push(
            await page.evaluate(async (round) => {
                const { projectWorld } = await import(new URL("js/offline-map.js", document.baseURI).href);
                const t0 = performance.now();
                const response = await fetch(`maps/world.json?round=${round}`);
                const t1 = performance.now();
                const text = await response.text();
                const t2 = performance.now();
                const world = JSON.parse(text);
                const t3 = performance.now();
                projectWorld(world);
                const t4 = performance.now();
                return { headers: t1 - t0, body: t2 - t1, parse: t3 - t2, boxes: t4 - t3, encoding: response.headers.get("content-encoding") ?? "none" };
            }, r),
        );
        await page.close();
    }
    const of = (key) => pieces.map((p) => p[key]);
    console.log(`world.json: headers ${range(of("headers"))}, body ${range(of("body"))}, parse ${range(of("parse"))}, shape boxes ${range(of("boxes"))} (encoding ${pieces[0].encoding})`);

    // The early preparation as the gallery starts it (idle callbacks), each turn timed: in turns of its own
    // budget, and all in one turn (as before it was split), alternating which goes first, each on a world of
    // its own parse.
    const turns = { sliced: [], whole: [] };
    for (let r = 0; r < rounds * 2; r += 1) {
        const { page } = await openPage(host);
        const order = r % 2 ? ["whole", "sliced"] : ["sliced", "whole"];
        const got = await page.evaluate(async (order) => {
            const { prepareWorld } = await import(new URL("js/offline-map.js", document.baseURI).href);
            if (!prepareWorld) return null;
            const text = await (await fetch("maps/world.json")).text();
            const out = {};
            for (const mode of order) {
                const world = JSON.parse(text);
                const times = [];
                const later = (run) =>
                    requestIdleCallback(
                        () => {
                            const t0 = performance.now();
                            run();
                            times.push(performance.now() - t0);
                        },
                        { timeout: 2000 },
                    );
                await prepareWorld(world, later, mode === "whole" ? { sliceMs: Infinity } : undefined);
                out[mode] = { count: times.length, longest: Math.max(...times), sum: times.reduce((a, b) => a + b, 0) };
            }
            return out;
        }, order);
        await page.close();
        if (!got) break;
        for (const mode of order) turns[mode].push(got[mode]);
    }
    for (const [mode, list] of Object.entries(turns)) {
        if (!list.length) continue;
        const per = (key) => list.map((t) => t[key]);
        console.log(`early preparation, ${mode === "sliced" ? "in turns" : "one turn"}: ${per("count").join("/")} turns, longest ${range(per("longest"))}, summed ${range(per("sum"))}`);
    }

    for (const wait of [0, 2000]) {
        const drawn = [];
        const hinted = [];
        const shown = [];
        for (let r = 0; r < rounds; r += 1) {
            const { page } = await openPage(host);
            await page.setViewportSize({ width: 1500, height: 900 });
            await page.evaluate(`window.kestrovaBenchLibrary = (${locatedLibrary})(${count})`);
            const figures = await page.evaluate(async (ms) => {
                window.KestrovaPage.gallery.show(window.kestrovaBenchLibrary, { basePath: "/lib" });
                await new Promise((r) => setTimeout(r, ms));
                const t0 = performance.now();
                let hint = false;
                let map = null;
                let finished = false;
                // The hint counts when a frame shows it, not when it comes and goes within one task.
                const frame = () => {
                    hint ||= Boolean(document.querySelector("#libraryMap .map-world-loading"));
                    if (!finished) requestAnimationFrame(frame);
                };
                requestAnimationFrame(frame);
                const done = new Promise((resolve) => {
                    const observer = new MutationObserver(() => {
                        map ??= document.querySelector("#libraryMap .leaflet-container") ? performance.now() - t0 : null;
                        if (!document.querySelector("#libraryMap .offline-country-label")) return;
                        observer.disconnect();
                        resolve(performance.now() - t0);
                    });
                    observer.observe(document.body, { subtree: true, childList: true });
                });
                document.querySelector('#viewModeToggle [data-mode="map"]').click();
                const drawn = await done;
                finished = true;
                return { drawn, map, hint };
            }, wait);
            drawn.push(figures.drawn);
            shown.push(figures.map);
            hinted.push(figures.hint);
            await page.close();
        }
        console.log(`click after ${wait} ms: map shown ${range(shown)}, world drawn ${range(drawn)} after the click (${drawn.map((d) => d.toFixed(0)).join(", ")}); loading hint seen in ${hinted.filter(Boolean).length} of ${rounds}`);
    }
} finally {
    await host.close();
    // The harness keeps its shared browser for a test runner's end, which a plain script never reaches.
    process.exit(0);
}
