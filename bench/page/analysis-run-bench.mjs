// Figures of an AI run on the real page (never asserted): node bench/page/analysis-run-bench.mjs [--full]
// with KESTROVA_BUILD_DIR set. A folder of small pictures (200; 1,000 with --full) analysed through the test
// host against the instant model double, inside gallery data padded to 50,000 files (KESTROVA_BENCH_GALLERY)
// the way a large library's scan answer looks. Printed: how often each result crossed `save_analysis_drafts`,
// the polls, the run's wall time, and what attaching one poll's drafts cost against one Map build over every
// path of the gallery data in the same page.
import { copyFile } from "node:fs/promises";
import path from "node:path";
import { startHost } from "../../tests/page/browser/harness.mjs";
import { hostArgs, modelKey, openFolder, picture, pictureFolder, silentOrigin, startDouble } from "../../tests/page/browser/analysis-fixture.mjs";

const count = Number(process.env.KESTROVA_BENCH_FILES) || (process.argv.includes("--full") ? 1000 : 200);
const galleryFiles = Number(process.env.KESTROVA_BENCH_GALLERY) || 50_000;
const names = Array.from({ length: count }, (_, i) => `img${String(i).padStart(5, "0")}.jpg`);
const model = await startDouble(["--models", "m1", "--chat", "Ein Hund läuft am frühen Morgen über einen breiten Sandstrand, im Hintergrund brechen Wellen."]);
const host = await startHost({ hostArgs: hostArgs({ lmstudio: model.origin, ollama: await silentOrigin() }) });
const pictures = await pictureFolder([]);

// The scan's own answer with folders of 100 made-up files added until the gallery holds `galleryFiles`.
function padded(data) {
    const have = Object.values(data.images ?? {}).reduce((n, list) => n + list.length, 0);
    for (let i = 0, folder = 0; have + i < galleryFiles; folder += 1) {
        const rel = `archiv/${String(folder).padStart(4, "0")}`;
        const list = (data.images[rel] = []);
        data.folderStructure.children.push({ name: rel.split("/")[1], path: rel, children: [] });
        for (let k = 0; k < 100 && have + i < galleryFiles; k += 1, i += 1) {
            const name = `alt${String(i).padStart(6, "0")}.jpg`;
            list.push({ name, path: `${rel}/${name}`, createdAt: 1_400_000_000 + i * 60, modifiedAt: 1_400_000_000 + i * 60, fileExtension: "jpg", fileKind: "image", size: 2048 });
        }
    }
    return data;
}

try {
    picture(path.join(pictures.dir, names[0]));
    for (const name of names.slice(1)) await copyFile(path.join(pictures.dir, names[0]), path.join(pictures.dir, name));
    const { page } = await openFolder(host, pictures.dir, {
        storage: { [modelKey]: "m1" },
        prepare: (p) =>
            p.route("**/__ipc/scan_directory", async (route) => {
                const response = await route.fetch();
                if (!response.ok()) return route.fulfill({ response });
                return route.fulfill({ response, body: JSON.stringify(padded(await response.json())) });
            }),
    });
    await page.waitForFunction((n) => Object.values(window.KestrovaPage.state.galleryData?.images ?? {}).flat().length >= n, galleryFiles, { timeout: 120000 });
    const saved = new Map();
    let polls = 0;
    page.on("request", (r) => {
        const command = /\/__ipc\/([^/?]+)/.exec(r.url())?.[1];
        if (command === "get_analysis_progress") polls += 1;
        if (command !== "save_analysis_drafts") return;
        for (const key of Object.keys(JSON.parse(r.postData() || "{}").drafts ?? {})) saved.set(key, (saved.get(key) ?? 0) + 1);
    });
    await page.evaluate((p) => window.KestrovaPage.analysis.openAnalysisStart(p), names);
    await page.waitForFunction(() => document.getElementById("analysisStartProviderCard").dataset.state !== "checking", null, { timeout: 60000 });
    const started = Date.now();
    await page.click("#analysisStartConfirmBtn");
    await page.waitForFunction(() => [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent.startsWith("✅")), null, { timeout: 30 * 60_000, polling: 250 });
    const wall = Date.now() - started;
    const figures = await page.evaluate(() => {
        const attach = performance.getEntriesByName("kestrova-attach-drafts").map((e) => e.duration);
        const index = performance.getEntriesByName("kestrova-draft-index").map((e) => e.duration);
        const files = Object.values(window.KestrovaPage.state.galleryData.images).flat();
        const builds = [];
        for (let run = 0; run < 5; run += 1) {
            const t = performance.now();
            const m = new Map();
            for (const f of files) m.set(f.path, f);
            builds.push(performance.now() - t);
        }
        const mapBuild = Math.min(...builds);
        const sorted = [...attach].sort((a, b) => a - b);
        return {
            files: files.length,
            drafts: files.filter((f) => f.analysisDraft).length,
            mapBuild,
            coldMapBuild: builds[0],
            index,
            attaches: attach.length,
            first: attach[0] ?? 0,
            median: sorted[Math.floor(sorted.length / 2)] ?? 0,
            max: sorted.at(-1) ?? 0,
        };
    });
    const counts = [...saved.values()];
    const x = (ms) => (figures.mapBuild > 0 ? (ms / figures.mapBuild).toFixed(2) : "-");
    console.log(`${count} images in gallery data of ${figures.files} files: ${saved.size} results saved, ${counts.filter((n) => n > 1).length} more than once, ${figures.drafts} drafts shown, ${polls} polls, ${(wall / 1000).toFixed(1)} s (${(wall / count).toFixed(1)} ms per image)`);
    console.log(`attach per save (${figures.attaches}): first ${figures.first.toFixed(2)} ms (${x(figures.first)}x), median ${figures.median.toFixed(2)} ms (${x(figures.median)}x), max ${figures.max.toFixed(2)} ms (${x(figures.max)}x) vs Map build over ${figures.files} paths ${figures.mapBuild.toFixed(2)} ms (first of five ${figures.coldMapBuild.toFixed(2)} ms)`);
    console.log(`path index built ${figures.index.length}x: ${figures.index.map((ms) => `${ms.toFixed(2)} ms (${x(ms)}x)`).join(", ")}`);
} finally {
    await host.close();
    await model.close();
    await pictures.remove();
}
// The harness keeps its shared browser for the test runner's end, which a plain script never reaches.
process.exit(0);
