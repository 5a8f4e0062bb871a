// Figures of the metadata inspector with a full raw view (never asserted): node bench/page/inspector-bench.mjs
// with KESTROVA_BUILD_DIR set. The inspection answer carries 512 XMP/IPTC and 512 EXIF rows; reports the time
// from opening to the drawn body and each keystroke of a filter from typing to the next frame.
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";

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

const host = await startHost();
try {
    const { page } = await openPage(host);
    await page.route("**/__ipc/inspect_image_metadata", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(inspection) }));
    const figures = await page.evaluate(async () => {
        const k = window.KestrovaPage;
        k.state.currentLibraryFolder = "/nowhere";
        k.lightbox.open({ basePath: "/nowhere", files: [{ path: "a.jpg", name: "a.jpg", fileExtension: "jpg" }], index: 0 });
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const opens = [];
        for (let i = 0; i < 5; i += 1) {
            const t = performance.now();
            await k.metadataInspector.open();
            await frame();
            opens.push(performance.now() - t);
            await k.metadataInspector.close();
        }
        await k.metadataInspector.open();
        document.querySelector(".metadata-inspector-raw").open = true;
        const filter = document.querySelector(".metadata-inspector-filter");
        const keys = [];
        for (const query of ["e", "ex", "exi", "exif", "exif ", "exif t", "exi", "", "wert 1", "zzz"]) {
            const t = performance.now();
            filter.value = query;
            filter.dispatchEvent(new Event("input"));
            await frame();
            keys.push(performance.now() - t);
        }
        return { rows: document.querySelectorAll(".metadata-inspector-table tbody tr").length - 1, opens, keys };
    });
    await page.close();
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    console.log(`inspector with ${figures.rows} raw rows: open to drawn ${median(figures.opens).toFixed(1)} ms (median of 5)`);
    console.log(`filter keystroke to next frame: median ${median(figures.keys).toFixed(1)} ms, max ${Math.max(...figures.keys).toFixed(1)} ms`);
} finally {
    await host.close();
}
// The harness leaves a handle open after closing; a bench has nothing more to wait for.
process.exit(0);
