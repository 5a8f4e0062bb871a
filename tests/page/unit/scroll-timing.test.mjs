import assert from "node:assert/strict";
import { test } from "node:test";
import { createScrollTiming, percentile, scrollRecord } from "../../../web/js/scroll-timing.js";

test("percentiles and the record of a measurement", () => {
    assert.deepEqual([[[], 0.5], [[5], 0.95], [[4, 1, 3, 2], 0.5], [[4, 1, 3, 2], 0.95]].map(([v, q]) => percentile(v, q)), [0, 5, 3, 4]);
    assert.equal(scrollRecord({ start: 0, end: 10, frames: [], tiles: [], pending: 0, settle: null }), null);
    assert.deepEqual(scrollRecord({ start: 0, end: 400, frames: [16, 60, 17], tiles: [], pending: 1, settle: null }), {
        durationMs: 400, frames: 3, frameP50Ms: 17, frameP95Ms: 60, frameMaxMs: 60, longFrames: 1,
        tiles: 0, tileP50Ms: 0, tileP95Ms: 0, tileMaxMs: 0, tilesUnsettled: 1, viewportSettleMs: -1,
    });
});

test("a scroll is measured frame by frame, waits for its tiles, then reports once", () => {
    let now = 0;
    const frames = [];
    const intervals = [];
    const sent = [];
    let settled = false;
    const timing = createScrollTiming({
        now: () => now,
        frame: (fn) => frames.push(fn),
        every: (fn) => (intervals.push(fn), () => intervals.splice(intervals.indexOf(fn), 1)),
        settled: () => settled,
        send: (r) => sent.push(r),
    });
    const runFrame = (ms) => {
        now += ms;
        frames.shift()();
    };
    timing.onScroll();
    const tile = timing.tileTimer();
    runFrame(16);
    timing.onScroll();
    runFrame(70);
    now += 320;
    frames.shift()();
    assert.equal(frames.length, 0, "no frames after the scroll ended");
    settled = true;
    now += 50;
    intervals[0]();
    assert.equal(sent.length, 0, "a pending tile holds the report");
    tile(true);
    now += 50;
    intervals[0]();
    assert.equal(sent.length, 1);
    assert.deepEqual([sent[0].frames, sent[0].longFrames, sent[0].tiles, sent[0].durationMs, sent[0].viewportSettleMs], [3, 2, 1, 16, 440]);
    assert.equal(intervals.length, 0);
});
