// The image editor's pure arithmetic: the tone curve and colour mapping the native export uses as well, the
// geometry of fine rotation and vertical perspective, output sizes and crop rectangles. No DOM, so node can
// check it against the same table of colours the native cube test reads.

export const TONE_KEYS = ["brightness", "contrast", "saturation", "shadows", "highlights"];
export const EPSILON = 0.0001;

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
export const clamp = (v, low, high) => Math.min(high, Math.max(low, v));

function smoothstep(a, b, v) {
    const s = clamp01((v - a) / (b - a));
    return s * s * (3 - 2 * s);
}

export function toneActive(p) {
    return TONE_KEYS.some((key) => Math.abs(Number(p?.[key]) || 0) >= EPSILON);
}

// T(Y): the tone curve of luma.
export function toneCurve(Y, p) {
    const t = clamp01(Y);
    const ws = smoothstep(0, 0.12, t) * (1 - smoothstep(0.25, 0.7, t));
    let wh = 0;
    if (t > 0.35) {
        const s = Math.sin(Math.PI * clamp01((t - 0.35) / 0.65));
        wh = s * s;
    }
    const b = p.brightness || 0;
    const sh = p.shadows || 0;
    const hi = p.highlights || 0;
    const brightness = b >= 0 ? b * 0.45 * (1 - t) : b * 0.45 * t;
    const shadows = sh >= 0 ? sh * 0.24 * (1 - t) * ws : sh * 0.42 * t * ws;
    const highlights = hi * (hi >= 0 ? 0.14 : 0.2) * 0.65 * wh;
    const f = clamp01(t + brightness + shadows + highlights);
    return clamp01(f - (p.contrast || 0) * 0.12 * Math.sin(2 * Math.PI * f));
}

export function saturationFactor(p) {
    const s = p.saturation || 0;
    return s >= 0 ? 1 + 0.75 * s : 1 + s;
}

// One colour (channels 0..1) through the curve, saturation and the gamut scale; answers channels 0..1.
export function toneColour(r, g, b, p, T = null) {
    const Y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const t = T ?? toneCurve(Y, p);
    const S = saturationFactor(p);
    const c = [(r - Y) * S, (g - Y) * S, (b - Y) * S];
    let k = 1;
    for (const v of c) {
        if (v > 0.000001) k = Math.min(k, (1 - t) / v);
        else if (v < -0.000001) k = Math.min(k, t / -v);
    }
    k = clamp01(k);
    return c.map((v) => clamp01(t + v * k));
}

// The curve tabulated over luma, read with linear interpolation: within far less than 1/255 of the formula
// and an order of magnitude cheaper than two sines per pixel.
const CURVE_STEPS = 2048;
export function curveTable(p) {
    const table = new Float32Array(CURVE_STEPS + 1);
    for (let i = 0; i <= CURVE_STEPS; i++) table[i] = toneCurve(i / CURVE_STEPS, p);
    return table;
}

// RGBA bytes from `source` into `target` (the same length); alpha is copied. All values at 0 copy the pixels.
export function applyTone(source, target, p, table = null) {
    if (!toneActive(p)) {
        target.set(source);
        return;
    }
    const curve = table ?? curveTable(p);
    const S = saturationFactor(p);
    const wr = 0.2126 / 255;
    const wg = 0.7152 / 255;
    const wb = 0.0722 / 255;
    for (let i = 0; i < source.length; i += 4) {
        const R = source[i];
        const G = source[i + 1];
        const B = source[i + 2];
        const Y = wr * R + wg * G + wb * B;
        const x = Y * CURVE_STEPS;
        const j = x | 0;
        const T = j >= CURVE_STEPS ? curve[CURVE_STEPS] : curve[j] + (curve[j + 1] - curve[j]) * (x - j);
        const cr = (R / 255 - Y) * S;
        const cg = (G / 255 - Y) * S;
        const cb = (B / 255 - Y) * S;
        let k = 1;
        if (cr > 0.000001) k = Math.min(k, (1 - T) / cr);
        else if (cr < -0.000001) k = Math.min(k, T / -cr);
        if (cg > 0.000001) k = Math.min(k, (1 - T) / cg);
        else if (cg < -0.000001) k = Math.min(k, T / -cg);
        if (cb > 0.000001) k = Math.min(k, (1 - T) / cb);
        else if (cb < -0.000001) k = Math.min(k, T / -cb);
        if (k < 0) k = 0;
        // Uint8ClampedArray rounds and clamps on store.
        target[i] = (T + cr * k) * 255;
        target[i + 1] = (T + cg * k) * 255;
        target[i + 2] = (T + cb * k) * 255;
        target[i + 3] = source[i + 3];
    }
}

// ---- geometry ---------------------------------------------------------------------------------------------

export function fineRotationSize(width, height, degrees) {
    const a = Math.abs(Number(degrees) || 0);
    if (a < EPSILON || width <= 1 || height <= 1) return { width, height };
    const phi = (a * Math.PI) / 180;
    const s = Math.min(width / (width * Math.cos(phi) + height * Math.sin(phi)), height / (width * Math.sin(phi) + height * Math.cos(phi)));
    return { width: Math.max(1, Math.round(width * s)), height: Math.max(1, Math.round(height * s)) };
}

export function perspectiveInset(v) {
    return 0.42 * Math.abs(clamp(Number(v) || 0, -1, 1)) ** 1.35;
}

export function heightFactor(v) {
    return Math.abs(Number(v) || 0) < EPSILON ? 1 : 1 / (1 - perspectiveInset(v));
}

// The corrected picture's size: turned, then made taller by the perspective correction.
export function correctedSize(width, height, p) {
    const turned = fineRotationSize(width, height, p.rotationDegrees);
    if (Math.abs(p.verticalPerspective || 0) < EPSILON) return turned;
    return { width: turned.width, height: Math.max(1, Math.round(turned.height * heightFactor(p.verticalPerspective))) };
}

export function cropOutputSize(corrected, crop) {
    return { width: Math.max(1, Math.round(corrected.width * crop.width)), height: Math.max(1, Math.round(corrected.height * crop.height)) };
}

// Output row `row` of `rows` for perspective v: the source row and the strip of it stretched over the row.
export function perspectiveRow(row, rows, v, sourceWidth, sourceHeight) {
    const q = perspectiveInset(v);
    const m = row / Math.max(1, rows - 1);
    const b = v > 0 ? m : 1 - m;
    const p = 1 - 2 * q * b;
    const y = ((1 - 2 * q) * b) / p;
    const span = Math.max(1, sourceHeight - 1);
    return {
        sourceY: (v > 0 ? y : 1 - y) * span,
        sourceX: ((q * (1 - b)) / p) * sourceWidth,
        sourceWidth: Math.max(1, ((1 - 2 * q) / p) * sourceWidth),
    };
}

// ---- crop -------------------------------------------------------------------------------------------------

export const CROP_ASPECTS = { square: 1, "four-three": 4 / 3, "sixteen-nine": 16 / 9 };

export function cropAspect(mode, outputAspect) {
    if (mode === "original") return outputAspect;
    return CROP_ASPECTS[mode] ?? null;
}

// The rectangle a mode starts with; "free" keeps the current one.
export function cropForMode(mode, outputAspect, current) {
    if (mode === "free") return { ...current };
    if (mode === "original") return { x: 0, y: 0, width: 1, height: 1 };
    const a = CROP_ASPECTS[mode];
    if (!a) return { ...current };
    if (outputAspect > a) {
        const width = a / outputAspect;
        return { x: (1 - width) / 2, y: 0, width, height: 1 };
    }
    const height = outputAspect / a;
    return { x: 0, y: (1 - height) / 2, width: 1, height };
}

export function moveCrop(start, dx, dy) {
    return { ...start, x: clamp(start.x + dx, 0, 1 - start.width), y: clamp(start.y + dy, 0, 1 - start.height) };
}

// Resizing by a corner: the opposite corner stays. `aspect` is the crop's width to height in output pixels
// (null for free), `outputAspect` the corrected picture's; `min` the smallest width and height in fractions.
export function resizeCrop(start, corner, point, { aspect = null, outputAspect = 1, min = { width: 0.01, height: 0.01 } } = {}) {
    const west = corner.includes("w");
    const north = corner.includes("n");
    const px = clamp(point.x, 0, 1);
    const py = clamp(point.y, 0, 1);
    if (!aspect) {
        let x0 = start.x;
        let x1 = start.x + start.width;
        let y0 = start.y;
        let y1 = start.y + start.height;
        if (west) x0 = clamp(px, 0, x1 - min.width);
        else x1 = clamp(px, x0 + min.width, 1);
        if (north) y0 = clamp(py, 0, y1 - min.height);
        else y1 = clamp(py, y0 + min.height, 1);
        return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
    }
    const ax = west ? start.x + start.width : start.x;
    const ay = north ? start.y + start.height : start.y;
    const d = outputAspect / aspect;
    const roomX = west ? ax : 1 - ax;
    const roomY = north ? ay : 1 - ay;
    const room = Math.min(roomX, roomY / d);
    const wanted = Math.max(Math.abs(px - ax), Math.abs(py - ay) / d);
    const lowest = Math.max(min.width, min.height / d);
    const width = clamp(wanted, Math.min(lowest, room), room);
    const height = width * d;
    return { x: west ? ax - width : ax, y: north ? ay - height : ay, width, height };
}

// Slider labels: whole percent with a sign, degrees with one decimal.
export function percentLabel(value) {
    const n = Math.round(Number(value) || 0);
    return n > 0 ? `+${n}` : String(n);
}
export function degreeLabel(value) {
    const n = Number(value) || 0;
    const text = n.toFixed(1);
    return `${n > 0 && text !== "0.0" ? "+" : ""}${text === "-0.0" ? "0.0" : text}°`;
}
