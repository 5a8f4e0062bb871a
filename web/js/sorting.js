// Sort order and ratings of gallery files.

export const SORT_MODES = Object.freeze([
    "date-captured-new",
    "date-captured-old",
    "date-modified-new",
    "date-modified-old",
    "date-created-new",
    "date-created-old",
    "name",
    "rating",
]);

const LEGACY_SORT = Object.freeze({ "date-new": "date-captured-new", "date-old": "date-captured-old" });

export function normalizeSortMode(mode) {
    if (Object.hasOwn(LEGACY_SORT, mode)) return LEGACY_SORT[mode];
    return SORT_MODES.includes(mode) ? mode : "date-captured-new";
}

function seconds(value) {
    const n = Number(value);
    return Number.isFinite(n) && n > 0 ? n : 0;
}

// The scan sends modifiedAt in milliseconds, older records had seconds; both compare in seconds.
function modifiedSeconds(file) {
    const n = seconds(file?.modifiedAt);
    return n > 10_000_000_000 ? n / 1000 : n;
}

export function sortTime(file, mode) {
    const captured = seconds(file?.createdAt);
    const created = seconds(file?.fileCreatedAt);
    const modified = modifiedSeconds(file);
    let order;
    if (String(mode).startsWith("date-modified-")) order = [modified, created, captured];
    else if (String(mode).startsWith("date-created-")) order = [created, captured, modified];
    else order = [captured, created, modified];
    return order.find((t) => t !== 0) ?? 0;
}

export function normalizeRating(value) {
    const n = Number.parseInt(value, 10);
    if (!Number.isFinite(n)) return 0;
    return Math.min(5, Math.max(0, n));
}

export function sortFiles(files, mode, locale = "de-DE") {
    const collator = new Intl.Collator(locale);
    const byName = (a, b) => collator.compare(String(a?.name ?? ""), String(b?.name ?? ""));
    const normalized = normalizeSortMode(mode);
    if (normalized === "name") return files.sort(byName);
    if (normalized === "rating") {
        return files.sort(
            (a, b) =>
                normalizeRating(b?.rating) - normalizeRating(a?.rating) ||
                sortTime(b, "date-captured-new") - sortTime(a, "date-captured-new") ||
                byName(a, b),
        );
    }
    const direction = normalized.endsWith("-old") ? 1 : -1;
    return files.sort((a, b) => direction * (sortTime(a, normalized) - sortTime(b, normalized)) || byName(a, b));
}
