import assert from "node:assert/strict";
import { test } from "node:test";
import { createItemList, createRowEngine } from "../../../web/js/gallery-rows.js";
import { MAX_VIRTUAL_HEIGHT } from "../../../web/js/gallery-layout.js";

// Just enough of an element for the engine: a style, removal and appending.
function fakeGrid() {
    const children = new Set();
    const element = (index) => ({
        index,
        style: {},
        remove() {
            children.delete(this);
        },
    });
    const grid = {
        offsetTop: 0,
        appends: 0,
        children,
        append(...els) {
            grid.appends += 1;
            for (const el of els) children.add(el);
        },
    };
    return { grid, element };
}

// Headers of 40 px between folders of `perFolder` files in rows of 4, rows 100 px high.
function folderItems(folders, perFolder) {
    const files = Array.from({ length: folders * perFolder }, (_, i) => ({ path: `/${Math.floor(i / perFolder)}/${i % perFolder}` }));
    const items = createItemList(files);
    for (let f = 0; f < folders; f += 1) {
        items.addHeader({ key: `h${f}`, height: 40 });
        items.addRows(f * perFolder, perFolder, 4, 100);
    }
    return items;
}

// Every item of a list as { key, height, files } (files: a row's own; none for a header).
const itemsOf = (list) =>
    Array.from({ length: list.length }, (_, i) => ({ key: list.key(i), height: list.height(i), files: Array.from({ length: list.fileCount(i) }, (_, k) => list.file(i, k)) }));

test("an item list holds its rows as ranges of the files: each file once, in order, a short row where a section ends", () => {
    const list = folderItems(3, 10);
    const items = itemsOf(list);
    assert.deepEqual(items.map((it, i) => (list.isRow(i) ? it.files.length : it.key)), ["h0", 4, 4, 2, "h1", 4, 4, 2, "h2", 4, 4, 2]);
    assert.deepEqual(items.flatMap((it) => it.files), list.files);
    for (let i = 0; i < list.length; i += 1) {
        if (!list.isRow(i)) assert.deepEqual([list.header(i).key, list.fileCount(i), list.height(i)], [items[i].key, 0, 40]);
        else assert.deepEqual([list.key(i), list.header(i), list.height(i)], [list.firstFile(i), null, 100]);
    }
    // Grown past its first capacity, with a depth per row.
    const big = createItemList(Array.from({ length: 1000 }, (_, i) => i));
    big.addRows(0, 500, 3, 20, 2);
    big.addHeader({ key: "h", height: 44 });
    big.addRows(500, 500, 7, 30, 300);
    assert.equal(big.length, 167 + 1 + 72);
    assert.deepEqual([big.depth(0), big.depth(166), big.depth(168), big.fileCount(166), big.fileCount(239), big.file(239, 0)], [2, 2, 255, 2, 3, 997]);
});

function engineOver(items, view = 500) {
    const { grid, element } = fakeGrid();
    const made = [];
    const refilled = [];
    const area = { scrollHeight: 0, clientHeight: view };
    const engine = createRowEngine({
        grid,
        scrollArea: area,
        make: (i) => {
            made.push(i);
            return element(i);
        },
        refill: (el, i) => {
            refilled.push(i);
            el.index = i;
            return el;
        },
    });
    engine.setItems(items, view);
    area.scrollHeight = engine.height;
    return { engine, grid, made, refilled, area };
}

test("rows leaving the view are refilled with rows entering it; headers are made afresh; one insertion per placement", () => {
    const { engine, grid, made, refilled } = engineOver(folderItems(20, 10));
    for (let step = 0; step <= 30; step += 1) {
        const scrollTop = step * 190;
        const appends = grid.appends;
        const before = made.length;
        engine.place({ scrollTop, gridTop: 0, view: 500, margin: 0 });
        assert.ok(grid.appends - appends <= (made.length > before ? 1 : 0), "at most one insertion");
        // What is kept is exactly the wanted window, each element showing its item at its offset.
        const shown = [...grid.children].map((el) => engine.items.key(el.index)).sort();
        const wanted = itemsOf(engine.items).filter((it, i) => engine.starts[i] + it.height > scrollTop && engine.starts[i] < scrollTop + 500);
        assert.deepEqual(shown, wanted.map((it) => it.key).sort());
        for (const el of grid.children) assert.equal(el.style.transform, `translateY(${engine.starts[el.index]}px)`);
    }
    assert.ok(refilled.length > 0 && refilled.every((i) => engine.items.isRow(i)));
    // Along a run of rows alone, rows are made only where the window grows by one.
    const run = engineOver(folderItems(1, 400));
    run.engine.place({ scrollTop: 100, gridTop: 0, view: 500, margin: 200 });
    const first = run.made.length;
    for (let top = 150; top < 9000; top += 170) run.engine.place({ scrollTop: top, gridTop: 0, view: 500, margin: 200 });
    assert.ok(run.refilled.length > 40);
    assert.ok(run.made.length - first <= run.refilled.length / 5, `${run.made.length - first} made, ${run.refilled.length} refilled`);
});

test("a million files fit under the height cap, the last row is reachable and file indexes find their rows", () => {
    const items = folderItems(10_000, 100);
    const { engine, grid, area } = engineOver(items, 800);
    assert.equal(engine.height, MAX_VIRTUAL_HEIGHT);
    assert.ok(engine.realHeight > MAX_VIRTUAL_HEIGHT);
    const bottom = area.scrollHeight - area.clientHeight;
    engine.place({ scrollTop: bottom, gridTop: 0, view: 800, margin: 0 });
    const last = items.length - 1;
    assert.ok([...grid.children].some((el) => el.index === last), "the last row is placed");
    assert.ok(engine.topInView(last) + items.height(last) <= 800 + 0.5, "and inside the view");
    for (const fileIndex of [0, 3, 4, 99, 100, 555_555, 999_999]) {
        const row = engine.rowItemOf(fileIndex);
        assert.ok(items.firstFile(row) <= fileIndex && fileIndex < items.firstFile(row) + items.fileCount(row), `file ${fileIndex}`);
    }
    assert.equal(engine.rowItemOf(1_000_000), -1);
    // A scroll position for a real offset maps back to it.
    const y = engine.starts[engine.rowItemOf(555_555)];
    assert.ok(Math.abs(engine.realOffsetAt(engine.scrollTopFor(y)) - y) < 1e-3);
});

// The placed span: the items of the last placement, margins included, from the top of the first to the
// bottom of the last. A view sharing a line with it keeps elements; one beyond it keeps none.
test("a view is told apart as leaving the placed rows exactly where it shares no line with them", () => {
    for (const [name, items, view] of [
        ["plain height", folderItems(20, 10), 500],
        ["under the height cap", folderItems(10_000, 100), 800],
    ]) {
        const { engine, grid } = engineOver(items, view);
        assert.equal(engine.leavesPlaced({ scrollTop: 5000, gridTop: 0, view }), false, `${name}: nothing placed yet`);
        const scrollTop = engine.height / 3;
        engine.place({ scrollTop, gridTop: 0, view, margin: 150 });
        const placed = [...grid.children].map((el) => el.index);
        const top = engine.starts[Math.min(...placed)];
        const last = Math.max(...placed);
        const bottom = engine.starts[last] + items.height(last);
        const toVirtual = (real) => engine.scrollTopFor(real) - grid.offsetTop;
        const cases = [
            [scrollTop, false],
            [toVirtual(bottom - 1), false],
            [toVirtual(bottom + 1), true],
            [toVirtual(top - view + 1), false],
            [toVirtual(top - view - 1), true],
            [0, true],
            [engine.height - view, true],
        ];
        for (const [at, leaves] of cases) assert.equal(engine.leavesPlaced({ scrollTop: at, gridTop: 0, view }), leaves, `${name}: scrollTop ${at}`);
        // With the grid lower in the area, the same real offsets lie further down.
        assert.equal(engine.leavesPlaced({ scrollTop: scrollTop + 300, gridTop: 300, view }), false, `${name}: grid offset`);
        engine.removeElements();
        assert.equal(engine.leavesPlaced({ scrollTop: 0, gridTop: 0, view }), false, `${name}: forgotten`);
    }
});
