// File kinds of gallery entries: format categories, kind and path tests, badges, drawn cards and the labels
// of the open actions. Pure: no DOM, texts through the given `tr`.

const freezeList = (list) => Object.freeze([...list]);

export const FORMAT_CATEGORIES = Object.freeze(
    [
        ["photos", "Fotos", "Photos", "◉", "jpg jpeg png gif webp"],
        ["raw", "Kamera-RAW", "Camera RAW", "◌", "cr2 cr3 dng nef nrw arw sr2 srf raf orf rw2 pef srw raw"],
        ["documents", "Dokumente", "Documents", "▤", "pdf doc docx xls xlsx ppt pptx odt ods odp pages numbers key rtf txt md markdown csv tsv epub html htm"],
        ["videos", "Videos", "Videos", "▶", "mov mp4 m4v avi mkv webm mpg mpeg m2v mts m2ts 3gp 3g2 wmv asf flv ogv vob divx qt"],
        ["creative", "Creative-Dateien", "Creative files", "◆", "psd ai indd idml xcf"],
        ["archives", "Archive", "Archives", "▣", "zip tar tgz gz bz2 xz 7z rar"],
        ["fonts", "Schriften", "Fonts", "Aa", "ttf otf ttc otc woff woff2"],
        [
            "code",
            "Quellcode",
            "Source code",
            "⌘",
            "css scss sass less js mjs cjs ts jsx tsx vue svelte py rs swift c h cc cpp cxx hpp hxx m mm go java kt kts cs php rb lua sql graphql gql json jsonc yaml yml toml xml plist gdl dockerfile makefile cmakelists.txt",
        ],
        ["model3d", "3D & CAD", "3D & CAD", "◇", "glb gltf fbx obj stl usd usda usdc usdz dae ply 3ds blend c4d pln pla gsm dxf dwg 3mf ifc kavra kavra-native"],
    ].map(([id, de, en, symbol, list]) => Object.freeze({ id, de, en, symbol, extensions: freezeList(list.split(" ")) })),
);

const category = (id) => new Set(FORMAT_CATEGORIES.find((c) => c.id === id).extensions);
const RAW = category("raw");
const DOCUMENTS = category("documents");
const VIDEOS = category("videos");
const CREATIVE = category("creative");
const ARCHIVES = category("archives");
const FONTS = category("fonts");
const CODE = category("code");
const MODELS = category("model3d");

export const ALL_EXTENSIONS = Object.freeze(new Set(FORMAT_CATEGORIES.flatMap((c) => c.extensions)));
export const EDITABLE_IMAGE_EXTENSIONS = Object.freeze(new Set(["jpg", "jpeg", "png"]));
export const CODE_FILE_NAMES = Object.freeze(new Set(["dockerfile", "makefile", "cmakelists.txt"]));
export const VIEWER_MODEL_EXTENSIONS = Object.freeze(
    new Set(["fbx", "glb", "gltf", "obj", "stl", "dae", "ply", "3ds", "3mf", "dxf", "dwg", "ifc", "kavra", "kavra-native"]),
);

export function stripLeadingSlash(path) {
    const text = String(path ?? "");
    return text.startsWith("/") ? text.slice(1) : text;
}

const extOf = (entry) => String(entry?.fileExtension ?? "").toLowerCase();
const kindIs = (entry, kind) => entry?.fileKind === kind;

export const isDocumentEntry = (e) => kindIs(e, "document");
export const isHtmlEntry = (e) => isDocumentEntry(e) && (extOf(e) === "html" || extOf(e) === "htm");
export const isVideoEntry = (e) => kindIs(e, "video");
export const isRawEntry = (e) => kindIs(e, "image") && RAW.has(extOf(e));
export const isEditableImageEntry = (e) => kindIs(e, "image") && EDITABLE_IMAGE_EXTENSIONS.has(extOf(e));
export const isCreativeEntry = (e) => kindIs(e, "creative") && CREATIVE.has(extOf(e));
export const isCodeEntry = (e) => kindIs(e, "code");
export const isArchiveEntry = (e) => kindIs(e, "archive") && ARCHIVES.has(extOf(e));
export const isFontEntry = (e) => kindIs(e, "font") && FONTS.has(extOf(e));
export const isModelEntry = (e) => kindIs(e, "model3d") && MODELS.has(extOf(e));
export const isViewerModelEntry = (e) => isModelEntry(e) && VIEWER_MODEL_EXTENSIONS.has(extOf(e));
export function isKavraEditableEntry(e, companionStatus) {
    if (companionStatus?.available !== true || !isModelEntry(e)) return false;
    const supported = Array.isArray(companionStatus.supportedExtensions) ? companionStatus.supportedExtensions : [];
    return supported.includes(extOf(e));
}
// The kind's extension set, or true where the kind alone makes a card. One kind read and at most one
// extension test per file: the batch bar runs this over every selected file.
const CARD_KINDS = new Map([
    ["document", true],
    ["video", true],
    ["code", true],
    ["image", RAW],
    ["creative", CREATIVE],
    ["archive", ARCHIVES],
    ["font", FONTS],
    ["model3d", MODELS],
]);
export function isFileCardEntry(e) {
    const card = CARD_KINDS.get(e?.fileKind);
    return card === true || (card !== undefined && card.has(extOf(e)));
}

// The same test for a pass over many files: each kind and extension pair is decided once, since a gallery
// holds only a few. The caller keeps its last pairs apart from the map (see batchFigures).
export function fileCardTest() {
    const decided = new Map();
    return (e) => {
        if (!e) return false;
        let byExtension = decided.get(e.fileKind);
        if (byExtension === undefined) decided.set(e.fileKind, (byExtension = new Map()));
        let card = byExtension.get(e.fileExtension);
        if (card === undefined) byExtension.set(e.fileExtension, (card = isFileCardEntry(e)));
        return card;
    };
}

// ---- path tests ------------------------------------------------------------------------------------------

function lastSegment(path) {
    const parts = String(path ?? "").replace(/\\/g, "/").split("/");
    return parts[parts.length - 1];
}

export function pathExtension(path) {
    const name = lastSegment(path);
    const dot = name.lastIndexOf(".");
    return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export const isRawPath = (p) => RAW.has(pathExtension(p));
export const isDocumentPath = (p) => DOCUMENTS.has(pathExtension(p));
export const isVideoPath = (p) => VIDEOS.has(pathExtension(p));
export const isCreativePath = (p) => CREATIVE.has(pathExtension(p));
export const isArchivePath = (p) => ARCHIVES.has(pathExtension(p));
export const isFontPath = (p) => FONTS.has(pathExtension(p));
export const isModelPath = (p) => MODELS.has(pathExtension(p));
export const isCodePath = (p) => CODE.has(pathExtension(p)) || CODE_FILE_NAMES.has(lastSegment(p).toLowerCase());

const COMPOUND_ARCHIVES = [
    [".tar.gz", "TAR.GZ"],
    [".tar.bz2", "TAR.BZ2"],
    [".tar.xz", "TAR.XZ"],
];

function compoundArchiveLabel(name) {
    const segment = lastSegment(name).toLowerCase();
    return COMPOUND_ARCHIVES.find(([ending]) => segment.endsWith(ending))?.[1] ?? null;
}

export function archiveLabel(name, extension, fallback = "archive") {
    const compound = compoundArchiveLabel(name);
    if (compound) return compound;
    const text = String(extension ?? "") || pathExtension(name) || fallback;
    return text.toUpperCase().slice(0, 10);
}

// The gallery's type badge: the archive label, else the extension, else the word for "file".
export function typeBadge(entry) {
    if (isArchiveEntry(entry)) return archiveLabel(entry.name ?? entry.path, extOf(entry));
    return (extOf(entry) || "Datei").toUpperCase();
}

// ---- labels ----------------------------------------------------------------------------------------------

export function defaultOpenLabel(tr, entry, name = "") {
    if (isVideoEntry(entry)) return name ? tr(`${name} – mit Standardplayer öffnen`, `${name} — open with default player`) : tr("Mit Standardplayer öffnen", "Open with default player");
    if (isRawEntry(entry)) return name ? tr(`${name} – RAW-Datei mit Standardprogramm öffnen`, `${name} — open RAW file with default app`) : tr("RAW-Datei mit Standardprogramm öffnen", "Open RAW file with default app");
    if (isCreativeEntry(entry)) return name ? tr(`${name} – Creative-Datei mit Originalprogramm öffnen`, `${name} — open Creative file with its original app`) : tr("Creative-Datei mit Originalprogramm öffnen", "Open Creative file with its original app");
    if (isArchiveEntry(entry)) return name ? tr(`${name} – Archiv mit Standardprogramm öffnen`, `${name} — open archive with default app`) : tr("Archiv mit Standardprogramm öffnen", "Open archive with default app");
    if (isFontEntry(entry)) return name ? tr(`${name} – Schrift mit Standardprogramm öffnen`, `${name} — open font with default app`) : tr("Schrift mit Standardprogramm öffnen", "Open font with default app");
    if (isCodeEntry(entry)) return name ? tr(`${name} – Quellcode mit Standardprogramm öffnen`, `${name} — open source code with default app`) : tr("Quellcode mit Standardprogramm öffnen", "Open source code with default app");
    if (isModelEntry(entry)) return name ? tr(`${name} – 3D-Datei mit Standardprogramm öffnen`, `${name} — open 3D file with default app`) : tr("3D-Datei mit Standardprogramm öffnen", "Open 3D file with default app");
    if (isHtmlEntry(entry)) return name ? tr(`${name} – im Standardbrowser öffnen`, `${name} — open in default browser`) : tr("Im Standardbrowser öffnen", "Open in default browser");
    return name ? tr(`${name} – mit Standardprogramm öffnen`, `${name} — open with default app`) : tr("Mit Standardprogramm öffnen", "Open with default app");
}

export function externalOpenLabel(tr, name = "") {
    return name ? tr(`${name} – extern öffnen …`, `${name} — open externally…`) : tr("Extern öffnen …", "Open externally…");
}

export function primaryActionTitle(tr, entry, name = "") {
    if (isVideoEntry(entry)) return name ? tr(`${name} – in Kestrova abspielen`, `${name} — play in Kestrova`) : tr("In Kestrova abspielen", "Play in Kestrova");
    if (isArchiveEntry(entry)) return externalOpenLabel(tr, name);
    if (isViewerModelEntry(entry)) return name ? tr(`${name} – in Kestrova öffnen`, `${name} — open in Kestrova`) : tr("In Kestrova öffnen", "Open in Kestrova");
    return defaultOpenLabel(tr, entry, name);
}

export function primaryActionBadge(tr, entry) {
    if (isVideoEntry(entry)) return "▶";
    if (isViewerModelEntry(entry)) return "Kestrova";
    if (isArchiveEntry(entry)) return tr("Öffnen …", "Open…");
    if (isCreativeEntry(entry)) return tr("Original-App", "Original app");
    if (isHtmlEntry(entry)) return tr("Standardbrowser", "Default browser");
    return tr("Standard-App", "Default app");
}

// There is no Finder here: files are revealed in the desktop's file manager.
export function revealLabel(tr) {
    return tr("Im Dateimanager anzeigen", "Show in file manager");
}

const NO_DEFAULT_APP = ["kein standardprogramm", "keine standard-app", "no default app", "no default program", "no application", "weder eine ios-vorschau noch eine passende app"];

export function isMissingDefaultAppError(error) {
    const text = String(error ?? "").toLowerCase();
    return NO_DEFAULT_APP.some((needle) => text.includes(needle));
}

// ---- drawn cards -----------------------------------------------------------------------------------------

const XML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
// Labels come from file names: escaped before they enter the SVG text.
const xml = (text) => String(text).replace(/[&<>"']/g, (c) => XML_ESCAPES[c]);

const CREATIVE_COLOURS = {
    psd: ["PSD", "#0e2339", "#164366", "#31a8ff"],
    ai: ["AI", "#341905", "#693005", "#ff9a00"],
    indd: ["INDD", "#360c23", "#69123f", "#ff3366"],
    idml: ["IDML", "#2b133e", "#5b2670", "#de5cb4"],
    xcf: ["XCF", "#252520", "#4b4d3d", "#ad9f71"],
};
const CREATIVE_OTHER = ["CREATIVE", "#222730", "#4c5563", "#aeb8c7"];

const CODE_COLOURS = {
    py: "#3776ab", rs: "#de6d4a", swift: "#f26939", js: "#f0d24b", mjs: "#f0d24b", cjs: "#f0d24b", ts: "#3178c6", tsx: "#3178c6",
    go: "#41bed3", css: "#b84cc7", scss: "#b84cc7", json: "#5bb889", yaml: "#5bb889", yml: "#5bb889", toml: "#5bb889",
    sql: "#d365a2", graphql: "#d365a2", gql: "#d365a2",
};

const svg = (w, h, body) =>
    `data:image/svg+xml;charset=utf-8,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">${body}</svg>`)}`;
const vgrad = (id, a, b) => `<defs><linearGradient id="${id}" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${a}"/><stop offset="1" stop-color="${b}"/></linearGradient></defs>`;
const dgrad = (id, stops) =>
    `<defs><linearGradient id="${id}" x1="0" y1="0" x2="1" y2="1">${stops.map((c, i) => `<stop offset="${i / (stops.length - 1)}" stop-color="${c}"/>`).join("")}</linearGradient></defs>`;
const text = (x, y, label, { size = 40, fill = "#fff", anchor = "start" } = {}) =>
    `<text x="${x}" y="${y}" font-family="sans-serif" font-weight="700" font-size="${size}" fill="${fill}" text-anchor="${anchor}">${xml(label)}</text>`;

function documentCard(ext) {
    const label = ext.toUpperCase().slice(0, 8) || "DATEI";
    const lines = [0, 1, 2, 3].map((i) => `<rect x="150" y="${250 + i * 40}" width="${210 - (i % 2) * 60}" height="14" rx="7" fill="#c9c9c9"/>`).join("");
    return svg(512, 512, `<rect width="512" height="512" fill="#eeeae1"/><rect x="116" y="72" width="280" height="368" rx="18" fill="#fff"/><rect x="116" y="72" width="280" height="110" rx="18" fill="#5b6b7c"/>${lines}${text(256, 142, label, { anchor: "middle" })}`);
}

function htmlCard(ext) {
    const label = ext.toUpperCase() || "HTML";
    const dots = [0, 1, 2].map((i) => `<circle cx="${110 + i * 24}" cy="118" r="7" fill="#fff"/>`).join("");
    const tiles = [0, 1, 2].map((i) => `<rect x="${100 + i * 108}" y="300" width="94" height="80" rx="10" fill="#fff"/>`).join("");
    return svg(512, 512, `${dgrad("g", ["#dff3f3", "#ebe3fb", "#f8e4ed"])}${vgrad("h", "#6f60d9", "#39b8c4")}<rect width="512" height="512" fill="url(#g)"/><rect x="84" y="96" width="344" height="310" rx="16" fill="#f7f7fb"/><rect x="84" y="96" width="344" height="44" rx="16" fill="#2a2d3a"/>${dots}<rect x="190" y="108" width="220" height="20" rx="10" fill="#555a6e"/><rect x="100" y="156" width="312" height="128" rx="10" fill="url(#h)"/>${tiles}${text(440, 470, label, { anchor: "end", fill: "#2a2d3a" })}`);
}

function rawCard(ext) {
    const label = `${ext.toUpperCase() || "RAW"} · RAW`;
    return svg(512, 512, `${vgrad("g", "#222b44", "#376f6f")}<rect width="512" height="512" fill="url(#g)"/><rect x="96" y="110" width="320" height="230" rx="12" fill="none" stroke="#fff" stroke-width="10"/><circle cx="340" cy="170" r="26" fill="#f3c969"/><path d="M106 330l90-110 80 90 50-50 80 70z" fill="#8fd3b7"/><rect x="380" y="400" width="84" height="60" rx="12" fill="#d8453b"/><circle cx="422" cy="430" r="16" fill="#fff"/>${text(48, 470, label)}`);
}

function creativeCard(ext) {
    const [name, start, end, accent] = CREATIVE_COLOURS[ext] ?? CREATIVE_OTHER;
    const pages = [0, 1, 2].map((i) => `<rect x="${150 + i * 24}" y="${150 + i * 24}" width="200" height="260" rx="14" fill="#fff" opacity="${0.5 + i * 0.25}"/>`).join("");
    return svg(512, 512, `${vgrad("g", start, end)}<rect width="512" height="512" fill="url(#g)"/>${pages}<rect x="220" y="240" width="140" height="50" rx="8" fill="${accent}"/><rect x="320" y="330" width="40" height="40" rx="6" fill="${accent}"/>${text(40, 80, `${name} · CREATIVE`, { size: 34 })}`);
}

function archiveCard(path) {
    // The card names only the compound endings; a plain .zip reads ARCHIVE (its badge says ZIP).
    const label = compoundArchiveLabel(path) ?? "ARCHIVE";
    const pages = [0, 1, 2].map((i) => `<rect x="${140 + i * 20}" y="${130 + i * 20}" width="220" height="280" rx="14" fill="#e8ebef" opacity="${0.6 + i * 0.2}"/>`).join("");
    const teeth = Array.from({ length: 9 }, (_, i) => `<rect x="${i % 2 ? 270 : 250}" y="${190 + i * 22}" width="20" height="12" fill="#3b3024"/>`).join("");
    return svg(512, 512, `${vgrad("g", "#1f2a3a", "#4a5360")}<rect width="512" height="512" fill="url(#g)"/>${pages}<rect x="250" y="170" width="40" height="240" fill="#8a6a43"/>${teeth}<rect x="256" y="400" width="28" height="44" rx="8" fill="#e2b54f"/><rect x="36" y="40" width="${Math.max(120, label.length * 26 + 40)}" height="64" rx="12" fill="#e2b54f"/>${text(56, 86, label, { fill: "#1f2a3a" })}`);
}

function fontCard(ext) {
    const label = ext.toUpperCase().slice(0, 8) || "FONT";
    return svg(512, 512, `${dgrad("g", ["#efeaf4", "#d8cce2"])}<rect width="512" height="512" fill="url(#g)"/><rect x="96" y="96" width="320" height="320" rx="22" fill="#fff"/><rect x="96" y="96" width="320" height="64" rx="22" fill="#674c86"/><text x="256" y="350" font-family="serif" font-size="170" fill="#2b2233" text-anchor="middle">Aa</text><rect x="180" y="430" width="152" height="50" rx="25" fill="#674c86"/>${text(256, 466, label, { size: 28, anchor: "middle" })}`);
}

const PLAN_FORMATS = new Set(["pln", "pla", "dxf", "dwg"]);

function modelCard(ext) {
    const plan = PLAN_FORMATS.has(ext);
    const label = `${ext.toUpperCase().slice(0, 8) || "3D"} · ${plan ? "CAD" : "3D"}`;
    const grid = Array.from({ length: 7 }, (_, i) => `<line x1="${56 + i * 67}" y1="512" x2="${206 + i * 17}" y2="330" stroke="#3c4a68"/>`).join("");
    const figure = plan
        ? `<path d="M140 160h232v200H140zM140 260h110M300 160v120" fill="none" stroke="#41d3cb" stroke-width="8"/><rect x="320" y="300" width="30" height="30" fill="#d9aa4e"/>`
        : `<path d="M196 190l60-34 60 34v76l-60 34-60-34zM196 190l60 34 60-34M256 224v76" fill="none" stroke="#7fe3ff" stroke-width="8"/>`;
    return svg(512, 512, `${vgrad("g", "#0f1625", "#27334d")}<rect width="512" height="512" fill="url(#g)"/>${grid}${figure}<path d="M60 460h40M60 460v-40" stroke="#d9aa4e" stroke-width="6"/>${text(456, 90, label, { anchor: "end", size: 34 })}`);
}

const CODE_WIDTHS = [280, 190, 310, 150, 250, 215, 295, 175];

function codeCard(path) {
    const ext = pathExtension(path);
    const name = lastSegment(path).toLowerCase();
    const label = (CODE.has(ext) ? ext : CODE_FILE_NAMES.has(name) ? name : "code").toUpperCase().slice(0, 12);
    const colour = CODE_COLOURS[ext] ?? "#67b6e2";
    const palette = [colour, "#c1cbe0", "#7e93b5"];
    const lines = CODE_WIDTHS.map((w, i) => `<rect x="${140 + (i % 3 === 2 ? 30 : 0)}" y="${170 + i * 30}" width="${w - 40}" height="12" rx="6" fill="${palette[i % 3]}"/>`).join("");
    const dots = [0, 1, 2].map((i) => `<circle cx="${104 + i * 22}" cy="120" r="7" fill="#56617a"/>`).join("");
    return svg(512, 512, `${vgrad("g", "#141b2b", "#262f43")}<rect width="512" height="512" fill="url(#g)"/><rect x="80" y="96" width="352" height="330" rx="16" fill="#0d1220"/>${dots}<rect x="80" y="150" width="44" height="276" fill="#161d2e"/>${lines}<rect x="150" y="440" width="212" height="48" rx="24" fill="${colour}"/>${text(256, 474, label, { anchor: "middle", size: 26, fill: "#0d1220" })}`);
}

function videoCard(ext) {
    const label = ext.toUpperCase().slice(0, 8) || "VIDEO";
    return svg(512, 288, `<rect width="512" height="288" fill="#20282c"/><rect width="512" height="34" fill="#111618"/><rect y="254" width="512" height="34" fill="#111618"/><path d="M226 104l70 40-70 40z" fill="#fff"/><rect x="60" y="220" width="200" height="6" rx="3" fill="#2bb3a3"/>${text(470, 238, label, { anchor: "end", size: 28 })}`);
}

// A picture whose file cannot be decoded (empty, cut short, not what its name says): a picture frame
// with a crossed-out corner and the extension.
function unreadableImageCard(ext) {
    const label = ext.toUpperCase().slice(0, 8) || "BILD";
    return svg(512, 512, `<rect width="512" height="512" fill="#e9e7e3"/><rect x="120" y="120" width="272" height="228" rx="18" fill="#fff" stroke="#b9b4ab" stroke-width="8"/><path d="M150 318l70-76 52 56 34-34 56 54" fill="none" stroke="#b9b4ab" stroke-width="10" stroke-linejoin="round"/><circle cx="318" cy="182" r="22" fill="#d3cec5"/><path d="M340 300l60 60M400 300l-60 60" stroke="#b0564c" stroke-width="12" stroke-linecap="round"/><rect x="176" y="396" width="160" height="48" rx="24" fill="#8a847a"/>${text(256, 430, label, { anchor: "middle", size: 26 })}`);
}

// The card a tile shows once neither its thumbnail nor its file could be shown.
export function failedPreviewCardFor(path) {
    return previewCardFor(path) ?? unreadableImageCard(pathExtension(path));
}

export function previewCardFor(path) {
    const ext = pathExtension(path);
    if (isRawPath(path)) return rawCard(ext);
    if (isModelPath(path)) return modelCard(ext);
    if (isCreativePath(path)) return creativeCard(ext);
    if (isArchivePath(path)) return archiveCard(path);
    if (isFontPath(path)) return fontCard(ext);
    if (isCodePath(path)) return codeCard(path);
    if (isVideoPath(path)) return videoCard(ext);
    if (/\.html?$/i.test(String(path ?? ""))) return htmlCard(ext);
    if (isDocumentPath(path)) return documentCard(ext);
    return null;
}
