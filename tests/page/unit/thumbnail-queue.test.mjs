import assert from "node:assert/strict";
import { test } from "node:test";
import { SKIPPED, boxDistance, createPreloadTable, createPreloader, createThumbnailQueue, framesInView, idleSlice, preloadRowOrder, slotCount } from "../../../web/js/thumbnail-queue.js";

// A manual clock: timers fire only when the test advances time.
function clock() {
    let now = 0;
    let id = 0;
    const timers = new Map();
    return {
        now: () => now,
        setTimer: (fn, ms) => (timers.set(++id, { fn, at: now + ms }), id),
        clearTimer: (t) => timers.delete(t),
        async advance(ms) {
            now += ms;
            for (const [key, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
                if (t.at <= now && timers.has(key)) {
                    timers.delete(key);
                    t.fn();
                }
            }
            await flush();
        },
    };
}
const flush = () => new Promise((r) => setImmediate(r));

function setup({ slots = 8, revision = () => 1 } = {}) {
    const c = clock();
    const calls = [];
    const answers = new Map();
    const invoke = (command, args) =>
        new Promise((resolve, reject) => {
            calls.push({ command, args });
            answers.set(args.imagePath, { resolve, reject });
        });
    const queue = createThumbnailQueue({
        invoke, slots, revision, now: c.now, setTimer: c.setTimer, clearTimer: c.clearTimer,
        toUrl: (p) => `file://${p}`, libraryFolder: () => "/lib", inShell: () => true,
    });
    return { c, calls, answers, queue };
}

test("shared requests make one call and the address is cached", async () => {
    const { calls, answers, queue } = setup();
    const tileA = queue.request("/a.jpg", () => 0);
    const tileB = queue.request("/a.jpg", () => 40);
    const preload = queue.request("/a.jpg");
    await flush();
    assert.equal(calls.length, 1);
    assert.deepEqual(calls[0].args, { basePath: "/lib", imagePath: "a.jpg", maxSize: 512 });
    answers.get("a.jpg").resolve("/cache/a.webp");
    assert.deepEqual(await Promise.all([tileA, tileB, preload]), Array(3).fill("file:///cache/a.webp"));
    assert.equal(await queue.request("/a.jpg"), "file:///cache/a.webp");
    assert.equal(calls.length, 1);
});

test("far tiles are skipped and the nearest newest request goes first", async () => {
    const { calls, answers, queue } = setup({ slots: 1 });
    queue.request("/busy.jpg");
    await flush();
    const far = queue.request("/far.jpg", () => 900);
    queue.request("/near-old.jpg", () => 10);
    queue.request("/near-new.jpg", () => 10);
    queue.request("/band.jpg", () => 300);
    answers.get("busy.jpg").resolve("/t/busy");
    assert.equal(await far, SKIPPED);
    await flush();
    assert.deepEqual(calls.map((c) => c.args.imagePath), ["busy.jpg", "near-new.jpg"]);
    // A skipped request is made anew when asked again.
    queue.request("/far.jpg", () => 0);
    answers.get("near-new.jpg").resolve("/t/n");
    await flush();
    await flush();
    assert.equal(calls[2].args.imagePath, "far.jpg");
});

test("a slow call frees its slot after a second", async () => {
    const { c, calls, queue } = setup({ slots: 1 });
    queue.request("/slow.jpg");
    queue.request("/next.jpg");
    await flush();
    assert.equal(calls.length, 1);
    await c.advance(999);
    assert.equal(calls.length, 1);
    await c.advance(1);
    assert.deepEqual(calls.map((x) => x.args.imagePath), ["slow.jpg", "next.jpg"]);
});

test("answers from another cache revision are not cached", async () => {
    let revision = 1;
    const { calls, answers, queue } = setup({ revision: () => revision });
    const first = queue.request("/a.jpg");
    await flush();
    revision = 2;
    answers.get("a.jpg").resolve("/t/a");
    assert.equal(await first, "file:///t/a");
    queue.request("/a.jpg");
    await flush();
    assert.equal(calls.length, 2);
});

test("rejections pass the error text; slots, distances and the preload cap", async () => {
    const { answers, queue } = setup();
    const failing = queue.request("/bad.jpg");
    await flush();
    answers.get("bad.jpg").reject("kaputt");
    await assert.rejects(failing, (e) => e === "kaputt");

    assert.deepEqual([undefined, 0, 4, 100].map(slotCount), [8, 8, 8, 32]);
    const area = { top: 100, bottom: 600 };
    const cases = [
        [{ top: 50, bottom: 150, width: 10, height: 100 }, 0],
        [{ top: 700, bottom: 800, width: 10, height: 100 }, 100],
        [{ top: -300, bottom: -100, width: 10, height: 200 }, 200],
        [{ top: 0, bottom: 0, width: 0, height: 0 }, Infinity],
    ];
    for (const [box, want] of cases) assert.equal(boxDistance(box, area), want);

    const table = createPreloadTable(3);
    for (const url of ["a", "b", "c", "d"]) table.add(url, {});
    assert.deepEqual([table.has("a"), table.has("d"), table.size], [false, true, 3]);
});

test("warm images: taken out only when ready, a warmed-again address counts as newest", () => {
    const table = createPreloadTable(3);
    const images = { a: { id: "a" }, b: { id: "b" }, c: { id: "c" } };
    for (const url of ["a", "b", "c"]) table.add(url, images[url]);
    assert.equal(table.take("b", () => false), null, "a warm image still loading stays in the table");
    assert.equal(table.take("b", (image) => image === images.b), images.b);
    assert.deepEqual([table.has("b"), table.size, table.take("b"), table.take("nowhere")], [false, 2, null, null]);
    // A tile that left the view hands its image back: "a" becomes the newest, so "c" goes first.
    table.add("a", images.a);
    table.add("d", {});
    table.add("e", {});
    assert.deepEqual(["a", "c", "d", "e"].map(table.has), [true, false, true, true]);
});

test("preload rows: only the side the view moves towards, both when still, nearest first, inside the list", () => {
    const cases = [
        // first, last, rows, moving (-1 up, 1 down, 0 still), expected
        [10, 15, 100, 0, [16, 17, 18, 19, 20, 21, 9, 8, 7]],
        [10, 15, 100, 1, [16, 17, 18, 19, 20, 21]],
        [10, 15, 100, -1, [9, 8, 7]],
        [1, 4, 7, 0, [5, 6, 0]],
        [95, 98, 100, 1, [99]],
        [0, 3, 100, -1, []],
        [0, 0, 1, 0, []],
    ];
    for (const [first, last, rows, moving, want] of cases) assert.deepEqual(preloadRowOrder(first, last, rows, moving), want, `${first}-${last} of ${rows}, moving ${moving}`);
});

test("the frames a row has left in the view while it moves", () => {
    const rows = [
        // top, height, real pixels per frame, expected frames (a view 900 high)
        [900, 198, 492, 1098 / 492],
        [900, 198, 120, 1098 / 120],
        [-100, 198, 492, 98 / 492],
        [-100, 198, -492, 1000 / 492],
        [800, 198, -492, 100 / 492],
        // Already out on the side the view leaves: none left.
        [-300, 198, 492, 0],
        [950, 198, -120, 0],
        [400, 198, 0, Infinity],
    ];
    for (const [top, height, perFrame, want] of rows) assert.equal(framesInView({ top, height }, 900, perFrame), want, `row at ${top}, ${perFrame} per frame`);
});

test("preloading: ten per slice, warm files left out, stopped by a newer preload, a new render or emptied tables", async () => {
    const { answers, calls, queue } = setup({ slots: 32 });
    const slices = [];
    const table = createPreloadTable();
    const made = [];
    const preloader = createPreloader({ queue, table, slice: (fn) => slices.push(fn), makeImage: (url) => (made.push(url), { url }) });
    const timedOut = { didTimeout: true, timeRemaining: () => 0 };
    const next = async (deadline = timedOut) => {
        slices.shift()(deadline);
        await flush();
    };
    const files = Array.from({ length: 25 }, (_, i) => ({ path: `/f${i}.jpg` }));

    preloader.run(files);
    await next();
    assert.equal(calls.length, 10);
    // An idle slice without time left takes nothing and waits for the next one.
    await next({ didTimeout: false, timeRemaining: () => 0 });
    assert.equal(calls.length, 10);
    answers.get("f0.jpg").resolve("/t/f0");
    await flush();
    assert.deepEqual(made, ["file:///t/f0"]);

    // Another preload began: the first one's remaining files are never asked for.
    const paths = () => calls.map((c) => c.args.imagePath);
    preloader.run([{ path: "/f0.jpg" }, { path: "/g.jpg" }]);
    await next();
    await next();
    assert.deepEqual(paths().slice(10), ["g.jpg"], "f0 is warm already, f10.. belong to the stopped preload");
    assert.equal(slices.length, 0);

    let rendered = true;
    preloader.run([{ path: "/h1.jpg" }], () => rendered);
    rendered = false;
    await next();
    assert.ok(!paths().includes("h1.jpg"));

    // Emptied tables: a late answer of the old preload warms nothing.
    preloader.run([{ path: "/late.jpg" }]);
    await next();
    table.clear();
    answers.get("late.jpg").resolve("/t/late");
    await flush();
    assert.ok(!made.includes("file:///t/late"));
});

test("idle slices fall back to 50 ms timer steps that count as timed out", async () => {
    let asked = null;
    idleSlice((d) => (asked = d), { requestIdleCallback: (fn) => fn({ didTimeout: false, timeRemaining: () => 12 }) });
    assert.equal(asked.timeRemaining(), 12);
    const deadline = await new Promise((resolve) => idleSlice(resolve, {}));
    assert.deepEqual([deadline.didTimeout, deadline.timeRemaining()], [true, 0]);
});

test("preloads wait behind tiles near the view and leave the queue once a newer preload began", async () => {
    const { answers, calls, queue } = setup({ slots: 1 });
    const slices = [];
    const preloader = createPreloader({ queue, table: createPreloadTable(), slice: (fn) => slices.push(fn), makeImage: (url) => ({ url }) });
    const timedOut = { didTimeout: true, timeRemaining: () => 0 };
    const paths = () => calls.map((c) => c.args.imagePath);
    const busy = queue.request("/busy.jpg", () => 0);
    await flush();
    preloader.run([{ path: "/p1.jpg" }, { path: "/p2.jpg" }]);
    slices.shift()(timedOut);
    const tile = queue.request("/tile.jpg", () => 100);
    answers.get("busy.jpg").resolve("/t/busy");
    await flush();
    assert.deepEqual(paths(), ["busy.jpg", "tile.jpg"], "the tile goes before the queued preloads");

    // A drag moved the view on: the old preload's waiting files are dropped, the new one's are asked for.
    preloader.run([{ path: "/q1.jpg" }]);
    slices.shift()(timedOut);
    answers.get("tile.jpg").resolve("/t/tile");
    await flush();
    assert.deepEqual(paths(), ["busy.jpg", "tile.jpg", "q1.jpg"]);
    await Promise.all([busy, tile]);
});

test("warm images still on their way for files the view left are given up; late answers for them warm nothing", async () => {
    const { answers, queue } = setup({ slots: 32 });
    const slices = [];
    const table = createPreloadTable();
    const given = [];
    const made = new Map();
    const preloader = createPreloader({
        queue,
        table,
        slice: (fn) => slices.push(fn),
        makeImage: (url) => {
            const image = { url, complete: false, inTile: false };
            made.set(url, image);
            return image;
        },
        loading: (image) => !image.complete && !image.inTile,
        giveUp: (image) => given.push(image.url),
    });
    const timedOut = { didTimeout: true, timeRemaining: () => 0 };
    const warm = async (paths, near) => {
        preloader.run(paths.map((path) => ({ path })), () => true, (path) => near.includes(path));
        while (slices.length) slices.shift()(timedOut);
        await flush();
    };
    await warm(["/a.jpg", "/b.jpg", "/c.jpg", "/d.jpg", "/e.jpg"], ["/a.jpg", "/b.jpg", "/c.jpg", "/d.jpg", "/e.jpg"]);
    for (const name of ["a", "b", "c", "d"]) answers.get(`${name}.jpg`).resolve(`/t/${name}`);
    await flush();
    made.get("file:///t/b").complete = true;
    made.get("file:///t/c").inTile = true;

    // The view moved on: only e is still near it.
    await warm([], ["/e.jpg"]);
    assert.deepEqual(given, ["file:///t/a", "file:///t/d"], "loaded images and those in a tile are kept");
    assert.equal(table.has("file:///t/a"), false);
    assert.equal(table.has("file:///t/b"), true);
    // An answer that comes after the view left its file makes no image; one still near the view does.
    await warm(["/f.jpg"], ["/e.jpg", "/f.jpg"]);
    await warm([], ["/e.jpg"]);
    answers.get("f.jpg").resolve("/t/f");
    answers.get("e.jpg").resolve("/t/e");
    await flush();
    assert.equal(made.has("file:///t/f"), false);
    assert.equal(table.has("file:///t/e"), true);
});
