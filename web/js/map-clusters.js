// Clusters of the library map's cluster layer with less to keep per cluster, so the collector has fewer
// objects to trace and move: a cluster whose only child is another cluster (most of them: a new pair makes one
// for every zoom down to the old parent) shares that child's bounds object, and its centre when the weighted
// mean gives the very same numbers; child lists hold no spare room. Bounds, centres, counts and order stay
// exactly those of the library's own clusters. Built on internals of the pinned leaflet.markercluster
// (package.json): tests/page/unit/library-map.test.mjs fails when an upgrade drops them.

// A first push leaves room for 16 more in an array, about 64 bytes; most child lists keep one or two entries.
const COMPACT_UP_TO = 4;

const classes = new WeakMap();

// The cluster class to give a group as its `_markerCluster`, made once per Leaflet namespace.
export function leanClusterClass(L) {
    let made = classes.get(L);
    if (made) return made;
    const Base = L.MarkerClusterNonAnimated;
    const base = Base.prototype;
    made = Base.extend({
        _addChild(child, fromChild) {
            base._addChild.call(this, child, fromChild);
            if (fromChild) return;
            if (child instanceof L.MarkerCluster) {
                if (this._childClusters.length <= COMPACT_UP_TO) this._childClusters = this._childClusters.slice();
            } else if (this._markers.length <= COMPACT_UP_TO) this._markers = this._markers.slice();
        },

        // A parent is refreshed only after its children and is marked with them whenever they change, so a
        // shared bounds object is never read while its owner refills it.
        _recalculateBounds() {
            const children = this._childClusters;
            if (this._childCount === 0 || this._markers.length !== 0 || children.length !== 1) {
                if (this._sharesBounds) {
                    this._bounds = new L.LatLngBounds();
                    this._sharesBounds = false;
                }
                return base._recalculateBounds.call(this);
            }
            const child = children[0];
            if (child._boundsNeedUpdate) child._recalculateBounds();
            this._bounds = child._bounds;
            this._sharesBounds = true;
            // The library's weighted mean over this one child, in its order of operations: it gives back the
            // child's own numbers (a quotient times and then by the same count), and the check keeps it exact.
            const centre = child._wLatLng;
            const lat = (0 + centre.lat * child._childCount) / this._childCount;
            const lng = (0 + centre.lng * child._childCount) / this._childCount;
            this._latlng = this._wLatLng = Object.is(lat, centre.lat) && Object.is(lng, centre.lng) ? centre : new L.LatLng(lat, lng);
            this._boundsNeedUpdate = false;
        },
    });
    classes.set(L, made);
    return made;
}
