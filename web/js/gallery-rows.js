// The virtual-row engine under the gallery: one list of items (section headers and rows of tiles) with
// their real offsets, the capped height of the scrolled grid, and the elements kept for the items near
// the view. What an item shows is the caller's; here is only where items stand and which exist.
import { lastStartAtOrAbove, virtualScale } from "./gallery-layout.js";

// deps: grid, scrollArea, make(index) -> element, refill(element, index) -> element (rows only).
// An item is { type: "row" | "header", key, height, ... }; a row also has { index, files } (its first
// file's index in the shown files and its files).
export function createRowEngine({ grid, scrollArea, make, refill }) {
    let items = [];
    // Offsets in one typed array: a million files make over a hundred thousand rows.
    let starts = new Float64Array(0);
    let rowItems = [];
    let realHeight = 0;
    let scale = virtualScale(0, 0);
    let rendered = new Map();
    const rowElements = new WeakSet();
    // Where items stood at the last placement: an item's top in the area is starts[i] + placement.offset.
    let placement = { offset: 0, view: 0 };

    function setItems(next, viewHeight) {
        items = next;
        starts = new Float64Array(items.length);
        rowItems = [];
        let y = 0;
        for (let i = 0; i < items.length; i += 1) {
            starts[i] = y;
            y += items[i].height;
            if (items[i].type === "row") rowItems.push(i);
        }
        realHeight = y;
        scale = virtualScale(realHeight, viewHeight);
    }

    // Forgets the elements without removing them (the caller emptied the grid itself).
    function forgetElements() {
        rendered = new Map();
    }

    function removeElements() {
        for (const el of rendered.values()) el.remove();
        rendered = new Map();
    }

    function clear() {
        setItems([], 0);
        forgetElements();
    }

    // Places the elements of the items near the view: rows that left the view are refilled with rows
    // that entered it (a kept element restyles only what changed), new ones go in with one insertion.
    // Reads no layout: the caller passes what it measured before its first style write.
    function place({ scrollTop, gridTop, view, margin }) {
        const virtualTop = Math.max(0, scrollTop - gridTop);
        const realTop = scale.toReal(virtualTop);
        const first = lastStartAtOrAbove(starts, realTop - margin);
        const wanted = new Map();
        for (let i = first; i < items.length && starts[i] < realTop + view + margin; i += 1) wanted.set(items[i].key, i);
        const spare = [];
        for (const [key, el] of rendered) {
            if (wanted.has(key)) continue;
            rendered.delete(key);
            if (rowElements.has(el)) spare.push(el);
            else el.remove();
        }
        // Positions are real offsets shifted by the gap between real and capped scroll positions.
        const shift = virtualTop - realTop;
        placement = { offset: shift + gridTop - scrollTop, view };
        const added = [];
        for (const [key, i] of wanted) {
            let el = rendered.get(key);
            if (!el) {
                const reuse = items[i].type === "row" ? spare.pop() : undefined;
                el = reuse ? refill(reuse, i) : make(i);
                if (!reuse && items[i].type === "row") rowElements.add(el);
                rendered.set(key, el);
                if (!reuse) added.push(el);
            }
            el.style.transform = `translateY(${starts[i] + shift}px)`;
        }
        // One insertion for the new rows: each append would queue its own mutation record and style pass.
        for (const el of spare) el.remove();
        if (added.length) grid.append(...added);
        return { first, wanted };
    }

    // The row item holding a file index of the shown files (bisection over the rows in order).
    function rowItemOf(fileIndex) {
        let lo = 0;
        let hi = rowItems.length - 1;
        while (lo <= hi) {
            const mid = (lo + hi) >> 1;
            const row = items[rowItems[mid]];
            if (fileIndex < row.index) hi = mid - 1;
            else if (fileIndex >= row.index + row.files.length) lo = mid + 1;
            else return rowItems[mid];
        }
        return -1;
    }

    // Real (uncapped) offset inside the grid of the line a scroll position puts at the area's top.
    function realOffsetAt(scrollTop, below = 0, gridTop = grid.offsetTop) {
        const v = scrollTop - gridTop;
        return (v > 0 ? scale.toReal(v) : v) + below;
    }

    // The scroll position that shows the real grid offset y at `below` pixels under the area's top.
    function scrollTopFor(y, below = 0) {
        const target = y - below;
        return grid.offsetTop + (target > 0 ? scale.toVirtual(target) : target);
    }

    const clampScroll = (top) => Math.min(Math.max(0, scrollArea.scrollHeight - scrollArea.clientHeight), Math.max(0, top));

    return {
        setItems,
        clear,
        forgetElements,
        removeElements,
        place,
        rowItemOf,
        realOffsetAt,
        scrollTopFor,
        clampScroll,
        // The top of an item in the area at the last placement, and the area's height then.
        topInView: (i) => starts[i] + placement.offset,
        viewHeight: () => placement.view,
        element: (key) => rendered.get(key),
        ownedElements: () => new Set(rendered.values()),
        elements: () => rendered.values(),
        get items() {
            return items;
        },
        get starts() {
            return starts;
        },
        get realHeight() {
            return realHeight;
        },
        get height() {
            return scale.height;
        },
    };
}
