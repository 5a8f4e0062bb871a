// The committed offline world map: its shape as the page relies on it, and, when the Natural Earth sources
// are at hand, that the tool makes exactly the committed bytes from them.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { DEFAULT_OUTPUT, DEFAULT_SOURCE, INPUTS, build, line, polygon } from "../../../tools/make-world-data.mjs";

const committed = (name) => readFileSync(path.join(DEFAULT_OUTPUT, name), "utf8");

test("positions are rounded to 0.001 without repeats; degenerate rings and lines go", () => {
    assert.deepEqual(line([[1.00049, 2], [1.0004, 2.0001], [-0.0001, 3], [NaN, 1]]), [[1, 2], [0, 3]]);
    assert.equal(Object.is(line([[-0.0001, 0]])[0][0], 0), true, "no -0 in the output");
    const square = [[0, 0], [1, 0], [1, 1], [0, 0]];
    const tiny = [[0, 0], [0.0001, 0], [0.0002, 0.0001], [0, 0]];
    assert.deepEqual(polygon([square, tiny]), [square], "a hole that collapses is dropped");
    assert.equal(polygon([tiny, square]), null, "a polygon whose outer ring collapses is dropped");
});

test("world.json has the four layers in the shapes and ranges the page reads", () => {
    const world = JSON.parse(committed("world.json"));
    assert.deepEqual(Object.keys(world), ["countries", "lakes", "rivers", "cities"]);
    assert.deepEqual(
        Object.fromEntries(Object.entries(world).map(([k, v]) => [k, v.length])),
        { countries: 242, lakes: 412, rivers: 477, cities: 1251 },
    );
    const positions = [];
    const walk = (c) => (typeof c[0] === "number" ? positions.push(c) : c.forEach(walk));
    for (const f of world.countries) {
        assert.ok(["Polygon", "MultiPolygon"].includes(f.geometry.type));
        const { name, de, ja, label, rank } = f.properties;
        assert.ok(name && de && ja, JSON.stringify(f.properties));
        assert.ok(Math.abs(label[0]) <= 90 && Math.abs(label[1]) <= 180, "label is latitude first");
        assert.ok(Number.isInteger(rank) && rank >= 2 && rank <= 7);
        walk(f.geometry.coordinates);
    }
    for (const f of world.lakes) {
        assert.equal(f.geometry.type, "Polygon");
        assert.ok(f.geometry.coordinates.every((r) => r.length >= 4));
        walk(f.geometry.coordinates);
    }
    for (const f of world.rivers) {
        assert.equal(f.geometry.type, "MultiLineString");
        assert.ok(f.geometry.coordinates.length > 0 && f.geometry.coordinates.every((l) => l.length >= 2));
    }
    for (const f of world.cities) {
        assert.equal(f.geometry.type, "Point");
        assert.ok(f.properties.name && Number.isInteger(f.properties.rank) && f.properties.rank >= 0 && f.properties.rank <= 10);
    }
    assert.ok(positions.every(([x, y]) => Math.abs(x) <= 180 && Math.abs(y) <= 90 && Math.round(x * 1000) / 1000 === x));
    const japan = world.countries.find((f) => f.properties.name === "Japan");
    assert.equal(japan.properties.ja, "日本");

    const manifest = JSON.parse(committed("manifest.json"));
    assert.equal(manifest.output.sha256, createHash("sha256").update(committed("world.json")).digest("hex"));
    assert.deepEqual(manifest.inputs.map((i) => i.release), ["5.1.1", "5.x", "5.x", "5.0.x"]);
    assert.match(committed("NOTICE.txt"), /Natural Earth/);
});

const sourcesPresent = Object.values(INPUTS).every(({ file }) => existsSync(path.join(DEFAULT_SOURCE, file)));
test("the tool makes the committed bytes from the sources", { skip: !sourcesPresent && "Natural Earth sources not present" }, () => {
    const made = build(DEFAULT_SOURCE);
    for (const name of ["world.json", "manifest.json", "NOTICE.txt"]) assert.equal(made[name], committed(name), name);
});
