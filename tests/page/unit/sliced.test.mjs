import assert from "node:assert/strict";
import { test } from "node:test";
import { filterFileSteps, filterFiles } from "../../../web/js/filters.js";
import { folderSectionSteps, timelineGroupSteps } from "../../../web/js/gallery-layout.js";
import { runSliced, runToEnd } from "../../../web/js/sliced.js";
import { sortFileSteps, sortFiles } from "../../../web/js/sorting.js";

// A manual clock: each step costs `cost` ms, and `later` queues the next slice instead of running it.
function harness(cost) {
    let clock = 0;
    const queued = [];
    return {
        now: () => clock,
        tick: () => (clock += cost),
        later: (fn) => queued.push(fn),
        runQueued: () => {
            let slices = 0;
            while (queued.length) {
                queued.shift()();
                slices += 1;
            }
            return slices;
        },
    };
}

function* counted(n, tick) {
    for (let i = 1; i <= n; i += 1) {
        tick();
        yield i / n;
    }
    return "end";
}

test("sliced work ends with the value of the whole run, in slices of the given length, with rising progress", async () => {
    const h = harness(10);
    const seen = [];
    const answer = runSliced(counted(20, h.tick), { sliceMs: 50, now: h.now, later: h.later, progress: (p) => seen.push(p) });
    // Five steps of 10 ms fill a slice; the first slice runs at once, the rest one task each (the last
    // one only finds the end).
    assert.equal(seen.length, 1);
    assert.equal(h.runQueued(), 4);
    assert.deepEqual(await answer, { value: "end" });
    assert.deepEqual(seen, [0.25, 0.5, 0.75, 1]);
    assert.equal(runToEnd(counted(20, () => {})), "end");
});

test("sliced work that a newer request replaced stops at its next slice and resolves null", async () => {
    const h = harness(10);
    let wanted = true;
    let steps = 0;
    const answer = runSliced(counted(20, () => (h.tick(), (steps += 1))), { sliceMs: 50, now: h.now, later: h.later, alive: () => wanted });
    wanted = false;
    h.runQueued();
    assert.equal(await answer, null);
    assert.equal(steps, 5);
});

test("sliced work that ends late in a slice hands its value on in a task of its own, if still wanted", async () => {
    for (const wanted of [true, false]) {
        const h = harness(10);
        let alive = true;
        let landed = false;
        // Five steps fill the first slice; the second only finds the end.
        const answer = runSliced(counted(5, h.tick), { sliceMs: 50, now: h.now, later: h.later, alive: () => alive });
        answer.then(() => (landed = true));
        assert.equal(h.runQueued(), 1);
        await Promise.resolve();
        assert.equal(landed, true);
        const late = runSliced(counted(1, h.tick), { sliceMs: 50, now: h.now, later: h.later, alive: () => alive });
        landed = false;
        late.then(() => (landed = true));
        await Promise.resolve();
        assert.equal(landed, false, "the value waits for the next task");
        alive = wanted;
        assert.equal(h.runQueued(), 1);
        assert.deepEqual(await late, wanted ? { value: "end" } : null);
    }
});

test("sliced work that throws rejects with the error", async () => {
    function* failing() {
        yield 0.5;
        throw new Error("kaputt");
    }
    const h = harness(0);
    await assert.rejects(runSliced(failing(), { now: h.now, later: h.later }), /kaputt/);
});

test("the filter pass in steps yields between blocks and gives the shown files of the whole pass", () => {
    const files = Array.from({ length: 20_000 }, (_, i) => ({ name: `img${i}.jpg`, path: `/f/img${i}.jpg`, createdAt: 1_600_000_000 + (i % 977) * 60, rating: i % 6, fileExtension: i % 3 ? "jpg" : "png", ...(i % 7 ? {} : { tags: ["beach"] }) }));
    const filter = { search: "BEACH", minRating: 2, sort: "date-captured-old", locale: "de-DE" };
    const steps = filterFileSteps(files, filter);
    const progress = [];
    let step = steps.next();
    for (; !step.done; step = steps.next()) progress.push(step.value);
    assert.ok(progress.length >= 2 && progress.every((p, i) => p > 0 && p < 1 && (i === 0 || p > progress[i - 1])));
    const expected = files.filter((f) => f.tags && f.rating >= 2);
    assert.equal(step.value.length, expected.length);
    assert.deepEqual(new Set(step.value), new Set(expected));
    assert.deepEqual(step.value, filterFiles(files, filter));
    for (let i = 1; i < step.value.length; i += 1) assert.ok(step.value[i - 1].createdAt <= step.value[i].createdAt);
});

test("folder and time sections in steps yield between blocks, with progress rising within 0..1", () => {
    const n = 60_000;
    const images = { "/": [], "/a": [], "/a/b": [] };
    const folders = Object.keys(images);
    for (let i = 0; i < n; i += 1) {
        const folder = folders[i % 3];
        images[folder].push({ name: `img${i}.jpg`, path: `${folder === "/" ? "" : folder}/img${i}.jpg`, createdAt: i % 500 === 3 ? 0 : 1_500_000_000 + i * 3600 });
    }
    const tree = { name: "Root", path: "/", children: [{ name: "a", path: "/a", children: [{ name: "b", path: "/a/b", children: [] }] }] };
    const shown = folders.flatMap((f) => images[f]);
    const tr = (de) => de;
    const cases = [
        ["folders", () => folderSectionSteps(tree, images, shown, null, "date-captured-new", "de-DE"), (v) => v.root.children[0].children[0].total === n / 3],
        ["folders, whole folders", () => folderSectionSteps(tree, images, shown, null, "date-captured-new", "de-DE", new Set(folders)), (v) => v.root.total === n],
        ...["year", "month", "week", "day"].map((granularity) => [
            granularity,
            () => timelineGroupSteps(shown, { sort: "date-captured-new", granularity, language: "de", locale: "de-DE", tr }),
            (v) => v.years.at(-1).yearLabel === "Ohne Datum" && v.years.reduce((sum, y) => sum + y.count, 0) === n,
        ]),
    ];
    for (const [name, make, holds] of cases) {
        const steps = make();
        const progress = [];
        let step = steps.next();
        for (; !step.done; step = steps.next()) progress.push(step.value);
        assert.ok(progress.length >= 4, `${name}: ${progress.length} yields`);
        assert.ok(progress.every((p, i) => p >= 0 && p <= 1 && (i === 0 || p >= progress[i - 1])), `${name}: ${progress}`);
        assert.equal(step.value.order.length, n, name);
        assert.equal(new Set(step.value.order).size, n, `${name}: every file once`);
        assert.ok(holds(step.value), name);
    }
});

test("time sections of folders each in date order yield between blocks while their runs are merged or copied", () => {
    const n = 60_000;
    const files = Array.from({ length: n }, (_, i) => ({ name: `img${i}.jpg`, path: `/img${i}.jpg`, createdAt: 1_500_000_000 + i * 3600 }));
    const sort = "date-captured-new";
    // Folders of every third file (their runs of a day reach into each other) or of 500 neighbours, listed
    // last first (their runs only follow each other); each folder in the sort's order, as the folder view
    // hands the files on.
    const inFolders = (folderOf, lastFirst) => {
        const folders = new Map();
        files.forEach((f, i) => {
            if (!folders.has(folderOf(i))) folders.set(folderOf(i), []);
            folders.get(folderOf(i)).push(f);
        });
        const lists = [...folders.values()].map((folder) => sortFiles(folder, sort, "de-DE"));
        return (lastFirst ? lists.reverse() : lists).flat();
    };
    const tr = (de) => de;
    const sorted = sortFiles([...files], sort, "de-DE");
    for (const [name, shown] of [["interleaved", inFolders((i) => i % 3, false)], ["neighbours", inFolders((i) => Math.floor(i / 500), true)]]) {
        for (const granularity of ["year", "month", "week", "day"]) {
            const options = { sort, granularity, language: "de", locale: "de-DE", tr };
            const steps = timelineGroupSteps(shown, options);
            const progress = [];
            let step = steps.next();
            for (; !step.done; step = steps.next()) progress.push(step.value);
            // Bucketing takes the first half; filling the groups must yield as often, not hold the page.
            const filling = progress.filter((p) => p >= 0.5).length;
            assert.ok(filling >= 5, `${name}, ${granularity}: ${filling} yields while filling`);
            assert.ok(progress.every((p, i) => p >= 0 && p <= 1 && (i === 0 || p >= progress[i - 1])), `${name}, ${granularity}`);
            const want = timelineGroupSteps(sorted, options);
            let last = want.next();
            while (!last.done) last = want.next();
            assert.deepEqual(step.value.order.map((f) => f.path), last.value.order.map((f) => f.path), `${name}, ${granularity}`);
        }
    }
});

test("the sort in steps merges its runs into the same order a single stable sort gives", () => {
    const n = 3 * 16_384 + 123;
    // Few distinct times and names, so ties reach the name and then the input order.
    const files = Array.from({ length: n }, (_, i) => ({ name: `n${(i * 7919) % 97}.jpg`, path: `/p${i}`, createdAt: 1_600_000_000 + ((i * 104_729) % 301) * 60, rating: (i * 31) % 6 }));
    const collator = new Intl.Collator("de-DE");
    const reference = {
        "date-captured-new": (a, b) => b.createdAt - a.createdAt || collator.compare(a.name, b.name),
        "date-captured-old": (a, b) => a.createdAt - b.createdAt || collator.compare(a.name, b.name),
        name: (a, b) => collator.compare(a.name, b.name),
        rating: (a, b) => b.rating - a.rating || b.createdAt - a.createdAt || collator.compare(a.name, b.name),
    };
    for (const [mode, compare] of Object.entries(reference)) {
        // A reversed list too, where every run comes whole before the one in front of it.
        for (const input of [[...files], [...files].sort(compare).reverse()]) {
            const want = [...input].sort(compare).map((f) => f.path);
            const steps = sortFileSteps(input, mode, "de-DE");
            const progress = [];
            let step = steps.next();
            for (; !step.done; step = steps.next()) progress.push(step.value);
            assert.deepEqual(step.value.map((f) => f.path), want, mode);
            assert.ok(progress.length >= 4 && progress.every((p, i) => p >= 0 && p < 1 && (i === 0 || p > progress[i - 1])), mode);
            // Sorted input is handed back as it is.
            assert.deepEqual(sortFiles(step.value, mode, "de-DE").map((f) => f.path), want, mode);
        }
    }
});
