// The gallery's "map" view mode: every located photo of the active library on the offline or online map,
// with clusters, groups opened from the map, and a sidebar list that follows the visible area. Built on the
// map component's View (provider, loading, sessions, state). Markers, cluster icons and list rows are DOM
// nodes filled with textContent: file names never become markup.
import { PAGE_SIZE, collect, matchingItems, sidebarWidth } from "./library-map.js";
import { View } from "./map-view.js";

export const SMALL_CLUSTER_LIMIT = 24;
const BATCH = 200;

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
        this.filters = { search: "" };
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
    }

    setLibrary(identity, data, libraryName) {
        const same = identity === this.identity && this.identity !== null;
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
        this.filters = { search: "" };
        this.groupPaths = null;
        this.page = 0;
        this.selected = null;
        this.setImage(identity, [0, 0], "");
    }

    mappable() {
        const max = this.provider?.maxLatitude ?? 85.05112878;
        return this.matches().filter((i) => Math.abs(i.point[0]) <= max);
    }

    matches() {
        return matchingItems(this.items, { ...this.filters, groupPaths: this.groupPaths });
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

    resetViewport() {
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
        this.cluster = L.markerClusterGroup({
            animate: false,
            showCoverageOnHover: false,
            maxClusterRadius: 55,
            spiderfyOnMaxZoom: false,
            zoomToBoundsOnClick: false,
            iconCreateFunction: (cluster) => {
                const count = cluster.getChildCount();
                const inner = doc.createElement("div");
                // Our own listener: a click on the icon opens the group whatever Leaflet's routing decides.
                inner.addEventListener("click", (event) => {
                    event.stopPropagation();
                    this.cluster?.kestrovaOpen?.(cluster);
                });
                const number = doc.createElement("span");
                number.textContent = String(count);
                inner.append(number);
                const size = count < 10 ? "small" : count < 100 ? "medium" : "large";
                return L.divIcon({ html: inner, className: `marker-cluster marker-cluster-${size}`, iconSize: L.point(40, 40) });
            },
        });
        this.cluster.kestrovaOpen = (cluster) => {
            if (revision !== this.markerRevision || !this.map) return;
            const markers = cluster.getAllChildMarkers();
            this.selectGroup(markers.map((m) => m.kestrovaItem.image.path), true);
            if (markers.length > SMALL_CLUSTER_LIMIT && this.map.getZoom() < this.provider.maxZoom)
                this.camera(() => this.map.fitBounds(cluster.getBounds(), { padding: [35, 35], maxZoom: this.provider.maxZoom, animate: false }));
            else cluster.spiderfy();
        };
        this.map.addLayer(this.cluster);
        const items = this.mappable();
        const add = (from) => {
            if (revision !== this.markerRevision || generation !== this.generation || !this.map) return;
            const markers = items.slice(from, from + BATCH).map((item) => {
                const name = item.image.name || item.image.path;
                const marker = L.marker(item.point, { title: name, alt: name, keyboard: true });
                marker.kestrovaItem = item;
                marker.on("click", () => this.select(item));
                return marker;
            });
            this.cluster.addLayers(markers);
            if (from + BATCH < items.length) this.batchTimer = setTimeout(() => add(from + BATCH), 0);
        };
        add(0);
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
            if (!this.groupPaths) {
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
            this.page = 0;
            this.selected = null;
            this.renderList();
            this.refreshMarkers();
        });
        el.result = make("div", "library-map-result");
        el.groupHead = make("div", "library-map-group");
        el.groupLabel = make("span", "library-map-group-label");
        el.groupClose = make("button", "secondary-btn library-map-group-close");
        el.groupClose.type = "button";
        el.groupClose.addEventListener("click", () => this.leaveGroup());
        el.groupHead.append(el.groupLabel, el.groupClose);
        el.list = make("ul", "library-map-list");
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
        sidebar.append(el.search, el.result, el.groupHead, el.list, el.paging);
        const body = make("div", "library-map-body");
        const surface = make("div", "library-map-surface");
        surface.append(el.load, el.canvas, el.status);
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

    renderList() {
        const el = this.el;
        if (!el) return;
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
        el.groupHead.hidden = !this.groupPaths;
        el.groupLabel.textContent = `${t("Fotos in dieser Gruppe", "Photos in this group")}: ${fmt(this.groupPaths?.size ?? 0)}`;
        el.groupClose.textContent = `✕ ${t("Auswahl schließen", "Close selection")}`;
        const pages = Math.max(1, Math.ceil(listed.length / PAGE_SIZE));
        this.page = Math.min(Math.max(0, this.page), pages - 1);
        const rows = listed.slice(this.page * PAGE_SIZE, (this.page + 1) * PAGE_SIZE).map((item) => {
            const li = this.doc.createElement("li");
            const button = this.doc.createElement("button");
            button.type = "button";
            button.className = "library-map-row";
            button.classList.toggle("selected", item === this.selected);
            button.title = t("Foto öffnen", "Open photo");
            const name = this.doc.createElement("span");
            name.className = "library-map-row-name";
            name.textContent = item.image.name || item.image.path;
            const path = this.doc.createElement("span");
            path.className = "library-map-row-path";
            path.textContent = item.image.path;
            button.append(name, path);
            button.addEventListener("click", () => {
                this.selected = item;
                this.o.openPhoto(item.image.path, this.listItems().map((i) => i.image.path));
            });
            li.append(button);
            return li;
        });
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
        this.renderList();
    }
}

export { collect };
