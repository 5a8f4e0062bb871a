import assert from "node:assert/strict";
import { test } from "node:test";
import { MAX_TILE_JOBS, TilePump, coordinates } from "../../../web/js/map-view.js";

test("coordinates admits finite numbers within the globe only", () => {
    for (const [lat, lon, expected] of [
        [-90, 180, [-90, 180]],
        [48.1, 11.5, [48.1, 11.5]],
        [91, 0, null],
        [0, -180.5, null],
        ["48", 11, null],
        [NaN, 0, null],
        [Infinity, 0, null],
        [null, 0, null],
    ])
        assert.deepEqual(coordinates(lat, lon), expected, `${lat}, ${lon}`);
});

test("ten tiles give three commands, the fourth when one returns; cancelled and stale jobs are never sent", async () => {
    const sent = [];
    const replies = [];
    const pump = new TilePump((job, session) => {
        sent.push([job.coords.x, session]);
        return new Promise((resolve) => replies.push(resolve));
    });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    pump.add({ coords: { x: -1 }, token: 0 });
    await settle();
    assert.equal(sent.length, 0, "nothing without a session");
    pump.session = "s1";
    pump.token = 1;
    const loaded = [];
    const jobs = Array.from({ length: 10 }, (_, x) => ({ coords: { x }, token: 1, loaded: (url) => loaded.push([x, url]) }));
    jobs.forEach((j) => pump.add(j));
    jobs[3].cancelled = true; // unloaded before its turn
    await settle();
    assert.deepEqual(sent, [[0, "s1"], [1, "s1"], [2, "s1"]]);
    assert.equal(pump.active, MAX_TILE_JOBS);
    replies[0]("data:a");
    await settle();
    assert.deepEqual(sent.map(([x]) => x), [0, 1, 2, 4]);
    assert.deepEqual(loaded, [[0, "data:a"]]);
    pump.token = 2; // a stop: the rest belongs to an older generation
    replies[1]("data:b");
    await settle();
    assert.deepEqual(sent.map(([x]) => x), [0, 1, 2, 4], "stale jobs are skipped");
    pump.clear();
    assert.equal(pump.queue.length, 0);
});
