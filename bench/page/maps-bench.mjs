// Figures of the library map's outing detection (never asserted):
// node --expose-gc bench/page/maps-bench.mjs [--full]
// On generated located photos (five years of day walks): `propose` against one sort by time with a haversine
// per consecutive pair, and `identify` against one SHA-256 call over the same JSON texts. Best of nine runs.
import { RULES, distance, identify, propose } from "../../web/js/map-trips.js";
import { sha256Hex } from "../../web/js/sha256.js";
import { calendarDay } from "../../web/js/library-map.js";

const full = process.argv.includes("--full");
const count = full ? 200_000 : 50_000;
const days = 5 * 365;
const perDay = Math.ceil(count / days);

// Best of nine, the two sides of a ratio taken in turns, so a burst of load on this shared machine falls on
// both rather than on one.
function bestPair(a, b) {
    const min = [Infinity, Infinity];
    const out = [];
    for (let i = 0; i < 9; i += 1) {
        [a, b].forEach((fn, k) => {
            globalThis.gc?.(); // one side's garbage is not collected on the other's time
            const t = performance.now();
            out[k] = fn();
            min[k] = Math.min(min[k], performance.now() - t);
        });
    }
    return [min[0], min[1], out[1]];
}

// A walk per day: photos 10 minutes and about 300 m apart, each day somewhere else in the Alps.
const start = Date.UTC(2020, 0, 1, 8) / 1000;
const items = [];
for (let i = 0; i < count; i += 1) {
    const day = Math.floor(i / perDay);
    const step = i % perDay;
    const lat = 46 + ((day * 37) % 200) * 0.01 + step * 0.0027;
    const lon = 8 + ((day * 53) % 400) * 0.01;
    items.push({ image: { path: `/lib/${day}/p${step}.jpg`, createdAt: start + day * 86_400 + step * 600 }, point: [lat, lon] });
}
// Shuffled, as a library scan delivers folders in no time order.
for (let i = items.length - 1; i > 0; i -= 1) {
    const j = (i * 7919) % (i + 1);
    [items[i], items[j]] = [items[j], items[i]];
}
// The day keys as the library map computes them (local calendar days).
const dayKey = (seconds) => calendarDay({ createdAt: seconds })?.key ?? null;

const [baseline, proposeMs, groups] = bestPair(() => {
    const sorted = items.map((i) => ({ time: i.image.createdAt, path: i.image.path, point: i.point })).sort((a, b) => a.time - b.time || (a.path < b.path ? -1 : 1));
    let sum = 0;
    for (let i = 1; i < sorted.length; i += 1) sum += distance(sorted[i - 1].point, sorted[i].point);
    return sum;
}, () => propose(items, dayKey));
const texts = groups.map((g) => JSON.stringify([RULES.version, g.items.map((i) => [i.image.path, i.image.createdAt, i.point])]));
const [hashMs, identifyMs] = bestPair(() => sha256Hex(texts.join("")), () => identify(groups.map((g) => ({ ...g }))));

console.log(`${count} located photos, ${groups.length} outings`);
console.log(`propose: ${proposeMs.toFixed(1)} ms vs sort + haversine ${baseline.toFixed(1)} ms (${(proposeMs / baseline).toFixed(2)}x, goal 4x)`);
console.log(`identify: ${identifyMs.toFixed(1)} ms vs one SHA-256 over the texts ${hashMs.toFixed(1)} ms (${(identifyMs / hashMs).toFixed(2)}x, goal 3x)`);
