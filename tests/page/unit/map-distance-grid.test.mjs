// The cluster layer's grid against the one Leaflet.markercluster ships, taken from the pinned copy.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { DistanceGrid, installDistanceGrid } from "../../../web/js/map-distance-grid.js";

const vendor = readFileSync(new URL("../../../web/vendor/leaflet-markercluster/leaflet.markercluster.js", import.meta.url), "utf8");
const from = vendor.indexOf("L.DistanceGrid=function");
const to = vendor.indexOf(",L.QuickHull=", from);
let stamps = 0;
const shipped = {
    Util: { stamp: (obj) => (obj._leaflet_id ??= ++stamps) },
};
new Function("L", `${vendor.slice(from, to)};`)(shipped);

// A small generator so a failure repeats.
function random(seed) {
    return () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
}

test("nearest object, ties and removals match the shipped grid", () => {
    assert.ok(from > 0 && to > from, "the pinned library still defines its grid");
    for (const [cellSize, spread, snap, steps = 3000] of [
        [55, 400, 1], // dense: many in a cell, many ties on whole pixels
        [55, 5000, 0.5],
        [7, 60, 7], // every point on a cell edge
        [80, 2e6, 0], // sparse, fractional coordinates: the cell table grows and reuses emptied cells
        [30, -3000, 1], // left of and above the origin
        [55, 3000, 1, 25000], // entries over several pages, freed ones reused across them
    ]) {
        const next = random(cellSize * 7919 + spread);
        const place = () => (snap ? Math.round((next() * spread) / snap) * snap : next() * spread);
        const ours = new DistanceGrid(cellSize);
        const theirs = new shipped.DistanceGrid(cellSize);
        const held = [];
        for (let step = 0; step < steps; step += 1) {
            const point = { x: place(), y: place() };
            const label = `${cellSize}/${spread} step ${step}`;
            assert.equal(ours.getNearObject(point), theirs.getNearObject(point), label);
            if (held.length && next() < 0.3) {
                const [obj, at] = held.splice(Math.floor(next() * held.length), 1)[0];
                assert.equal(ours.removeObject(obj, at), true, label);
                theirs.removeObject(obj, at);
            } else {
                const obj = { id: step };
                ours.addObject(obj, point);
                theirs.addObject(obj, point);
                held.push([obj, point]);
            }
        }
        const seen = [];
        ours.eachObject((obj) => {
            seen.push(obj);
        });
        assert.equal(seen.length, held.length);
        assert.deepEqual(new Set(seen), new Set(held.map(([obj]) => obj)));
    }
});

test("grids fed the same points grow their tables apart and still answer as the shipped grid", () => {
    // As the cluster layer's grids of the high zooms: every point in a cell of its own in each of them.
    const count = 6000;
    const points = Array.from({ length: count }, (_, i) => ({ x: (i % 97) * 60 + 3, y: Math.floor(i / 97) * 60 + 7 }));
    const grids = Array.from({ length: 8 }, () => new DistanceGrid(55));
    const theirs = new shipped.DistanceGrid(55);
    // For each grid, the point at which its table reached each capacity.
    const grownTo = grids.map(() => new Map());
    const objects = points.map((_, id) => ({ id }));
    points.forEach((point, i) => {
        theirs.addObject(objects[i], point);
        grids.forEach((grid, g) => {
            const capacity = grid._state.length;
            grid.addObject(objects[i], point);
            if (grid._state.length !== capacity) grownTo[g].set(grid._state.length, i);
        });
    });
    // From a few hundred cells on, no two grids grow to the same capacity at the same point.
    for (let capacity = 1024; capacity <= 16384; capacity *= 2) {
        const at = grownTo.map((g) => g.get(capacity));
        assert.ok(at.every(Number.isInteger), `every grid reached ${capacity} slots`);
        assert.equal(new Set(at).size, at.length, `grown to ${capacity} at ${at.join(" ")}`);
    }
    for (const point of [...points.filter((_, i) => i % 37 === 0), { x: -100, y: 3 }, { x: 6000, y: 6000 }]) {
        const near = { x: point.x + 20, y: point.y - 25 };
        for (const grid of grids) assert.equal(grid.getNearObject(near), theirs.getNearObject(near));
    }
});

test("removing an object that is not there changes nothing; an emptied cell is found no more", () => {
    const grid = new DistanceGrid(10);
    const a = { id: "a" };
    grid.addObject(a, { x: 5, y: 5 });
    assert.equal(grid.removeObject({ id: "b" }, { x: 5, y: 5 }), false);
    assert.equal(grid.removeObject(a, { x: 500, y: 5 }), false);
    assert.equal(grid.getNearObject({ x: 6, y: 6 }), a);
    assert.equal(grid.removeObject(a, { x: 5, y: 5 }), true);
    assert.equal(grid.getNearObject({ x: 6, y: 6 }), null);
    assert.equal(grid._cells, 0);
});

test("a grid whose cells all part again and again still finds what comes next", () => {
    // The pattern of the unclustered grids: markers come and pair off, leaving only gone slots behind.
    const grid = new DistanceGrid(10);
    for (let round = 0; round < 300; round += 1) {
        const placed = [0, 1, 2].map((k) => ({ obj: { round, k }, at: { x: round * 40 + k * 12, y: k * 25 } }));
        for (const { obj, at } of placed) grid.addObject(obj, at);
        for (const { obj, at } of placed) assert.equal(grid.getNearObject(at), obj, `round ${round}`);
        for (const { obj, at } of placed) assert.equal(grid.removeObject(obj, at), true);
        assert.equal(grid.getNearObject(placed[0].at), null);
    }
    assert.equal(grid._cells, 0);
});

test("eachObject lets the callback remove what it is given", () => {
    const grid = new DistanceGrid(10);
    const objects = Array.from({ length: 5 }, (_, id) => ({ id, at: { x: id % 2, y: 0 } }));
    for (const o of objects) grid.addObject(o, o.at);
    const visited = [];
    grid.eachObject((o) => (visited.push(o.id), grid.removeObject(o, o.at)));
    assert.deepEqual(visited.sort(), [0, 1, 2, 3, 4]);
    assert.equal(grid.getNearObject({ x: 0, y: 0 }), null);
});

test("installing replaces the cluster layer's grid only where there is one", () => {
    const L = { DistanceGrid: shipped.DistanceGrid };
    installDistanceGrid(L);
    assert.equal(L.DistanceGrid, DistanceGrid);
    const none = {};
    installDistanceGrid(none);
    assert.equal("DistanceGrid" in none, false);
    installDistanceGrid(undefined);
});
