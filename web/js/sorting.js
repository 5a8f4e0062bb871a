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

const capturedTime = (file) => seconds(file?.createdAt) || seconds(file?.fileCreatedAt) || modifiedSeconds(file);
const createdTime = (file) => seconds(file?.fileCreatedAt) || seconds(file?.createdAt) || modifiedSeconds(file);
const modifiedTime = (file) => modifiedSeconds(file) || seconds(file?.fileCreatedAt) || seconds(file?.createdAt);

// The time a date mode sorts by: the first one set in the mode's order (a missing one is 0). Chosen once
// per pass, not once per file.
export function sortTimeOf(mode) {
    if (String(mode).startsWith("date-modified-")) return modifiedTime;
    if (String(mode).startsWith("date-created-")) return createdTime;
    return capturedTime;
}

export function sortTime(file, mode) {
    return sortTimeOf(mode)(file);
}

export function normalizeRating(value) {
    const n = Number.parseInt(value, 10);
    if (!Number.isFinite(n)) return 0;
    return Math.min(5, Math.max(0, n));
}

// In place, like Array.prototype.sort, and stable. Each file's keys are computed once: a comparator that
// derived them per comparison did that some forty times per file in a large library.
// A gallery in folder sections sorts each folder on its own: one collator per locale, not per folder.
const collators = new Map();
function collatorFor(locale) {
    if (!collators.has(locale)) collators.set(locale, new Intl.Collator(locale));
    return collators.get(locale);
}

export function sortFiles(files, mode, locale = "de-DE") {
    const collator = collatorFor(locale);
    const byName = (a, b) => collator.compare(String(a?.name ?? ""), String(b?.name ?? ""));
    const normalized = normalizeSortMode(mode);
    if (normalized === "name") return files.sort(byName);
    const n = files.length;
    const time = new Float64Array(n);
    const rating = new Int8Array(n);
    const timeOf = sortTimeOf(normalized === "rating" ? "date-captured-new" : normalized);
    for (let i = 0; i < n; i += 1) {
        time[i] = timeOf(files[i]);
        if (normalized === "rating") rating[i] = normalizeRating(files[i]?.rating);
    }
    const direction = normalized.endsWith("-old") ? 1 : -1;
    const compare =
        normalized === "rating"
            ? (i, j) => rating[j] - rating[i] || time[j] - time[i] || byName(files[i], files[j]) || i - j
            : (i, j) => direction * (time[i] - time[j]) || byName(files[i], files[j]) || i - j;
    // Lists handed on from an earlier sort (the gallery's sections of already sorted files) stay as they are.
    let inOrder = true;
    for (let i = 1; i < n && inOrder; i += 1) inOrder = compare(i - 1, i) < 0;
    if (inOrder) return files;
    const order = Array.from({ length: n }, (_, i) => i);
    order.sort(compare);
    const sorted = order.map((i) => files[i]);
    for (let i = 0; i < n; i += 1) files[i] = sorted[i];
    return files;
}
