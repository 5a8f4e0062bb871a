// The cluster layer's distance grid, same contract as the one Leaflet.markercluster ships, kept in typed arrays:
// an open-addressed table of cells, each a chain of entries in insertion order. The shipped grid keeps one table
// of points per zoom keyed by object, and objects per row and cell; with every cluster in one cell at each of
// twenty zooms that was hundreds of thousands of small objects for each collection to trace and move, and the
// tables grew in the same batch. Here a cell or entry is a few numbers the collector never looks at.
const EMPTY = 0;
const USED = 1;
const GONE = 2;
const NONE = -1;

// Coordinates are whole cell numbers or, as in the shipped grid, a non-finite value kept as it is.
const same = (a, b) => a === b || (a !== a && b !== b);

function hash(x, y) {
    let h = Math.imul(x | 0, 0x27d4eb2d) ^ Math.imul(y | 0, 0x165667b1);
    h ^= h >>> 15;
    return Math.imul(h, 0x2c1b3c6d) ^ (h >>> 12);
}

// For each new cell while a table empties: at most this many old slots looked at and cells moved.
const SCAN = 256;
const MOVES = 16;

function probe(state, cellX, cellY, mask, x, y) {
    for (let slot = hash(x, y) & mask; ; slot = (slot + 1) & mask) {
        const s = state[slot];
        if (s === EMPTY) return NONE;
        if (s === USED && same(cellX[slot], x) && same(cellY[slot], y)) return slot;
    }
}

// Entries live in pages that are never copied: the grids of the high zooms hold the same markers and grew
// their entry arrays (and the objects' array) at the same counts, copying and touching megabytes in one batch.
// The first page doubles up to the full size, so a small grid stays small.
const PAGE_BITS = 12;
const PAGE = 1 << PAGE_BITS;
const LOW = PAGE - 1;

function grown(array, length) {
    const out = new array.constructor(length);
    out.set(array);
    return out;
}

// The share of a table's slots filled before it grows, different for each grid: the high zooms' grids hold the
// same markers, so at one share they all grew (allocating, and first touching, megabytes) in the same batch.
// Spread by the golden ratio, any few grids made one after another grow far apart.
let grids = 0;
function growthShare() {
    grids += 1;
    return 0.5 - 0.2 * ((grids * 0.6180339887) % 1);
}

export class DistanceGrid {
    constructor(cellSize) {
        this._cellSize = cellSize;
        this._sqCellSize = cellSize * cellSize;
        this._share = growthShare();
        this._cells = 0;
        this._old = null; // the table being emptied into the current one after a growth
        this._allot(16);
        // Entries: the object, its point (x, y interleaved) and the next entry of its cell; freed ones are chained.
        this._objects = [[]];
        this._xy = [new Float64Array(32)];
        this._next = [new Int32Array(16)];
        this._entries = 0;
        this._free = NONE;
    }

    addObject(obj, point) {
        const slot = this._cellFor(this._getCoord(point.x), this._getCoord(point.y));
        let e = this._free;
        if (e !== NONE) this._free = this._nextOf(e);
        else {
            e = this._entries++;
            if (e < PAGE) {
                if (e === this._next[0].length) {
                    this._next[0] = grown(this._next[0], 2 * e);
                    this._xy[0] = grown(this._xy[0], 4 * e);
                }
            } else if ((e & LOW) === 0) {
                this._next.push(new Int32Array(PAGE));
                this._xy.push(new Float64Array(2 * PAGE));
                this._objects.push([]);
            }
        }
        const page = e >> PAGE_BITS;
        const at = e & LOW;
        this._objects[page][at] = obj;
        this._xy[page][2 * at] = point.x;
        this._xy[page][2 * at + 1] = point.y;
        this._next[page][at] = NONE;
        if (this._head[slot] === NONE) this._head[slot] = e;
        else this._setNext(this._tail[slot], e);
        this._tail[slot] = e;
    }

    removeObject(obj, point) {
        const slot = this._find(this._getCoord(point.x), this._getCoord(point.y));
        if (slot === NONE) return false;
        for (let prev = NONE, e = this._head[slot]; e !== NONE; prev = e, e = this._nextOf(e)) {
            if (this._objects[e >> PAGE_BITS][e & LOW] !== obj) continue;
            const after = this._nextOf(e);
            if (prev === NONE) this._head[slot] = after;
            else this._setNext(prev, after);
            if (this._tail[slot] === e) this._tail[slot] = prev;
            this._objects[e >> PAGE_BITS][e & LOW] = undefined;
            this._setNext(e, this._free);
            this._free = e;
            if (this._head[slot] === NONE) {
                this._state[slot] = GONE;
                this._cells -= 1;
            }
            return true;
        }
        return false;
    }

    // The callback may remove the object it is given, as with the shipped grid.
    eachObject(fn, context) {
        // A callback's removal may move cells between the tables; with one table each is seen once.
        while (this._old) this._migrate(Infinity);
        for (let slot = 0; slot < this._state.length; slot += 1) {
            if (this._state[slot] !== USED) continue;
            for (let e = this._head[slot]; e !== NONE; ) {
                const after = this._nextOf(e);
                fn.call(context, this._objects[e >> PAGE_BITS][e & LOW]);
                e = after;
            }
        }
    }

    // The nearest object within one cell size; on a tie the first found in row, column and insertion order.
    getNearObject(point) {
        const x = this._getCoord(point.x);
        const y = this._getCoord(point.y);
        let best = this._sqCellSize;
        let closest = null;
        for (let r = y - 1; r <= y + 1; r += 1) {
            for (let c = x - 1; c <= x + 1; c += 1) {
                const slot = this._find(c, r);
                if (slot === NONE) continue;
                for (let e = this._head[slot]; e !== NONE; e = this._nextOf(e)) {
                    const xy = this._xy[e >> PAGE_BITS];
                    const at = e & LOW;
                    const dx = point.x - xy[2 * at];
                    const dy = point.y - xy[2 * at + 1];
                    const dist = dx * dx + dy * dy;
                    if (dist < best || (dist <= best && closest === null)) {
                        best = dist;
                        closest = this._objects[e >> PAGE_BITS][at];
                    }
                }
            }
        }
        return closest;
    }

    _nextOf(e) {
        return this._next[e >> PAGE_BITS][e & LOW];
    }

    _setNext(e, value) {
        this._next[e >> PAGE_BITS][e & LOW] = value;
    }

    _getCoord(value) {
        const coord = Math.floor(value / this._cellSize);
        return Number.isFinite(coord) ? coord : value;
    }

    _allot(capacity) {
        this._mask = capacity - 1;
        this._state = new Uint8Array(capacity);
        this._cellX = new Float64Array(capacity);
        this._cellY = new Float64Array(capacity);
        this._head = new Int32Array(capacity);
        this._tail = new Int32Array(capacity);
        this._filled = 0; // used and gone slots: what lengthens a probe
    }

    // A cell still in the table being emptied moves over when it is looked up.
    _find(x, y) {
        const slot = probe(this._state, this._cellX, this._cellY, this._mask, x, y);
        const old = this._old;
        if (slot !== NONE || !old) return slot;
        const at = probe(old.state, old.cellX, old.cellY, old.mask, x, y);
        return at === NONE ? NONE : this._moveOver(at);
    }

    // The cell of (x, y), opened empty when there is none.
    _cellFor(x, y) {
        const found = this._find(x, y);
        if (found !== NONE) return found;
        if (this._filled + 1 > this._share * this._state.length) this._grow();
        const slot = this._place(x, y);
        this._head[slot] = NONE;
        this._tail[slot] = NONE;
        this._cells += 1;
        this._migrate();
        return slot;
    }

    // A slot of the current table for (x, y), marked used.
    _place(x, y) {
        let slot = hash(x, y) & this._mask;
        while (this._state[slot] === USED) slot = (slot + 1) & this._mask;
        if (this._state[slot] === EMPTY) this._filled += 1;
        this._state[slot] = USED;
        this._cellX[slot] = x;
        this._cellY[slot] = y;
        return slot;
    }

    _moveOver(at) {
        const old = this._old;
        old.state[at] = GONE;
        old.left -= 1;
        const slot = this._place(old.cellX[at], old.cellY[at]);
        this._head[slot] = old.head[at];
        this._tail[slot] = old.tail[at];
        if (old.left === 0) this._old = null;
        return slot;
    }

    // A new table, twice as large when at least half its growth share of the old one holds cells (else only
    // without the gone slots). The old one empties into it a few cells for each new cell: moving a whole table
    // at once cost a frame.
    _grow() {
        while (this._old) this._migrate(Infinity);
        // Only gone slots: the grids of pairs that form and part do this every few markers, so no new arrays.
        if (this._cells === 0) {
            this._state.fill(EMPTY);
            this._filled = 0;
            return;
        }
        const { _state: state, _cellX: cellX, _cellY: cellY, _head: head, _tail: tail, _mask: mask } = this;
        const left = this._cells;
        this._allot(2 * (left + 1) > this._share * state.length ? 2 * state.length : state.length);
        this._old = { state, cellX, cellY, head, tail, mask, left, next: 0 };
    }

    _migrate(budget = SCAN) {
        const old = this._old;
        if (!old) return;
        if (old.next >= old.state.length) return void (this._old = null);
        for (let moved = 0; budget > 0 && old.next < old.state.length && moved < MOVES; old.next += 1, budget -= 1) {
            if (old.state[old.next] !== USED) continue;
            this._moveOver(old.next);
            if (!this._old) return;
            moved += 1;
        }
    }
}

// The cluster layer looks the grid up when it builds its index, so replacing it once covers every layer.
export function installDistanceGrid(L) {
    if (L?.DistanceGrid && L.DistanceGrid !== DistanceGrid) L.DistanceGrid = DistanceGrid;
}
