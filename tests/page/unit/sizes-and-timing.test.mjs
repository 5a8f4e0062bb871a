import assert from "node:assert/strict";
import { test } from "node:test";
import { clampThumbnailSize, draggedSidebarWidth, firstColumnWidth, parsePixels, steppedThumbnailSize } from "../../../web/js/sizes.js";
import { debounce } from "../../../web/js/timing.js";

test("thumbnail sizes clamp to 88..420 and step by 24 from the custom size, the measured column or 180", () => {
    const clamps = [
        [87.4, 88],
        [88, 88],
        [200.5, 201],
        [420, 420],
        [1000, 420],
        [0, 88],
    ];
    for (const [input, want] of clamps) assert.equal(clampThumbnailSize(input), want, String(input));
    const steps = [
        { custom: 420, measured: 0, direction: 1, want: 420 },
        { custom: 100, measured: 0, direction: -1, want: 88 },
        { custom: 200, measured: 150, direction: 1, want: 224 },
        { custom: null, measured: 150.4, direction: 1, want: 174 },
        { custom: null, measured: 0, direction: 1, want: 204 },
        { custom: null, measured: 0, direction: -1, want: 156 },
    ];
    for (const { custom, measured, direction, want } of steps) assert.equal(steppedThumbnailSize(custom, measured, direction), want);
    assert.equal(firstColumnWidth("183.5px 183.5px 183.5px"), 183.5);
    assert.equal(firstColumnWidth("none"), 0);
});

test("the sidebar keeps strictly between 150 and 800 px", () => {
    const cases = [
        { start: 280, dx: 40, want: 320 },
        { start: 280, dx: -130, want: 280 },
        { start: 280, dx: -129, want: 151 },
        { start: 280, dx: 520, want: 280 },
        { start: 280, dx: 519, want: 799 },
    ];
    for (const { start, dx, want } of cases) assert.equal(draggedSidebarWidth(start, dx, start), want, `${start}+${dx}`);
    assert.deepEqual(["320px", " 300.5px ", "20em", "", null].map(parsePixels), [320, 300.5, null, null, null]);
});

test("debounce runs once with the last arguments after calls pause", () => {
    let now = 0;
    const timers = [];
    const clock = {
        setTimeout: (fn, ms) => timers.push({ fn, at: now + ms }) - 1,
        clearTimeout: (id) => {
            timers[id] = null;
        },
    };
    const advance = (ms) => {
        now += ms;
        for (const [i, t] of timers.entries()) {
            if (t && t.at <= now) {
                timers[i] = null;
                t.fn();
            }
        }
    };
    const calls = [];
    const search = debounce((text) => calls.push(text), 300, clock);
    search("a");
    advance(200);
    search("ab");
    advance(299);
    assert.deepEqual(calls, []);
    advance(1);
    assert.deepEqual(calls, ["ab"]);
    search("abc");
    advance(300);
    assert.deepEqual(calls, ["ab", "abc"]);
});
