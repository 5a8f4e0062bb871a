// The offline world map: countries, lakes, rivers and selected cities from the page's own "maps/world.json"
// (Natural Earth), labelled in the page's language. No tiles, fonts or other outside data, and no fallback
// to an online source. Published as KestrovaOfflineMap; the label rules are pure for the node tests.
import { runSliced, runToEnd } from "./sliced.js";

export const provider = Object.freeze({
    id: "offline",
    offline: true,
    name: "Natural Earth",
    minZoom: 1,
    maxZoom: 22,
    initialZoom: 5,
    maxLatitude: 85.05112878,
    attribution: "Made with Natural Earth · Public domain",
});

export const UNAVAILABLE = "offline_map_unavailable";
const MAX_LABELS = 150;

let pending = null;

// One load per page, shared by every map; a failed load is forgotten so the next call fetches again.
export function loadWorld(fetchFn = (url) => fetch(url)) {
    pending ??= (async () => {
        const response = await fetchFn("maps/world.json");
        if (!response.ok) throw new Error(UNAVAILABLE);
        const world = await response.json();
        if (!world || typeof world !== "object" || !["countries", "lakes", "rivers", "cities"].every((k) => Array.isArray(world[k]))) throw new Error(UNAVAILABLE);
        return world;
    })().catch((error) => {
        pending = null;
        throw error?.message === UNAVAILABLE ? error : new Error(UNAVAILABLE);
    });
    return pending;
}

// Starts the shared load ahead of the first map, without a waiting caller: its fetch and parse of 2.7 MB
// would otherwise begin only when a map opens, which then shows water and markers until they end. The
// shapes are projected in later turns (`later`, e.g. an idle callback), a few milliseconds each: in one
// turn it held a page showing a large gallery for up to 200 ms. A map opened half-way finishes the rest.
export function preloadWorld(fetchFn, later = (run) => setTimeout(run, 0)) {
    loadWorld(fetchFn).then(
        (world) => prepareWorld(world, later),
        () => {},
    );
}

// Projects every shape of the world and its rings, in turns of about sliceMs given by later(run).
export function prepareWorld(world, later, { now = () => performance.now(), sliceMs = 8 } = {}) {
    return runSliced(preparation(world), { sliceMs, now, later, deferred: true });
}

function* preparation(world) {
    const { projected, steps } = projection(world);
    while (!steps.next().done) yield;
    for (const { kind } of STYLES) {
        for (const shape of projected[kind]) {
            if (shape.rings) continue;
            const steps = ringSteps(shape);
            let step = steps.next();
            for (; !step.done; step = steps.next()) yield;
            // A paint in between may have projected the shape already: the same numbers.
            shape.rings ??= step.value;
            yield;
        }
    }
}

// Countries before cities, each kind by rank (a stable sort keeps file order within a rank).
export function labelCandidates(world) {
    const finite = (p) => Array.isArray(p) && Number.isFinite(p[0]) && Number.isFinite(p[1]);
    const countries = world.countries
        .map((f) => ({ kind: "country", point: f.properties?.label, props: f.properties ?? {} }))
        .filter((c) => finite(c.point));
    const cities = world.cities
        .map((f) => ({ kind: "city", point: [f.geometry?.coordinates?.[1], f.geometry?.coordinates?.[0]], props: f.properties ?? {} }))
        .filter((c) => finite(c.point));
    const byRank = (a, b) => (a.props.rank ?? 0) - (b.props.rank ?? 0);
    return [...countries.sort(byRank), ...cities.sort(byRank)];
}

// Characters (code points) of a name, kept per candidate: counting by spreading made a short array per
// candidate on every map move.
function characters(candidate, name) {
    if (candidate.counted?.name !== name) candidate.counted = { name, length: [...name].length };
    return candidate.counted.length;
}

// The labels to show at zoom z in a map of width × height: project(point) -> {x, y} in container pixels.
export function placeLabels(candidates, { zoom, width, height, project, language }) {
    const placed = [];
    const boxes = [];
    for (const c of candidates) {
        if (placed.length >= MAX_LABELS) break;
        const rank = c.props.rank ?? 0;
        if (c.kind === "country" && (zoom > 5 || rank > zoom + 1)) continue;
        if (c.kind === "city" && rank > Math.max(1, (zoom - 2) * 2)) continue;
        const name = (language === "de" || language === "ja" ? c.props[language] : null) || c.props.name;
        if (!name) continue;
        const p = project(c.point);
        if (p.x < 20 || p.y < 15 || p.x > width - 20 || p.y > height - 15) continue;
        const text = c.kind === "city" ? `· ${name}` : name;
        const w = Math.min(160, characters(c, name) * 7 + 16);
        const box = { left: p.x - w / 2, right: p.x + w / 2, top: p.y - 10, bottom: p.y + 12 };
        if (boxes.some((b) => box.left < b.right && b.left < box.right && box.top < b.bottom && b.top < box.bottom)) continue;
        boxes.push(box);
        placed.push({ kind: c.kind, text, point: c.point, width: w, candidate: c });
    }
    return placed;
}

const STYLES = [
    { kind: "countries", closed: true, fill: "#e8e7d5", stroke: "#a9b5a2", weight: 0.7, opacity: 1 },
    { kind: "lakes", closed: true, fill: "#badbe5" },
    { kind: "rivers", closed: false, stroke: "#8bbbcf", weight: 0.7, opacity: 0.8 },
];
const MAX_LATITUDE = 85.0511287798;

const DEGREE = Math.PI / 180;
const MERCATOR_Y = 256 / (4 * Math.PI);
const pixelX = (lon) => 256 * (lon / 360 + 0.5);
const pixelY = (lat) => {
    const sin = Math.sin(Math.max(-MAX_LATITUDE, Math.min(MAX_LATITUDE, lat)) * DEGREE);
    return 128 - MERCATOR_Y * Math.log((1 + sin) / (1 - sin));
};

// A position in the 256-pixel world of zoom 0, as the map's spherical Mercator projects it.
export function worldPixel(lon, lat) {
    return [pixelX(lon), pixelY(lat)];
}

function rings(geometry) {
    switch (geometry?.type) {
        case "Polygon":
        case "MultiLineString":
            return geometry.coordinates;
        case "MultiPolygon":
            return geometry.coordinates.flat();
        case "LineString":
            return [geometry.coordinates];
        default:
            return [];
    }
}

const finitePosition = (p) => Number.isFinite(p?.[0]) && Number.isFinite(p?.[1]);

// Every shape with its box in zoom-0 pixels, made once per world; its rings are projected the first time it
// is painted, so a first draw of one region projects only what it shows. A draw then only scales and shifts
// numbers, where one layer per feature turned each position into objects on every zoom.
// The shapes are made one by one (a step each), so the early load can spread them over several turns.
const projections = new WeakMap();
function projection(world) {
    let entry = projections.get(world);
    if (!entry) {
        const projected = {};
        entry = { projected, steps: shapeSteps(world, projected) };
        projections.set(world, entry);
    }
    return entry;
}

export function projectWorld(world) {
    const { projected, steps } = projection(world);
    runToEnd(steps);
    return projected;
}

function* shapeSteps(world, projected) {
    for (const { kind } of STYLES) {
        projected[kind] = [];
        for (const feature of world[kind] ?? []) {
            const source = [];
            let west = Infinity;
            let east = -Infinity;
            let south = Infinity;
            let north = -Infinity;
            for (const ring of rings(feature?.geometry)) {
                if (!Array.isArray(ring)) continue;
                let usable = 0;
                for (const p of ring) {
                    if (!finitePosition(p)) continue;
                    usable += 1;
                    if (p[0] < west) west = p[0];
                    if (p[0] > east) east = p[0];
                    if (p[1] < south) south = p[1];
                    if (p[1] > north) north = p[1];
                }
                if (usable >= 2) source.push(ring);
            }
            if (source.length) projected[kind].push({ source, rings: null, minX: pixelX(west), maxX: pixelX(east), minY: pixelY(north), maxY: pixelY(south) });
            yield;
        }
    }
}

function projectRings(shape) {
    shape.rings = runToEnd(ringSteps(shape));
    return shape.rings;
}

// A shape's rings in zoom-0 pixels, yielding every RING_STEP positions: the largest country has 11,000.
const RING_STEP = 1024;
function* ringSteps(shape) {
    const projected = [];
    for (const ring of shape.source) {
        const xy = new Float64Array(ring.length * 2);
        let n = 0;
        for (let i = 0; i < ring.length; i += 1) {
            const p = ring[i];
            if (i % RING_STEP === RING_STEP - 1) yield;
            if (!finitePosition(p)) continue;
            xy[n++] = pixelX(p[0]);
            xy[n++] = pixelY(p[1]);
        }
        projected.push(n === xy.length ? xy : xy.slice(0, n));
    }
    return projected;
}

// Paints the projected world into ctx, whose units are the map's layer pixels: scale is the zoom's factor
// over zoom 0, origin the map's pixel origin, view the painted area. Shapes outside it are skipped, and so
// is a position less than half a pixel from the last one drawn (its ring's last is always drawn).
export function paintWorld(ctx, projected, { scale, origin, view }) {
    for (const style of STYLES) {
        if (style.fill) ctx.fillStyle = style.fill;
        if (style.stroke) {
            ctx.strokeStyle = style.stroke;
            ctx.lineWidth = style.weight;
            ctx.lineCap = "round";
            ctx.lineJoin = "round";
        }
        for (const shape of projected[style.kind]) {
            if (shape.maxX * scale - origin.x < view.minX || shape.minX * scale - origin.x > view.maxX) continue;
            if (shape.maxY * scale - origin.y < view.minY || shape.minY * scale - origin.y > view.maxY) continue;
            ctx.beginPath();
            for (const xy of shape.rings ?? projectRings(shape)) {
                let lastX = xy[0] * scale - origin.x;
                let lastY = xy[1] * scale - origin.y;
                ctx.moveTo(lastX, lastY);
                const end = xy.length - 2;
                for (let i = 2; i <= end; i += 2) {
                    const x = xy[i] * scale - origin.x;
                    const y = xy[i + 1] * scale - origin.y;
                    if (i < end && Math.abs(x - lastX) < 0.5 && Math.abs(y - lastY) < 0.5) continue;
                    ctx.lineTo(x, y);
                    lastX = x;
                    lastY = y;
                }
                if (style.closed) ctx.closePath();
            }
            if (style.fill) {
                ctx.globalAlpha = 1;
                ctx.fill("evenodd");
            }
            if (style.stroke) {
                ctx.globalAlpha = style.opacity;
                ctx.stroke();
            }
        }
    }
    ctx.globalAlpha = 1;
}

// One canvas renderer without layers of its own: whenever it redraws (after each move, zoom and resize, and
// once when added), it paints the world shapes; the renderer keeps positioning, padding and zoom animation.
const worldCanvases = new WeakMap();
function worldCanvas(L) {
    let WorldCanvas = worldCanvases.get(L);
    if (!WorldCanvas) {
        WorldCanvas = L.Canvas.extend({
            _draw() {
                L.Canvas.prototype._draw.call(this);
                if (!this._map || !this._bounds || !this.kestrovaWorld) return;
                const crs = this._map.options.crs;
                const { min, max } = this._bounds;
                paintWorld(this._ctx, this.kestrovaWorld, {
                    scale: crs.scale(this._zoom) / crs.scale(0),
                    origin: this._map.getPixelOrigin(),
                    view: { minX: min.x, minY: min.y, maxX: max.x, maxY: max.y },
                });
            },
        });
        worldCanvases.set(L, WorldCanvas);
    }
    return WorldCanvas;
}

// Draws the map into a Leaflet map; language() gives "de", "en" or "ja", current() whether it is still wanted.
export async function draw(map, language = () => "en", current = () => true, L = globalThis.L) {
    const world = await loadWorld();
    if (!current()) return;
    const WorldCanvas = worldCanvas(L);
    const renderer = new WorldCanvas({ padding: 0.25 });
    renderer.kestrovaWorld = projectWorld(world);
    renderer.addTo(map);
    // Names lie under every marker: a city's name must not run through a cluster's count.
    const pane = map.getPane("offlineLabels") ?? map.createPane("offlineLabels");
    pane.style.zIndex = "450";
    pane.style.pointerEvents = "none";
    const labels = L.layerGroup().addTo(map);
    const candidates = labelCandidates(world);
    const doc = map.getContainer().ownerDocument;
    // Labels shown, by candidate: one still placed after a move keeps its marker (Leaflet repositions it),
    // so a pan or zoom builds only the labels that came into view.
    const shown = new Map();
    const updateLabels = () => {
        if (!current()) return;
        const size = map.getSize();
        const placed = placeLabels(candidates, {
            zoom: map.getZoom(),
            width: size.x,
            height: size.y,
            project: (point) => map.latLngToContainerPoint(point),
            language: language(),
        });
        const wanted = new Map(placed.map((label) => [label.candidate, label]));
        for (const [candidate, entry] of shown) {
            if (wanted.get(candidate)?.text === entry.text) continue;
            labels.removeLayer(entry.marker);
            shown.delete(candidate);
        }
        for (const label of placed) {
            if (shown.has(label.candidate)) continue;
            const element = doc.createElement("span");
            element.textContent = label.text; // Natural Earth names are text, never markup
            const icon = L.divIcon({
                html: element,
                className: label.kind === "country" ? "offline-country-label" : "offline-city-label",
                iconSize: [label.width, 22],
                iconAnchor: [label.width / 2, 11],
            });
            const marker = L.marker(label.point, { icon, pane: "offlineLabels", interactive: false, keyboard: false }).addTo(labels);
            shown.set(label.candidate, { marker, text: label.text });
        }
    };
    updateLabels();
    map.on("moveend zoomend resize", updateLabels);
    map.offlineTranslate = updateLabels;
}

globalThis.KestrovaOfflineMap = Object.freeze({ provider, draw });
