// The 3D viewer's rules without DOM or GL: the "KVS1" blob, draw ranges, the camera and its presets, up-axis
// matrices, the stored settings and the statistics. Messages come through the caller's tr.

export const CAMERA_DEFAULTS = Object.freeze({ yaw: -0.65, pitch: 0.32, distance: 4, panX: 0, panY: 0 });
export const PITCH_LIMIT = 1.48;
export const DISTANCE_MIN = 1.7;
export const DISTANCE_MAX = 14;
export const DRAG_RADIANS = 0.008;
export const KEY_PITCH = 0.12;
export const FIELD_OF_VIEW = Math.PI / 4;
export const NEAR = 0.05;
export const FAR = 100;
export const UP_AXIS_PATH_LIMIT = 500;

export const DISPLAY_MODES = Object.freeze(["solid-edges", "solid", "white", "wireframe"]);
export const LIGHTING_MODES = Object.freeze(["normal", "bright", "very-bright"]);
export const BACKGROUNDS = Object.freeze(["studio", "light", "dark"]);
export const UP_AXES = Object.freeze(["auto", "z", "y", "x"]);
export const LIGHTING_PRESETS = Object.freeze({
    normal: { exposure: 1, lift: 0 },
    bright: { exposure: 1.35, lift: 0.06 },
    "very-bright": { exposure: 1.75, lift: 0.12 },
});

// Stored keys with their lists and defaults; a value outside its list reads as the default.
export const SETTINGS = Object.freeze({
    modelViewerDisplayMode: { values: DISPLAY_MODES, fallback: "solid-edges" },
    modelViewerDisplayModeStl: { values: DISPLAY_MODES, fallback: "white" },
    modelViewerLighting: { values: LIGHTING_MODES, fallback: "very-bright" },
    modelViewerBackground: { values: BACKGROUNDS, fallback: "studio" },
});

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function storedSetting(key, value) {
    const rule = SETTINGS[key];
    return rule.values.includes(value) ? value : rule.fallback;
}

export const isStlName = (name) => /\.stl$/i.test(String(name ?? ""));
export const displayModeKey = (name) => (isStlName(name) ? "modelViewerDisplayModeStl" : "modelViewerDisplayMode");

export const nextIn = (list, value) => list[(list.indexOf(value) + 1) % list.length];

// ---- blob ---------------------------------------------------------------------------------------------

const incomplete = (tr) => new Error(tr("Die 3D-Viewerdaten sind unvollständig.", "The 3D viewer data is incomplete."));
const invalidFormat = (tr) => new Error(tr("Das 3D-Viewerformat ist ungültig.", "The 3D viewer format is invalid."));

// The answer as one Uint8Array over the same memory where it can be (an ArrayBuffer or a typed view).
function byteView(bytes) {
    if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
    if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (Array.isArray(bytes)) return Uint8Array.from(bytes);
    return null;
}

// Header and two views into the blob (no copy when the answer is an ArrayBuffer).
export function parseViewerScene(bytes, tr) {
    const data = byteView(bytes);
    if (!data || data.byteLength < 8) throw incomplete(tr);
    const magic = String.fromCharCode(data[0], data[1], data[2], data[3]);
    const headerLength = new DataView(data.buffer, data.byteOffset, 8).getUint32(4, true);
    if (magic !== "KVS1" || 8 + headerLength > data.byteLength) throw invalidFormat(tr);
    let header;
    try {
        header = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(data.subarray(8, 8 + headerLength)));
    } catch {
        throw invalidFormat(tr);
    }
    if (!header || typeof header !== "object" || Array.isArray(header)) throw incomplete(tr);
    const start = Math.ceil((8 + headerLength) / 4) * 4;
    const { vertexByteLength: vertexBytes, indexByteLength: indexBytes } = header;
    if (!Number.isSafeInteger(vertexBytes) || !Number.isSafeInteger(indexBytes) || vertexBytes < 0 || indexBytes < 0) throw incomplete(tr);
    if (start + vertexBytes + indexBytes !== data.byteLength) throw incomplete(tr);
    return {
        ...header,
        vertexBytes: data.subarray(start, start + vertexBytes),
        indexBytes: data.subarray(start + vertexBytes, start + vertexBytes + indexBytes),
    };
}

// The materials a renderer makes: the list, else the single material, else one without material.
export function sceneMaterials(scene) {
    if (Array.isArray(scene.materials) && scene.materials.length > 0) return scene.materials;
    if (scene.material && typeof scene.material === "object") return [scene.material];
    return [null];
}

export const hasTexture = (materials) =>
    materials.some((m) => m && ["baseColorTexture", "normalTexture", "metallicRoughnessTexture"].some((k) => m[k]?.dataBase64));

// Mode, stride and sizes as buildSceneRenderer checks them before any GL object exists.
export function checkSceneData(scene, tr) {
    if (!(scene.vertexBytes instanceof Uint8Array) || !(scene.indexBytes instanceof Uint8Array)) throw incomplete(tr);
    if (scene.primitiveMode !== "triangles" && scene.primitiveMode !== "lines")
        throw new Error(tr("Der 3D-Viewermodus ist ungültig.", "The 3D viewer mode is invalid."));
    const stride = scene.vertexStrideFloats ?? 6;
    if (stride !== 6 && stride !== 8) throw new Error(tr("Das 3D-Vertexformat ist ungültig.", "The 3D vertex format is invalid."));
    const perPrimitive = scene.primitiveMode === "lines" ? 2 : 3;
    if (!Number.isSafeInteger(scene.vertexCount) || !Number.isSafeInteger(scene.primitiveCount)) throw incomplete(tr);
    if (scene.vertexBytes.byteLength !== scene.vertexCount * stride * 4) throw incomplete(tr);
    if (scene.indexBytes.byteLength !== scene.primitiveCount * perPrimitive * 4) throw incomplete(tr);
    return { stride, perPrimitive, indexCount: scene.primitiveCount * perPrimitive };
}

// Ranges of whole triangles covering every index exactly once, in the scene's order.
export function drawRanges(scene, materialCount, indexCount, tr) {
    if (scene.primitiveMode === "lines" || !Array.isArray(scene.drawRanges) || scene.drawRanges.length === 0)
        return [{ materialIndex: 0, firstIndex: 0, indexCount }];
    const bad = () => new Error(tr("Die 3D-Materialbereiche sind ungültig.", "The 3D material ranges are invalid."));
    let total = 0;
    const out = scene.drawRanges.map((r) => {
        const { materialIndex, firstIndex, indexCount: count } = r ?? {};
        if (![materialIndex, firstIndex, count].every(Number.isSafeInteger)) throw bad();
        if (materialIndex < 0 || materialIndex >= materialCount) throw bad();
        if (firstIndex < 0 || firstIndex % 3 !== 0 || count <= 0 || count % 3 !== 0) throw bad();
        if (firstIndex + count > indexCount) throw bad();
        total += count;
        return { materialIndex, firstIndex, indexCount: count };
    });
    if (total !== indexCount) throw bad();
    return out;
}

// Pairs (a, b), (b, c), (c, a) of every triangle.
export function edgeIndices(indices) {
    const out = new Uint32Array((indices.length / 3) * 6);
    for (let t = 0, o = 0; t + 2 < indices.length; t += 3) {
        const a = indices[t], b = indices[t + 1], c = indices[t + 2];
        out[o++] = a; out[o++] = b; out[o++] = b; out[o++] = c; out[o++] = c; out[o++] = a;
    }
    return out;
}

export function decodeBase64(text) {
    const binary = atob(String(text));
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
}

// ---- loads --------------------------------------------------------------------------------------------

export const viewerBudget = (platform) => (platform === "macos" ? 5_000_000 : 2_000_000);
export const coarseBudget = (budget) => Math.min(100_000, budget);
export const shouldRefine = (scene, budget) => scene?.sampled === true && budget > coarseBudget(budget);

// ---- camera -------------------------------------------------------------------------------------------

export const resetCamera = () => ({ ...CAMERA_DEFAULTS });

export function dragRotate(camera, dx, dy) {
    return { ...camera, yaw: camera.yaw + dx * DRAG_RADIANS, pitch: clamp(camera.pitch + dy * DRAG_RADIANS, -PITCH_LIMIT, PITCH_LIMIT) };
}

export function dragPan(camera, dx, dy, canvasHeight) {
    const unit = (2 * camera.distance * Math.tan(Math.PI / 8)) / Math.max(1, canvasHeight);
    return { ...camera, panX: camera.panX + dx * unit, panY: camera.panY - dy * unit };
}

export const wheelZoom = (camera, deltaY) => ({ ...camera, distance: clamp(camera.distance * Math.exp(deltaY * 0.001), DISTANCE_MIN, DISTANCE_MAX) });
export const keyPitch = (camera, sign) => ({ ...camera, pitch: clamp(camera.pitch + sign * KEY_PITCH, -PITCH_LIMIT, PITCH_LIMIT) });
export const keyZoom = (camera, factor) => ({ ...camera, distance: clamp(camera.distance * factor, DISTANCE_MIN, DISTANCE_MAX) });

// The three view controls: their resting label and their two presets.
export const VIEW_PRESETS = Object.freeze([
    { id: "Front", label: ["Vorne", "Front"], items: [
        { label: ["Vorderansicht", "Front view"], yaw: 0, pitch: 0 },
        { label: ["Rückansicht", "Back view"], yaw: Math.PI, pitch: 0 },
    ] },
    { id: "Top", label: ["Oben", "Top"], items: [
        { label: ["Von oben", "Top-down"], yaw: 0, pitch: Math.PI / 2 },
        { label: ["Von unten", "Bottom-up"], yaw: 0, pitch: -Math.PI / 2 },
    ] },
    { id: "Side", label: ["Seite", "Side"], items: [
        { label: ["Linke Seite", "Left side"], yaw: -Math.PI / 2, pitch: 0 },
        { label: ["Rechte Seite", "Right side"], yaw: Math.PI / 2, pitch: 0 },
    ] },
]);

export const applyPreset = (camera, preset) => ({ ...camera, yaw: preset.yaw, pitch: preset.pitch, panX: 0, panY: 0 });

// ---- matrices (column-major, as WebGL takes them) --------------------------------------------------------

export function multiply(a, b) {
    const out = new Float32Array(16);
    for (let c = 0; c < 4; c++)
        for (let r = 0; r < 4; r++) {
            let sum = 0;
            for (let k = 0; k < 4; k++) sum += a[k * 4 + r] * b[c * 4 + k];
            out[c * 4 + r] = sum;
        }
    return out;
}

export const identity = () => new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]);

export function rotationX(a) {
    const c = Math.cos(a), s = Math.sin(a);
    return new Float32Array([1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1]);
}

export function rotationY(a) {
    const c = Math.cos(a), s = Math.sin(a);
    return new Float32Array([c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1]);
}

export const translation = (x, y, z) => new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1]);

export function perspective(fovy, aspect, near, far) {
    const f = 1 / Math.tan(fovy / 2), nf = 1 / (near - far);
    return new Float32Array([f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) * nf, -1, 0, 0, 2 * far * near * nf, 0]);
}

export function orthographic(halfWidth, halfHeight, near, far) {
    const nf = 1 / (near - far);
    return new Float32Array([1 / halfWidth, 0, 0, 0, 0, 1 / halfHeight, 0, 0, 0, 0, 2 * nf, 0, 0, 0, (far + near) * nf, 1]);
}

// Maps of a source axis onto y up: y the identity, z (x, y, z) -> (x, z, -y), x (x, y, z) -> (-y, x, z).
export function axisMatrix(axis) {
    if (axis === "z") return new Float32Array([1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1]);
    if (axis === "x") return new Float32Array([0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]);
    return identity();
}

export function transpose(m) {
    const out = new Float32Array(16);
    for (let c = 0; c < 4; c++) for (let r = 0; r < 4; r++) out[r * 4 + c] = m[c * 4 + r];
    return out;
}

export const sourceAxisOf = (scene) => (["z", "y", "x"].includes(scene?.sourceUpAxis) ? scene.sourceUpAxis : "y");
export const effectiveUpAxis = (choice, source) => (choice === "z" || choice === "y" || choice === "x" ? choice : source);
export const upAxisMatrix = (effective, source) => multiply(axisMatrix(effective), transpose(axisMatrix(source)));
export const nextUpAxis = (effective) => ({ z: "y", y: "x", x: "z" })[effective] ?? "z";

// Model, view-projection and eye for one frame.
export function frameMatrices(camera, { projection, aspect, upAxis, sourceAxis }) {
    const model = multiply(multiply(rotationX(camera.pitch), rotationY(camera.yaw)), upAxisMatrix(effectiveUpAxis(upAxis, sourceAxis), sourceAxis));
    const view = translation(camera.panX, camera.panY, -camera.distance);
    let proj;
    if (projection === "orthographic") {
        const h = camera.distance * Math.tan(Math.PI / 8);
        proj = orthographic(h * aspect, h, NEAR, FAR);
    } else {
        proj = perspective(FIELD_OF_VIEW, aspect, NEAR, FAR);
    }
    return { model, mvp: multiply(multiply(proj, view), model), eye: [-camera.panX, -camera.panY, camera.distance] };
}

// ---- stored up axes -----------------------------------------------------------------------------------

// The stored object as an ordered map (oldest first); unreadable text or values outside z, y, x are dropped.
export function readUpAxisMap(text) {
    let parsed;
    try {
        parsed = JSON.parse(text ?? "{}");
    } catch {
        return new Map();
    }
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return new Map();
    return new Map(Object.entries(parsed).filter(([, v]) => v === "z" || v === "y" || v === "x"));
}

// The choice for a path: the source axis itself or "auto" removes it; otherwise it becomes the newest and
// the oldest beyond the limit go.
export function setUpAxis(map, path, choice, source) {
    const next = new Map(map);
    next.delete(path);
    if (choice !== "auto" && choice !== source && ["z", "y", "x"].includes(choice)) next.set(path, choice);
    while (next.size > UP_AXIS_PATH_LIMIT) next.delete(next.keys().next().value);
    return next;
}

export const upAxisMapText = (map) => JSON.stringify(Object.fromEntries(map));

// ---- labels and statistics ----------------------------------------------------------------------------

export function displayOptionLabel(mode, textured, tr) {
    if (mode === "solid-edges") return textured ? tr("Texturiert + Kanten", "Textured + edges") : tr("Flächen + Kanten", "Shaded + edges");
    if (mode === "solid") return textured ? tr("Texturiert", "Textured") : tr("Flächen", "Shaded");
    if (mode === "white") return tr("Weißes Modell", "White model");
    return tr("Drahtgitter", "Wireframe");
}

export function lightingLabel(mode, tr) {
    if (mode === "normal") return tr("Beleuchtung: Normal", "Lighting: Normal");
    if (mode === "bright") return tr("Beleuchtung: Hell", "Lighting: Bright");
    return tr("Beleuchtung: Sehr hell", "Lighting: Very bright");
}

export function backgroundLabel(mode, tr) {
    if (mode === "light") return tr("Hintergrund: Hell", "Background: Light");
    if (mode === "dark") return tr("Hintergrund: Dunkel", "Background: Dark");
    return tr("Hintergrund: Studio", "Background: Studio");
}

export function upAxisLabel(axis, source, tr) {
    if (axis === "auto") {
        const a = source.toUpperCase();
        return tr(`Ausrichtung: Automatisch (${a} oben)`, `Orientation: Auto (${a} up)`);
    }
    const a = axis.toUpperCase();
    return tr(`Ausrichtung: ${a} oben`, `Orientation: ${a} up`);
}

// Value and label pairs of the statistics line; accent items are marked.
export function statisticsItems(scene, { refining, materials }, tr, locale) {
    const n = (v) => Number(v ?? 0).toLocaleString(locale);
    const lines = scene.primitiveMode === "lines";
    const items = [
        { value: scene.format ? String(scene.format).toUpperCase() : "3D", label: "Format" },
        { value: n(scene.vertexCount), label: tr("Punkte", "Vertices") },
        { value: n(scene.primitiveCount), label: lines ? tr("Linien", "Lines") : tr("Dreiecke", "Triangles") },
    ];
    if (scene.sampled)
        items.push({
            value: n(scene.sourcePrimitiveCount ?? scene.primitiveCount),
            label: lines ? tr("Quelllinien", "Source lines") : tr("Quelldreiecke", "Source triangles"),
            accent: true,
        });
    const real = materials.filter(Boolean);
    const appearance = hasTexture(materials)
        ? tr("Texturiert", "Textured")
        : real.length > 0
          ? `${n(real.length)} ${tr("Materialien", "Materials")}`
          : tr("Neutral", "Neutral");
    items.push({ value: appearance, label: tr("Darstellung", "Appearance") });
    if (refining) items.push({ value: tr("Vorschau", "Preview"), label: tr("Details werden geladen…", "Loading detail…"), accent: true });
    return items;
}

// The gallery's 3D entries and where the shown one stands among them.
export function modelNavigation(files, isModel, shownPath) {
    const models = files.filter(isModel);
    const index = models.findIndex((f) => f.path === shownPath);
    return { models, index };
}
