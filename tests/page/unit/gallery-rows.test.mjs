import assert from "node:assert/strict";
import { test } from "node:test";
import { createRowEngine } from "../../../web/js/gallery-rows.js";
import { MAX_VIRTUAL_HEIGHT } from "../../../web/js/gallery-layout.js";

// Just enough of an element for the engine: a style, removal and appending.
function fakeGrid() {
    const children = new Set();
    const element = (item) => ({
        item,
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
    const items = [];
    let index = 0;
    for (let f = 0; f < folders; f += 1) {
        items.push({ type: "header", key: `h${f}`, height: 40 });
        for (let i = 0; i < perFolder; i += 4) {
            const files = Array.from({ length: Math.min(4, perFolder - i) }, (_, k) => ({ path: `/${f}/${i + k}` }));
            items.push({ type: "row", key: `r${f}:${i}`, height: 100, index, files });
            index += files.length;
        }
    }
    return items;
}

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
            return element(engine.items[i]);
        },
        refill: (el, i) => {
            refilled.push(i);
            el.item = engine.items[i];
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
        const shown = [...grid.children].map((el) => el.item.key).sort();
        const wanted = engine.items.filter((_, i) => engine.starts[i] + engine.items[i].height > scrollTop && engine.starts[i] < scrollTop + 500);
        assert.deepEqual(shown, wanted.map((it) => it.key).sort());
        for (const el of grid.children) assert.equal(el.style.transform, `translateY(${engine.starts[engine.items.indexOf(el.item)]}px)`);
    }
    assert.ok(refilled.length > 0 && refilled.every((i) => engine.items[i].type === "row"));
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
    assert.ok([...grid.children].some((el) => el.item === items[last]), "the last row is placed");
    assert.ok(engine.topInView(last) + items[last].height <= 800 + 0.5, "and inside the view");
    for (const fileIndex of [0, 3, 4, 99, 100, 555_555, 999_999]) {
        const row = engine.items[engine.rowItemOf(fileIndex)];
        assert.ok(row.index <= fileIndex && fileIndex < row.index + row.files.length, `file ${fileIndex}`);
    }
    assert.equal(engine.rowItemOf(1_000_000), -1);
    // A scroll position for a real offset maps back to it.
    const y = engine.starts[engine.rowItemOf(555_555)];
    assert.ok(Math.abs(engine.realOffsetAt(engine.scrollTopFor(y)) - y) < 1e-3);
});
