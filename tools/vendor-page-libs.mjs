// Copies the page's map libraries from node_modules (pinned in package-lock.json) into web/vendor/, each
// with its LICENSE and a PROVENANCE.md naming the package, version, licence and the lock file's integrity.
// The copies are committed: the page is embedded at build time without npm.
// Run after `npm ci`: node tools/vendor-page-libs.mjs
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

export const VENDOR = Object.freeze([
    {
        folder: "leaflet",
        package: "leaflet",
        license: "LICENSE",
        files: [
            ["dist/leaflet.js", "leaflet.js"],
            ["dist/leaflet.js.map", "leaflet.js.map"],
            ["dist/leaflet.css", "leaflet.css"],
            ...["marker-icon.png", "marker-icon-2x.png", "marker-shadow.png", "layers.png", "layers-2x.png"].map((f) => [`dist/images/${f}`, `images/${f}`]),
        ],
    },
    {
        folder: "leaflet-markercluster",
        package: "leaflet.markercluster",
        license: "MIT-LICENCE.txt",
        files: [
            ["dist/leaflet.markercluster.js", "leaflet.markercluster.js"],
            ["dist/leaflet.markercluster.js.map", "leaflet.markercluster.js.map"],
            ["dist/MarkerCluster.css", "MarkerCluster.css"],
            ["dist/MarkerCluster.Default.css", "MarkerCluster.Default.css"],
        ],
    },
]);

export function provenance(entry, manifest, lock) {
    const locked = lock.packages?.[`node_modules/${entry.package}`] ?? {};
    const author = typeof manifest.author === "string" ? manifest.author : (manifest.author?.name ?? "");
    return [
        `# ${entry.package} ${manifest.version}`,
        "",
        "Copied unchanged from the npm package by tools/vendor-page-libs.mjs.",
        "",
        `- package: ${entry.package}`,
        `- version: ${manifest.version}`,
        `- license: ${manifest.license}`,
        ...(author ? [`- author: ${author}`] : []),
        `- integrity: ${locked.integrity ?? ""}`,
        `- files: ${entry.files.map(([from]) => from).join(", ")}`,
        "",
    ].join("\n");
}

function main() {
    const lock = JSON.parse(readFileSync(path.join(REPO, "package-lock.json"), "utf8"));
    for (const entry of VENDOR) {
        const from = path.join(REPO, "node_modules", entry.package);
        const to = path.join(REPO, "web/vendor", entry.folder);
        rmSync(to, { recursive: true, force: true });
        for (const [source, target] of entry.files) {
            mkdirSync(path.dirname(path.join(to, target)), { recursive: true });
            copyFileSync(path.join(from, source), path.join(to, target));
        }
        copyFileSync(path.join(from, entry.license), path.join(to, "LICENSE"));
        const manifest = JSON.parse(readFileSync(path.join(from, "package.json"), "utf8"));
        writeFileSync(path.join(to, "PROVENANCE.md"), provenance(entry, manifest, lock));
    }
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) main();
