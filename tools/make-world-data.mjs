// Writes the offline world map's files web/maps/world.json, NOTICE.txt and manifest.json from the Natural
// Earth 1:50m GeoJSON files, deterministically (the same inputs give the same bytes). The outputs are
// committed, so a clone builds without the sources.
// Run: node tools/make-world-data.mjs [SOURCE_DIR [OUTPUT_DIR]]
// (defaults: $KESTROVA_WORLD_DATA or ../shared/data/world beside the repository, and web/maps).
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const DEFAULT_SOURCE = process.env.KESTROVA_WORLD_DATA ?? path.resolve(REPO, "../shared/data/world");
export const DEFAULT_OUTPUT = path.join(REPO, "web/maps");

export const INPUTS = Object.freeze({
    countries: { file: "ne_50m_admin_0_countries.geojson", release: "5.1.1" },
    lakes: { file: "ne_50m_lakes.geojson", release: "5.x" },
    rivers: { file: "ne_50m_rivers_lake_centerlines.geojson", release: "5.x" },
    cities: { file: "ne_50m_populated_places.geojson", release: "5.0.x" },
});

const round = (v) => Math.round(v * 1000) / 1000 + 0; // + 0 turns -0 into 0

// Rounded positions without consecutive repeats.
export function line(positions) {
    const out = [];
    for (const p of positions ?? []) {
        if (!Array.isArray(p) || !Number.isFinite(p[0]) || !Number.isFinite(p[1])) continue;
        const q = [round(p[0]), round(p[1])];
        const last = out.at(-1);
        if (!last || last[0] !== q[0] || last[1] !== q[1]) out.push(q);
    }
    return out;
}

// Rings under 4 positions are dropped; a polygon whose outer ring went is dropped with its holes.
export function polygon(rings) {
    const kept = [];
    for (const [i, ring] of (rings ?? []).entries()) {
        const r = line(ring);
        if (r.length < 4) {
            if (i === 0) return null;
            continue;
        }
        kept.push(r);
    }
    return kept.length ? kept : null;
}

function polygons(geometry) {
    if (geometry?.type === "Polygon") return [polygon(geometry.coordinates)].filter(Boolean);
    if (geometry?.type === "MultiPolygon") return geometry.coordinates.map(polygon).filter(Boolean);
    return [];
}

const feature = (geometry, properties = {}) => ({ type: "Feature", geometry, properties });
const text = (v) => (typeof v === "string" ? v : "");

export function countries(source) {
    const out = [];
    for (const f of source.features) {
        const parts = polygons(f.geometry);
        if (!parts.length) continue;
        const p = f.properties;
        const geometry = parts.length === 1 ? { type: "Polygon", coordinates: parts[0] } : { type: "MultiPolygon", coordinates: parts };
        out.push(feature(geometry, { name: text(p.NAME_EN), de: text(p.NAME_DE), ja: text(p.NAME_JA), label: [round(p.LABEL_Y), round(p.LABEL_X)], rank: p.LABELRANK }));
    }
    return out;
}

// Every lake polygon is a Polygon feature of its own.
export function lakes(source) {
    return source.features.flatMap((f) => polygons(f.geometry).map((coordinates) => feature({ type: "Polygon", coordinates })));
}

export function rivers(source) {
    const out = [];
    for (const f of source.features) {
        const g = f.geometry;
        const parts = (g?.type === "MultiLineString" ? g.coordinates : g?.type === "LineString" ? [g.coordinates] : []).map(line).filter((l) => l.length >= 2);
        if (parts.length) out.push(feature({ type: "MultiLineString", coordinates: parts }));
    }
    return out;
}

export function cities(source) {
    const out = [];
    for (const f of source.features) {
        const c = f.geometry?.type === "Point" ? f.geometry.coordinates : null;
        if (!c || !Number.isFinite(c[0]) || !Number.isFinite(c[1])) continue;
        const p = f.properties;
        out.push(feature({ type: "Point", coordinates: [round(c[0]), round(c[1])] }, { name: text(p.NAME_EN), de: text(p.NAME_DE), ja: text(p.NAME_JA), rank: p.SCALERANK }));
    }
    return out;
}

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

export function build(sourceDir) {
    const raw = {};
    const parsed = {};
    for (const [key, { file }] of Object.entries(INPUTS)) {
        raw[key] = readFileSync(path.join(sourceDir, file));
        parsed[key] = JSON.parse(raw[key].toString("utf8"));
    }
    const world = {
        countries: countries(parsed.countries),
        lakes: lakes(parsed.lakes),
        rivers: rivers(parsed.rivers),
        cities: cities(parsed.cities),
    };
    const worldText = `${JSON.stringify(world)}\n`;
    const manifest = {
        source: "Natural Earth",
        license: "Public domain",
        scale: "1:50m",
        precision: 0.001,
        inputs: Object.entries(INPUTS).map(([key, { file, release }]) => ({ name: file, release, sha256: sha256(raw[key]) })),
        output: { name: "world.json", sha256: sha256(worldText) },
        counts: Object.fromEntries(Object.entries(world).map(([k, v]) => [k, v.length])),
    };
    const notice = [
        "Offline world map of Kestrova",
        "",
        "Made with Natural Earth. Free vector and raster map data @ naturalearthdata.com.",
        "",
        "Sources (1:50m): admin-0 countries release 5.1.1; populated places release 5.0.x; lakes and rivers",
        "with lake centre lines release 5.x. Positions rounded to 0.001 degrees, repeated positions and",
        "degenerate rings and lines removed.",
        "",
        "Natural Earth data is in the public domain: no permission is needed to use, modify or distribute it.",
        "",
        "This is an overview map: it shows countries, lakes, rivers and selected places, no streets. Its",
        "boundaries are those of the source data and are no statement on disputed territories.",
        "",
    ].join("\n");
    return { "world.json": worldText, "manifest.json": `${JSON.stringify(manifest, null, 2)}\n`, "NOTICE.txt": notice };
}

function main([sourceDir = DEFAULT_SOURCE, outputDir = DEFAULT_OUTPUT]) {
    const files = build(sourceDir);
    mkdirSync(outputDir, { recursive: true });
    for (const [name, content] of Object.entries(files)) writeFileSync(path.join(outputDir, name), content);
    const { counts } = JSON.parse(files["manifest.json"]);
    console.log(`world.json: ${Buffer.byteLength(files["world.json"])} bytes, ${JSON.stringify(counts)}`);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) main(process.argv.slice(2));
