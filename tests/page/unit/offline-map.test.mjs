import assert from "node:assert/strict";
import { test } from "node:test";
import { UNAVAILABLE, labelCandidates, loadWorld, placeLabels } from "../../../web/js/offline-map.js";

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

test("a failed load is forgotten and the next call fetches again", async () => {
    let calls = 0;
    const answers = [{ ok: false }, { ok: true, json: async () => ({ countries: [] }) }, { ok: true, json: async () => ({ countries: [], lakes: [], rivers: [], cities: [] }) }];
    const fetchFn = async () => (calls++, answers.shift());
    await assert.rejects(loadWorld(fetchFn), { message: UNAVAILABLE });
    await assert.rejects(loadWorld(fetchFn), { message: UNAVAILABLE }, "a member that is not a list");
    const world = await loadWorld(fetchFn);
    assert.deepEqual(world.cities, []);
    assert.equal(await loadWorld(fetchFn), world, "kept once loaded");
    assert.equal(calls, 3);
});
