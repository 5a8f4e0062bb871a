// Size rules of the gallery thumbnails and the sidebar.

export const THUMBNAIL_MIN = 88;
export const THUMBNAIL_MAX = 420;
export const THUMBNAIL_STEP = 24;
export const THUMBNAIL_FALLBACK_COLUMN = 180;

export function clampThumbnailSize(size) {
    return Math.min(THUMBNAIL_MAX, Math.max(THUMBNAIL_MIN, Math.round(size)));
}

// From the custom size, else the measured column width, else the fallback column.
export function steppedThumbnailSize(customSize, measuredColumn, direction) {
    const base = customSize ?? (measuredColumn > 0 ? measuredColumn : THUMBNAIL_FALLBACK_COLUMN);
    return clampThumbnailSize(base + direction * THUMBNAIL_STEP);
}

// The first number of a computed grid-template-columns value ("180px 180px" -> 180).
export function firstColumnWidth(template) {
    const match = /(-?\d+(?:\.\d+)?)px/.exec(String(template ?? ""));
    return match ? Number(match[1]) : 0;
}

export const SIDEBAR_MIN = 150;
export const SIDEBAR_MAX = 800;
export const SIDEBAR_KEY_STEP = 24;

// The bounds are exclusive: a drag that would reach 150 or 800 leaves the width where it was.
export function sidebarWidthWithin(width) {
    return width > SIDEBAR_MIN && width < SIDEBAR_MAX;
}

export function draggedSidebarWidth(startWidth, dx, currentWidth) {
    const next = startWidth + dx;
    return sidebarWidthWithin(next) ? next : currentWidth;
}

export function parsePixels(value) {
    const match = /^\s*(\d+(?:\.\d+)?)px\s*$/.exec(String(value ?? ""));
    return match ? Number(match[1]) : null;
}
