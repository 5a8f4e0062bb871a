// Scroll frames of the real app: the GTK application under a private Xvfb opens a library of real JPEGs made
// here, waits for its thumbnail pre-generation to finish, then scrolls the gallery with xdotool (bursts of
// wheel steps over the grid and drags of the gallery's scroll bar) and prints the frame figures the page
// reports through record_gallery_scroll (the "[perf][ui] gallery_scroll" lines on the app's standard output).
// The app is then started again on the same profile with 4,000 new photos in the library and the same scroll
// runs, round after round until the background work ends, while their capture data is indexed and their
// previews are generated; its p95 is printed as a ratio to the idle one (goal 1.5×). Figures only. Run from the checkout after building the app:
//   KESTROVA_BUILD_DIR=$PWD/build/test node bench/desktop/gallery-scroll.mjs [--files N] [--busy N] [--full]
// --full opens 50,000 photos; the default is 2,000. Needs Xvfb, xdotool and ffmpeg.
import { execFileSync, spawnSync } from 'node:child_process';
import { linkSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { appBinary, collect, exited, grabScreen, launchApp, startXvfb, writeLibraryGrant, xdotool } from '../../tests/smoke/desktop.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && args[i + 1] ? Number(args[i + 1]) : fallback;
};
const FILES = option('--files', args.includes('--full') ? 50_000 : 2_000);
const BUSY = option('--busy', 4_000);
const PER_FOLDER = 250;
const WHEEL_BURSTS = 6; // gestures of each kind per round
const WHEEL_STEPS = 12;
const DRAG_STEPS = 20;
// The busy run scrolls round after round until its background work ends (at most this many rounds), so a
// quick machine's short run and a slow one's long run both have gestures of each kind inside it.
const MAX_BUSY_ROUNDS = 12;
// A gesture's p95 is about its slowest frame of ten or so, so a single gesture's figure swings widely; the idle
// reference takes two rounds, about as many gestures as a busy run has inside its background work.
const IDLE_ROUNDS = 2;
const ENOUGH_GESTURES = 4;

if (!appBinary) {
    console.error('KESTROVA_BUILD_DIR is not set');
    process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A handful of distinct camera-sized JPEGs, hard-linked under new names: every path is decoded on its own,
// and 50,000 photos take a few folders' worth of disk instead of about 5 GB.
function makeSources(dir) {
    mkdirSync(dir, { recursive: true });
    const sources = [];
    for (let i = 0; i < 8; i++) {
        const file = path.join(dir, `src-${i}.jpg`);
        execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=s=1600x1200:rate=1`,
            '-vf', `hue=h=${i * 45}`, '-frames:v', '1', '-q:v', '4', file]);
        sources.push(file);
    }
    return sources;
}

function writePhotos(root, sources, count, prefix) {
    for (let i = 0; i < count; i++) {
        const folder = path.join(root, `${prefix}${String(Math.floor(i / PER_FOLDER)).padStart(4, '0')}`);
        if (i % PER_FOLDER === 0) mkdirSync(folder, { recursive: true });
        linkSync(sources[i % sources.length], path.join(folder, `IMG_${String(i).padStart(6, '0')}.jpg`));
    }
}

// The gallery's scroll bar in the window's right edge: the column whose pixels are mostly one light track
// colour with a run of a darker grey (the thumb); answers the thumb's middle and the track's length.
function findScrollBar(display, win) {
    const { width, height, data } = grabScreen(display);
    const right = Math.min(width, win.x + win.width);
    let best = null;
    for (let x = right - 30; x < right; x++) {
        const counts = new Map();
        const colour = (y) => {
            const i = (y * width + x) * 3;
            return (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        };
        for (let y = win.y; y < win.y + win.height; y++) counts.set(colour(y), (counts.get(colour(y)) ?? 0) + 1);
        const [track, trackCount] = [...counts].sort((a, b) => b[1] - a[1])[0];
        if (trackCount < win.height / 2) continue;
        const light = (c) => (c >> 16) & 255;
        let top = -1;
        let bottom = -1;
        let count = trackCount;
        for (let y = win.y; y < win.y + win.height; y++) {
            const c = colour(y);
            const r = c >> 16, g = (c >> 8) & 255, b = c & 255;
            const thumb = c !== track && Math.abs(r - g) < 8 && Math.abs(b - g) < 8 && light(track) - r >= 20 && r > 120;
            if (!thumb) continue;
            count += 1;
            if (top < 0) top = y;
            bottom = y;
        }
        if (top >= 0 && bottom - top >= 4 && (!best || bottom - top > best.bottom - best.top)) best = { x, top, bottom, count };
    }
    return best && { x: best.x, y: Math.round((best.top + best.bottom) / 2), length: best.count };
}

async function run(label, env) {
    const { display, configDir, cacheDir } = env;
    const app = launchApp(appBinary, display, configDir, cacheDir);
    const { lines, errors } = collect(app);
    const xdo = (...a) => xdotool(display, a);
    const waitFor = async (test, timeoutMs, what) => {
        const end = Date.now() + timeoutMs;
        for (;;) {
            const hit = test();
            if (hit) return hit;
            if (Date.now() > end) throw new Error(`${label}: no ${what} within ${timeoutMs} ms\n${errors.join('').slice(-2000)}`);
            await sleep(100);
        }
    };
    const records = [];
    let watch = null;
    try {
        // Release builds do not print the page's console; the scan's own record comes in every build. (The
        // gallery's visible record is skipped when the capture-data rescan follows within two frames.)
        const scanned = () => errors.join('').includes('Directory scanned:') || lines.some((l) => l.includes('[perf] scan_directory:'));
        await waitFor(scanned, 300_000, 'scan');
        const win = await waitFor(() => xdo('search', '--onlyvisible', '--pid', String(app.pid)).out.split('\n')[0], 30_000, 'window');
        xdo('windowsize', '--sync', win, '1600', '1000');
        xdo('windowmove', '--sync', win, '0', '0');
        const geometry = { x: 0, y: 0, width: 1600, height: 1000 };
        const started = Date.now();
        let pregenAt = null;
        const pregenDone = () => {
            const hit = lines.find((l) => l.includes('[perf] thumbnail_pregeneration:'));
            if (hit && pregenAt === null) pregenAt = Date.now();
            return hit;
        };
        watch = setInterval(pregenDone, 100);
        if (label === 'idle') {
            await waitFor(pregenDone, 1_800_000, 'end of the pre-generation');
            await sleep(2000);
        } else {
            await sleep(500);
        }
        const seen = () => lines.filter((l) => l.includes('[perf][ui] gallery_scroll:')).length;
        // One gesture, then the page's record of it: it reports once the scroll rested for 300 ms and its
        // visible tiles loaded (or after 10 s).
        const gesture = async (drive) => {
            const before = seen();
            drive();
            const line = await waitFor(() => seen() > before && lines.filter((l) => l.includes('gallery_scroll:'))[before], 20_000, 'scroll record').catch(() => null);
            if (!line) console.log(`${label}: a ${drive.kind} gesture got no record`);
            if (line) records.push({ kind: drive.kind, at: Date.now() - started, ...parse(line) });
            if (line) console.log(`${label}: ${line.slice(line.indexOf('[perf]'))}`);
        };
        const wheel = (button) => Object.assign(() => {
            xdo('mousemove', '900', '520');
            xdo('click', '--repeat', String(WHEEL_STEPS), '--delay', '16', button);
        }, { kind: 'wheel' });
        let bar = null;
        for (let tries = 0; !bar && tries < 5; tries++) {
            bar = findScrollBar(display, geometry);
            if (!bar) await sleep(1000);
        }
        const drag = (down) => Object.assign(() => {
            const from = findScrollBar(display, geometry) ?? bar;
            xdo('mousemove', String(from.x), String(from.y));
            xdo('mousedown', '1');
            const span = Math.round((down ? 1 : -1) * bar.length / 3);
            for (let s = 1; s <= DRAG_STEPS; s++) {
                xdo('mousemove', String(from.x), String(from.y + Math.round((span * s) / DRAG_STEPS)));
                spawnSync('sleep', ['0.016']);
            }
            xdo('mouseup', '1');
        }, { kind: 'jump' });
        if (!bar) console.log(`${label}: the gallery's scroll bar was not found on the screen; jumps left out`);
        const rounds = label === 'idle' ? IDLE_ROUNDS : MAX_BUSY_ROUNDS;
        for (let r = 0; r < rounds; r++) {
            if (label !== 'idle' && pregenDone() && r > 0) break;
            // Kinds interleaved: a background run shorter than a round still sees jumps as well as wheel steps.
            for (const down of [true, false]) {
                for (let i = 0; i < WHEEL_BURSTS / 2; i++) {
                    await gesture(wheel(down ? '5' : '4'));
                    if (bar && i < 2) await gesture(drag(down));
                }
            }
        }
        if (label !== 'idle') await waitFor(pregenDone, 1_800_000, 'end of the pre-generation');
        const pregen = pregenDone();
        if (pregen) console.log(`${label}: ${pregen.slice(pregen.indexOf('[perf]'))} (ended at=${pregenAt - started}ms)`);
    } finally {
        clearInterval(watch);
        app.kill('SIGTERM');
        await exited(app);
    }
    if (errors.join('').includes('AddressSanitizer')) console.log(`${label}: AddressSanitizer reported:\n${errors.join('')}`);
    return records;
}

function parse(line) {
    const field = (name) => new RegExp(`${name}=([^ ]+)`).exec(line)?.[1];
    return {
        background: field('background'),
        frames: Number(field('frames')),
        p50: parseFloat(field('frame_p50')),
        p95: parseFloat(field('frame_p95')),
        max: parseFloat(field('frame_max')),
        long50: Number(field('long50')),
        settle: parseFloat(field('settle')),
    };
}

const median = (v) => {
    if (v.length === 0) return NaN;
    const s = [...v].sort((a, b) => a - b);
    return s[Math.floor(s.length / 2)];
};

function summary(label, records) {
    const rows = {};
    for (const kind of ['wheel', 'jump']) {
        const r = records.filter((x) => x.kind === kind);
        if (r.length === 0) continue;
        rows[kind] = { p50: median(r.map((x) => x.p50)), p95: median(r.map((x) => x.p95)), max: Math.max(...r.map((x) => x.max)) };
        const bg = [...new Set(r.map((x) => x.background))].join(',');
        console.log(`${label.padEnd(5)} ${kind.padEnd(5)} gestures=${r.length} background=${bg} frame p50 ${rows[kind].p50} ms, ` +
            `p95 median ${rows[kind].p95} ms (range ${Math.min(...r.map((x) => x.p95))}–${Math.max(...r.map((x) => x.p95))}), ` +
            `max ${rows[kind].max} ms, long frames ${r.reduce((n, x) => n + x.long50, 0)}`);
    }
    return rows;
}

const dir = mkdtempSync(path.join(tmpdir(), 'kestrova-scroll-bench-'));
const { xvfb, display } = await startXvfb();
try {
    const library = path.join(dir, 'library');
    const sources = makeSources(path.join(dir, 'sources'));
    let t = Date.now();
    writePhotos(library, sources, FILES, 'f');
    console.log(`library: ${FILES} photos (1600×1200 JPEG) in ${Math.ceil(FILES / PER_FOLDER)} folders, made in ${Date.now() - t} ms`);
    const env = { display, configDir: path.join(dir, 'config'), cacheDir: path.join(dir, 'cache') };
    writeLibraryGrant(env.configDir, library);
    const idle = run('idle', env);
    const idleRecords = await idle;
    writePhotos(library, sources, BUSY, 'new');
    console.log(`busy: ${BUSY} new photos added; the app is started again on the same profile`);
    const busyRecords = await run('busy', env);
    for (const r of [...idleRecords, ...busyRecords]) console.log(`  ${r.kind} at=${r.at}ms background=${r.background} frames=${r.frames} p50=${r.p50} p95=${r.p95} max=${r.max} long50=${r.long50} settle=${r.settle}`);
    const a = summary('idle', idleRecords);
    const during = busyRecords.filter((r) => r.background !== 'none');
    const b = summary('busy', during);
    if (during.length < busyRecords.length) console.log(`busy: ${busyRecords.length - during.length} gestures came after the background work ended (left out)`);
    for (const kind of ['wheel', 'jump']) {
        const inside = during.filter((r) => r.kind === kind).length;
        if (inside < ENOUGH_GESTURES) console.log(`busy: only ${inside} ${kind} gestures inside the background work; raise --busy`);
        if (a[kind] && b[kind]) console.log(`${kind}: p95 while previews are generated / idle = ${(b[kind].p95 / a[kind].p95).toFixed(2)}× (goal 1.5×)`);
    }
} finally {
    xvfb.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
}
