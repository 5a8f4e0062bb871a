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
