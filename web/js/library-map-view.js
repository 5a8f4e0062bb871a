// The gallery's "map" view mode: every located photo of the active library on the offline or online map,
// with clusters, groups opened from the map, and a sidebar list that follows the visible area. Built on the
// map component's View (provider, loading, sessions, state). Markers, cluster icons and list rows are DOM
// nodes filled with textContent: file names never become markup.
import { GROUP_PAGE_SIZE, calendarDay, collect, matchingItems, sidebarWidth } from "./library-map.js";
import { Store, centroid, match, matchTrip, tripRadius } from "./map-names.js";
import { Decisions, identify, propose, tourArrows, tourColor, tourPath } from "./map-trips.js";
import { FilterPanel, emptyFilters } from "./library-map-filters.js";
import { TripRecaps } from "./library-map-recap.js";
import { buildTimeControls, renderPreview, renderRows, renderTimeControls } from "./library-map-list.js";
import { ListThumbnails } from "./list-thumbnails.js";
import { resumeTyping, typingIn } from "./kept-typing.js";
import { View } from "./map-view.js";
import { installDistanceGrid } from "./map-distance-grid.js";
import { leanClusterClass } from "./map-clusters.js";

const LABELS_KEY = "kestrova.map.placeLabels";
const TOURS_KEY = "kestrova.map.tourLines";

export const SMALL_CLUSTER_LIMIT = 24;
// A marker batch ends once it has run this long, the drawing of what it changed included, and leaves the rest
// to the next task: a frame is 16.7 ms, the page still has to lay out and paint what the batch added, and a
// collection the batch's allocations start (up to about 12 ms for the first full one) lands inside it.
const BATCH_BUDGET_MS = 4;
// The clock is read after every this many markers: a few hundred microseconds of work at the slowest pace.
const DEADLINE_STEP = 16;
// A step of markers that took longer held a pause (a collection's final pause, or the thread waiting for a
// core): its batch ends there and leaves the drawing to the next one, so the pause and the drawing do not add
// up in one frame.
const PAUSE_MS = 3;

// What the drawing at a batch's end cost the batches before: refreshing the bounds of every cluster a marker
// touched grows with the markers added (about nine clusters each, up to 9 ms for the 1,300 markers a warm batch
// adds in 4 ms), the icons and the markers put on the map stay about the same.
export function batchPace() {
    return { perMarker: 0, fixed: 0, undrawn: 0 };
}

// Adds markers from items[from] to the cluster group, as the group's own addLayers does for one array, until
// the time spent plus the expected cost of drawing what changed reaches the deadline, then draws it once (after
// a pause, in the next batch); returns where the next batch starts. The pace per marker grows with the index
// and jumps when the code is optimised, so a count fixed beforehand either wastes frames or overruns one. The
// group's members used here are internals of the pinned leaflet.markercluster (package.json):
// tests/page/unit/library-map.test.mjs fails when an upgrade drops them.
export function addMarkerBatch(group, items, from, makeMarker, deadline, now, pace = batchPace()) {
    if (group._unspiderfy) group._unspiderfy();
    const shown = group._featureGroup;
    let i = from;
    let stepStart = now();
    let paused = false;
    while (i < items.length) {
        const end = Math.min(items.length, i + DEADLINE_STEP);
        for (; i < end; i += 1) {
            const marker = makeMarker(items[i]);
            group._addLayer(marker, group._maxZoom);
            // A marker that just formed a pair takes its partner off the map, as addLayers does.
            const parent = marker.__parent;
            if (parent && parent.getChildCount() === 2) {
                const pair = parent.getAllChildMarkers();
                shown.removeLayer(pair[0] === marker ? pair[1] : pair[0]);
            }
        }
        const t = now();
        paused = t - stepStart > PAUSE_MS;
        if (paused || t + pace.fixed + pace.perMarker * (pace.undrawn + i - from) >= deadline) break;
        stepStart = t;
    }
    // Never twice in a row: on a machine that slow the markers still appear every other batch.
    if (paused && pace.undrawn === 0 && i < items.length) {
        pace.undrawn = i - from;
        return i;
    }
    const undrawn = pace.undrawn + i - from;
    pace.undrawn = 0;
    const added = now();
    group._topClusterLevel._recalculateBounds();
    const bounded = now();
    group._refreshClustersIcons();
    group._topClusterLevel._recursivelyAddChildrenToMap(null, group._zoom, group._currentShownBounds);
    // A dearer step counts at once; a cheaper one halves the gap, so one collection inside a step shortens a
    // few batches instead of all that follow.
    const learn = (before, seen) => Math.max(seen, (before + seen) / 2);
    pace.perMarker = learn(pace.perMarker, (bounded - added) / Math.max(1, undrawn));
    pace.fixed = learn(pace.fixed, now() - bounded);
    return i;
}

// Visible-area test that holds across the 180° meridian (bounds may extend past ±180° where the world repeats).
export function inViewport(point, bounds) {
    if (!bounds) return true;
    if (point[0] < bounds.south || point[0] > bounds.north) return false;
    const span = bounds.east - bounds.west;
    return span >= 360 || ((((point[1] - bounds.west) % 360) + 360) % 360) <= span;
}

export function libraryIdentity(profile, root, located) {
    const rows = located.map((i) => [i.image.path, i.image.createdAt ?? null, i.point]).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    return JSON.stringify([profile, root, rows]);
}

export class LibraryMapView extends View {
    constructor(host, options = {}) {
        super(host, { openPhoto: () => {}, ...options });
        this.items = [];
        this.total = 0;
        this.missing = 0;
        this.filters = emptyFilters();
        this.groupPaths = null;
        this.focusZoom = null;
        this.viewportBeforeGroup = null;
        this.page = 0;
        this.selected = null;
        this.markerRevision = 0;
        this.viewBounds = null;
        this.viewKey = "";
        this.cluster = null;
        this.batchTimer = null;
        this.viewportTimer = null;
        this.automaticZoom = false;
        this.placeNames = { profile: null, places: [], trips: [], token: null };
        this.placeError = "";
        this.namesRequest = 0;
        this.labelLayer = null;
        this.tourLayer = null;
        this.outings = null;
        this.showPlaceLabels = true;
        this.showTourLines = false;
        this.tripMode = false;
        this.showDismissed = false;
        this.activeTrip = null;
        this.tripError = "";
        this.recaps = new TripRecaps(this);
        this.openEditors = new Set();
        // Unsaved text in outings' own title forms by outing id, held while the stored title stays the same.
        this.tripEdits = new Map();
    }

    storage() {
        return this.o.storage?.() ?? null;
    }

    readChoice(key) {
        try {
            return this.storage()?.getItem(key) ?? null;
        } catch {
            return null;
        }
    }

    writeChoice(key, on) {
        try {
            this.storage()?.setItem(key, on ? "1" : "0");
        } catch {
            // the defaults apply
        }
    }

    setLibrary(identity, data, libraryName) {
        const same = identity === this.identity && this.identity !== null;
        this.showPlaceLabels = this.readChoice(LABELS_KEY) !== "0";
        this.showTourLines = this.readChoice(TOURS_KEY) === "1";
        if (!same) this.outings = null;
        this.items = data.located;
        this.total = data.total;
        this.missing = data.missing;
        this.libraryName = libraryName;
        if (same) {
            this.renderList();
            this.refreshMarkers();
            this.loadAutomatically();
            return;
        }
        this.filters = emptyFilters();
        this.timeLevel = "photos";
        this.groupPaths = null;
        this.page = 0;
        this.selected = null;
        // Opening a library draws its state twice (ready, then loading): the list is drawn once, after both.
        this.listHeld = true;
        try {
            this.setImage(identity, [0, 0], "");
        } finally {
            this.listHeld = false;
        }
        this.renderList();
    }

    mappable() {
        const max = this.provider?.maxLatitude ?? 85.05112878;
        const matches = this.matches();
        const memo = this.matchMemo;
        if (memo?.result === matches && memo.max === max) return memo.mappable;
        const mappable = matches.filter((i) => Math.abs(i.point[0]) <= max);
        if (memo?.result === matches) Object.assign(memo, { max, mappable });
        return mappable;
    }

    // One redraw asks for the matches from the list, the count, the camera and the markers: they are worked
    // out once per task and filters, and dropped when the task ends, so a record changed later is seen.
    matches() {
        const f = this.filters;
        const key = JSON.stringify([f.search, f.rangeFrom, f.rangeTo, f.minimumRating, [...f.selectedTags], f.timeYear, f.timeDay, this.groupPaths?.size ?? -1]);
        const memo = this.matchMemo;
        if (memo && memo.items === this.items && memo.groupPaths === this.groupPaths && memo.key === key) return memo.result;
        const result = matchingItems(this.items, { ...f, groupPaths: this.groupPaths });
        if (!memo) queueMicrotask(() => (this.matchMemo = null));
        this.matchMemo = { items: this.items, groupPaths: this.groupPaths, key, result };
        return result;
    }

    reset() {
        super.reset();
        this.listLanguage = null;
        this.placeNames = { profile: null, places: [], trips: [], token: null };
        this.placeError = "";
        this.namesRequest += 1;
        this.namesLoading = null;
        this.namesFailed = null;
        this.placeSaving = false;
        this.outings = null;
        this.tripEdits?.clear();
        this.recaps?.reset();
    }

    load() {
        if (!this.mappable().length) return;
        return super.load();
    }

    readyState() {
        const max = this.provider.maxLatitude;
        return this.items.some((i) => Math.abs(i.point[0]) <= max) ? "ready" : "empty";
    }

    listItems() {
        const matches = this.matches();
        if (this.groupPaths || !this.viewBounds) return matches;
        return matches.filter((i) => inViewport(i.point, this.viewBounds));
    }

    populateMap() {
        this.refreshMarkers();
        this.resetViewport();
        this.map.on("zoomend", () => this.zoomChanged(this.map.getZoom(), this.automaticZoom));
        this.map.on("moveend", () => this.scheduleViewportList());
        this.scheduleViewportList();
    }

    // The map is dropped while a photo covers it and comes back where it was.
    pauseForPhoto() {
        this.photoReturn = null;
        if (this.map && (this.state === "loading" || this.state === "loaded")) {
            const c = this.map.getCenter();
            this.photoReturn = { identity: this.identity, viewport: { center: [c.lat, c.lng], zoom: this.map.getZoom() } };
        }
        this.suspend();
    }

    resumeAfterPhoto() {
        if (!this.o.isVisible()) return;
        this.suspended = false;
        const back = this.photoReturn;
        this.photoReturn = null;
        if (!back || back.identity !== this.identity) return this.loadAutomatically();
        this.pendingViewport = back.viewport;
        this.load();
    }

    resetViewport() {
        const wanted = this.pendingViewport;
        this.pendingViewport = null;
        if (wanted && this.map) return this.camera(() => this.map.setView(wanted.center, wanted.zoom, { animate: false }));
        const points = this.mappable().map((i) => i.point);
        if (!this.map) return;
        if (!points.length) return this.map.setView([0, 0], this.provider.minZoom, { animate: false });
        this.camera(() => this.map.fitBounds(this.o.L.latLngBounds(points), { padding: [35, 35], maxZoom: this.provider.initialZoom, animate: false }));
    }

    camera(move) {
        this.automaticZoom = true;
        try {
            move();
        } finally {
            this.automaticZoom = false;
        }
        this.zoomChanged(this.map.getZoom(), true);
    }

    refreshMarkers() {
        if (!this.map) return;
        const L = this.o.L;
        const revision = ++this.markerRevision;
        const generation = this.generation;
        clearTimeout(this.batchTimer);
        if (this.cluster) this.map.removeLayer(this.cluster);
        const doc = this.doc;
        installDistanceGrid(L);
        this.cluster = L.markerClusterGroup({
            animate: false,
            showCoverageOnHover: false,
            maxClusterRadius: 55,
            spiderfyOnMaxZoom: false,
            zoomToBoundsOnClick: false,
            iconCreateFunction: (cluster) => {
                const count = cluster.getChildCount();
                // Every batch redraws the icons of the groups it grew: their content is kept and only the count
                // changes, so a batch leaves no element behind for the collector.
                let face = cluster.kestrovaFace;
                if (!face) {
                    const inner = doc.createElement("div");
                    // Our own listener: a click on the icon opens the group whatever Leaflet's routing decides.
                    inner.addEventListener("click", (event) => {
                        event.stopPropagation();
                        this.cluster?.kestrovaOpen?.(cluster);
                    });
                    const number = doc.createElement("span");
                    inner.append(number);
                    face = cluster.kestrovaFace = { inner, number };
                }
                const { inner } = face;
                face.number.textContent = String(count);
                const size = count < 10 ? "small" : count < 100 ? "medium" : "large";
                return L.divIcon({ html: inner, className: `marker-cluster marker-cluster-${size}`, iconSize: L.point(40, 40) });
            },
        });
        // Photo markers never move or drag: without the group's move and drag listeners each marker keeps no
        // listener table (seven objects less per marker for the collector to trace).
        this.cluster._childMarkerEventHandlers = {};
        this.cluster._markerCluster = leanClusterClass(L);
        this.cluster.kestrovaOpen = (cluster) => {
            if (revision !== this.markerRevision || !this.map) return;
            const markers = cluster.getAllChildMarkers();
            this.selectGroup(markers.map((m) => m.kestrovaItem.image.path), true);
            if (markers.length > SMALL_CLUSTER_LIMIT && this.map.getZoom() < this.provider.maxZoom)
                this.camera(() => this.map.fitBounds(cluster.getBounds(), { padding: [35, 35], maxZoom: this.provider.maxZoom, animate: false }));
            else cluster.spiderfy();
        };
        // One listener for every photo marker instead of one per marker; cluster clicks arrive as
        // "clusterclick" and never reach it.
        this.cluster.on("click", (event) => {
            const item = event.layer?.kestrovaItem;
            if (item && revision === this.markerRevision) this.select(item);
        });
        this.map.addLayer(this.cluster);
        const items = this.mappable();
        const marker = (item) => {
            const name = item.image.name || item.image.path;
            const m = L.marker(item.point, { title: name, alt: name, keyboard: true });
            m.kestrovaItem = item;
            return m;
        };
        const pace = batchPace();
        const add = (from) => {
            if (revision !== this.markerRevision || generation !== this.generation || !this.map) return;
            // The group joins the map when the map first gets its view; the batches cluster on the map.
            if (!this.cluster._map) return void this.map.whenReady(() => add(from));
            const next = this.markerBatch(items, from, marker, pace);
            if (next < items.length) this.batchTimer = setTimeout(() => add(next), 0);
        };
        add(0);
        this.renderPlaceLabels();
        this.renderTourLines();
    }

    // One task's share of the markers; returns where the next one starts.
    markerBatch(items, from, makeMarker, pace) {
        const now = () => globalThis.performance?.now() ?? Date.now();
        return addMarkerBatch(this.cluster, items, from, makeMarker, now() + BATCH_BUDGET_MS, now, pace);
    }

    filtersChanged() {
        this.selected = null;
        this.page = 0;
        this.renderList();
        if (this.el?.list) this.el.list.scrollTop = 0;
        return this.refreshMarkers();
    }

    select(item) {
        this.selected = item;
        this.renderList();
    }

    selectGroup(paths, direct = false) {
        if (paths?.length && !this.groupPaths && this.map) {
            const c = this.map.getCenter();
            this.viewportBeforeGroup = { center: [c.lat, c.lng], zoom: this.map.getZoom() };
        }
        this.groupPaths = paths?.length ? new Set(paths) : null;
        this.focusZoom = direct && this.map ? this.map.getZoom() : null;
        this.filters.search = "";
        if (this.el?.search) this.el.search.value = "";
        this.page = 0;
        this.selected = null;
        this.renderList();
    }

    // Zooming out of a group opened from the map returns to all photos.
    zoomChanged(zoom, automatic) {
        if (!this.groupPaths || this.focusZoom === null || !Number.isFinite(zoom)) return;
        if (automatic) this.focusZoom = zoom;
        else if (zoom >= this.focusZoom - 0.1) this.focusZoom = Math.max(this.focusZoom, zoom);
        else this.leaveGroup({ restore: false });
    }

    leaveGroup({ restore = true } = {}) {
        if (!this.groupPaths) return;
        this.groupPaths = null;
        this.activeTrip = null;
        // The evaluation belongs to the group on screen; leaving it ends a run of that group.
        if (this.recaps.selectionGroup) this.recaps.closeSelectionAi();
        this.focusZoom = null;
        this.page = 0;
        this.selected = null;
        this.renderList();
        this.refreshMarkers();
        if (!restore || !this.map) return;
        const before = this.viewportBeforeGroup;
        this.viewportBeforeGroup = null;
        if (before) this.camera(() => this.map.setView(before.center, before.zoom, { animate: false }));
        else this.resetViewport();
    }

    scheduleViewportList() {
        clearTimeout(this.viewportTimer);
        const generation = this.generation;
        this.viewportTimer = setTimeout(() => {
            if (generation !== this.generation || !this.map) return;
            const b = this.map.getBounds();
            const bounds = { south: b.getSouth(), north: b.getNorth(), west: b.getWest(), east: b.getEast() };
            const key = [bounds.south, bounds.north, bounds.west, bounds.east].map((v) => v.toFixed(5)).join(",");
            if (key === this.viewKey) return;
            this.viewBounds = bounds;
            this.viewKey = key;
            // The outing list does not follow the map; re-drawing it would drop a title being typed.
            if (!this.groupPaths && !this.tripMode) {
                this.page = 0;
                this.renderList();
            }
        }, 150);
    }

    stop() {
        clearTimeout(this.batchTimer);
        clearTimeout(this.viewportTimer);
        this.viewBounds = null;
        this.viewKey = "";
        this.cluster = null;
        this.labelLayer = null;
        this.tourLayer = null;
        super.stop();
    }

    build() {
        super.build();
        const make = (tag, className) => {
            const e = this.doc.createElement(tag);
            e.className = className;
            return e;
        };
        const el = this.el;
        el.search = make("input", "library-map-search");
        el.search.type = "search";
        el.search.addEventListener("input", () => {
            this.filters.search = el.search.value;
            this.filtersChanged();
        });
        this.filterPanel = new FilterPanel(this);
        el.result = make("div", "library-map-result");
        el.groupHead = make("div", "library-map-group");
        el.groupLabel = make("span", "library-map-group-label");
        el.groupClose = make("button", "secondary-btn library-map-group-close");
        el.groupClose.type = "button";
        el.groupClose.addEventListener("click", () => this.leaveGroup());
        // The buttons wrap as one piece under the count when the sidebar is narrow, never word by word.
        el.groupActions = make("span", "library-map-group-actions");
        el.groupActions.append(el.groupClose);
        el.groupHead.append(el.groupLabel, el.groupActions);
        el.placeEditor = make("div", "library-map-place");
        el.placeInput = make("input", "library-map-place-input");
        el.placeInput.maxLength = 120;
        el.placeSave = make("button", "secondary-btn");
        el.placeRemove = make("button", "secondary-btn");
        el.placeStatus = make("div", "library-map-place-status");
        el.placeStatus.setAttribute("role", "status");
        for (const [b, remove] of [[el.placeSave, false], [el.placeRemove, true]]) {
            b.type = "button";
            b.addEventListener("click", () => this.changePlaceName(remove));
        }
        el.placeEditor.append(el.placeInput, el.placeSave, el.placeRemove, el.placeStatus);
        el.toggles = make("div", "library-map-toggles");
        el.labelsToggle = make("button", "secondary-btn library-map-labels");
        el.toursToggle = make("button", "secondary-btn library-map-tours");
        el.labelsToggle.type = el.toursToggle.type = "button";
        el.labelsToggle.addEventListener("click", () => this.setPlaceLabelsVisible(!this.showPlaceLabels));
        el.toursToggle.addEventListener("click", () => this.setTourLines(!this.showTourLines));
        el.tripsToggle = make("button", "secondary-btn library-map-trips");
        el.dismissedToggle = make("button", "secondary-btn library-map-dismissed");
        el.tripsToggle.type = el.dismissedToggle.type = "button";
        el.tripsToggle.addEventListener("click", () => this.showTrips(!this.tripMode));
        el.dismissedToggle.addEventListener("click", () => {
            this.showDismissed = !this.showDismissed;
            this.page = 0;
            this.renderList();
        });
        el.tripError = make("div", "library-map-trip-error");
        el.tripError.setAttribute("role", "status");
        el.recapStatus = make("span", "library-map-recap-status");
        el.recapStatus.setAttribute("role", "status");
        el.recapCancel = make("button", "secondary-btn library-map-recap-stop");
        el.recapCancel.type = "button";
        el.recapCancel.addEventListener("click", () => this.cancelTripSummary());
        el.toggles.append(this.filterPanel.toggle, this.filterPanel.reset, el.tripsToggle, el.dismissedToggle, el.labelsToggle, el.toursToggle, el.recapStatus, el.recapCancel, el.tripError);
        el.selectionEntry = make("button", "secondary-btn library-map-selection-open");
        el.selectionEntry.type = "button";
        el.selectionEntry.addEventListener("click", () => this.openSelectionAi());
        el.groupActions.append(el.selectionEntry);
        el.selectionPanel = make("section", "library-map-selection");
        el.selectionPanel.hidden = true;
        el.timeNav = buildTimeControls(this, make);
        el.preview = make("div", "library-map-preview");
        el.provider = make("select", "library-map-provider");
        el.provider.addEventListener("change", () => this.o.switchProvider?.(el.provider.value));
        // The select draws the page's own chevron: the engine's arrow is the browser's default look.
        el.providerField = make("span", "library-map-provider-field");
        const chevron = this.doc.createElementNS("http://www.w3.org/2000/svg", "svg");
        chevron.setAttribute("class", "icon");
        chevron.setAttribute("aria-hidden", "true");
        const use = this.doc.createElementNS("http://www.w3.org/2000/svg", "use");
        use.setAttribute("href", "#i-chevron");
        chevron.append(use);
        el.providerField.append(el.provider, chevron);
        el.list = make("ul", "library-map-list");
        this.thumbs = new ListThumbnails(el.list, (img, image) => this.o.listThumbnail?.(img, image));
        el.paging = make("div", "library-map-paging");
        el.prev = make("button", "secondary-btn");
        el.next = make("button", "secondary-btn");
        el.pageLabel = make("span", "library-map-page");
        for (const [b, d] of [[el.prev, -1], [el.next, 1]]) {
            b.type = "button";
            b.addEventListener("click", () => {
                this.page += d;
                this.renderList();
                el.list.scrollTop = 0;
            });
        }
        el.paging.append(el.prev, el.pageLabel, el.next);
        el.handle = make("div", "library-map-handle");
        el.handle.setAttribute("role", "separator");
        el.handle.tabIndex = 0;
        const sidebar = make("aside", "library-map-sidebar");
        sidebar.append(el.toggles, this.filterPanel.panel, el.search, el.result, el.groupHead, el.selectionPanel, el.placeEditor, el.timeNav, el.preview, el.list, el.paging);
        const body = make("div", "library-map-body");
        const surface = make("div", "library-map-surface");
        const toolbar = make("div", "library-map-toolbar");
        toolbar.append(el.providerField, el.load);
        surface.append(toolbar, el.canvas, el.status);
        body.append(surface, el.handle, sidebar);
        el.open.hidden = true;
        this.host.replaceChildren(el.heading, el.position, el.notice, body, ...[...this.host.children].filter((c) => c.classList.contains("map-actions") || c.classList.contains("map-footer")));
        this.wireHandle(body);
        this.host.addEventListener("keydown", (event) => {
            if (event.key !== "Escape" || event.defaultPrevented || event.metaKey || event.ctrlKey || event.altKey) return;
            if (/^(INPUT|TEXTAREA|SELECT)$/.test(event.target.tagName) || event.target.isContentEditable) return;
            if (!this.groupPaths) return;
            event.preventDefault();
            event.stopPropagation();
            this.leaveGroup();
        });
        this.setSidebarWidth(this.o.getSidebarWidth?.() > 0 ? this.o.getSidebarWidth() : 420, body);
    }

    setSidebarWidth(width, body = this.el?.handle.parentElement) {
        const w = sidebarWidth(width, body?.clientWidth || 1200);
        this.sidebarPx = w;
        body?.style.setProperty("--map-sidebar-width", `${w}px`);
        this.el?.handle.setAttribute("aria-valuenow", String(w));
        this.map?.invalidateSize({ pan: false });
        return w;
    }

    wireHandle(body) {
        const handle = this.el.handle;
        let drag = null;
        handle.addEventListener("pointerdown", (event) => {
            if (event.button !== 0) return;
            drag = { x: event.clientX, width: this.sidebarPx };
            handle.setPointerCapture?.(event.pointerId);
        });
        handle.addEventListener("pointermove", (event) => {
            if (drag) this.setSidebarWidth(drag.width + drag.x - event.clientX, body);
        });
        const end = (store) => () => {
            if (!drag) return;
            if (store) this.o.saveSidebarWidth?.(this.sidebarPx);
            else this.setSidebarWidth(drag.width, body);
            drag = null;
        };
        handle.addEventListener("pointerup", end(true));
        handle.addEventListener("pointercancel", end(false));
        handle.addEventListener("keydown", (event) => {
            const step = event.shiftKey ? 40 : 20;
            const next = { ArrowLeft: this.sidebarPx + step, ArrowRight: this.sidebarPx - step, Home: 0, End: 10000 }[event.key];
            if (next === undefined) return;
            event.preventDefault();
            this.o.saveSidebarWidth?.(this.setSidebarWidth(next, body));
        });
    }

    // ---- place names and tour lines ----

    store() {
        const profile = this.o.profile?.();
        return profile ? new Store((command, args) => this.o.invoke(command, args), profile) : null;
    }

    async loadPlaceNames({ force = false, keepText = false } = {}) {
        const profile = this.o.profile?.() ?? null;
        if (!profile) {
            this.placeNames = { profile: null, places: [], trips: [], token: null };
            return;
        }
        if (!force && this.placeNames.profile === profile && this.placeNames.token) return;
        // One load at a time; a failed one is not retried by every render, only by a forced reload.
        if (!force && (this.namesLoading === profile || this.namesFailed === profile)) return;
        const request = ++this.namesRequest;
        const group = this.groupPaths;
        const typed = this.el?.placeInput?.value ?? "";
        this.namesLoading = profile;
        if (this.el) this.renderPlaceName();
        try {
            const names = await this.store().load();
            if (request !== this.namesRequest) return;
            this.placeNames = { profile, ...names };
            this.namesFailed = null;
        } catch (error) {
            if (request !== this.namesRequest) return;
            this.namesFailed = profile;
            this.namesLoading = null;
            this.placeError = this.placeError || String(error);
            if (this.el) this.renderPlaceName();
            return;
        } finally {
            if (request === this.namesRequest) this.namesLoading = null;
        }
        this.renderList();
        if (keepText && group === this.groupPaths && this.el?.placeInput) this.el.placeInput.value = typed;
        this.renderPlaceLabels();
        this.renderTourLines();
    }

    groupCenter() {
        if (!this.groupPaths) return null;
        return centroid(this.items.filter((i) => this.groupPaths.has(i.image.path)).map((i) => i.point));
    }

    currentPlace() {
        const center = this.groupCenter();
        return center ? match(this.placeNames.places, center) : null;
    }

    async changePlaceName(remove) {
        const t = (de, en) => this.o.tr(de, en);
        const center = this.groupCenter();
        const name = this.el.placeInput.value.trim();
        const store = this.store();
        if (!center || !store || (!remove && !name) || this.placeSaving || this.namesLoading !== null) return;
        const request = ++this.namesRequest;
        this.placeSaving = true;
        this.renderPlaceName();
        try {
            const names = remove
                ? await store.remove(this.placeNames.token, center[0], center[1])
                : await store.save(this.placeNames.token, { name, latitude: center[0], longitude: center[1], radiusMeters: 2000 });
            this.placeSaving = false;
            if (request !== this.namesRequest) return;
            this.placeNames = { profile: this.placeNames.profile, ...names };
            this.placeError = "";
            this.renderList();
            this.renderPlaceLabels();
        } catch {
            this.placeSaving = false;
            if (request !== this.namesRequest) return;
            this.placeError = remove
                ? t("Der Name konnte nicht entfernt werden. Bitte erneut versuchen.", "The name could not be removed. Please try again.")
                : t("Der Name konnte nicht gespeichert werden. Bitte erneut versuchen.", "The name could not be saved. Please try again.");
            this.renderList();
            await this.loadPlaceNames({ force: true, keepText: true });
        }
    }

    renderPlaceName() {
        const el = this.el;
        const t = (de, en) => this.o.tr(de, en);
        const loaded = this.placeNames.profile !== null && this.placeNames.profile === (this.o.profile?.() ?? null);
        el.placeEditor.hidden = !this.groupPaths || !loaded || this.activeTrip !== null || this.tripMode;
        const place = this.currentPlace();
        if (el.placeEditor.dataset.group !== String(this.groupPaths?.size ?? "") + (place?.name ?? "")) {
            el.placeEditor.dataset.group = String(this.groupPaths?.size ?? "") + (place?.name ?? "");
            el.placeInput.value = place?.name ?? "";
        }
        el.placeInput.placeholder = t("Ort benennen…", "Name this place…");
        el.placeSave.textContent = place ? t("Umbenennen", "Rename") : t("Benennen", "Name place");
        el.placeRemove.textContent = t("Name entfernen", "Remove name");
        el.placeRemove.hidden = !place;
        // A second save before the names are read again would send the stale token once more.
        el.placeSave.disabled = el.placeRemove.disabled = this.placeSaving || this.namesLoading !== null;
        el.placeStatus.textContent = this.placeError;
        el.labelsToggle.textContent = t("Ortsnamen", "Place names");
        el.labelsToggle.title = t("Eigene Namen für Orte und Ausflüge auf der Karte ein- oder ausblenden", "Show or hide your own place and outing names on the map");
        el.labelsToggle.setAttribute("aria-pressed", String(this.showPlaceLabels));
        el.toursToggle.textContent = t("Tourlinien", "Tour lines");
        el.toursToggle.title = t("Verbindet die Aufnahmeorte jedes Ausflugs in Aufnahme-Reihenfolge. Die Linie ist nicht die gefahrene Strecke.", "Connects the photo places of each outing in capture order. The line is not the route travelled.");
        el.toursToggle.setAttribute("aria-pressed", String(this.showTourLines));
    }

    renderPlaceLabels() {
        const L = this.o.L;
        if (this.labelLayer) this.labelLayer.remove();
        this.labelLayer = null;
        if (!this.map || !this.showPlaceLabels) return;
        this.labelLayer = L.layerGroup().addTo(this.map);
        for (const place of this.placeNames.places) {
            if (!Number.isFinite(place?.latitude) || !Number.isFinite(place?.longitude)) continue;
            const name = String(place.name ?? "");
            const element = this.doc.createElement("span");
            element.textContent = name;
            const w = Math.min(220, [...name].length * 8 + 20);
            const icon = L.divIcon({ html: element, className: "map-place-label", iconSize: [w, 24], iconAnchor: [w / 2, 12] });
            L.marker([place.latitude, place.longitude], { icon, interactive: false, keyboard: false }).addTo(this.labelLayer);
        }
    }

    visibleTours() {
        this.outingList();
        const shown = new Set(this.mappable().map((i) => i.image.path));
        let decisions = null;
        const profile = this.o.profile?.();
        const root = this.o.root?.();
        const storage = this.storage();
        if (profile && root && storage) decisions = Decisions.open(storage, profile, root);
        const tours = [];
        for (const outing of this.outings) {
            let dismissed = false;
            try {
                dismissed = decisions?.read(outing.id).dismissed === true;
            } catch {
                dismissed = false; // an unreadable decision hides nothing
            }
            if (dismissed) continue;
            const stops = tourPath(outing.items.filter((i) => shown.has(i.image.path)));
            if (stops.length) tours.push({ outing, stops });
        }
        return tours;
    }

    renderTourLines() {
        const L = this.o.L;
        if (this.tourLayer) this.tourLayer.remove();
        this.tourLayer = null;
        if (!this.map || !this.showTourLines) return;
        const t = (de, en) => this.o.tr(de, en);
        const locale = this.o.language();
        const time = (seconds) => new Date(seconds * 1000).toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
        const tip = (text) => {
            const element = this.doc.createElement("span");
            element.textContent = text;
            return element;
        };
        this.tourLayer = L.layerGroup().addTo(this.map);
        for (const { outing, stops } of this.visibleTours()) {
            const color = tourColor(outing.id);
            const points = stops.map((s) => s.point);
            L.polyline(points, { color: "#fff", weight: 5, opacity: 0.7, interactive: false }).addTo(this.tourLayer);
            const line = L.polyline(points, { color, weight: 3, opacity: 0.9, dashArray: "6 6", className: "map-tour-line" }).addTo(this.tourLayer);
            line.on("click", () => this.openTrip(outing));
            line.bindTooltip(tip(`${this.tripTitle(outing)} · ${stops.length} ${t("Aufnahmeorte in Aufnahme-Reihenfolge, nicht die gefahrene Strecke", "photo places in capture order, not the route travelled")}`), { sticky: true });
            for (const arrow of tourArrows(stops)) {
                const element = this.doc.createElement("span");
                element.style.setProperty("--tour-color", color);
                element.style.setProperty("--tour-angle", `${arrow.angle}deg`);
                const icon = L.divIcon({ html: element, className: "map-tour-arrow", iconSize: [12, 12], iconAnchor: [6, 6] });
                L.marker(arrow.point, { icon, interactive: false, keyboard: false }).addTo(this.tourLayer);
            }
            L.circleMarker(points[0], { radius: 6, color: "#fff", weight: 2, fillColor: color, fillOpacity: 1 })
                .bindTooltip(tip(`${t("Start", "Start")} · ${time(stops[0].start)}`))
                .addTo(this.tourLayer);
            L.circleMarker(points.at(-1), { radius: 6, color, weight: 3, fillColor: "#fff", fillOpacity: 1 })
                .bindTooltip(tip(`${t("Ziel", "End")} · ${time(stops.at(-1).end)}`))
                .addTo(this.tourLayer);
        }
    }

    setPlaceLabelsVisible(visible) {
        this.showPlaceLabels = visible;
        this.writeChoice(LABELS_KEY, visible);
        this.renderPlaceName();
        this.renderPlaceLabels();
    }

    setTourLines(enabled) {
        this.showTourLines = enabled;
        this.writeChoice(TOURS_KEY, enabled);
        this.renderPlaceName();
        this.renderTourLines();
    }

    // ---- outings ----

    outingList() {
        if (!this.outings) {
            const day = (seconds) => calendarDay({ createdAt: seconds })?.key ?? null;
            this.outings = identify(propose(this.items, day));
        }
        return this.outings;
    }

    tripDecisions() {
        const profile = this.o.profile?.();
        const root = this.o.root?.();
        const storage = this.storage();
        return profile && root && storage ? Decisions.open(storage, profile, root) : null;
    }

    decisionOf(group) {
        try {
            return this.recaps.summaryStore(group)?.read(group.id) ?? {};
        } catch {
            this.tripError = this.o.tr("Vorschläge konnten nicht geladen oder gespeichert werden. Bitte erneut versuchen.", "Suggestions could not be loaded or saved. Please try again.");
            return {};
        }
    }

    dayLabel(key) {
        const [y, m, d] = key.split("-").map(Number);
        const date = new Date(2000, m - 1, d, 12);
        date.setFullYear(y, m - 1, d);
        return date.toLocaleDateString(this.o.language(), { year: "numeric", month: "short", day: "numeric" });
    }

    tripTitle(group) {
        const decision = this.decisionOf(group);
        if (decision.title) return decision.title;
        const center = centroid(group.items.map((i) => i.point));
        const named = center ? matchTrip(this.placeNames.trips, center, group.startDay) : null;
        if (named?.name) return named.name;
        const range = group.days > 1 ? `${this.dayLabel(group.startDay)} – ${this.dayLabel(group.endDay)}` : this.dayLabel(group.startDay);
        return `${this.o.tr("Ausflugsvorschlag", "Outing suggestion")} · ${range}`;
    }

    showTrips(on) {
        this.leaveGroup({ restore: false });
        this.tripMode = on;
        this.page = 0;
        this.renderList();
    }

    openTrip(group) {
        this.tripMode = false;
        this.selectGroup(group.items.map((i) => i.image.path));
        this.activeTrip = group;
        this.renderList();
        this.refreshMarkers();
    }

    async saveTrip(group, patch) {
        const t = (de, en) => this.o.tr(de, en);
        const failed = t("Vorschläge konnten nicht geladen oder gespeichert werden. Bitte erneut versuchen.", "Suggestions could not be loaded or saved. Please try again.");
        const decisions = this.recaps.summaryStore(group);
        try {
            if (!decisions) throw new Error("no store");
            decisions.write(group.id, patch);
            this.tripError = "";
            if ("draft" in patch && patch.draft === null) this.recaps.notice = "";
        } catch {
            this.tripError = failed;
            this.renderList();
            return;
        }
        this.renderList();
        this.renderTourLines();
        if (!("title" in patch) || group === this.recaps.selectionGroup) return;
        // A title also names the outing's place and start day, so a changed outing still shows it.
        const store = this.store();
        const points = group.items.map((i) => i.point);
        const center = centroid(points);
        if (!store || !center) return;
        const name = String(patch.title ?? "").trim();
        try {
            const names = name
                ? await store.saveTrip(this.placeNames.token, { name, latitude: center[0], longitude: center[1], radiusMeters: tripRadius(points, center), startDay: group.startDay })
                : await store.removeTrip(this.placeNames.token, center[0], center[1], group.startDay);
            this.placeNames = { profile: this.placeNames.profile, ...names };
        } catch {
            this.tripError = failed;
            await this.loadPlaceNames({ force: true });
        }
        this.renderList();
        // Tour lines carry the outing's title.
        this.renderTourLines();
    }

    startTripSummary(group) {
        return this.recaps.startTripSummary(group);
    }

    cancelTripSummary() {
        this.recaps.cancelTripSummary();
    }

    openSelectionAi() {
        this.recaps.openSelectionAi();
    }

    renderTrips() {
        const el = this.el;
        const t = (de, en) => this.o.tr(de, en);
        const fmt = (n) => n.toLocaleString(this.o.language());
        const matchPaths = new Set(this.matches().map((i) => i.image.path));
        const entries = this.outingList().filter((g) => g.items.some((i) => matchPaths.has(i.image.path)) && (this.decisionOf(g).dismissed === true) === this.showDismissed);
        const pages = Math.max(1, Math.ceil(entries.length / GROUP_PAGE_SIZE));
        this.page = Math.min(Math.max(0, this.page), pages - 1);
        const make = (tag, className, text) => {
            const e = this.doc.createElement(tag);
            if (className) e.className = className;
            if (text !== undefined) e.textContent = text;
            return e;
        };
        const rows = entries.slice(this.page * GROUP_PAGE_SIZE, (this.page + 1) * GROUP_PAGE_SIZE).map((group) => {
            const decision = this.decisionOf(group);
            const li = make("li", "library-map-trip");
            li.dataset.group = group.id;
            const open = make("button", "library-map-row");
            open.type = "button";
            const visible = group.items.filter((i) => matchPaths.has(i.image.path)).length;
            open.append(
                make("span", "library-map-row-name", this.tripTitle(group)),
                make("span", "library-map-row-path", `${fmt(visible)} / ${fmt(group.items.length)} ${t("Fotos", "Photos")} · ${fmt(group.days)} ${group.days === 1 ? t("Tag", "Day") : t("Tage", "Days")}`),
            );
            open.addEventListener("click", () => this.openTrip(group));
            const reason =
                group.days > 1
                    ? t("Aufeinanderfolgende Tage, nahe Aufnahmeorte am Tageswechsel.", "Consecutive days with nearby locations across the day boundary.")
                    : group.recurring
                      ? t("Häufig fotografierter Bereich; als einzelne Tagesgruppe belassen.", "Frequently photographed area; kept as a single-day group.")
                      : t("Zeitlich nahe Fotos eines Tages, ohne große GPS-Sprünge.", "Photos taken close in time on one day, without large GPS jumps.");
            li.append(open, make("div", "library-map-trip-reason", reason));
            if (decision.summary) li.append(make("div", "library-map-trip-summary", decision.summary));
            if (this.tripDecisions()) {
                const waiting = Boolean(decision.draft);
                const editor = make("details", "library-map-trip-editor");
                editor.open = waiting || this.recaps.run?.group === group || this.openEditors.has(group.id);
                editor.addEventListener("toggle", () => (editor.open ? this.openEditors.add(group.id) : this.openEditors.delete(group.id)));
                editor.append(make("summary", "", t("Titel & KI-Rückblick", "Title & AI recap")));
                const form = make("form", "library-map-trip-form");
                const title = make("input", "library-map-trip-title");
                title.maxLength = 120;
                title.placeholder = t("Eigener Titel", "Custom title");
                const key = JSON.stringify([decision.title ?? "", decision.summary ?? ""]);
                const held = this.tripEdits.get(group.id);
                const edits = held?.key === key ? held : null;
                title.value = edits?.title ?? decision.title ?? "";
                const recap = make("textarea", "library-map-trip-recap");
                recap.maxLength = 1200;
                recap.placeholder = t("Eigener Rückblick (optional)", "Custom recap (optional)");
                recap.setAttribute("aria-label", t("Eigener Rückblick", "Custom recap"));
                recap.value = edits?.summary ?? decision.summary ?? "";
                title.dataset.editKey = recap.dataset.editKey = key;
                const keepTyped = () => this.tripEdits.set(group.id, { key, title: title.value, summary: recap.value });
                title.addEventListener("input", keepTyped);
                recap.addEventListener("input", keepTyped);
                const save = make("button", "secondary-btn", t("Titel und Rückblick speichern", "Save title and recap"));
                save.type = "submit";
                form.append(title, recap, save);
                form.hidden = waiting;
                form.addEventListener("submit", (event) => {
                    event.preventDefault();
                    this.tripEdits.delete(group.id);
                    this.saveTrip(group, { title: title.value, summary: recap.value.trim() });
                });
                const kept = decision.confirmed === true && decision.dismissed !== true;
                const keep = make("button", "secondary-btn library-map-trip-keep", kept ? t("Behalten", "Kept") : t("Vorschlag behalten", "Keep suggestion"));
                keep.type = "button";
                keep.disabled = kept;
                keep.addEventListener("click", () => this.saveTrip(group, { confirmed: true, dismissed: false }));
                const dismiss = make("button", "secondary-btn library-map-trip-dismiss", decision.dismissed ? t("Wiederherstellen", "Restore") : t("Verwerfen", "Dismiss"));
                dismiss.type = "button";
                dismiss.addEventListener("click", () => this.saveTrip(group, { dismissed: !decision.dismissed }));
                const actions = make("div", "library-map-trip-actions");
                actions.append(keep, dismiss);
                editor.append(form);
                if (waiting) {
                    this.recaps.appendTripSummary(editor, group, decision);
                    editor.append(actions);
                } else {
                    editor.append(actions);
                    this.recaps.appendTripSummary(editor, group, decision);
                }
                li.append(editor);
            }
            return li;
        });
        const typing = typingIn(el.list, ".library-map-trip");
        if (!rows.length) rows.push(make("li", "library-map-empty", t("Keine passenden Vorschläge. Alle Fotos bleiben in der Fotoliste erreichbar.", "No matching suggestions. All photos remain available in the photo list.")));
        el.list.replaceChildren(...rows);
        resumeTyping(el.list, typing, ".library-map-trip");
        el.prev.disabled = this.page === 0;
        el.next.disabled = this.page >= pages - 1;
        el.pageLabel.textContent = `${this.page + 1} / ${pages} · ${fmt(entries.length)} ${t("Vorschläge", "Suggestions")}`;
    }

    renderList() {
        const el = this.el;
        if (!el) return;
        this.listLanguage = this.o.language();
        const t = (de, en) => this.o.tr(de, en);
        const locale = this.o.language();
        const listed = this.listItems();
        const matches = this.matches();
        const fmt = (n) => n.toLocaleString(locale);
        const words = t("Fotos mit GPS", "Photos with GPS");
        let result = matches.length === this.items.length ? `${fmt(matches.length)} ${words}` : `${fmt(matches.length)} / ${fmt(this.items.length)} ${words}`;
        const onMap = this.mappable().length;
        if (onMap < matches.length) result += ` · ${t("Auf der Karte", "On the map")}: ${fmt(onMap)}`;
        el.result.textContent = result;
        this.loadPlaceNames();
        el.groupHead.hidden = !this.groupPaths;
        const place = this.currentPlace();
        el.groupLabel.textContent = this.activeTrip
            ? this.tripTitle(this.activeTrip)
            : `${place ? `${place.name} · ` : ""}${t("Fotos in dieser Gruppe", "Photos in this group")}: ${fmt(this.groupPaths?.size ?? 0)}`;
        this.renderPlaceName();
        el.tripsToggle.textContent = this.tripMode ? t("Fotoliste", "Photo list") : t("Ausflüge", "Outings");
        el.tripsToggle.setAttribute("aria-pressed", String(this.tripMode));
        el.dismissedToggle.hidden = !this.tripMode;
        el.dismissedToggle.textContent = this.showDismissed ? t("Aktive Vorschläge", "Active suggestions") : t("Verworfene Vorschläge", "Dismissed suggestions");
        el.tripError.textContent = this.tripError;
        this.recaps.renderStatus(el.recapStatus, el.recapCancel);
        this.recaps.renderEntry(el.selectionEntry);
        this.recaps.renderSelectionAi(el.selectionPanel);
        this.filterPanel?.render();
        el.prev.textContent = t("Zurück", "Previous");
        el.next.textContent = t("Weiter", "Next");
        renderTimeControls(this);
        renderPreview(this);
        this.renderProvider();
        if (this.tripMode) return this.renderTrips();
        el.groupClose.textContent = `✕ ${this.activeTrip ? t("Tour schließen", "Close outing") : t("Auswahl schließen", "Close selection")}`;
        const { rows, pages } = renderRows(this, listed, this.thumbs.next());
        if (!rows.length) {
            const empty = this.doc.createElement("li");
            empty.className = "library-map-empty";
            empty.textContent = matches.length
                ? t("Keine Fotos in diesem Kartenausschnitt. Verschiebe die Karte oder zoome heraus.", "No photos in this part of the map. Move the map or zoom out.")
                : t("Keine passenden Fotos.", "No matching photos.");
            rows.push(empty);
        }
        el.list.replaceChildren(...rows);
        el.prev.textContent = t("Zurück", "Previous");
        el.next.textContent = t("Weiter", "Next");
        el.prev.disabled = this.page === 0;
        el.next.disabled = this.page >= pages - 1;
        const inView = !this.groupPaths && this.viewBounds ? ` ${t("im Kartenausschnitt", "in view")}` : "";
        el.pageLabel.textContent = `${this.page + 1} / ${pages} · ${fmt(listed.length)}${inView}`;
    }

    // The lightbox pages through exactly the listed photos.
    photoNavigation() {
        return this.listItems().map((i) => i.image.path);
    }

    renderProvider() {
        const options = this.o.providerOptions?.() ?? [];
        const select = this.el.provider;
        select.hidden = options.length < 2;
        this.el.providerField.hidden = select.hidden;
        select.title = this.o.tr("Kartenanbieter wählen", "Choose map provider");
        select.setAttribute("aria-label", select.title);
        select.replaceChildren(
            ...options.map((o) => {
                const option = this.doc.createElement("option");
                option.value = o.value;
                option.textContent = o.label;
                return option;
            }),
        );
        select.value = this.o.onlineAllowed?.() ? this.o.providerId?.() ?? "offline" : "offline";
    }

    translate() {
        super.translate();
        const el = this.el;
        if (!el?.search) return;
        const t = (de, en) => this.o.tr(de, en);
        el.heading.textContent = `${t("Bibliothekskarte", "Library map")}${this.libraryName ? ` · ${this.libraryName}` : ""}`;
        el.position.textContent = `${t("Fotos mit GPS", "Photos with GPS")}: ${this.items.length} / ${this.total} · ${t("Ohne GPS", "Without GPS")}: ${this.missing}`;
        el.notice.textContent = this.offline
            ? t("Alle zugänglichen Fotos der Bibliothek. Offlinekarte mit Ländern und ausgewählten Orten, ohne Straßenansicht.", "All accessible photos in the library. Offline map with countries and selected places, without street detail.")
            : t("Alle zugänglichen Fotos der aktiven Bibliothek einschließlich Unterordnern. Galerie-Filter gelten hier nicht. Beim Laden werden die angezeigte Region und deine IP-Adresse an den gewählten Kartendienst übermittelt. Fotos und Dateinamen bleiben lokal.", "All accessible photos in the active library, including subfolders. Gallery filters do not apply here. Loading shares the displayed region and your IP address with the selected map provider. Photos and file names stay local.");
        el.search.placeholder = t("Fotos auf der Karte suchen…", "Search photos on the map…");
        el.canvas.setAttribute("aria-label", t("Karte der aktiven Bibliothek", "Map of the active library"));
        el.back.textContent = t("Treffer zeigen", "Show matching locations");
        el.open.hidden = true;
        el.handle.title = t("Breite der Fotoleiste ändern: ziehen oder Pfeiltasten verwenden", "Resize the photo sidebar: drag or use arrow keys");
        if (this.state === "empty") {
            el.status.textContent = t("In dieser Bibliothek gibt es keine Fotos mit darstellbaren GPS-Koordinaten.", "This library has no photos with GPS coordinates that can be shown on the map.");
            el.load.disabled = true;
        }
        // The list shows no load state: a load's steps redraw it only when the language changed (each draw
        // builds up to a page of rows and asks for their thumbnails again).
        if (!this.listHeld && this.listLanguage !== this.o.language()) this.renderList();
    }
}

export { collect };
