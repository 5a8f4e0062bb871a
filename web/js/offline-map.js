// The offline world map: countries, lakes, rivers and selected cities from the page's own "maps/world.json"
// (Natural Earth), labelled in the page's language. No tiles, fonts or other outside data, and no fallback
// to an online source. Published as KestrovaOfflineMap; the label rules are pure for the node tests.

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

// Draws the map into a Leaflet map; language() gives "de", "en" or "ja", current() whether it is still wanted.
export async function draw(map, language = () => "en", current = () => true, L = globalThis.L) {
    const world = await loadWorld();
    if (!current()) return;
    const renderer = L.canvas({ padding: 0.25 });
    const shapes = (features, style) => L.geoJSON(features, { renderer, interactive: false, smoothFactor: 1.5, style }).addTo(map);
    shapes(world.countries, { color: "#a9b5a2", weight: 0.7, fillColor: "#e8e7d5", fillOpacity: 1 });
    shapes(world.lakes, { stroke: false, fillColor: "#badbe5", fillOpacity: 1 });
    shapes(world.rivers, { color: "#8bbbcf", weight: 0.7, opacity: 0.8, fill: false });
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
