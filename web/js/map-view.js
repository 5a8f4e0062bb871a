// The page's map component: one View per shown position (the lightbox's capture location; the library map
// derives from it). It decides when a map may load (consent, auto-load, visibility), draws the offline
// world map or raster tiles fetched one by one by the native side through a tile session, at most three at
// a time, and tears everything down on a new photo, a hidden view or a failure. Only coordinates ever reach
// a map service, and only after the user allowed online maps. Published as KestrovaMap.
import { coordinates } from "./map-coordinates.js";
import { provider as offlineProvider, draw as drawOffline } from "./offline-map.js";

export { coordinates };

export const MAX_TILE_JOBS = 3;

// Tile jobs in arrival order; at most MAX_TILE_JOBS commands in flight. A cancelled job, or one of an older
// generation, is skipped when its turn comes, so an unloaded tile is never asked for.
export class TilePump {
    constructor(send) {
        this.send = send; // (job) -> promise of the data URL
        this.queue = [];
        this.active = 0;
        this.session = null;
        this.token = 0;
    }

    add(job) {
        this.queue.push(job);
        this.run();
    }

    clear() {
        for (const job of this.queue) job.cancelled = true;
        this.queue = [];
    }

    run() {
        while (this.active < MAX_TILE_JOBS && this.queue.length && this.session) {
            const job = this.queue.shift();
            if (job.cancelled || job.token !== this.token) continue;
            this.active += 1;
            Promise.resolve()
                .then(() => this.send(job, this.session))
                .then(
                    (url) => job.loaded?.(url),
                    (error) => job.failed?.(error),
                )
                .finally(() => {
                    this.active -= 1;
                    this.run();
                });
        }
    }
}

const STATUS = {
    loading: ["Karte wird geladen…", "Loading map…"],
    error: ["Die Karte konnte nicht geladen werden. Prüfe die Internetverbindung und versuche es erneut.", "The map could not be loaded. Check your internet connection and try again."],
    offlineError: ["Die mitgelieferte Karte konnte nicht geladen werden.", "The bundled map could not be loaded."],
    unavailable: ["Die Kartenfunktion ist derzeit nicht verfügbar.", "Maps are currently unavailable."],
    polar: ["Diese Position liegt außerhalb der darstellbaren Kartenregion.", "This position is outside the supported map region."],
    linkError: ["Der Link konnte nicht geöffnet werden.", "The link could not be opened."],
};

export class View {
    constructor(host, options = {}) {
        this.host = host;
        this.doc = host.ownerDocument;
        this.o = {
            invoke: async () => null,
            tr: (de, en) => en,
            autoLoad: () => false,
            isVisible: () => true,
            providerId: () => "osm-standard",
            onlineAllowed: () => false,
            requestOnline: () => {},
            language: () => "en",
            initialProvider: offlineProvider,
            L: globalThis.L,
            ...options,
        };
        this.identity = null;
        this.point = null;
        this.formatted = "";
        this.provider = null;
        this.forceOffline = false;
        this.state = "preparing";
        this.generation = 0;
        this.suspended = false;
        this.map = null;
        this.layer = null;
        this.timeout = null;
        this.observer = null;
        this.pump = new TilePump((job, session) => this.o.invoke("get_map_tile", { sessionId: session, ...job.coords }));
        // Page-wide shortcuts must not fire while the map has the focus; Escape still closes the lightbox.
        host.addEventListener("keydown", (event) => {
            if (event.key !== "Escape") event.stopPropagation();
        });
    }

    tr(pair) {
        return this.o.tr(pair[0], pair[1]);
    }

    get offline() {
        return this.provider?.offline === true;
    }

    setImage(identity, point, formatted) {
        if (identity === this.identity && this.identity !== null) {
            this.formatted = formatted;
            this.translate();
            this.loadAutomatically();
            return;
        }
        this.reset();
        if (!point) return;
        this.identity = identity;
        this.point = point;
        this.formatted = formatted;
        this.build();
        this.host.hidden = false;
        this.state = "preparing";
        try {
            this.provider = this.o.initialProvider;
            this.state = this.readyState();
        } catch {
            this.state = "unavailable";
        }
        this.translate();
        this.loadAutomatically();
    }

    readyState() {
        return Math.abs(this.point[0]) > this.provider.maxLatitude ? "polar" : "ready";
    }

    loadAutomatically() {
        if (this.state !== "ready" || this.suspended || !this.o.isVisible()) return;
        if (this.offline && this.o.onlineAllowed() && this.o.autoLoad() && !this.forceOffline) return this.showOnline();
        if (this.offline || this.o.autoLoad()) return this.load();
    }

    async showOnline() {
        if (!this.o.onlineAllowed()) return this.o.requestOnline();
        if (!this.identity || this.suspended || !this.o.isVisible()) return;
        this.stop();
        const token = this.generation;
        this.state = "preparing";
        this.translate();
        try {
            const provider = await this.o.invoke("get_map_provider", { providerId: this.o.providerId() });
            if (token !== this.generation || !this.o.onlineAllowed()) return;
            this.provider = provider;
            this.forceOffline = false;
            this.state = this.readyState();
            await this.load();
        } catch {
            this.fail(token);
        }
    }

    showOffline() {
        this.stop();
        this.forceOffline = true;
        this.provider = this.o.initialProvider;
        this.state = this.readyState();
        this.load();
    }

    async load() {
        if (!this.provider || !this.identity || this.suspended || !this.o.isVisible()) return;
        if (["loading", "loaded", "polar"].includes(this.state)) return;
        this.stop();
        const token = this.generation;
        this.state = "loading";
        this.translate();
        const L = this.o.L;
        try {
            if (!this.offline) {
                const session = await this.o.invoke("start_map_session", { providerId: this.provider.id });
                if (token !== this.generation) {
                    this.o.invoke("end_map_session", { sessionId: session }).catch(() => {});
                    return;
                }
                this.pump.session = session;
            }
            this.pump.token = token;
            const p = this.provider;
            const bounds = L.latLngBounds([-p.maxLatitude, -180], [p.maxLatitude, 180]);
            this.el.canvas.hidden = false;
            this.el.canvas.classList.toggle("offline-map", this.offline);
            this.map = L.map(this.el.canvas, {
                attributionControl: false,
                scrollWheelZoom: true,
                zoomAnimation: false,
                fadeAnimation: false,
                minZoom: p.minZoom,
                maxZoom: p.maxZoom,
                maxBounds: bounds,
                maxBoundsViscosity: 1,
            });
            L.Icon.Default.imagePath = "vendor/leaflet/images/";
            // Leaflet focuses the map on mouse-down and restores only the window's scroll position; inside a
            // scrolled pane that focus would move the map away from under the pointer and lose the click.
            const keyboard = this.map.keyboard;
            if (keyboard && typeof keyboard._onMouseDown === "function") {
                keyboard.disable(); // its listeners are bound when enabled
                keyboard._onMouseDown = function () {
                    if (!this._focused) this._map.getContainer().focus({ preventScroll: true });
                };
                keyboard.enable();
            }
            this.populateMap();
            this.el.back.hidden = false;
            this.observer = new ResizeObserver(() => {
                // Keep the centre: the status line coming and going changes the canvas height, and a fixed
                // top-left corner would move the camera by half of it.
                if (token === this.generation && this.el.canvas.clientWidth > 0) this.map?.invalidateSize({ pan: true, animate: false });
            });
            this.observer.observe(this.el.canvas);
            if (this.offline) {
                // Markers show at once; the world's shapes may still be on their way, and an empty sea with
                // markers looks like a broken map.
                const hint = this.worldHint();
                await drawOffline(this.map, () => this.o.language(), () => token === this.generation, L);
                if (token !== this.generation) return;
                hint.remove();
                this.state = "loaded";
                this.translate();
                // The offline map loads by itself and leaves the focus where it is: taken, it would keep the
                // arrow keys from the lightbox as soon as a photo with a position is shown.
                return;
            }
            this.addTileLayer(token, bounds);
            // Focused with the next frame: asked now, the focus would lay the page out a second time in this
            // task, after the map's first size, markers and list changed it (40 ms with a large library).
            const canvas = this.el.canvas;
            requestAnimationFrame(() => {
                if (token === this.generation) canvas.focus({ preventScroll: true });
            });
            this.translate();
        } catch {
            this.fail(token);
        }
    }

    addTileLayer(token, bounds) {
        const L = this.o.L;
        const view = this;
        const Layer = L.GridLayer.extend({
            createTile(coords, done) {
                const tile = view.doc.createElement("img");
                tile.alt = "";
                const job = {
                    coords: { z: coords.z, x: coords.x, y: coords.y },
                    token,
                    cancelled: false,
                    loaded(url) {
                        if (job.cancelled || token !== view.generation) return;
                        tile.onload = () => done(null, tile);
                        tile.onerror = () => view.fail(token);
                        tile.src = url;
                    },
                    failed() {
                        if (!job.cancelled) view.fail(token);
                    },
                };
                tile.kestrovaJob = job;
                view.pump.add(job);
                return tile;
            },
        });
        const p = this.provider;
        this.layer = new Layer({ tileSize: 256, noWrap: true, keepBuffer: 0, updateWhenIdle: true, bounds, minZoom: p.minZoom, maxZoom: p.maxZoom });
        this.layer.on("tileunload", (event) => {
            if (event.tile?.kestrovaJob) event.tile.kestrovaJob.cancelled = true;
        });
        this.layer.on("loading", () => this.arm(token, 20000));
        this.layer.on("load", () => {
            if (token !== this.generation) return;
            clearTimeout(this.timeout);
            this.state = "loaded";
            this.translate();
        });
        this.layer.addTo(this.map);
    }

    worldHint() {
        const hint = this.doc.createElement("div");
        hint.className = "map-world-loading";
        hint.setAttribute("aria-hidden", "true"); // the status line below says it to assistive technology
        const spinner = this.doc.createElement("span");
        spinner.className = "map-world-loading-spinner";
        const text = this.doc.createElement("span");
        text.textContent = this.o.tr("Weltkarte wird geladen…", "Loading the world map…");
        hint.append(spinner, text);
        this.el.canvas.append(hint);
        return hint;
    }

    arm(token, ms) {
        clearTimeout(this.timeout);
        this.timeout = setTimeout(() => this.fail(token), ms);
    }

    resetViewport() {
        this.map?.setView(this.point, this.provider.initialZoom, { animate: false });
    }

    populateMap() {
        this.resetViewport();
        this.o.L.marker(this.point, { interactive: false, keyboard: false }).addTo(this.map);
    }

    nativePoints() {
        return [this.point];
    }

    selectNativePoint() {}

    async openLink(action) {
        try {
            await this.o.invoke("open_map_link", {
                action,
                providerId: this.offline ? this.o.providerId() : this.provider.id,
                latitude: this.point[0],
                longitude: this.point[1],
            });
        } catch {
            this.state = "linkError";
            this.translate();
        }
    }

    fail(token) {
        if (token !== this.generation) return;
        this.stop();
        this.state = "error";
        this.translate();
        this.el?.load.focus({ preventScroll: true });
    }

    stop() {
        this.generation += 1;
        clearTimeout(this.timeout);
        this.timeout = null;
        this.pump.clear();
        this.observer?.disconnect();
        this.observer = null;
        this.map?.remove();
        this.map = null;
        this.layer = null;
        if (this.el) {
            this.el.canvas.hidden = true;
            this.el.canvas.replaceChildren();
            this.el.canvas.className = "map-canvas";
            this.el.back.hidden = true;
        }
        const session = this.pump.session;
        this.pump.session = null;
        if (session) this.o.invoke("end_map_session", { sessionId: session }).catch(() => {});
    }

    suspend() {
        this.suspended = true;
        if (this.state === "preparing" || !this.identity) return;
        this.stop();
        this.state = this.readyState();
        this.translate();
    }

    resume() {
        this.suspended = false;
        this.loadAutomatically();
    }

    reset() {
        this.stop();
        this.identity = null;
        this.provider = null;
        this.forceOffline = false;
        this.el = null;
        this.host.replaceChildren();
        this.host.hidden = true;
    }

    build() {
        const make = (tag, className, attrs = {}) => {
            const e = this.doc.createElement(tag);
            if (className) e.className = className;
            for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
            return e;
        };
        const button = (className, onClick) => {
            const b = make("button", `secondary-btn ${className}`, { type: "button" });
            b.addEventListener("click", onClick);
            return b;
        };
        const el = {
            heading: make("h3", "map-heading"),
            position: make("div", "map-position"),
            notice: make("p", "map-notice"),
            load: button("map-load", () => this.load()),
            online: button("map-online", () => this.showOnline()),
            offline: button("map-offline", () => this.showOffline()),
            canvas: make("div", "map-canvas", { role: "region", tabindex: "0" }),
            status: make("div", "map-status", { role: "status", "aria-live": "polite" }),
            back: button("map-back", () => this.resetViewport()),
            open: button("map-open", () => this.openLink("position")),
            credit: button("map-credit", () => this.openLink("copyright")),
            privacy: button("map-privacy", () => this.openLink("privacy")),
        };
        el.canvas.hidden = true;
        el.back.hidden = true;
        const actions = make("div", "map-actions");
        actions.append(el.back, el.online, el.offline, el.open);
        const footer = make("div", "map-footer");
        footer.append(el.credit, el.privacy);
        this.host.replaceChildren(el.heading, el.position, el.notice, el.load, el.canvas, el.status, actions, footer);
        this.el = el;
    }

    translate() {
        const el = this.el;
        if (!el) return;
        const t = (pair) => this.tr(pair);
        const offline = this.offline;
        el.heading.textContent = t(["Aufnahmeort", "Capture location"]);
        el.position.textContent = this.formatted;
        el.notice.textContent = offline
            ? t(["Offlinekarte · Länder und ausgewählte Orte. Keine Straßenansicht; keine Kartenverbindung ins Internet.", "Offline map · Countries and selected places. No street detail; no map connection to the internet."])
            : t(["Erst beim Laden erhält der Kartendienst die angezeigte Region und deine IP-Adresse. Bild und Dateiname werden nicht übertragen.", "Loading shares the displayed region and your IP address with the map provider. The image and file name are not sent."]);
        const status = this.state === "error" && offline ? STATUS.offlineError : STATUS[this.state];
        el.status.textContent = status ? t(status) : "";
        el.load.textContent = this.state === "error" ? t(["Erneut laden", "Retry map"]) : t(["Karte laden", "Load map"]);
        el.load.disabled = !this.provider || this.state === "loading" || this.state === "polar";
        el.load.hidden = this.state === "loaded";
        el.online.textContent = this.o.onlineAllowed() ? t(["Onlinekarte anzeigen", "Show online map"]) : t(["Online-Karten erlauben…", "Allow online maps…"]);
        el.online.hidden = !offline;
        el.online.disabled = this.state === "preparing";
        el.offline.textContent = t(["Zur Offlinekarte", "Use offline map"]);
        el.offline.hidden = offline || !this.provider;
        const providerName = offline ? (this.o.providerId() === "apple" ? "Apple Maps" : "OpenStreetMap") : this.provider?.name || t(["Kartendienst", "Map provider"]);
        el.open.textContent = `${t(["Extern öffnen", "Open externally"])} · ${providerName}`;
        el.back.textContent = t(["Zum Aufnahmeort", "Return to capture location"]);
        el.canvas.setAttribute("aria-label", t(["Karte des Aufnahmeorts", "Map of capture location"]));
        el.privacy.textContent = t(["Datenschutz des Kartendienstes", "Map provider privacy"]);
        el.privacy.hidden = offline;
        el.credit.textContent = this.provider?.attribution ?? "";
        el.credit.disabled = offline;
        for (const [selector, pair] of [
            [".leaflet-control-zoom-in", ["Vergrößern", "Zoom in"]],
            [".leaflet-control-zoom-out", ["Verkleinern", "Zoom out"]],
        ]) {
            const b = el.canvas.querySelector(selector);
            if (b) b.title = t(pair);
        }
        this.map?.offlineTranslate?.();
    }
}

globalThis.KestrovaMap = Object.freeze({ coordinates, View });
