// Figures of the analysis page's bookkeeping (never asserted): node bench/page/analysis-bench.mjs [--full]
// Attaching one poll's drafts through the path index against one Map build over the gallery's paths, and the
// batch bar's figures over a selection against one plain pass over it. Best of 15 runs each.
import { pathIndex } from "../../web/js/analysis-logic.js";
import { batchFigures } from "../../web/js/selection-logic.js";

const full = process.argv.includes("--full");
const files = full ? 200_000 : 50_000;
const drafts = full ? 5_000 : 1_000;

// Sub-millisecond passes on a shared machine: enough runs that the best is the optimised code.
const runs = 15;
function best(fn) {
    let min = Infinity;
    for (let i = 0; i < runs; i += 1) {
        const t = performance.now();
        fn();
        min = Math.min(min, performance.now() - t);
    }
    return min;
}

const images = {};
for (let i = 0; i < files; i += 1) {
    const folder = `/f${i % 100}`;
    (images[folder] ??= []).push({ path: `f${i % 100}/img${i}.jpg`, name: `img${i}.jpg`, fileKind: "image", fileExtension: "jpg", ...(i % 7 === 0 ? { analysisDraft: { tags: ["x"], createdAt: 1 } } : {}) });
}
const data = { images };
const all = Object.values(images).flat();
const answer = {};
for (let i = 0; i < drafts; i += 1) answer[`f${i % 100}/img${i}.jpg`] = { tags: ["neu"], createdAt: 2 };

const mapBuild = best(() => {
    const m = new Map();
    for (const f of all) m.set(f.path, f);
    return m;
});
const attach = best(() => {
    const index = pathIndex(data);
    for (const [key, draft] of Object.entries(answer)) for (const f of index.get(key) ?? []) f.analysisDraft = draft;
});
const plainPass = best(() => {
    let n = 0;
    for (const f of all) if (f.analysisDraft) n += 1;
    return n;
});
const bar = best(() => batchFigures(all));
// A folder of pictures shot as JPEG and RAW: the names sort each picture beside its RAW.
const paired = all.map((f, i) => (i % 2 ? { ...f, path: f.path.replace(/jpg$/, "nef"), fileExtension: "nef" } : f));
const pairedPass = best(() => {
    let n = 0;
    for (const f of paired) if (f.analysisDraft) n += 1;
    return n;
});
const pairedBar = best(() => batchFigures(paired));

console.log(`attach ${drafts} drafts in ${files} files: ${attach.toFixed(2)} ms vs Map build ${mapBuild.toFixed(2)} ms (${(attach / mapBuild).toFixed(2)}x)`);
console.log(`batch bar over ${files} selected: ${bar.toFixed(2)} ms vs one pass ${plainPass.toFixed(2)} ms (${(bar / plainPass).toFixed(2)}x)`);
console.log(`batch bar over ${files} selected, JPEG beside RAW: ${pairedBar.toFixed(2)} ms vs one pass ${pairedPass.toFixed(2)} ms (${(pairedBar / pairedPass).toFixed(2)}x)`);
