// Zoom, pan, fit and click-zone arithmetic of the lightbox. Pure: sizes and positions come as arguments.

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 8;
export const PAN_THRESHOLD = 4;
export const CLICK_SUPPRESS_MS = 350;
export const INFO_WIDTH = Object.freeze({ fallback: 340, min: 280 });

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// WheelEvent delta modes: 0 pixels, 1 lines, 2 pages.
export function normalizeWheelDelta(delta, mode, innerHeight) {
    if (mode === 1) return delta * 16;
    if (mode === 2) return delta * innerHeight;
    return delta;
}

export function wheelZoom(oldZoom, delta) {
    return clamp(oldZoom * Math.exp(-0.0015 * delta), MIN_ZOOM, MAX_ZOOM);
}

export function fitScale(viewport, media) {
    const w = media.width > 0 ? media.width : viewport.width;
    const h = media.height > 0 ? media.height : viewport.height;
    return Math.min(viewport.width / w, viewport.height / h);
}

// At a quarter turn the fitted picture lies on its side; this factor keeps all of it visible.
export function rotationFit(viewport, media, rotation) {
    if (rotation !== 90 && rotation !== 270) return 1;
    const s = fitScale(viewport, media);
    const w = (media.width > 0 ? media.width : viewport.width) * s;
    const h = (media.height > 0 ? media.height : viewport.height) * s;
    return Math.min(viewport.width / h, viewport.height / w);
}

export function displayedSize(viewport, media, rotation, zoom) {
    const s = fitScale(viewport, media);
    const r = rotationFit(viewport, media, rotation);
    let w = (media.width > 0 ? media.width : viewport.width) * s;
    let h = (media.height > 0 ? media.height : viewport.height) * s;
    if (rotation === 90 || rotation === 270) [w, h] = [h, w];
    return { width: w * r * zoom, height: h * r * zoom };
}

export function clampPan(pan, viewport, media, rotation, zoom) {
    const shown = displayedSize(viewport, media, rotation, zoom);
    const mx = Math.max(0, (shown.width - viewport.width) / 2);
    const my = Math.max(0, (shown.height - viewport.height) / 2);
    return { x: clamp(pan.x, -mx, mx), y: clamp(pan.y, -my, my) };
}

// Zooms about the pointer (given relative to the viewport's centre); a result of 1 recentres.
export function zoomAbout(oldZoom, newZoom, pointer, pan) {
    if (newZoom === 1) return { zoom: 1, pan: { x: 0, y: 0 } };
    const k = newZoom / oldZoom;
    return { zoom: newZoom, pan: { x: pointer.x - (pointer.x - pan.x) * k, y: pointer.y - (pointer.y - pan.y) * k } };
}

export function sourceTransform({ pan, rotation, scale }) {
    const parts = [];
    if (pan.x !== 0 || pan.y !== 0) parts.push(`translate(${pan.x}px, ${pan.y}px)`);
    if (rotation !== 0) parts.push(`rotate(${rotation}deg)`);
    if (Math.abs(scale - 1) > 0.0001) parts.push(`scale(${scale})`);
    return parts.join(" ");
}

export function clickThird(x, left, width) {
    const f = (x - left) / width;
    if (f < 1 / 3) return "prev";
    if (f > 2 / 3) return "next";
    return "close";
}

export function clickZone(x, left, width, { hasPrev, hasNext }) {
    const third = clickThird(x, left, width);
    if (third === "prev") return hasPrev ? "prev" : "";
    if (third === "next") return hasNext ? "next" : "";
    return "close";
}

export const rotated = (rotation, direction) => (rotation + direction * 90 + 360) % 360;
export const quarterTurns = (rotation) => (((rotation / 90) % 4) + 4) % 4;

export function maxInfoWidth(innerWidth) {
    return Math.max(INFO_WIDTH.min, Math.round(innerWidth * 0.45));
}

export function clampInfoWidth(width, innerWidth) {
    const w = Number.isFinite(width) ? width : INFO_WIDTH.fallback;
    return clamp(w, INFO_WIDTH.min, maxInfoWidth(innerWidth));
}
