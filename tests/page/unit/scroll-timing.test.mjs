import assert from "node:assert/strict";
import { test } from "node:test";
import { createLightboxTiming, createScrollTiming, percentile, scrollRecord } from "../../../web/js/scroll-timing.js";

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

test("lightbox images: only the newest is reported, in the frame after it loaded and decoded", async () => {
    let now = 0;
    const frames = [];
    const sent = [];
    const shown = createLightboxTiming({ now: () => now, frame: (fn) => frames.push(fn), send: (r) => sent.push(r) });
    const image = (complete, decode = async () => {}) => {
        const listeners = [];
        return {
            complete, naturalWidth: complete ? 4000 : 0, naturalHeight: complete ? 3000 : 0, decode,
            addEventListener: (_type, fn) => listeners.push(fn),
            load() {
                Object.assign(this, { complete: true, naturalWidth: 2000, naturalHeight: 1500 });
                listeners.forEach((fn) => fn());
            },
        };
    };
    const flush = () => new Promise((r) => setImmediate(r));

    const first = image(false);
    shown(first, true);
    const second = image(false, async () => {
        throw new Error("cannot decode");
    });
    now = 10;
    shown(second, false);
    first.load();
    now = 40;
    second.load();
    await flush();
    now = 56;
    frames.splice(0).forEach((fn) => fn());
    await flush();
    assert.deepEqual(sent, [{ opened: false, loadMs: 30, shownMs: 46, megapixels: 3 }], "the replaced image is not reported, a decoding error is ignored");

    // Newer while waiting for its frame: nothing is sent for the older one.
    shown(image(true), true);
    await flush();
    shown(image(false), false);
    frames.splice(0).forEach((fn) => fn());
    await flush();
    assert.equal(sent.length, 1);
});
