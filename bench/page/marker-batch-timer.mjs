// Times the library map's marker batches inside the page, for the map benches: onBatch(start, added) runs
// right after each batch, at its end. A batch is one call of the view's markerBatch, or of the cluster
// group's addLayers in a tree without it. It runs in the page: hand it over as text, as located-library.
export function timeMarkerBatches(LibraryMapView, L, onBatch) {
    const own = LibraryMapView.prototype.markerBatch;
    if (own) {
        LibraryMapView.prototype.markerBatch = function (items, from, ...rest) {
            const t = performance.now();
            const next = own.call(this, items, from, ...rest);
            onBatch(t, next - from);
            return next;
        };
    } else {
        const plain = L.MarkerClusterGroup.prototype.addLayers;
        L.MarkerClusterGroup.prototype.addLayers = function (layers, ...rest) {
            const t = performance.now();
            const out = plain.call(this, layers, ...rest);
            onBatch(t, layers.length);
            return out;
        };
    }
}

// The map benches' page: the located library of `count` photos and the batch timer handed over, and the heap
// after two full collections, in MiB.
export async function prepareMarkerPage(page, count) {
    const { locatedLibrary } = await import("./located-library.mjs");
    await page.setViewportSize({ width: 1500, height: 900 });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("HeapProfiler.enable");
    const heap = async () => {
        await cdp.send("HeapProfiler.collectGarbage");
        await cdp.send("HeapProfiler.collectGarbage");
        return (await cdp.send("Runtime.getHeapUsage")).usedSize / 1048576;
    };
    await page.evaluate(`window.kestrovaBenchLibrary = (${locatedLibrary})(${count})`);
    await page.evaluate(`window.kestrovaTimeMarkerBatches = ${timeMarkerBatches}`);
    return { cdp, heap };
}
