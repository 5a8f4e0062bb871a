import assert from "node:assert/strict";
import { test } from "node:test";
import { UNAVAILABLE, labelCandidates, loadWorld, paintWorld, placeLabels, preloadWorld, prepareWorld, projectWorld, worldPixel } from "../../../web/js/offline-map.js";

const country = (name, rank, label, extra = {}) => ({ properties: { name, rank, label, ...extra } });
const city = (name, rank, lon, lat, extra = {}) => ({ geometry: { type: "Point", coordinates: [lon, lat] }, properties: { name, rank, ...extra } });
// A fake projection: longitude and latitude are the pixel x and y.
const options = (zoom, extra = {}) => ({ zoom, width: 1000, height: 800, project: ([lat, lon]) => ({ x: lon, y: lat }), language: "en", ...extra });
const names = (placed) => placed.map((l) => l.text);

test("which labels count at a zoom: country and city ranks, countries only to zoom 5", () => {
    const world = {
        countries: [country("C5", 5, [100, 100]), country("C4", 4, [100, 300]), country("Cbad", 2, [NaN, 1])],
        cities: [city("K3", 3, 500, 100), city("K2", 2, 500, 300), city("K8", 8, 500, 500), city("K9", 9, 500, 700), city("K1", 1, 800, 700)],
        lakes: [],
        rivers: [],
    };
    const candidates = labelCandidates(world);
    assert.deepEqual(candidates.map((c) => c.props.name), ["C4", "C5", "K1", "K2", "K3", "K8", "K9"], "countries first, by rank; no label without a finite point");
    assert.deepEqual(names(placeLabels(candidates, options(3))), ["C4", "· K1", "· K2"]);
    assert.deepEqual(names(placeLabels(candidates, options(6))), ["· K1", "· K2", "· K3", "· K8"]);
    assert.deepEqual(names(placeLabels(candidates, options(1))), ["· K1"], "cities up to rank 1 at the lowest zooms");
});

test("names in the page's language, edges, overlaps and the cap", () => {
    const ja = labelCandidates({ countries: [country("Japan", 2, [400, 400], { de: "Japan", ja: "日本" })], cities: [], lakes: [], rivers: [] });
    assert.deepEqual(names(placeLabels(ja, options(3, { language: "ja" }))), ["日本"]);
    assert.deepEqual(names(placeLabels(ja, options(3, { language: "en" }))), ["Japan"]);

    const edge = labelCandidates({ countries: [], cities: [city("Left", 0, 10, 400), city("Top", 0, 400, 14), city("Right", 0, 981, 300), city("Ok", 0, 20, 600)], lakes: [], rivers: [] });
    assert.deepEqual(names(placeLabels(edge, options(3))), ["· Ok"]);

    // "Ab" is 30 px wide: boxes 30 px apart touch and both stay; 29 px apart overlap by one and keep the first.
    const pair = (dx) => labelCandidates({ countries: [], cities: [city("Ab", 0, 300, 300), city("Cd", 0, 300 + dx, 300)], lakes: [], rivers: [] });
    assert.deepEqual(names(placeLabels(pair(30), options(3))), ["· Ab", "· Cd"]);
    assert.deepEqual(names(placeLabels(pair(29), options(3))), ["· Ab"]);
    const vertical = labelCandidates({ countries: [], cities: [city("Ab", 0, 300, 300), city("Cd", 0, 300, 322)], lakes: [], rivers: [] });
    assert.equal(placeLabels(vertical, options(3)).length, 2, "22 px tall boxes touching");

    const many = labelCandidates({ countries: [], cities: Array.from({ length: 400 }, (_, i) => city("x", 0, 40 + (i % 20) * 45, 30 + Math.floor(i / 20) * 30)), lakes: [], rivers: [] });
    assert.equal(placeLabels(many, { ...options(3), height: 2000 }).length, 150);
    const wide = placeLabels(labelCandidates({ countries: [], cities: [city("y".repeat(40), 0, 500, 400)], lakes: [], rivers: [] }), options(3));
    assert.equal(wide[0].width, 160);
});

test("a failed load is forgotten and the next call fetches again; a preload projects the shapes in a later turn", async () => {
    let calls = 0;
    const country = { geometry: { type: "Polygon", coordinates: [[[0, 0], [10, 0], [10, 10], [0, 0]]] } };
    const answers = [{ ok: false }, { ok: false }, { ok: true, json: async () => ({ countries: [] }) }, { ok: true, json: async () => ({ countries: [country], lakes: [], rivers: [], cities: [] }) }];
    const fetchFn = async () => (calls++, answers.shift());
    const turns = [];
    const later = (run) => turns.push(run);
    const settle = () => new Promise((r) => setTimeout(r, 0));
    preloadWorld(fetchFn, later);
    await settle();
    assert.deepEqual([calls, turns.length], [1, 0], "a failed preload leaves nothing to project and throws nowhere");
    await assert.rejects(loadWorld(fetchFn), { message: UNAVAILABLE });
    await assert.rejects(loadWorld(fetchFn), { message: UNAVAILABLE }, "a member that is not a list");
    const world = await loadWorld(fetchFn);
    assert.equal(world.countries.length, 1);
    assert.equal(await loadWorld(fetchFn), world, "kept once loaded");
    assert.equal(calls, 4);

    preloadWorld(fetchFn, later);
    await settle();
    assert.equal(calls, 4, "the loaded world is reused");
    assert.equal(turns.length, 1);
    assert.equal(projectWorld(world).countries[0].rings, null, "not projected before its turn");
    turns[0]();
    assert.deepEqual([...projectWorld(world).countries[0].rings[0]].slice(0, 2), worldPixel(0, 0));
});

test("world positions land where the map's spherical Mercator puts them at zoom 0", () => {
    const cases = [
        [[0, 0], [128, 128]],
        [[-180, 0], [0, 128]],
        [[90, 0], [192, 128]],
        [[0, 85.0511287798], [128, 0]],
        [[0, -89.9], [128, 256]], // clamped to the projection's limit
        [[11.576124, 48.137154], [136.23191, 88.84334]], // Munich, by the tangent form of the projection
    ];
    for (const [[lon, lat], [x, y]] of cases) {
        const [px, py] = worldPixel(lon, lat);
        assert.ok(Math.abs(px - x) < 1e-4 && Math.abs(py - y) < 1e-4, `${lon}, ${lat}: ${px}, ${py}`);
    }
});

// Records the path calls of one paint; each shape is one entry with its rings and how it was finished.
function recordPaint(projected, options) {
    const shapes = [];
    let current = null;
    const ctx = {
        beginPath: () => shapes.push((current = { rings: [], done: [] })),
        moveTo: (x, y) => current.rings.push([[x, y]]),
        lineTo: (x, y) => current.rings.at(-1).push([x, y]),
        closePath: () => current.rings.at(-1).push("close"),
        fill: (rule) => current.done.push(`fill ${rule} ${ctx.fillStyle}`),
        stroke: () => current.done.push(`stroke ${ctx.strokeStyle} ${ctx.globalAlpha}`),
    };
    paintWorld(ctx, projected, options);
    return shapes;
}

test("the world is projected once and painted scaled and shifted, off-view shapes and sub-pixel steps left out", () => {
    // Zoom-0 pixels are easiest to read back: pick positions whose world pixels are round numbers.
    const at = (x, y) => {
        const lon = (x / 256 - 0.5) * 360;
        const lat = (Math.atan(Math.sinh(Math.PI * (1 - y / 128))) * 180) / Math.PI;
        return [lon, lat];
    };
    const square = (x, y, size) => [at(x, y), at(x + size, y), at(x + size, y + size), at(x, y + size), at(x, y)];
    const world = {
        countries: [
            { geometry: { type: "MultiPolygon", coordinates: [[square(100, 100, 10), square(102, 102, 2)], [square(120, 100, 4)]] } },
            { geometry: { type: "Polygon", coordinates: [square(10, 100, 4)] } }, // left of the view
            { geometry: { type: "Polygon", coordinates: [[at(100, 100), [NaN, 3]]] } }, // one usable position: dropped
        ],
        lakes: [{ geometry: { type: "Polygon", coordinates: [square(104, 104, 1)] } }],
        rivers: [{ geometry: { type: "MultiLineString", coordinates: [[at(100, 120), at(100.01, 120), at(100.02, 120), at(101, 120), at(101.01, 120)]] } }],
        cities: [],
    };
    const projected = projectWorld(world);
    assert.equal(projectWorld(world), projected, "kept per world");
    assert.deepEqual(projected.countries.map((s) => s.source.length), [3, 1], "a ring of one usable position is dropped");

    const shapes = recordPaint(projected, { scale: 4, origin: { x: 300, y: 300 }, view: { minX: 0, minY: 0, maxX: 500, maxY: 500 } });
    const round = (ring) => ring.map((p) => (p === "close" ? p : p.map((v) => Math.round(v * 1000) / 1000)));
    assert.deepEqual(shapes.map((s) => s.done), [
        ["fill evenodd #e8e7d5", "stroke #a9b5a2 1"],
        ["fill evenodd #badbe5"],
        ["stroke #8bbbcf 0.8"],
    ]);
    assert.deepEqual(round(shapes[0].rings[0]), [[100, 100], [140, 100], [140, 140], [100, 140], [100, 100], "close"]);
    assert.deepEqual(round(shapes[0].rings[2]), [[180, 100], [196, 100], [196, 116], [180, 116], [180, 100], "close"]);
    // 0.04 and 0.08 px from the start are skipped; the ring's last position is kept however close.
    assert.deepEqual(round(shapes[2].rings[0]), [[100, 180], [104, 180], [104.04, 180]]);
    assert.equal(projected.countries[1].rings, null, "a shape never in view is never projected");
    const again = recordPaint(projected, { scale: 8, origin: { x: 700, y: 700 }, view: { minX: 0, minY: 0, maxX: 500, maxY: 500 } });
    assert.deepEqual(round(again[0].rings[0]).slice(0, 2), [[100, 100], [180, 100]], "kept rings scaled again");
});

test("the early preparation spreads the shapes over several turns and ends with the world made in one go; a map opened half-way paints it whole", async () => {
    const polygon = (x, y) => [[[x, y], [x + 8, y], [x + 8, y + 6], [x, y]]];
    const makeWorld = () => ({
        countries: [
            { geometry: { type: "Polygon", coordinates: polygon(-20, 40) } },
            { geometry: { type: "MultiPolygon", coordinates: [polygon(0, 10), polygon(30, -20)] } },
            { geometry: { type: "Polygon", coordinates: polygon(100, 60) } },
            { geometry: null },
        ],
        lakes: [{ geometry: { type: "Polygon", coordinates: polygon(2, 42) } }, { geometry: { type: "Polygon", coordinates: polygon(-60, 10) } }],
        rivers: [
            { geometry: { type: "LineString", coordinates: [[5, 5], [6, 7], [NaN, 1], [9, 9]] } },
            // Long enough to be projected over several turns, with a gap in its second stretch.
            { geometry: { type: "LineString", coordinates: Array.from({ length: 2500 }, (_, i) => (i === 1500 ? [null, 0] : [-170 + i * 0.1, Math.sin(i / 50) * 30])) } },
        ],
        cities: [],
    });
    const shapes = 3 + 2 + 2;
    const whole = { scale: 2, origin: { x: 0, y: 0 }, view: { minX: -1e6, minY: -1e6, maxX: 1e6, maxY: 1e6 } };
    const inOneGo = projectWorld(makeWorld());
    const painted = recordPaint(inOneGo, whole);

    // Every look at the clock is past the slice: each turn does one step.
    let clock = 0;
    const slowClock = { now: () => (clock += 100), sliceMs: 8 };
    const start = (world) => {
        const turns = [];
        const done = prepareWorld(world, (run) => turns.push(run), slowClock);
        return { turns, done };
    };

    const world = makeWorld();
    const { turns, done } = start(world);
    for (let i = 0; i < 3; i += 1) turns.shift()();
    assert.equal(turns.length, 1, "one turn at a time, still going after three");
    // A map opened now takes the world as it is: it has every shape and paints the same.
    const halfWay = projectWorld(world);
    assert.equal(halfWay.countries.length + halfWay.lakes.length + halfWay.rivers.length, shapes);
    assert.deepEqual(recordPaint(halfWay, whole), painted);
    while (turns.length) turns.shift()();
    assert.ok(await done, "the preparation ends");
    assert.equal(projectWorld(world), halfWay, "kept per world");
    assert.deepEqual(halfWay, inOneGo);

    // Left alone, it projects every shape's rings before any paint, as the paint would have.
    const alone = makeWorld();
    const started = start(alone);
    let count = 0;
    for (; started.turns.length; count += 1) started.turns.shift()();
    await started.done;
    // A turn per shape for the boxes and again for the rings, two more within the long river.
    assert.ok(count >= 2 * shapes + 2, `${count} turns`);
    const prepared = projectWorld(alone);
    assert.ok(Object.values(prepared).every((kind) => kind.every((shape) => shape.rings !== null)));
    assert.deepEqual(prepared, inOneGo);
    assert.deepEqual(recordPaint(prepared, whole), painted);
    const expected = alone.rivers[1].geometry.coordinates.filter((p) => p[0] !== null).flatMap(([lon, lat]) => worldPixel(lon, lat));
    assert.deepEqual([...prepared.rivers[1].rings[0]], expected, "every position of the long river, once, in order");
});
