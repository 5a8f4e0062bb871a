// Figures of the metadata inspector with a full raw view (never asserted): node bench/page/inspector-bench.mjs
// with KESTROVA_BUILD_DIR set. The inspection answer carries 512 XMP/IPTC and 512 EXIF rows. Three runs, each on
// a fresh page: the time from opening to the drawn body (raw view closed and open) and each filter keystroke from
// typing to the drawn frame, against the floor of the same work done bare in the same page: the same answer over
// the same bridge into a plain three-cell table of the inspector's style, filtered by toggling `hidden` on pre-lowered rows.
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";

const RUNS = 3;
const entries = (n, make) => Array.from({ length: n }, (_, i) => make(i));
const inspection = {
    fileName: "a.jpg",
    fileExtension: "jpg",
    formatIdentifier: "image/jpeg",
    pixelWidth: 6000,
    pixelHeight: 4000,
    xmpKeywords: ["Berg", "See"],
    iptcKeywords: ["Berg"],
    finderTags: [],
    caption: "Ufer",
    altText: null,
    ocrText: null,
    rating: 3,
    imageIoEntries: entries(512, (i) => ({ prefix: i % 4 ? "xmp" : "iptc", path: `ns:field${i}`, name: `field${i}`, value: `Wert ${i} `.repeat(4) })),
    exifEntries: entries(512, (i) => ({ ifd: i < 480 ? "In(0)" : "In(1)", tag: `Tag${i}`, value: `${i * 7} units` })),
    entriesTruncated: true,
};
const QUERIES = ["e", "ex", "exi", "exif", "exif ", "exif t", "exi", "", "wert 1", "wert 12", "wert 1", "zzz", ""];

async function oneRun(host) {
    const { page } = await openPage(host);
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.route("**/__ipc/inspect_image_metadata", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(inspection) }));
    const figures = await page.evaluate(async (queries) => {
        const k = window.KestrovaPage;
        k.state.currentLibraryFolder = "/nowhere";
        k.lightbox.open({ basePath: "/nowhere", files: [{ path: "a.jpg", name: "a.jpg", fileExtension: "jpg" }], index: 0 });
        // Resolves once the frame after the change has been styled, laid out and painted.
        const drawn = () => new Promise((r) => requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); }));
        // Typing to drawn frame, and the handler's own script time within it.
        const scripts = [];
        const timed = async (work) => { const t = performance.now(); await work(); scripts.push(performance.now() - t); await drawn(); return performance.now() - t; };

        const opens = [];
        const opensRaw = [];
        for (let i = 0; i < 5; i += 1) {
            opens.push(await timed(() => k.metadataInspector.open()));
            await k.metadataInspector.close();
            await drawn();
            opensRaw.push(await timed(async () => { await k.metadataInspector.open(); document.querySelector(".metadata-inspector-raw").open = true; }));
            await k.metadataInspector.close();
            await drawn();
        }
        await k.metadataInspector.open();
        document.querySelector(".metadata-inspector-raw").open = true;
        const rows = document.querySelectorAll(".metadata-inspector-table tbody tr:not(.metadata-inspector-no-match)").length;
        const filter = document.querySelector(".metadata-inspector-filter");
        const keys = [];
        scripts.length = 0;
        for (const query of queries) keys.push(await timed(() => { filter.value = query; filter.dispatchEvent(new Event("input")); }));
        const keyScripts = [...scripts];
        await k.metadataInspector.close();
        await drawn();

        // The bare floor: same answer, same bridge, one plain table in a visible box.
        const box = document.createElement("div");
        box.style.cssText = "position:fixed;inset:40px;overflow:auto;background:#fff;z-index:99999";
        document.body.append(box);
        let lines = [];
        const bareOpens = [];
        for (let i = 0; i < 5; i += 1) {
            box.replaceChildren();
            await drawn();
            bareOpens.push(
                await timed(async () => {
                    const answer = await window.KestrovaBridge.invoke("inspect_image_metadata", { basePath: "/nowhere", imagePath: "a.jpg" });
                    const table = document.createElement("table");
                    // Styled as the inspector's table is, so both lay out the same way.
                    table.className = "metadata-inspector-table";
                    const body = table.createTBody();
                    const cells = [
                        ...answer.imageIoEntries.map((e) => [e.prefix.toUpperCase(), e.path, e.value]),
                        ...answer.exifEntries.map((e) => [`EXIF ${e.ifd}`, e.tag, e.value]),
                    ];
                    lines = cells.map((c) => {
                        const row = body.insertRow();
                        for (const v of c) row.insertCell().textContent = v;
                        return { element: row, text: c.join(" ").toLowerCase(), hidden: false };
                    });
                    box.append(table);
                }),
            );
        }
        const bareKeys = [];
        scripts.length = 0;
        for (const query of queries) {
            bareKeys.push(
                await timed(() => {
                    const q = query.trim().toLowerCase();
                    for (const line of lines) {
                        const hide = q !== "" && !line.text.includes(q);
                        if (hide !== line.hidden) line.element.hidden = line.hidden = hide;
                    }
                }),
            );
        }
        box.remove();
        return { rows, opens, opensRaw, keys, keyScripts, bareOpens, bareKeys, bareKeyScripts: [...scripts] };
    }, QUERIES);
    await page.close();
    return figures;
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const ms = (v) => `${v.toFixed(1)} ms`;
const host = await startHost();
try {
    const all = [];
    for (let run = 1; run <= RUNS; run += 1) {
        const f = await oneRun(host);
        all.push(f);
        const open = median(f.opens);
        const openRaw = median(f.opensRaw);
        const bareOpen = median(f.bareOpens);
        const key = median(f.keys);
        const bareKey = median(f.bareKeys);
        console.log(`run ${run}: ${f.rows} raw rows`);
        console.log(`  open to drawn, raw view closed: ${ms(open)} (median of 5), raw view open: ${ms(openRaw)}; bare table ${ms(bareOpen)}; ${(openRaw / bareOpen).toFixed(2)}×`);
        console.log(`  filter keystroke to drawn: median ${ms(key)}, max ${ms(Math.max(...f.keys))}; bare median ${ms(bareKey)}, max ${ms(Math.max(...f.bareKeys))}; ${(key / bareKey).toFixed(2)}×`);
        const script = median(f.keyScripts);
        const bareScript = median(f.bareKeyScripts);
        console.log(`  filter handler script: median ${ms(script)}, max ${ms(Math.max(...f.keyScripts))}; bare median ${ms(bareScript)}, max ${ms(Math.max(...f.bareKeyScripts))}; ${(script / bareScript).toFixed(2)}×`);
    }
    const span = (pick) => {
        const v = all.map(pick);
        return `${ms(Math.min(...v))}–${ms(Math.max(...v))}`;
    };
    console.log(`over ${RUNS} runs: open with raw view ${span((f) => median(f.opensRaw))}, keystroke median ${span((f) => median(f.keys))}, keystroke max ${span((f) => Math.max(...f.keys))}, handler median ${span((f) => median(f.keyScripts))}`);
} finally {
    await host.close();
}
// The harness leaves a handle open after closing; a bench has nothing more to wait for.
process.exit(0);
