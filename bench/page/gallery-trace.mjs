// Where the gallery's scroll frames go (never asserted): node bench/page/gallery-trace.mjs with
// KESTROVA_BUILD_DIR set. KESTROVA_TRACE_FILES picks the file count (default 5000), KESTROVA_TRACE_PATH
// "wheel" (240 steps of 120 px, the default) or "jump" (120 jumps top to bottom); KESTROVA_BENCH_THUMBS=0
// traces without a library (the failure path of missing files) instead of real thumbnails;
// KESTROVA_TRACE_CSS adds a style sheet to the page (to try a change of the look without a build);
// KESTROVA_TRACE_VIEW=timeline or =folders traces the time or folder sections instead of the flat grid;
// KESTROVA_TRACE_OUT names a file for the main thread's events (to look at single frames);
// KESTROVA_TRACE_CAUSES=1 also lists what the layouts of the whole page followed; KESTROVA_TRACE_GC=1 adds the
// collectors' own phases (V8 and the engine's object heap), so the longest tasks show what their pauses were.
//
// Records a Chromium trace of the scroll path over the chosen view, after one unmeasured pass that makes the
// previews (waiting at every step for the pictures in view), and prints the frame p50/p95, the renderer main
// thread's busy time by phase, the number of elements restyled, the layouts of the whole page beside those of
// a part and the script functions by time.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import nodePath from "node:path";
import { makeBenchLibrary, openBenchLibrary } from "./bench-library.mjs";
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";

const files = Number(process.env.KESTROVA_TRACE_FILES ?? 5000);
const path = process.env.KESTROVA_TRACE_PATH === "jump" ? "jump" : "wheel";
const view = ["timeline", "folders"].includes(process.env.KESTROVA_TRACE_VIEW) ? process.env.KESTROVA_TRACE_VIEW : "flat";
const PHASES = ["UpdateLayoutTree", "Layout", "Paint", "Layerize", "FunctionCall", "EventDispatch", "ResourceFetcher::requestResource"];

const withThumbnails = process.env.KESTROVA_BENCH_THUMBS !== "0";

const host = await startHost();
const root = withThumbnails ? await mkdtemp(nodePath.join(tmpdir(), "kestrova-gallery-trace-")) : null;
try {
    const { page } = await openPage(host);
    await page.setViewportSize({ width: 1500, height: 900 });
    const cdp = await page.context().newCDPSession(page);
    const library = root ? await makeBenchLibrary(root, files) : null;
    if (library) await openBenchLibrary(host, page, library);
    if (process.env.KESTROVA_TRACE_CSS) await page.addStyleTag({ content: process.env.KESTROVA_TRACE_CSS });
    await page.evaluate(([n, basePath, view]) => {
        const images = {};
        const children = [];
        for (let i = 0; i < n; i += 1) {
            const folder = `/f${Math.floor(i / 100)}`;
            if (!images[folder]) children.push({ name: folder.slice(1), path: folder, children: [] });
            (images[folder] ??= []).push({ name: `img${i}.jpg`, path: `${folder}/img${i}.jpg`, createdAt: 1_500_000_000 + i * 600, rating: i % 6, fileExtension: "jpg" });
        }
        // Folder sections need the folder tree of the scan answer; the flat grid and the timeline go without.
        const folderStructure = view === "folders" ? { folderStructure: { name: "Root", path: "/", children } } : {};
        window.KestrovaPage.gallery.show({ images, exifPending: 0, ...folderStructure }, { basePath: basePath ?? "/nowhere" });
        if (view === "timeline") window.KestrovaPage.gallery.setViewMode("timeline");
    }, [files, library, view]);
    await page.waitForTimeout(500);
    // With `prepare` every step waits until the pictures in view are there: the thumbnail queue drops tiles
    // the view left behind, so a pass that does not wait leaves most previews of the path unmade.
    const scroll = (kind, prepare = false) =>
        page.evaluate(async ([kind, prepare]) => {
            const area = document.getElementById("gallerySection");
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            const settle = async () => {
                const until = performance.now() + 10000;
                const loading = () => [...document.querySelectorAll(".gallery-item img")].some((img) => !img.complete || img.classList.contains("thumb-loading"));
                while (loading() && performance.now() < until) await new Promise((r) => setTimeout(r, 100));
            };
            const intervals = [];
            area.scrollTop = 0;
            await frame();
            let last = performance.now();
            const steps = kind === "jump" ? 120 : 240;
            for (let step = 1; step <= steps; step += 1) {
                if (kind === "jump") area.scrollTop = ((area.scrollHeight - area.clientHeight) * step) / steps;
                else area.scrollTop += 120;
                await frame();
                if (prepare) await settle();
                const now = performance.now();
                intervals.push(now - last);
                last = now;
            }
            intervals.sort((a, b) => a - b);
            const q = (p) => Number(intervals[Math.min(intervals.length - 1, Math.floor(p * intervals.length))].toFixed(1));
            return { p50: q(0.5), p95: q(0.95) };
        }, [kind, prepare]);
    if (library) {
        await scroll(path, true);
        await page.waitForFunction(() => [...document.querySelectorAll(".gallery-item img")].every((img) => img.complete && !img.classList.contains("thumb-loading")), null, { timeout: 60000 });
    }
    const events = [];
    cdp.on("Tracing.dataCollected", (d) => events.push(...d.value));
    const causes = process.env.KESTROVA_TRACE_CAUSES === "1";
    const gc = process.env.KESTROVA_TRACE_GC === "1";
    const categories = [
        "devtools.timeline",
        "blink",
        "disabled-by-default-devtools.timeline",
        ...(causes ? ["disabled-by-default-devtools.timeline.invalidationTracking"] : []),
        ...(gc ? ["v8.gc", "disabled-by-default-v8.gc", "cppgc", "disabled-by-default-cppgc"] : []),
    ];
    await cdp.send("Tracing.start", { categories: categories.join(","), transferMode: "ReportEvents" });
    const frames = await scroll(path);
    const complete = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
    await cdp.send("Tracing.end");
    await complete;
    const main = events.find((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain");
    const onMain = events.filter((e) => e.ph === "X" && e.dur && e.pid === main?.pid && e.tid === main?.tid);
    if (process.env.KESTROVA_TRACE_OUT) await writeFile(process.env.KESTROVA_TRACE_OUT, JSON.stringify(onMain));
    const ms = (list) => Math.round(list.reduce((sum, e) => sum + e.dur, 0) / 1000);
    const phases = Object.fromEntries(PHASES.map((name) => [name, ms(onMain.filter((e) => e.name === name))]));
    const restyled = onMain.filter((e) => e.name === "UpdateLayoutTree").reduce((sum, e) => sum + (e.args?.elementCount ?? 0), 0);
    // A change the engine cannot keep inside a contained box lays out the whole page.
    const layouts = onMain.filter((e) => e.name === "Layout");
    const partialLayouts = layouts.filter((e) => e.args?.beginData?.partialLayout).length;
    // With KESTROVA_TRACE_CAUSES=1: what the layouts of the whole page followed (node, reason and the script
    // line that made the change), counted once per layout.
    const wholeCauses = new Map();
    if (causes) {
        let since = [];
        const ordered = events.filter((e) => e.pid === main?.pid && e.tid === main?.tid && (e.name === "LayoutInvalidationTracking" || (e.name === "Layout" && e.ph === "X"))).sort((a, b) => a.ts - b.ts);
        for (const e of ordered) {
            if (e.name !== "Layout") {
                const d = e.args?.data ?? {};
                const at = d.stackTrace?.[0];
                since.push(`${String(d.nodeName ?? "").split(" ")[0]} ${d.reason ?? ""}${at ? ` ${at.functionName}:${at.lineNumber}` : ""}`);
                continue;
            }
            if (!e.args?.beginData?.partialLayout) for (const cause of new Set(since)) wholeCauses.set(cause, (wholeCauses.get(cause) ?? 0) + 1);
            since = [];
        }
    }
    const functions = new Map();
    for (const e of onMain.filter((x) => x.name === "FunctionCall")) {
        const d = e.args?.data ?? {};
        const key = `${d.functionName || "(anonymous)"} ${String(d.url ?? "").split("/").pop()}:${d.lineNumber ?? 0}`;
        functions.set(key, (functions.get(key) ?? 0) + e.dur / 1000);
    }
    // Everything on the main thread by name, for what the fixed phases miss (decodes, fetches, GC).
    const byName = new Map();
    for (const e of onMain) if (e.name !== "RunTask") byName.set(e.name, (byName.get(e.name) ?? 0) + e.dur / 1000);
    const named = [...byName].sort((a, b) => b[1] - a[1]).slice(0, 12).map(([k, v]) => [k, Math.round(v)]);
    const top = [...functions].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, v]) => [k, Math.round(v)]);
    // The five longest tasks with the longest events inside each (a collector's pause shows its phases).
    const longest = onMain
        .filter((e) => e.name === "RunTask")
        .sort((a, b) => b.dur - a.dur)
        .slice(0, 5)
        .map((task) => {
            const inside = onMain.filter((e) => e !== task && e.ts >= task.ts && e.ts + e.dur <= task.ts + task.dur && e.dur >= 2000);
            return [Math.round(task.dur / 1000), inside.sort((a, b) => b.dur - a.dur).slice(0, 8).map((e) => `${e.name} ${Math.round(e.dur / 1000)}`)];
        });
    console.log(JSON.stringify({ files, path, view, frames, busyMs: ms(onMain.filter((e) => e.name === "RunTask")), phases, restyled, layouts: { partial: partialLayouts, whole: layouts.length - partialLayouts }, functions: top, named, longestTasks: longest, ...(causes ? { wholeLayoutCauses: [...wholeCauses].sort((a, b) => b[1] - a[1]).slice(0, 12) } : {}) }));
} finally {
    await host.close();
    if (root) await rm(root, { recursive: true, force: true });
    // The browser started by the harness waits for node's test runner; outside it the process would stay.
    process.exit(0);
}
