// The page's tone loop per frame against a single-threaded libvips colour pass over the same 1400 × 1050
// pixels, and as a multiple of one memory pass (never asserted):
//   KESTROVA_BUILD_DIR=<a build with KESTROVA_BENCH=ON, Release for honest figures> node bench/page/tone-bench.mjs
// Each frame rebuilds the curve table (a value changed) and tones every pixel with all five values set.
import { execFileSync } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { chromium } from "playwright-core";

const WIDTH = 1400;
const HEIGHT = 1050;
const RUNS = 15;
const build = process.env.KESTROVA_BUILD_DIR;
if (!build) throw new Error("KESTROVA_BUILD_DIR is not set");

const reference = Object.fromEntries(
    execFileSync(path.join(build, "bench/tone_pass"))
        .toString()
        .trim()
        .split("\n")
        .map((line) => line.split(" "))
        .map(([name, ms]) => [name, Number(ms)]),
);

const logic = await readFile(new URL("../../web/js/image-editor-logic.js", import.meta.url), "utf8");
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu"] });
try {
    const page = await browser.newPage();
    await page.addScriptTag({ type: "module", content: `${logic}\nwindow.toneLogic = { applyTone, curveTable };` });
    await page.waitForFunction(() => window.toneLogic);
    const figures = await page.evaluate(
        ([width, height, runs]) => {
            const { applyTone, curveTable } = window.toneLogic;
            const source = new Uint8ClampedArray(width * height * 4);
            let seed = 7;
            for (let i = 0; i < source.length; i++) source[i] = (seed = (seed * 1103515245 + 12345) % 2147483648) >>> 23;
            const target = new Uint8ClampedArray(source.length);
            const best = (fn) => {
                let least = Infinity;
                for (let run = 0; run < runs; run++) {
                    const t0 = performance.now();
                    fn(run);
                    least = Math.min(least, performance.now() - t0);
                }
                return least;
            };
            const tone = best((run) => {
                const p = { brightness: 0.2 + run * 0.001, contrast: 0.15, saturation: 0.3, shadows: 0.25, highlights: -0.2 };
                applyTone(source, target, p, curveTable(p));
            });
            const copy = best(() => target.set(source));
            return { tone, copy };
        },
        [WIDTH, HEIGHT, RUNS],
    );
    const mp = ((WIDTH * HEIGHT) / 1e6).toFixed(2);
    console.log(`page tone loop on a ${WIDTH} × ${HEIGHT} (${mp} MP) RGBA preview, all five values, best of ${RUNS}`);
    console.log(`  page tone (chromium)            ${figures.tone.toFixed(2).padStart(8)} ms`);
    console.log(`  libvips recomb + cast, 1 thread ${reference.recomb.toFixed(2).padStart(8)} ms`);
    console.log(`  memcpy of the RGBA bytes        ${reference.memcpy.toFixed(2).padStart(8)} ms  (page's own copy ${figures.copy.toFixed(2)} ms)`);
    console.log(`  ratio ${(figures.tone / reference.recomb).toFixed(2)} × libvips, ${(figures.tone / reference.memcpy).toFixed(1)} × one memory pass`);
} finally {
    await browser.close();
}
