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
    // Most ratings are whole numbers in range already: parseInt would make a string of each.
    if (Number.isInteger(value) && value >= 0 && value <= 5) return value || 0;
    const n = Number.parseInt(value, 10);
    if (!Number.isFinite(n)) return 0;
    return Math.min(5, Math.max(0, n));
}

// In place, like Array.prototype.sort, and stable. Each file's keys are computed once: a comparator that
// derived them per comparison did that some forty times per file in a large library.
// A gallery in folder sections sorts each folder on its own: one comparer per locale, not per folder.
const comparers = new Map();
function comparerFor(locale) {
    if (!comparers.has(locale)) comparers.set(locale, nameComparer(locale));
    return comparers.get(locale);
}

// The languages of the page: their collation orders spaces, hyphens, dots, digits and the letters of one
// case among each other as their code units go, and joins no ASCII characters into one unit.
const PLAIN_LANGUAGES = new Set(["de", "en", "ja"]);

// 1: space, hyphen, dot or digit; 2: capital letter; 3: small letter; 0: any other.
const CHAR_CLASS = new Uint8Array(128);
for (const c of " -.0123456789") CHAR_CLASS[c.charCodeAt(0)] = 1;
for (let c = 65; c <= 90; c += 1) CHAR_CLASS[c] = 2;
for (let c = 97; c <= 122; c += 1) CHAR_CLASS[c] = 3;

// Compares names as the locale's collator does. Names that first differ, after a common ASCII start, in
// two such characters (not a capital against a small letter) are ordered by those two; the collator takes
// the rest. Neighbours in a sorted library mostly differ so (IMG_1234.JPG, IMG_1235.JPG), and the check
// costs less than a call into the collator, which a date sort makes for every pair of files of one second.
export function nameComparer(locale) {
    const { compare } = new Intl.Collator(locale);
    if (!PLAIN_LANGUAGES.has(String(locale).split("-")[0].toLowerCase())) return compare;
    return (a, b) => {
        const n = Math.min(a.length, b.length);
        for (let i = 0; i < n; i += 1) {
            const x = a.charCodeAt(i);
            const y = b.charCodeAt(i);
            if (x === y && x < 128) continue;
            const cx = x < 128 ? CHAR_CLASS[x] : 0;
            const cy = y < 128 ? CHAR_CLASS[y] : 0;
            if (cx === 0 || cy === 0 || cx + cy === 5) break;
            return x < y ? -1 : 1;
        }
        return compare(a, b);
    };
}

// The name order the sorts break ties of time or rating with.
export function fileNameOrder(locale) {
    const compareNames = comparerFor(locale);
    return (a, b) => compareNames(String(a?.name ?? ""), String(b?.name ?? ""));
}

// The rating sort's order of two files without the tie of their places: rating highest first, then the
// capture time newest first, then the name (as the sort's keys compare them).
export function fileRatingOrder(locale) {
    const byName = fileNameOrder(locale);
    return (a, b) => normalizeRating(b?.rating) - normalizeRating(a?.rating) || capturedTime(b) - capturedTime(a) || byName(a, b);
}

export function sortFiles(files, mode, locale = "de-DE") {
    return runToEnd(sortFileSteps(files, mode, locale));
}

// Files sorted between yields: a million files sort in several hundred milliseconds in all.
const SORT_RUN = 8192;

// The per-file loops of the sort run in these plain functions, called once per block between the yields:
// V8 leaves a loop inside a generator unoptimised, at the cost of a boxed number per file.
// Whether files[from - 1 .. to) are in the sort's order, or with `reversed` each pair the other way round
// (then no two are equal, and the list reversed is the stable sort).
function inTimeOrder(files, timeOf, direction, byName, from, to, reversed = false) {
    const sign = reversed ? -direction : direction;
    let before = timeOf(files[from - 1]);
    for (let i = from; i < to; i += 1) {
        const t = timeOf(files[i]);
        const d = sign * (before - t);
        if (d > 0) return false;
        if (d === 0) {
            const c = byName(files[i - 1], files[i]);
            if (reversed ? c <= 0 : c > 0) return false;
        }
        before = t;
    }
    return true;
}

function fillKeys(files, timeOf, time, rating, from, to) {
    for (let i = from; i < to; i += 1) {
        time[i] = timeOf(files[i]);
        if (rating) rating[i] = normalizeRating(files[i]?.rating);
    }
}

function inCompareOrder(compare, from, to) {
    for (let i = from; i < to; i += 1) if (compare(i - 1, i) >= 0) return false;
    return true;
}

function identityOrder(n) {
    const order = new Uint32Array(n);
    for (let i = 0; i < n; i += 1) order[i] = i;
    return order;
}

// One merge of order[m.a, m.mid) and order[m.b, m.hi) into spare, carried on until `limit` places are filled
// or one side is spent.
function mergeUpTo(order, spare, compare, m, limit) {
    let { a, b, k } = m;
    const { mid, hi } = m;
    while (a < mid && b < hi && k < limit) spare[k++] = compare(order[a], order[b]) <= 0 ? order[a++] : order[b++];
    m.a = a;
    m.b = b;
    m.k = k;
}

function pickInOrder(files, order, sorted, from, to) {
    for (let i = from; i < to; i += 1) sorted[i] = files[order[i]];
}

function copyInto(target, source, from, to) {
    for (let i = from; i < to; i += 1) target[i] = source[i];
}

// Indexes in the order of compare (a total order): runs sorted alone, then merged pairwise; yields
// progress(fraction of this sort done).
function* mergeSortSteps(order, compare, progress) {
    const n = order.length;
    for (let start = 0; start < n; start += SORT_RUN) {
        order.subarray(start, Math.min(n, start + SORT_RUN)).sort(compare);
        if (start + SORT_RUN < n) yield progress(0.4 * ((start + SORT_RUN) / n));
    }
    // Bottom-up merges; the comparison is a total order, so the result is the stable sort.
    let spare = new Uint32Array(n);
    let merged = 0;
    const merges = Math.max(1, Math.ceil(Math.log2(n / SORT_RUN)));
    for (let width = SORT_RUN; width < n; width *= 2) {
        for (let lo = 0; lo < n; lo += 2 * width) {
            const mid = Math.min(n, lo + width);
            const hi = Math.min(n, lo + 2 * width);
            // Runs already in order, or wholly the other way round (a reversed list), are copied as they are.
            if (mid >= hi || compare(order[mid - 1], order[mid]) <= 0) {
                spare.set(order.subarray(lo, hi), lo);
                merged += hi - lo;
                continue;
            }
            if (compare(order[hi - 1], order[lo]) < 0) {
                spare.set(order.subarray(mid, hi), lo);
                spare.set(order.subarray(lo, mid), lo + hi - mid);
                merged += hi - lo;
                continue;
            }
            const m = { a: lo, b: mid, k: lo, mid, hi };
            for (;;) {
                mergeUpTo(order, spare, compare, m, (Math.floor(m.k / SORT_RUN) + 1) * SORT_RUN);
                if (m.a >= mid || m.b >= hi) break;
                yield progress(0.4 + (0.6 * (merged + m.k - lo)) / (n * merges));
            }
            spare.set(order.subarray(m.a, mid), m.k);
            spare.set(order.subarray(m.b, hi), m.k + mid - m.a);
            merged += hi - lo;
        }
        [order, spare] = [spare, order];
    }
    return order;
}

// A date or rating sort of many files orders by its keys in radix passes instead of a comparison per pair:
// a finite non-negative double orders as its bit pattern read as an unsigned number, so the times sort as
// 64 bits in digits of 11, least significant first, each pass stable; digits every file shares are skipped
// (whole seconds leave the low ones empty). Newest first takes each digit's complement. Files of one time
// (and rating) keep their index order, then go by name.
const DIGIT_BITS = 11;
const BUCKETS = 1 << DIGIT_BITS;
const TIME_DIGITS = 6;
const LOW_WORD = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1 ? 0 : 1;

function digitAt(words, i, shift, flip) {
    const lo = words[2 * i + LOW_WORD];
    const hi = words[2 * i + 1 - LOW_WORD];
    let d;
    if (shift >= 32) d = hi >>> (shift - 32);
    else if (shift + DIGIT_BITS <= 32) d = lo >>> shift;
    else d = (lo >>> shift) | (hi << (32 - shift));
    return (flip ? ~d : d) & (BUCKETS - 1);
}

// counts: TIME_DIGITS histograms of BUCKETS each, then one of the ratings (highest first).
function countDigits(words, rating, flip, counts, from, to) {
    for (let i = from; i < to; i += 1) {
        for (let p = 0; p < TIME_DIGITS; p += 1) counts[p * BUCKETS + digitAt(words, i, p * DIGIT_BITS, flip)] += 1;
        if (rating) counts[TIME_DIGITS * BUCKETS + 5 - rating[i]] += 1;
    }
}

function scatterByTime(order, spare, words, shift, flip, at, from, to) {
    for (let k = from; k < to; k += 1) {
        const i = order[k];
        spare[at[digitAt(words, i, shift, flip)]++] = i;
    }
}

function scatterByRating(order, spare, rating, at, from, to) {
    for (let k = from; k < to; k += 1) {
        const i = order[k];
        spare[at[5 - rating[i]]++] = i;
    }
}

// Where each digit's files begin in the pass's output; null when one digit holds them all.
function bucketStarts(counts, base, n) {
    const at = new Uint32Array(BUCKETS);
    let sum = 0;
    for (let d = 0; d < BUCKETS; d += 1) {
        const c = counts[base + d];
        if (c === n) return null;
        at[d] = sum;
        sum += c;
    }
    return at;
}

// [start, end) pairs of the runs of equal keys in the order.
function equalKeyRuns(order, time, rating, n) {
    const runs = [];
    let start = 0;
    for (let k = 1; k <= n; k += 1) {
        if (k < n && time[order[k]] === time[order[k - 1]] && (!rating || rating[order[k]] === rating[order[k - 1]])) continue;
        if (k - start > 1) runs.push(start, k);
        start = k;
    }
    return runs;
}

function* keyedOrder(files, time, rating, direction, byName) {
    const n = files.length;
    const flip = direction < 0;
    const words = new Uint32Array(time.buffer, time.byteOffset, 2 * n);
    const counts = new Uint32Array((TIME_DIGITS + 1) * BUCKETS);
    for (let from = 0; from < n; from += SORT_RUN) {
        countDigits(words, rating, flip, counts, from, Math.min(n, from + SORT_RUN));
        yield 0.2 + 0.1 * (from / n);
    }
    let order = identityOrder(n);
    let spare = new Uint32Array(n);
    const passes = TIME_DIGITS + (rating ? 1 : 0);
    for (let p = 0; p < passes; p += 1) {
        const at = bucketStarts(counts, p * BUCKETS, n);
        if (!at) continue;
        for (let from = 0; from < n; from += SORT_RUN) {
            const to = Math.min(n, from + SORT_RUN);
            if (p < TIME_DIGITS) scatterByTime(order, spare, words, p * DIGIT_BITS, flip, at, from, to);
            else scatterByRating(order, spare, rating, at, from, to);
            yield 0.3 + 0.4 * ((p + to / n) / passes);
        }
        [order, spare] = [spare, order];
    }
    const byIndexName = (i, j) => byName(files[i], files[j]) || i - j;
    const runs = equalKeyRuns(order, time, rating, n);
    let sinceYield = 0;
    for (let r = 0; r < runs.length; r += 2) {
        const [start, end] = [runs[r], runs[r + 1]];
        const tied = order.subarray(start, end);
        if (end - start > SORT_RUN) tied.set(yield* mergeSortSteps(tied.slice(), byIndexName, (done) => 0.7 + 0.2 * ((start + done * (end - start)) / n)));
        else if (!inCompareOrder((i, j) => byIndexName(tied[i], tied[j]), 1, tied.length)) tied.sort(byIndexName);
        sinceYield += end - start;
        if (sinceYield >= SORT_RUN) {
            sinceYield = 0;
            yield 0.7 + 0.2 * (end / n);
        }
    }
    return order;
}

// The same sort as steps (yielding the part done): by keys for many files of a date or rating sort, else
// runs of files sorted alone, then merged pairwise.
export function* sortFileSteps(files, mode, locale = "de-DE") {
    const byName = fileNameOrder(locale);
    const normalized = normalizeSortMode(mode);
    const n = files.length;
    let compare;
    let time = null;
    let rating = null;
    const direction = normalized.endsWith("-old") ? 1 : -1;
    if (normalized === "name") {
        compare = (i, j) => byName(files[i], files[j]) || i - j;
    } else {
        // Lists handed on in order (a sorted library's months and days) are found so without keys made
        // for them: the grouping sorts thousands of them.
        const timeOf = sortTimeOf(normalized === "rating" ? "date-captured-new" : normalized);
        // The progress shown so far: the keys below count on from there.
        let checked = 0;
        // Lists the other way round (files listed oldest first, shown newest first) are reversed.
        if (normalized !== "rating" && n > 1) {
            const reversed = !inTimeOrder(files, timeOf, direction, byName, 1, 2);
            let holds = true;
            for (let from = 1; from < n && holds; from += SORT_RUN) {
                const to = Math.min(n, from + SORT_RUN);
                holds = inTimeOrder(files, timeOf, direction, byName, from, to, reversed);
                if (holds && to < n) yield (checked = 0.1 * (to / n));
            }
            if (holds) return reversed ? files.reverse() : files;
        }
        time = new Float64Array(n);
        rating = normalized === "rating" ? new Int8Array(n) : null;
        for (let from = 0; from < n; from += SORT_RUN) {
            const to = Math.min(n, from + SORT_RUN);
            fillKeys(files, timeOf, time, rating, from, to);
            if (to < n) yield checked + (0.1 - checked) * (to / n);
        }
        compare =
            normalized === "rating"
                ? (i, j) => rating[j] - rating[i] || time[j] - time[i] || byName(files[i], files[j]) || i - j
                : (i, j) => direction * (time[i] - time[j]) || byName(files[i], files[j]) || i - j;
    }
    // Lists handed on from an earlier sort (the gallery's sections of already sorted files) stay as they are.
    // A date sort found its list out of order above, by the same comparison.
    let inOrder = normalized === "name" || normalized === "rating";
    for (let from = 1; from < n && inOrder; from += SORT_RUN) {
        const to = Math.min(n, from + SORT_RUN);
        inOrder = inCompareOrder(compare, from, to);
        if (inOrder && to < n) yield 0.1 + 0.1 * (to / n);
    }
    if (inOrder) return files;
    let order;
    if (time && n > SORT_RUN) order = yield* keyedOrder(files, time, rating, direction, byName);
    else order = yield* mergeSortSteps(identityOrder(n), compare, (done) => 0.2 + 0.7 * done);
    const sorted = new Array(n);
    for (let from = 0; from < n; from += SORT_RUN) {
        const to = Math.min(n, from + SORT_RUN);
        pickInOrder(files, order, sorted, from, to);
        if (to < n) yield 0.9 + 0.05 * (to / n);
    }
    for (let from = 0; from < n; from += SORT_RUN) {
        const to = Math.min(n, from + SORT_RUN);
        copyInto(files, sorted, from, to);
        if (to < n) yield 0.95 + 0.05 * (to / n);
    }
    return files;
}
