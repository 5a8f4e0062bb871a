// Figures of an AI run on the real page (never asserted): node bench/page/analysis-run-bench.mjs [--full]
// with KESTROVA_BUILD_DIR set. A folder of small pictures (200; 1,000 with --full) analysed through the test
// host against the instant model double: how often each result crossed `save_analysis_drafts`, the polls and
// the run's wall time.
import { copyFile } from "node:fs/promises";
import path from "node:path";
import { startHost } from "../../tests/page/browser/harness.mjs";
import { hostArgs, modelKey, openFolder, picture, pictureFolder, silentOrigin, startDouble } from "../../tests/page/browser/analysis-fixture.mjs";

const count = Number(process.env.KESTROVA_BENCH_FILES) || (process.argv.includes("--full") ? 1000 : 200);
const names = Array.from({ length: count }, (_, i) => `img${String(i).padStart(5, "0")}.jpg`);
const model = await startDouble(["--models", "m1", "--chat", "Ein Hund läuft am frühen Morgen über einen breiten Sandstrand, im Hintergrund brechen Wellen."]);
const host = await startHost({ hostArgs: hostArgs({ lmstudio: model.origin, ollama: await silentOrigin() }) });
const pictures = await pictureFolder([]);
try {
    picture(path.join(pictures.dir, names[0]));
    for (const name of names.slice(1)) await copyFile(path.join(pictures.dir, names[0]), path.join(pictures.dir, name));
    const { page } = await openFolder(host, pictures.dir, { storage: { [modelKey]: "m1" } });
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
    const counts = [...saved.values()];
    console.log(`${count} images: ${saved.size} results saved, ${counts.filter((n) => n > 1).length} more than once, ${polls} polls, ${(wall / 1000).toFixed(1)} s (${(wall / count).toFixed(1)} ms per image)`);
} finally {
    await host.close();
    await model.close();
    await pictures.remove();
}
