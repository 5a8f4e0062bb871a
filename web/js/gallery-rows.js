// The virtual-row engine under the gallery: one list of items (section headers and rows of tiles) with
// their real offsets, the capped height of the scrolled grid, and the elements kept for the items near
// the view. What an item shows is the caller's; here is only where items stand and which exist.
import { lastStartAtOrAbove, virtualScale } from "./gallery-layout.js";

// The items of one arrangement. A row is a range of `files` (the files in the order the tiles index them)
// held in typed arrays: a million files make over a hundred thousand rows, and an object and a list per
// row took most of the time of drawing a large library. Headers, a few per section, are objects with at
// least { key, height }. A row's key is its first file's index, unique in one arrangement (header keys are
// texts), so no key text is made per row.
// capacity: the items expected (the list grows past it).
export function createItemList(files = [], capacity = 64) {
    let length = 0;
    const size = Math.max(16, capacity);
    // Row: its first file's index; header: -1 - its place in `headers`.
    let first = new Int32Array(size);
    let count = new Int32Array(size);
    let heights = new Float64Array(size);
    let depths = new Uint8Array(size);
    const headers = [];
    const grow = (wanted) => {
        if (wanted <= first.length) return;
        const size = Math.max(wanted, first.length * 2);
        const larger = (old, Type) => {
            const next = new Type(size);
            next.set(old);
            return next;
        };
        first = larger(first, Int32Array);
        count = larger(count, Int32Array);
        heights = larger(heights, Float64Array);
        depths = larger(depths, Uint8Array);
    };
    return {
        files,
        addHeader(header) {
            grow(length + 1);
            first[length] = -1 - headers.length;
            count[length] = 0;
            heights[length] = header.height;
            depths[length] = 0;
            headers.push(header);
            length += 1;
        },
        // Rows of `columns` files over files[start .. start + n), each `height` high.
        addRows(start, n, columns, height, depth = 0) {
            const rows = Math.ceil(n / columns);
            grow(length + rows);
            const d = Math.min(255, depth);
            for (let r = 0; r < rows; r += 1) {
                const at = start + r * columns;
                first[length] = at;
                count[length] = Math.min(columns, start + n - at);
                heights[length] = height;
                depths[length] = d;
                length += 1;
            }
        },
        get length() {
            return length;
        },
        isRow: (i) => first[i] >= 0,
        key: (i) => (first[i] >= 0 ? first[i] : headers[-1 - first[i]].key),
        height: (i) => heights[i],
        // A row's first file index and file count (0 for a header), and its section depth.
        firstFile: (i) => first[i],
        fileCount: (i) => count[i],
        depth: (i) => depths[i],
        // A header's object; null for a row.
        header: (i) => (first[i] < 0 ? headers[-1 - first[i]] : null),
        file: (i, k) => files[first[i] + k],
        // Each item's top, the rows' item indexes in order, and the height of all.
        offsets() {
            const starts = new Float64Array(length);
            let rows = 0;
            for (let i = 0; i < length; i += 1) if (first[i] >= 0) rows += 1;
            const rowItems = new Int32Array(rows);
            let y = 0;
            for (let i = 0, r = 0; i < length; i += 1) {
                starts[i] = y;
                y += heights[i];
                if (first[i] >= 0) rowItems[r++] = i;
            }
            return { starts, rowItems, height: y };
        },
    };
}

// deps: grid, scrollArea, make(index) -> element, refill(element, index) -> element (rows only), rows (the
// element the items' elements go into: the grid unless told). The items are a list made by createItemList.
export function createRowEngine({ grid, scrollArea, make, refill, rows = grid }) {
    let items = createItemList();
    // Offsets in one typed array: a million files make over a hundred thousand rows.
    let starts = new Float64Array(0);
    let rowItems = new Int32Array(0);
    let realHeight = 0;
    let scale = virtualScale(0, 0);
    let rendered = new Map();
    const rowElements = new WeakSet();
    // Where items stood at the last placement: an item's top in the area is starts[i] + placement.offset.
    let placement = { offset: 0, view: 0 };
    // The real offsets the placed items span, from the top of the first to the bottom of the last.
    let placed = { top: 0, bottom: 0 };

    function setItems(next, viewHeight) {
        items = next;
        ({ starts, rowItems, height: realHeight } = items.offsets());
        scale = virtualScale(realHeight, viewHeight);
    }

    function removeElements() {
        for (const el of rendered.values()) el.remove();
        rendered = new Map();
        placed = { top: 0, bottom: 0 };
    }

    function clear() {
        setItems(createItemList(), 0);
        removeElements();
    }

    // Places the elements of the items near the view: rows that left the view are refilled with rows
    // that entered it (a kept element restyles only what changed), new ones go in with one insertion.
    // Reads no layout: the caller passes what it measured before its first style write.
    function place({ scrollTop, gridTop, view, margin }) {
        const virtualTop = Math.max(0, scrollTop - gridTop);
        const realTop = scale.toReal(virtualTop);
        const first = lastStartAtOrAbove(starts, realTop - margin);
        const wanted = new Map();
        let end = first;
        for (; end < items.length && starts[end] < realTop + view + margin; end += 1) wanted.set(items.key(end), end);
        placed = { top: starts[first] ?? 0, bottom: end < items.length ? starts[end] : realHeight };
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
                const row = items.isRow(i);
                const reuse = row ? spare.pop() : undefined;
                el = reuse ? refill(reuse, i) : make(i);
                if (!reuse && row) rowElements.add(el);
                rendered.set(key, el);
                if (!reuse) added.push(el);
            }
            el.style.transform = `translateY(${starts[i] + shift}px)`;
        }
        // One insertion for the new rows: each append would queue its own mutation record and style pass.
        for (const el of spare) el.remove();
        if (added.length) rows.append(...added);
        return { first, wanted };
    }

    // True when the view at this scroll position shares no line with the items placed last, as after a
    // scroll-bar drag: none of the placed elements stays where it is.
    function leavesPlaced({ scrollTop, gridTop, view }) {
        if (rendered.size === 0) return false;
        const realTop = scale.toReal(Math.max(0, scrollTop - gridTop));
        return realTop >= placed.bottom || realTop + view <= placed.top;
    }

    // The row item holding a file index of the shown files (bisection over the rows in order).
    function rowItemOf(fileIndex) {
        let lo = 0;
        let hi = rowItems.length - 1;
        while (lo <= hi) {
            const mid = (lo + hi) >> 1;
            const start = items.firstFile(rowItems[mid]);
            if (fileIndex < start) hi = mid - 1;
            else if (fileIndex >= start + items.fileCount(rowItems[mid])) lo = mid + 1;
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
        removeElements,
        place,
        leavesPlaced,
        rowItemOf,
        realOffsetAt,
        scrollTopFor,
        clampScroll,
        // The top of an item in the area at the last placement, and the area's height then.
        topInView: (i) => starts[i] + placement.offset,
        viewHeight: () => placement.view,
        element: (key) => rendered.get(key),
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
