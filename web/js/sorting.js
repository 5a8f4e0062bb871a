// Sort order and ratings of gallery files.
import { runToEnd } from "./sliced.js";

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
    return runToEnd(sortFileSteps(files, mode, locale));
}

// Files sorted between yields: a million files sort in several hundred milliseconds in all.
const SORT_RUN = 8192;

// The same sort as steps (yielding the part done): runs of files sorted alone, then merged pairwise.
export function* sortFileSteps(files, mode, locale = "de-DE") {
    const collator = collatorFor(locale);
    const byName = (a, b) => collator.compare(String(a?.name ?? ""), String(b?.name ?? ""));
    const normalized = normalizeSortMode(mode);
    const n = files.length;
    let compare;
    if (normalized === "name") {
        compare = (i, j) => byName(files[i], files[j]) || i - j;
    } else {
        // Lists handed on in order (a sorted library's months and days) are found so without keys made
        // for them: the grouping sorts thousands of them.
        const timeOf = sortTimeOf(normalized === "rating" ? "date-captured-new" : normalized);
        const direction = normalized.endsWith("-old") ? 1 : -1;
        // The progress shown so far: the keys below count on from there.
        let checked = 0;
        if (normalized !== "rating") {
            let ordered = true;
            let before = n > 0 ? timeOf(files[0]) : 0;
            for (let i = 1; i < n && ordered; i += 1) {
                const t = timeOf(files[i]);
                const d = direction * (before - t);
                ordered = d < 0 || (d === 0 && byName(files[i - 1], files[i]) <= 0);
                before = t;
                if (i % SORT_RUN === 0) yield (checked = 0.1 * (i / n));
            }
            if (ordered) return files;
        }
        const time = new Float64Array(n);
        const rating = normalized === "rating" ? new Int8Array(n) : null;
        for (let i = 0; i < n; i += 1) {
            time[i] = timeOf(files[i]);
            if (normalized === "rating") rating[i] = normalizeRating(files[i]?.rating);
            if (i % SORT_RUN === SORT_RUN - 1) yield Math.max(checked, 0.1 * (i / n));
        }
        compare =
            normalized === "rating"
                ? (i, j) => rating[j] - rating[i] || time[j] - time[i] || byName(files[i], files[j]) || i - j
                : (i, j) => direction * (time[i] - time[j]) || byName(files[i], files[j]) || i - j;
    }
    // Lists handed on from an earlier sort (the gallery's sections of already sorted files) stay as they are.
    // A date sort found its list out of order above, by the same comparison.
    let inOrder = normalized === "name" || normalized === "rating";
    for (let i = 1; i < n && inOrder; i += 1) {
        inOrder = compare(i - 1, i) < 0;
        if (i % SORT_RUN === 0) yield 0.1 + 0.1 * (i / n);
    }
    if (inOrder) return files;
    let order = new Uint32Array(n);
    for (let i = 0; i < n; i += 1) order[i] = i;
    for (let start = 0; start < n; start += SORT_RUN) {
        order.subarray(start, Math.min(n, start + SORT_RUN)).sort(compare);
        if (start + SORT_RUN < n) yield 0.2 + 0.3 * (start / n);
    }
    // Bottom-up merges; the comparison is a total order, so the result is the stable sort.
    let spare = new Uint32Array(n);
    let merged = 0;
    const merges = Math.max(1, Math.ceil(Math.log2(n / SORT_RUN)));
    for (let width = SORT_RUN; width < n; width *= 2) {
        for (let lo = 0; lo < n; lo += 2 * width) {
            const mid = Math.min(n, lo + width);
            const hi = Math.min(n, lo + 2 * width);
            let a = lo;
            let b = mid;
            let k = lo;
            // Runs already in order, or wholly the other way round (a reversed list), are copied as they are.
            if (mid >= hi || compare(order[mid - 1], order[mid]) <= 0) b = hi;
            else if (compare(order[hi - 1], order[lo]) < 0) {
                spare.set(order.subarray(mid, hi), lo);
                spare.set(order.subarray(lo, mid), lo + hi - mid);
                merged += hi - lo;
                continue;
            }
            if (b === hi) {
                spare.set(order.subarray(lo, hi), lo);
                merged += hi - lo;
                continue;
            }
            while (a < mid && b < hi) {
                spare[k++] = compare(order[a], order[b]) <= 0 ? order[a++] : order[b++];
                if (k % SORT_RUN === 0) yield 0.5 + (0.4 * (merged + k - lo)) / (n * merges);
            }
            while (a < mid) spare[k++] = order[a++];
            while (b < hi) spare[k++] = order[b++];
            merged += hi - lo;
        }
        [order, spare] = [spare, order];
    }
    const sorted = new Array(n);
    for (let i = 0; i < n; i += 1) {
        sorted[i] = files[order[i]];
        if (i % SORT_RUN === SORT_RUN - 1) yield 0.9 + 0.05 * (i / n);
    }
    for (let i = 0; i < n; i += 1) {
        files[i] = sorted[i];
        if (i % SORT_RUN === SORT_RUN - 1) yield 0.95 + 0.05 * (i / n);
    }
    return files;
}
