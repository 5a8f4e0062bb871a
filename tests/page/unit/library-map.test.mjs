import assert from "node:assert/strict";
import { test } from "node:test";
import { calendarDay, collect, imageRating, recordFields, sameRecords, imageTags, matchingItems, periodChoice, periodRange, sidebarWidth, stepDay, timeGroups, validDayKey } from "../../../web/js/library-map.js";

const at = (y, m, d, h = 12) => new Date(y, m - 1, d, h).getTime() / 1000;
const image = (path, extra = {}) => ({ path, name: path.split("/").pop(), fileKind: "image", latitude: 48, longitude: 11, ...extra });
const item = (path, extra = {}) => ({ image: image(path, extra), point: [48, 11] });

test("collect counts each image once and leaves videos out", () => {
    const a = image("a.jpg");
    const out = collect({ "/": [a, image("v.mp4", { fileKind: "video" }), image("n.jpg", { latitude: 91 })], "/x": [a, image("b.jpg", { latitude: null })] });
    assert.deepEqual(out.located.map((i) => i.image.path), ["a.jpg"]);
    assert.equal(out.total, 3);
    assert.equal(out.missing, 2);
});

test("a library's records count as the same only while every record and what collect reads of it stay", () => {
    const groups = () => {
        const a = image("a.jpg", { createdAt: 10 });
        const b = image("x/b.jpg", { createdAt: 20 });
        return { "/": [a], "/x": [b, a] };
    };
    const cases = [
        ["nothing changed", () => {}, true],
        ["moved in place", (g) => (g["/"][0].latitude = 47.9), false],
        ["re-dated in place", (g) => (g["/x"][0].createdAt = 21), false],
        ["time removed", (g) => delete g["/x"][0].createdAt, false],
        ["renamed", (g) => (g["/x"][0].path = "x/c.jpg"), false],
        ["turned into a video", (g) => (g["/"][0].fileKind = "video"), false],
        ["a record added", (g) => g["/"].push(image("d.jpg")), false],
        ["a record removed", (g) => g["/x"].pop(), false],
        ["a folder added", (g) => (g["/y"] = [image("y.jpg")]), false],
        ["an empty folder added", (g) => (g["/y"] = []), true],
        ["a record replaced by an equal copy", (g) => (g["/"][0] = { ...g["/"][0] }), false],
        // Deleting and adding back moves a key last: the first record by path comes from another folder.
        [
            "folders reordered",
            (g) => {
                const root = g["/"];
                delete g["/"];
                g["/"] = root;
            },
            false,
        ],
        ["a tag or rating changed", (g) => Object.assign(g["/"][0], { tags: ["See"], rating: 4 }), true],
    ];
    for (const [name, change, same] of cases) {
        const g = groups();
        const values = recordFields(g);
        change(g);
        assert.equal(sameRecords(values, g), same, name);
    }
    assert.equal(sameRecords(null, groups()), false);
    assert.equal(sameRecords(recordFields(null), {}), true);
});

test("tags, ratings and day keys", () => {
    assert.deepEqual(imageTags({ tags: [" See ", "See", "", 4, "Berg"] }), ["See", "Berg"]);
    assert.deepEqual([0, 1, 5, 6, 4.5, "3"].map((rating) => imageRating({ rating })), [0, 1, 5, 0, 0, 0]);
    assert.equal(calendarDay({ createdAt: at(2024, 3, 3) }).key, "2024-03-03");
    assert.equal(calendarDay({ createdAt: at(2024, 3, 3) }).year, "2024");
    for (const createdAt of [0, -5, NaN, "1", undefined]) assert.equal(calendarDay({ createdAt }), null);
    for (const [key, valid] of [["2024-02-29", true], ["2023-02-29", false], ["0000-01-01", false], ["2024-13-01", false], ["2024-04-31", false], ["0001-01-01", true], ["2024-1-01", false], [20240101, false]])
        assert.equal(validDayKey(key), valid, String(key));
});

test("a record's day follows a new time", () => {
    const photo = { createdAt: at(2024, 3, 3) };
    assert.equal(calendarDay(photo), calendarDay(photo), "asked twice, worked out once");
    photo.createdAt = at(2023, 12, 31);
    assert.equal(calendarDay(photo).key, "2023-12-31");
    photo.createdAt = 0;
    assert.equal(calendarDay(photo), null);
});

test("the map's matches are shared within a task and follow filters, groups and changed records", async () => {
    const { LibraryMapView } = await import("../../../web/js/library-map-view.js");
    const view = new LibraryMapView({ addEventListener() {} });
    view.items = [item("a.jpg", { rating: 5, tags: ["See"] }), item("b.jpg", { rating: 2, tags: ["Berg"] }), item("c.jpg", { rating: 4 })];
    const paths = () => view.matches().map((i) => i.image.path);
    assert.equal(view.matches(), view.matches());
    assert.deepEqual(paths(), ["a.jpg", "b.jpg", "c.jpg"]);
    view.filters.minimumRating = 4;
    assert.deepEqual(paths(), ["a.jpg", "c.jpg"]);
    view.filters.selectedTags.add("See");
    assert.deepEqual(paths(), ["a.jpg"]);
    view.filters.selectedTags.clear();
    view.groupPaths = new Set(["b.jpg", "c.jpg"]);
    assert.deepEqual(paths(), ["c.jpg"]);
    view.groupPaths = new Set(["a.jpg", "b.jpg"]);
    assert.deepEqual(paths(), ["a.jpg"], "another group of the same size");
    view.items[1].image.rating = 5;
    await Promise.resolve();
    assert.deepEqual(paths(), ["a.jpg", "b.jpg"], "the next task sees the new rating");
});

test("time groups: newest first, unknown last, the latest photo represents", () => {
    const items = [item("b.jpg", { createdAt: at(2023, 5, 1) }), item("a.jpg", { createdAt: at(2023, 5, 1) }), item("c.jpg", { createdAt: at(2024, 1, 1) }), item("u.jpg")];
    assert.deepEqual(timeGroups(items, "years").map((g) => [g.key, g.count, g.representative.image.path]), [["2024", 1, "c.jpg"], ["2023", 2, "a.jpg"], ["unknown", 1, "u.jpg"]]);
    assert.deepEqual(timeGroups(items, "days").map((g) => g.key), ["2024-01-01", "2023-05-01", "unknown"]);
});

test("filters combine; topics are alternatives", () => {
    const items = [
        item("alm/Berg.jpg", { tags: ["Berg"], rating: 5, createdAt: at(2024, 3, 3) }),
        item("see.jpg", { tags: ["See"], rating: 3, createdAt: at(2024, 3, 9) }),
        item("wald.jpg", { tags: ["Wald"], rating: 4, createdAt: at(2023, 7, 1) }),
        item("none.jpg"),
    ];
    const paths = (filters, options) => matchingItems(items, filters, options).map((i) => i.image.path);
    assert.deepEqual(paths({ selectedTags: new Set(["Berg", "See"]) }), ["alm/Berg.jpg", "see.jpg"]);
    assert.deepEqual(paths({ selectedTags: new Set(["Berg", "See"]), minimumRating: 4 }), ["alm/Berg.jpg"]);
    assert.deepEqual(paths({}), items.map((i) => i.image.path), "no filter keeps unrated and untagged photos");
    assert.deepEqual(paths({ rangeFrom: "2024-01-01" }), ["alm/Berg.jpg", "see.jpg"], "an undated photo fails any bound");
    assert.deepEqual(paths({ timeYear: "unknown" }), ["none.jpg"]);
    assert.deepEqual(paths({ timeDay: "2024-03-09" }), ["see.jpg"]);
    assert.deepEqual(paths({ timeDay: "2024-03-09", timeYear: "2024" }, { ignoreDay: true }), ["alm/Berg.jpg", "see.jpg"]);
    assert.deepEqual(paths({ search: "  ALM " }), ["alm/Berg.jpg"], "search over name and path");
    assert.deepEqual(paths({ groupPaths: new Set(["wald.jpg"]) }), ["wald.jpg"]);
});

test("year and month choices read back from a range; day steps", () => {
    assert.deepEqual(periodChoice("2024-01-01", "2024-12-31"), { kind: "year", year: "2024" });
    assert.deepEqual(periodChoice("2024-01-02", "2024-12-31"), { kind: "custom" });
    assert.deepEqual(periodChoice("2024-02-01", "2024-02-29"), { kind: "month", year: "2024", month: 2 });
    assert.deepEqual(periodChoice("2023-02-01", "2023-02-29"), { kind: "custom" });
    assert.deepEqual(periodChoice("", ""), { kind: "none" });
    assert.deepEqual(periodRange("2023", 2), { from: "2023-02-01", to: "2023-02-28" });

    const days = ["2024-03-09", "2024-03-03", "2024-03-09"];
    assert.equal(stepDay(days, "", "next"), "2024-03-03", "first day");
    assert.equal(stepDay(days, "", "previous"), null);
    assert.equal(stepDay(days, "2024-03-03", "next"), "2024-03-09");
    assert.equal(stepDay(days, "2024-03-09", "next"), null, "at the last day");
    assert.equal(stepDay([], "", "next"), null);
});

test("sidebar width limits", () => {
    assert.equal(sidebarWidth(420 + 100), 520, "dragged 100 px left from 420");
    assert.equal(sidebarWidth(100), 300);
    assert.equal(sidebarWidth(2000), 760);
    assert.equal(sidebarWidth(700, 900), 606);
    assert.equal(sidebarWidth(700, 400), 300);
    assert.equal(sidebarWidth(333.6), 334);
});

test("the visible area holds across the 180° meridian; the identity sorts by path", async () => {
    const { inViewport, libraryIdentity } = await import("../../../web/js/library-map-view.js");
    const across = { south: -30, north: 0, west: 170, east: 190 };
    assert.equal(inViewport([-17, -175], across), true);
    assert.equal(inViewport([-17, 175], across), true);
    assert.equal(inViewport([-17, 160], across), false);
    assert.equal(inViewport([5, -175], across), false, "north of the area");
    assert.equal(inViewport([0, 0], { south: -10, north: 10, west: -200, east: 200 }), true, "a whole-world span");
    const located = [item("b.jpg", { createdAt: 2 }), item("a.jpg")];
    assert.equal(libraryIdentity("p", "/lib", located), JSON.stringify(["p", "/lib", [["a.jpg", null, [48, 11]], ["b.jpg", 2, [48, 11]]]]));
});

// The marker batches call the cluster group's own per-marker step and finishing steps, which are not part of
// its public interface: an upgrade of the pinned copy that renames or reorders them must fail here, not
// leave a map with markers missing or shown twice.
test("the marker batches use only members the pinned cluster group defines, in the steps of its addLayers", async () => {
    const { readFileSync } = await import("node:fs");
    const { addMarkerBatch } = await import("../../../web/js/library-map-view.js");
    const vendor = readFileSync(new URL("../../../web/vendor/leaflet-markercluster/leaflet.markercluster.js", import.meta.url), "utf8");
    const used = [...new Set(String(addMarkerBatch).match(/\.(_[A-Za-z_]+)/g).map((m) => m.slice(1)))];
    assert.ok(used.includes("_addLayer") && used.includes("_refreshClustersIcons"), used.join(" "));
    for (const name of [...used, "getChildCount", "getAllChildMarkers"]) assert.ok(vendor.includes(`${name}:function(`) || vendor.includes(`.${name}=`), `the pinned cluster group no longer defines ${name}`);
    const from = vendor.indexOf("addLayers:function(");
    const addLayers = vendor.slice(from, vendor.indexOf("removeLayers:function(", from));
    assert.ok(from > 0 && addLayers.length > 0, "the pinned cluster group still has addLayers");
    // Per marker: the step at the deepest zoom, and a new pair's partner taken off the map; once at the end:
    // bounds, icons, and what is now visible put on the map.
    for (const step of [
        "this._addLayer(o,this._maxZoom)",
        "2===o.__parent.getChildCount()",
        "o.__parent.getAllChildMarkers(),r=i[0]===o?i[1]:i[0];a.removeLayer(r)",
        "this._topClusterLevel._recalculateBounds(),this._refreshClustersIcons(),this._topClusterLevel._recursivelyAddChildrenToMap(null,this._zoom,this._currentShownBounds)",
    ])
        assert.ok(addLayers.includes(step), `the pinned addLayers no longer does ${step}: compare addMarkerBatch with it`);
});

// The lighter clusters take over the pinned cluster class's child lists and bounds refresh: an upgrade that
// renames those members, stops making clusters through the group's class, or changes how the refresh weighs
// its children must fail here, not give clusters other centres or bounds.
test("the lighter clusters use only members the pinned cluster class defines, and its refresh as they mirror it", async () => {
    const { readFileSync } = await import("node:fs");
    const { leanClusterClass } = await import("../../../web/js/map-clusters.js");
    const vendor = readFileSync(new URL("../../../web/vendor/leaflet-markercluster/leaflet.markercluster.js", import.meta.url), "utf8");
    const own = new Set(["_sharesBounds"]);
    const used = [...new Set(String(leanClusterClass).match(/\.(_[A-Za-z_]+)/g).map((m) => m.slice(1)))].filter((name) => !own.has(name));
    assert.ok(used.includes("_recalculateBounds") && used.includes("_childClusters"), used.join(" "));
    for (const name of [...used, "MarkerClusterNonAnimated"]) assert.ok(vendor.includes(`${name}:function(`) || vendor.includes(`.${name}=`), `the pinned cluster class no longer defines ${name}`);
    for (const step of [
        "new this._markerCluster(this,t,a,e)",
        "new this._markerCluster(this,r,u)",
        "(t=s[e])._boundsNeedUpdate&&t._recalculateBounds(),this._bounds.extend(t._bounds),i=t._wLatLng,r=t._childCount,o+=i.lat*r,a+=i.lng*r;this._latlng=this._wLatLng=new L.LatLng(o/h,a/h),this._boundsNeedUpdate=!1",
    ])
        assert.ok(vendor.includes(step), `the pinned cluster class no longer does ${step}: compare map-clusters.js with it`);
});

// A group on a made-up clock: each marker costs `add` ms (and the n-th added `pause(n)` ms more), the bounds
// refresh at the end `bounds` ms for each marker added since the last one, icons and visible markers `draw` ms.
// `drawn` lists the markers added when each refresh ran.
function timedGroup({ add, bounds, draw }, pause = () => 0) {
    const clock = { t: 0 };
    let pending = 0;
    let count = 0;
    const drawn = [];
    const group = {
        _maxZoom: 18,
        _featureGroup: { removeLayer() {} },
        _addLayer() {
            clock.t += add + pause(count);
            count += 1;
            pending += 1;
        },
        _topClusterLevel: {
            _recalculateBounds() {
                clock.t += bounds * pending;
                pending = 0;
                drawn.push(count);
            },
            _recursivelyAddChildrenToMap() {
                clock.t += draw;
            },
        },
        _refreshClustersIcons() {},
    };
    return { group, now: () => clock.t, drawn };
}

test("a marker batch leaves room for drawing what it changed, learnt from the batches before", async () => {
    const { addMarkerBatch, batchPace } = await import("../../../web/js/library-map-view.js");
    const budget = 4;
    // The clock is read every 16 markers, so a batch may pass its deadline by up to 16 markers' work; only the
    // first batch, which knows no drawing cost yet, may run longer.
    for (const costs of [
        { add: 0.005, bounds: 0.015, draw: 0.3 },
        { add: 0.02, bounds: 0.002, draw: 2 },
        { add: 0.001, bounds: 0.03, draw: 0.1 },
    ]) {
        const { group, now } = timedGroup(costs);
        const items = Array.from({ length: 20_000 }, (_, i) => i);
        const pace = batchPace();
        const times = [];
        for (let from = 0; from < items.length; ) {
            const start = now();
            const next = addMarkerBatch(group, items, from, () => ({}), start + budget, now, pace);
            assert.ok(next > from, "every batch adds at least one step of markers");
            times.push(now() - start);
            from = next;
        }
        const slack = 16 * (costs.add + costs.bounds) + 1e-9;
        const over = times.slice(1).filter((t) => t > budget + slack);
        assert.deepEqual(over, [], `${JSON.stringify(costs)}: ${times.slice(0, 8).map((t) => t.toFixed(2)).join(" ")}`);
        // Batches still fill most of their budget rather than stopping at the first look.
        assert.ok(times.length < (items.length * (costs.add + costs.bounds) + times.length * costs.draw) / (budget / 2), `${times.length} batches`);
    }
});

test("a pause inside a batch ends it and leaves its drawing to the next batch, never two in a row", async () => {
    const { addMarkerBatch, batchPace } = await import("../../../web/js/library-map-view.js");
    const costs = { add: 0.005, bounds: 0.01, draw: 0.3 };
    // Pauses of 10 ms, two in one step, short ones of 3.2 ms that leave the batch time before its deadline, and a
    // stretch where every marker waits 4 ms (a machine that slow).
    const short = (n) => n > 1000 && n < 9000 && n % 500 === 77;
    const slow = (n) => n >= 5000 && n < 5400;
    const paused = (n) => n === 700 || n === 3001 || n === 3005 || n === 9999 || short(n) || slow(n);
    for (const total of [10_000, 3_003]) {
        const { group, now, drawn } = timedGroup(costs, (n) => (slow(n) ? 4 : short(n) ? 3.2 : paused(n) ? 10 : 0));
        const items = Array.from({ length: total }, (_, i) => i);
        const pace = batchPace();
        const batches = [];
        for (let from = 0; from < items.length; ) {
            const start = now();
            const next = addMarkerBatch(group, items, from, () => ({}), start + 4, now, pace);
            batches.push({ from, next, drew: drawn.at(-1) === next, ms: now() - start });
            from = next;
        }
        assert.ok(batches.some((b) => !b.drew), `${total}: no batch left its drawing`);
        for (const [k, b] of batches.entries()) {
            const first = items.slice(b.from, b.next).find(paused);
            const after = k > 0 && !batches[k - 1].drew;
            // A batch with a pause ends with the step that held it and leaves the drawing, unless the batch
            // before left it already or this one adds the last markers.
            const leaves = first !== undefined && !after && b.next < total;
            assert.equal(b.drew, !leaves, `${total}: ${JSON.stringify(b)}, pause at ${first}`);
            if (leaves) assert.equal(Math.floor((first - b.from) / 16), Math.floor((b.next - 1 - b.from) / 16), `${total}: ${JSON.stringify(b)} went on past ${first}`);
            // Drawing what the batch before left still fits in the budget.
            if (first === undefined && k > 0) assert.ok(b.ms <= 4 + 16 * (costs.add + costs.bounds) + 1e-9, `${total}: ${JSON.stringify(b)}`);
        }
        assert.deepEqual(batches.at(-1), { ...batches.at(-1), next: total, drew: true });
        // Drawing two batches' markers at once is learnt per marker drawn, not per marker of the last batch.
        assert.ok(pace.perMarker <= costs.bounds * 1.000001, `${total}: ${pace.perMarker} ms per marker`);
    }
});
