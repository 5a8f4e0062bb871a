import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import { Decisions, RULES, digest, distance, identify, propose, summarySource, tourArrows, tourColor, tourPath } from "../../../web/js/map-trips.js";
import { sha256Hex } from "../../../web/js/sha256.js";

// Local day keys (the runner's time zone is Europe/Berlin).
const calendarDay = (s) => {
    if (typeof s !== "number" || !Number.isFinite(s) || s <= 0) return null;
    const d = new Date(s * 1000);
    return `${String(d.getFullYear()).padStart(4, "0")}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};
const KM_LAT = 111.19492664455873;
const at = (day, hour, minute = 0) => new Date(2024, 4, day, hour, minute).getTime() / 1000;
let n = 0;
const photo = (time, lat, lon = 11, extra = {}) => ({ image: { path: `p${++n}.jpg`, createdAt: time, ...extra }, point: [lat, lon] });
// A walk: `count` photos from `hour` on `day`, `minutes` apart, heading north by `km` each step.
const walk = (day, { hour = 10, count = 4, minutes = 10, km = 0.5, lat = 48, lon = 11 } = {}) =>
    Array.from({ length: count }, (_, i) => photo(at(day, hour, i * minutes), lat + (i * km) / KM_LAT, lon));

test("segments: minimum size and span, speed and step splits", () => {
    const shapes = (items) => propose(items, calendarDay).map((o) => o.items.length);
    assert.deepEqual(shapes(walk(1, { count: 3, minutes: 4.5 })), [], "9 minutes is too short");
    assert.deepEqual(shapes(walk(1, { count: 3, minutes: 5 })), [3], "10 minutes count");
    // 6 km in one minute (360 km/h) splits; 4 km in one minute is never speed-checked.
    const fast = [...walk(1, { count: 3 }), photo(at(1, 10, 21), 48 + (1 + 6) / KM_LAT), ...[31, 41].map((m) => photo(at(1, 10, m), 48 + 7 / KM_LAT))];
    assert.deepEqual(shapes(fast), [3, 3]);
    const near = [...walk(1, { count: 3 }), photo(at(1, 10, 21), 48 + (1 + 4) / KM_LAT)];
    assert.deepEqual(shapes(near), [4]);
    // A pause of more than 4 hours splits; the second segment of the day never joins the first.
    assert.deepEqual(shapes([...walk(1, { hour: 8 }), ...walk(1, { hour: 13, lat: 48.02 })]), [4, 4]);
});

test("days join while moving, close and consecutive; recurring places and an eighth day start anew", () => {
    const days = (items) => propose(items, calendarDay).map((o) => [o.startDay, o.endDay, o.days]);
    // Each day's walk, 07:00 to 16:00, starts where the day before ended (1.5 km north per day): 15 hours
    // overnight.
    const trip = (list) => list.flatMap((d, i) => walk(d, { hour: 7, minutes: 180, lat: 48 + (i * 1.5) / KM_LAT }));
    assert.deepEqual(days(trip([1, 2, 4])), [["2024-05-04", "2024-05-04", 1], ["2024-05-01", "2024-05-02", 2]]);
    assert.deepEqual(days(trip([1, 2, 3, 4, 5, 6, 7, 8])), [["2024-05-08", "2024-05-08", 1], ["2024-05-01", "2024-05-07", 7]]);
    // Day 3 is at a place photographed on five distinct days: it stands alone and breaks the chain.
    const home = [10, 11, 12, 13].map((d) => photo(at(d, 9), 50, 8));
    const items = [...trip([1, 2]), ...walk(3, { lat: 50, lon: 8 }), ...walk(4, { lat: 50, lon: 8 }), ...home];
    assert.deepEqual(days(items), [["2024-05-04", "2024-05-04", 1], ["2024-05-03", "2024-05-03", 1], ["2024-05-01", "2024-05-02", 2]]);
    assert.equal(propose(items, calendarDay)[1].recurring, true);
    // Standing still (under 1 km from the first photo) is not moving: no joining.
    const still = [1, 2].flatMap((d) => walk(d, { hour: 7, minutes: 180, km: 0.1 }));
    assert.deepEqual(days(still).length, 2);
});

test("day keys of runs of every length, across midnight and both clock changes, match each photo's day", () => {
    // [month (0-based), day, hour, photos, minutes apart]; each run at a place of its own, far from the others.
    const runs = [
        [2, 29, 9, 4, 10], [2, 30, 9, 2, 10], [2, 30, 23, 6, 10], [2, 31, 1, 40, 3], [3, 1, 9, 3, 5],
        [3, 2, 9, 12, 10], [3, 3, 9, 1, 10], [9, 26, 22, 33, 7], [9, 27, 2, 7, 30], [9, 28, 9, 5, 4],
    ];
    const items = runs.flatMap(([month, day, hour, count, minutes], r) =>
        Array.from({ length: count }, (_, i) => photo(new Date(2024, month, day, hour, i * minutes).getTime() / 1000, 40 + r, 11)),
    );
    items.push(photo(-5, 60), photo(0, 61)); // before the epoch: no day, sorted first
    const expected = new Map();
    for (const item of items) {
        const key = calendarDay(item.image.createdAt);
        if (!key) continue;
        const runKey = `${key}|${item.point[0]}`;
        if (!expected.has(runKey)) expected.set(runKey, []);
        expected.get(runKey).push(item.image.createdAt);
    }
    const want = [...expected]
        .filter(([, times]) => times.length >= 3 && times.at(-1) - times[0] >= 600)
        .map(([k, times]) => [k.split("|")[0], times.length])
        .sort();
    const out = propose([...items].reverse(), calendarDay);
    for (const o of out) for (const i of o.items) assert.equal(calendarDay(i.image.createdAt), o.startDay);
    assert.deepEqual(out.map((o) => [o.startDay, o.items.length]).sort(), want);
});

test("photos without a day or a position are left out, each path once", () => {
    const items = walk(1);
    const dup = { ...items[0], point: [10, 10] };
    const out = propose([...items, dup, photo(0, 48), photo(at(1, 11), 91), { image: {}, point: [1, 1] }], calendarDay);
    assert.equal(out.length, 1);
    assert.deepEqual(out[0].items, items);
});

test("identify digests the membership; the digest is SHA-256 of the compact JSON", () => {
    for (const text of ["", "abc", "ü€😀".repeat(50), "x".repeat(119)]) assert.equal(sha256Hex(text), createHash("sha256").update(text, "utf8").digest("hex"));
    const items = walk(1);
    const [g] = identify(propose(items, calendarDay));
    assert.equal(g.id, digest([RULES.version, items.map((i) => [i.image.path, i.image.createdAt, i.point])]));
    const moved = items.map((i, k) => (k === 2 ? { ...i, point: [i.point[0], 11.0001] } : i));
    assert.notEqual(identify(propose(moved, calendarDay))[0].id, g.id);
});

test("tour stops, arrows and colour", () => {
    const burst = [0, 1, 2].map((m) => photo(at(1, 9, m), 48 + (m * 0.035) / KM_LAT));
    assert.deepEqual(tourPath(burst), [], "one viewpoint is one stop: no tour");
    const stops = tourPath([...burst, photo(at(1, 10), 48.01)]);
    assert.deepEqual(stops.map((s) => s.count), [3, 1]);
    assert.deepEqual(stops[0], { point: burst[0].point, count: 3, start: burst[0].image.createdAt, end: burst[2].image.createdAt });

    // Nine stops eastwards with growing steps: eight segments, arrows on the six longest.
    const lons = [0, 0.01, 0.03, 0.06, 0.1, 0.15, 0.21, 0.28, 0.36];
    const arrows = tourArrows(lons.map((lon) => ({ point: [0, lon] })));
    assert.equal(arrows.length, 6);
    assert.deepEqual(arrows[0], { point: [0, 0.32], angle: 0 });
    assert.deepEqual(arrows.at(-1).point, [0, (0.03 + 0.06) / 2]);
    assert.equal(tourArrows([{ point: [0, 0] }, { point: [0.1, 0] }])[0].angle, -90, "north is up: clockwise from east");
    assert.deepEqual(tourArrows([{ point: [0, 0] }, { point: [0, 0.002] }]), [], "under 300 m");

    assert.equal(tourColor("00000009" + "0".repeat(56)), "#1b6ca8");
    assert.equal(tourColor("zz"), "#d7263d");
});

test("the recap source: bounded texts, even samples, changed outings refused", () => {
    const items = Array.from({ length: 30 }, (_, i) => photo(at(2, 8, i), 48, 11, { description: i % 3 === 0 ? "" : ` Bild ${i} `, tags: ["b", " a ", "a", "", 7, "x".repeat(70)] }));
    const group = { items };
    const { source, payload } = summarySource(group, items, "fr");
    assert.equal(payload.language, "de");
    assert.equal(payload.total, 30);
    assert.equal(payload.available, 30, "tags alone count");
    assert.equal(payload.samples.length, 24);
    assert.deepEqual(payload.samples[1], { description: "Bild 1", tags: ["a", "b", "x".repeat(60)] });
    assert.deepEqual(payload.samples.at(-1).description, "Bild 29");
    const withContext = summarySource(group, items, "ja", { title: "Sel" });
    assert.notEqual(withContext.source, source);
    assert.deepEqual(withContext.payload.context, { title: "Sel" });
    // A surrogate pair across the 500th code unit is not split.
    const long = [photo(at(3, 9), 1, 1, { description: "a".repeat(499) + "😀" })];
    assert.equal(summarySource({ items: long }, long).payload.samples[0].description, "a".repeat(499));
    assert.throws(() => summarySource(group, items.slice(1)), { message: "Changed trip" });
});

test("decisions: validated records per profile, root and outing", () => {
    const data = new Map();
    const storage = { getItem: (k) => (data.has(k) ? data.get(k) : null), setItem: (k, v) => data.set(k, String(v)) };
    const store = Decisions.open(storage, "p1", "/photos");
    const id = "a".repeat(64);
    assert.deepEqual(store.read(id), {});
    assert.throws(() => store.write("a".repeat(65), {}), { message: "Invalid trip identifier" });
    const saved = store.write(id, { title: `  ${"t".repeat(130)}` });
    assert.equal(saved.title, "t".repeat(120));
    assert.deepEqual(store.write(id, { dismissed: true }), { version: 1, title: "t".repeat(120), dismissed: true, confirmed: false });
    const key = `profile:p1:map-trip-v1:${createHash("sha256").update('"/photos"').digest("hex")}:${id}`;
    assert.ok(data.has(key));
    assert.deepEqual(Decisions.open(storage, "p1", "/photos", true).read(id), {}, "selections are kept apart");
    for (const bad of ["{", JSON.stringify({ version: 2, title: "", dismissed: false, confirmed: false }), JSON.stringify({ version: 1, title: "", dismissed: false, confirmed: false, summarySource: "ABC" }), "x".repeat(16001)]) {
        data.set(key, bad);
        assert.throws(() => store.read(id), { message: "Invalid trip decision" });
    }
    assert.ok(distance([0, 0], [0, 1]) > 111);
});
