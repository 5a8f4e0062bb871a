// The cluster layer's distance grid, same contract as the one Leaflet.markercluster ships, but each cell keeps
// its objects' coordinates beside them as plain numbers. The shipped grid keeps one table of points per zoom
// keyed by object: every zoom's table holds the same markers, so all of them grow in the same batch, and the
// millions of retained points make each full garbage collection long. Either way one batch ran over a frame.
export class DistanceGrid {
    constructor(cellSize) {
        this._cellSize = cellSize;
        this._sqCellSize = cellSize * cellSize;
        this._rows = new Map();
    }

    addObject(obj, point) {
        const x = this._getCoord(point.x);
        const y = this._getCoord(point.y);
        let row = this._rows.get(y);
        if (!row) this._rows.set(y, (row = new Map()));
        const cell = row.get(x);
        // Most cells hold one object: literals sized to it, where a first push would reserve 17 slots.
        if (!cell) return void row.set(x, { objects: [obj], xy: [point.x, point.y] });
        cell.objects.push(obj);
        cell.xy.push(point.x, point.y);
    }

    removeObject(obj, point) {
        const x = this._getCoord(point.x);
        const y = this._getCoord(point.y);
        const row = this._rows.get(y);
        const cell = row?.get(x);
        const at = cell ? cell.objects.indexOf(obj) : -1;
        if (at < 0) return false;
        cell.objects.splice(at, 1);
        cell.xy.splice(2 * at, 2);
        if (cell.objects.length === 0) {
            row.delete(x);
            if (row.size === 0) this._rows.delete(y);
        }
        return true;
    }

    // The callback may remove the object it is given, as with the shipped grid.
    eachObject(fn, context) {
        for (const row of this._rows.values())
            for (const cell of row.values())
                for (let i = 0; i < cell.objects.length; i += 1) if (fn.call(context, cell.objects[i])) i -= 1;
    }

    // The nearest object within one cell size; on a tie the first found in row, column and insertion order.
    getNearObject(point) {
        const x = this._getCoord(point.x);
        const y = this._getCoord(point.y);
        let best = this._sqCellSize;
        let closest = null;
        for (let r = y - 1; r <= y + 1; r += 1) {
            const row = this._rows.get(r);
            if (!row) continue;
            for (let c = x - 1; c <= x + 1; c += 1) {
                const cell = row.get(c);
                if (!cell) continue;
                const { objects, xy } = cell;
                for (let i = 0; i < objects.length; i += 1) {
                    const dx = point.x - xy[2 * i];
                    const dy = point.y - xy[2 * i + 1];
                    const dist = dx * dx + dy * dy;
                    if (dist < best || (dist <= best && closest === null)) {
                        best = dist;
                        closest = objects[i];
                    }
                }
            }
        }
        return closest;
    }

    _getCoord(value) {
        const coord = Math.floor(value / this._cellSize);
        return Number.isFinite(coord) ? coord : value;
    }
}

// The cluster layer looks the grid up when it builds its index, so replacing it once covers every layer.
export function installDistanceGrid(L) {
    if (L?.DistanceGrid && L.DistanceGrid !== DistanceGrid) L.DistanceGrid = DistanceGrid;
}
