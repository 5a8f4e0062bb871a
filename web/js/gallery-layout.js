// Pure layout of the gallery: folder sections, time sections, row windows and the capped virtual height.
import { fileNameOrder, fileRatingOrder, normalizeRating, normalizeSortMode, sortFileSteps, sortTimeOf } from "./sorting.js";
import { runToEnd } from "./sliced.js";

export const ROW_BUFFER = 8;
export const SECTION_MARGIN_PX = 1600;
// Engines cut elements taller than about 2^24 px; stay well below that.
export const MAX_VIRTUAL_HEIGHT = 8_000_000;

const isDateMode = (mode) => String(mode).startsWith("date-");

// Files between yields of the grouping steps: a million files group in a few hundred milliseconds.
const FILES_PER_STEP = 8192;

// A large folder or group sorts between yields too; the progress stays where the pass is meanwhile.
function* sortedInSteps(files, sort, locale, progress) {
    const steps = sortFileSteps(files, sort, locale);
    for (let step = steps.next(); ; step = steps.next()) {
        if (step.done) return step.value;
        yield progress;
    }
}

// Depth-first folder walk: each folder's own shown files in sort order, folders without any shown file
// (themselves or below) are left out with their subtree. wholeFolders (optional): paths of folders whose
// files are all shown, taken without a lookup per file.
export function folderSections(tree, galleryImages, shownFiles, startPath, sort, locale, wholeFolders = null) {
    return runToEnd(folderSectionSteps(tree, galleryImages, shownFiles, startPath, sort, locale, wholeFolders));
}

// The same walk as steps (yielding the part done); its value is { root, order }.
export function* folderSectionSteps(tree, galleryImages, shownFiles, startPath, sort, locale, wholeFolders = null) {
    const total = Math.max(1, shownFiles.length);
    // A lookup per file is most of the cost at a million files: whole folders skip it, the rest find the
    // shown files by identity, and should the count not add up, the walk is made again by path.
    if (wholeFolders?.size) {
        let byIdentity = null;
        const shown = (f) => (byIdentity ??= new Set(shownFiles)).has(f);
        const sections = yield* walkFolders(tree, galleryImages, shown, startPath, sort, locale, total, wholeFolders);
        if (sections && sections.order.length === shownFiles.length) return sections;
    }
    const byIdentity = new Set();
    for (let from = 0; from < shownFiles.length; from += FILES_PER_STEP) {
        const to = Math.min(shownFiles.length, from + FILES_PER_STEP);
        addAll(byIdentity, shownFiles, from, to);
        if (to < shownFiles.length) yield 0;
    }
    const sections = yield* walkFolders(tree, galleryImages, (f) => byIdentity.has(f), startPath, sort, locale, total);
    if (sections.order.length === shownFiles.length) return sections;
    const byPath = new Set(shownFiles.map((f) => f.path));
    return yield* walkFolders(tree, galleryImages, (f) => byPath.has(f.path), startPath, sort, locale, total);
}

// The walk's per-file loops, out of its generator: V8 leaves a loop inside a generator unoptimised.
function pickShown(list, from, to, whole, isShown, picked) {
    for (let i = from; i < to; i += 1) if (whole || isShown(list[i])) picked.push(list[i]);
}

function addAll(set, files, from, to) {
    for (let i = from; i < to; i += 1) set.add(files[i]);
}

// Spreading a folder of a million files into push() overflows the stack.
function appendAll(order, files) {
    for (let i = 0; i < files.length; i += 1) order.push(files[i]);
}

// Null when whole folders are given and a folder comes twice: its files would be counted twice.
function* walkFolders(tree, galleryImages, isShown, startPath, sort, locale, total, wholeFolders = null) {
    const find = (node) => {
        if (node.path === startPath) return node;
        for (const child of node.children ?? []) {
            const hit = find(child);
            if (hit) return hit;
        }
        return null;
    };
    const start = (startPath && find(tree)) || tree;
    const order = [];
    const walked = new Set();
    let twice = false;
    let sinceYield = 0;
    function* build(node, depth) {
        if (walked.has(node.path)) twice = true;
        walked.add(node.path);
        const list = galleryImages?.[node.path] ?? [];
        const whole = wholeFolders?.has(node.path) === true;
        const picked = [];
        // A folder may hold most of the library: it is looked through in blocks too.
        for (let from = 0; from < list.length; ) {
            const to = Math.min(list.length, from + FILES_PER_STEP - sinceYield);
            pickShown(list, from, to, whole, isShown, picked);
            sinceYield += to - from;
            from = to;
            if (sinceYield >= FILES_PER_STEP) {
                sinceYield = 0;
                yield Math.min(1, (order.length + picked.length) / total);
            }
        }
        const own = yield* sortedInSteps(picked, sort, locale, Math.min(1, (order.length + picked.length) / total));
        const firstIndex = order.length;
        appendAll(order, own);
        const children = [];
        for (const child of node.children ?? []) {
            const section = yield* build(child, depth + 1);
            if (section) children.push(section);
        }
        const sum = own.length + children.reduce((n, c) => n + c.total, 0);
        if (sum === 0) return null;
        return { path: node.path, name: node.name, depth, files: own, firstIndex, total: sum, children, header: depth > 0 };
    }
    const root = yield* build(start, 0);
    if (wholeFolders && twice) return null;
    return { root, order };
}

export function sectionStyle(depth) {
    const d = Math.min(depth, 8);
    return {
        bg: `hsla(28, ${32 + 0.5 * d}%, ${Math.max(30, 95 - 8 * d)}%, 0.72)`,
        shade: `${3.75 * d}%`,
        chroma: `${0.4 * d}%`,
    };
}

// ISO 8601 week of a local date: { week, year, monday } with monday the local midnight of the week's Monday.
export function isoWeek(date) {
    const day = (date.getDay() + 6) % 7;
    const monday = new Date(date.getFullYear(), date.getMonth(), date.getDate() - day);
    const thursday = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + 3);
    const year = thursday.getFullYear();
    const jan4 = new Date(year, 0, 4);
    const firstMonday = new Date(year, 0, 4 - ((jan4.getDay() + 6) % 7));
    const week = 1 + Math.round((monday - firstMonday) / (7 * 86400000));
    return { week, year, monday };
}

function shortDate(date, language) {
    if (language === "de") return `${date.getDate()}.${date.getMonth() + 1}.`;
    const locale = language === "ja" ? "ja-JP" : "en-US";
    return date.toLocaleDateString(locale, { month: "short", day: "numeric" });
}

export function weekHeader(week, monday, language) {
    const sunday = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + 6);
    const a = shortDate(monday, language);
    const b = shortDate(sunday, language);
    if (language === "de") return `KW ${week} · ${a} – ${b}`;
    if (language === "ja") return `第${week}週 · ${a}～${b}`;
    return `Week ${week} · ${a}–${b}`;
}

const DAY_MS = 86_400_000;

// The local calendar day of an instant as { y, m, d, date, start, end, kept } (date: that day's local
// midnight, start..end its span in ms), each day worked out once: a Date per file made grouping a large
// library take seconds. Days holding a change of the clock's offset are worked out per instant, so the
// answer is always that of new Date(ms); `kept` marks a day that is the answer for every instant of its span.
// week and labels hold what the grouping works out once per day (its ISO week, its headers).
export function localDayFinder() {
    const byUtcDay = new Map();
    const offsetAt = (ms) => new Date(ms).getTimezoneOffset();
    let last = null;
    const find = (ms) => {
        if (last && ms >= last.start && ms < last.end) return last;
        for (const day of byUtcDay.get(Math.floor(ms / DAY_MS)) ?? []) if (ms >= day.start && ms < day.end) return (last = day);
        const at = new Date(ms);
        const y = at.getFullYear();
        const m = at.getMonth();
        const d = at.getDate();
        const date = new Date(y, m, d);
        const start = date.getTime();
        const end = new Date(y, m, d + 1).getTime();
        const day = { y, m, d, date, start, end, kept: false, week: null, labels: null };
        if (!(ms >= start && ms < end) || offsetAt(start) !== offsetAt(end - 1)) return day;
        day.kept = true;
        for (let u = Math.floor(start / DAY_MS); u <= Math.floor((end - 1) / DAY_MS); u += 1) {
            if (!byUtcDay.has(u)) byUtcDay.set(u, []);
            byUtcDay.get(u).push(day);
        }
        last = day;
        return day;
    };
    find.kept = () => byUtcDay.size;
    return find;
}

// The days the groupings found, kept from one grouping to the next while the clock's zone stays the one they
// were worked out in (the system's zone may change while the page runs); bounded by their UTC days.
const KEPT_DAYS_AT_MOST = 100_000;
let keptDays = null;
const clockZone = () => `${new Intl.DateTimeFormat().resolvedOptions().timeZone} ${new Date(2000, 0, 1).getTimezoneOffset()} ${new Date(2000, 6, 1).getTimezoneOffset()}`;

function sharedDayFinder() {
    const zone = clockZone();
    if (keptDays?.zone !== zone || keptDays.find.kept() > KEPT_DAYS_AT_MOST) keptDays = { zone, find: localDayFinder() };
    return keptDays.find;
}

// The per-file loops of the grouping live in plain functions called between its yields: a loop inside a
// generator stays unoptimised (a boxed number and an iterator result per file), several times slower and a
// heap of garbage at a million files.

// Files from..to-1 as runs of one local day's files, each run noted under its month as a range of the
// input; undated ones aside. Files of one day usually follow each other, so a month is looked up once per
// run, and no file is copied before its group's size is known. `ordered` holds while the dated files so far
// are in the sort's order, as the sort's own check finds it, and each run notes whether its own files are (a
// library in folder order is a chain of such runs): by time (direction dir), then byName; with `rated` by
// the rating first; with `byNameOnly` by name alone. With `tied` (a name sort's year groups) a file whose
// name equals the dated file's before it is marked there, and `monthOf` keeps each dated file's year * 12 +
// month. at: { years, undated, day, runStart, runInOrder, month, byOrder, ordered, dir, byName, byNameOnly,
// rated, tied, monthOf, last, lastTime, lastRating }.
function bucketByDay(files, from, to, timeOf, localDay, at) {
    for (let i = from; i < to; i += 1) {
        const file = files[i];
        const t = timeOf(file);
        if (!t) {
            endRun(at, i);
            at.undated.push(file);
            continue;
        }
        // The run's own day answers most files without a call (which would box the instant).
        const ms = t * 1000;
        const day = at.day?.kept && ms >= at.day.start && ms < at.day.end ? at.day : localDay(ms);
        const rating = at.rated ? normalizeRating(file.rating) : 0;
        if (at.ordered || (day === at.day && at.runInOrder)) {
            let out;
            if (at.byNameOnly) {
                const c = at.last === null ? -1 : at.byName(at.last, file);
                out = c > 0;
                if (c === 0 && at.tied) at.tied[i] = 1;
            } else {
                // A rating sort: the rating highest first, then as the date sort (newest first).
                const r = rating - at.lastRating;
                const d = r !== 0 ? -r : at.dir * (t - at.lastTime);
                out = d < 0 || (d === 0 && at.byName(at.last, file) > 0);
            }
            if (out) {
                at.ordered = false;
                if (day === at.day) at.runInOrder = false;
            }
        }
        at.last = file;
        at.lastTime = t;
        at.lastRating = rating;
        if (at.monthOf) at.monthOf[i] = day.y * 12 + day.m;
        if (day === at.day) continue;
        endRun(at, i);
        if (!at.years.has(day.y)) at.years.set(day.y, new Map());
        const months = at.years.get(day.y);
        if (!months.has(day.m)) months.set(day.m, { days: [], starts: [], ends: [], inOrder: [], count: 0 });
        at.month = months.get(day.m);
        at.day = day;
        at.runStart = i;
        at.runInOrder = at.byOrder;
    }
}

function endRun(at, end) {
    if (at.day === null) return;
    const { month } = at;
    month.days.push(at.day);
    month.starts.push(at.runStart);
    month.ends.push(end);
    month.inOrder.push(at.runInOrder);
    month.count += end - at.runStart;
    at.day = null;
}

// Copies list[from..to) into out from index at; returns the index after the last copied.
function copyInto(out, at, list, from, to) {
    for (let k = from; k < to; k += 1) out[at++] = list[k];
    return at;
}

// A group's runs: input ranges starts[k]..ends[k]-1, and whether each is in the sort's order.
const newRuns = () => ({ starts: [], ends: [], inOrder: [] });

function addRun(runs, month, r) {
    runs.starts.push(month.starts[r]);
    runs.ends.push(month.ends[r]);
    runs.inOrder.push(month.inOrder[r]);
}

function addAllRuns(runs, month) {
    for (let r = 0; r < month.starts.length; r += 1) addRun(runs, month, r);
}

// Copies the runs ids[c.id] on (from input index c.pos within it, -1: its start) into list from c.at,
// until `budget` files are copied or the runs end; returns the files copied. A plain loop over the runs:
// one file per run is what a shuffled list gives.
function copyRuns(files, { starts, ends }, ids, list, c, budget) {
    let left = budget;
    while (left > 0 && c.id < ids.length) {
        const r = ids[c.id];
        const from = c.pos < 0 ? starts[r] : c.pos;
        const to = Math.min(ends[r], from + left);
        c.at = copyInto(list, c.at, files, from, to);
        left -= to - from;
        c.pos = to;
        if (to === ends[r]) {
            c.id += 1;
            c.pos = -1;
        }
    }
    return budget - left;
}

// The runs ids (indexes into runs) one after the other into list from index at, in blocks between yields;
// returns the index after the last. pace: { since } counts the files since the last yield.
function* fillFromRuns(files, runs, ids, list, at, pace, progress) {
    const c = { id: 0, pos: -1, at };
    for (;;) {
        pace.since += copyRuns(files, runs, ids, list, c, FILES_PER_STEP - pace.since);
        if (c.id >= ids.length) return c.at;
        pace.since = 0;
        yield progress;
    }
}

const allRuns = (runs) => Array.from(runs.starts, (_, k) => k);

function* copyInSteps(out, at, list, pace, progress) {
    for (let from = 0; from < list.length; ) {
        const to = Math.min(list.length, from + Math.max(0, FILES_PER_STEP - pace.since));
        at = copyInto(out, at, list, from, to);
        pace.since += to - from;
        from = to;
        if (pace.since >= FILES_PER_STEP) {
            pace.since = 0;
            yield progress;
        }
    }
    return at;
}

// Whether file i of the input (in the group's run ri) comes before file j (in run rj) in the sort's order:
// under a date sort time in direction dir, then name; else `compare`; then the place in the group's list
// (its runs one after the other, as a group sorted on its own is listed) — the order a stable sort gives.
function sortsBefore(files, i, ri, j, rj, { timeOf, byName, dir, compare }) {
    let c;
    if (compare) c = compare(files[i], files[j]);
    else {
        const d = dir * (timeOf(files[i]) - timeOf(files[j]));
        if (d !== 0) return d < 0;
        c = byName(files[i], files[j]);
    }
    if (c !== 0) return c < 0;
    return ri !== rj ? ri < rj : i < j;
}

// A merge of runs that are each in the sort's order: a heap of their next files, the first in the sort's
// order on top (as sortsBefore; runs are numbered in the group's list order). Runs of a rating sort are of
// one rating: they merge by time and name. m: { files, timeOf, byName, dir, byNameOnly, pos, end, time,
// heap, size }.
function mergeFirst(m, x, y) {
    if (!m.byNameOnly) {
        const d = m.dir * (m.time[x] - m.time[y]);
        if (d !== 0) return d < 0;
    }
    const c = m.byName(m.files[m.pos[x]], m.files[m.pos[y]]);
    return c !== 0 ? c < 0 : x < y;
}

function siftDown(m, at) {
    const { heap, size } = m;
    for (;;) {
        const left = 2 * at + 1;
        if (left >= size) return;
        const child = left + 1 < size && mergeFirst(m, heap[left + 1], heap[left]) ? left + 1 : left;
        if (!mergeFirst(m, heap[child], heap[at])) return;
        const top = heap[at];
        heap[at] = heap[child];
        heap[child] = top;
        at = child;
    }
}

// ids in the group's list order.
function mergeHeap(files, { starts, ends }, ids, { timeOf, byName, dir, byNameOnly }) {
    const k = ids.length;
    const m = { files, timeOf, byName, dir, byNameOnly, pos: new Array(k), end: new Array(k), time: new Float64Array(k), heap: new Int32Array(k), size: k };
    for (let s = 0; s < k; s += 1) {
        m.pos[s] = starts[ids[s]];
        m.end[s] = ends[ids[s]];
        m.time[s] = timeOf(files[m.pos[s]]);
        m.heap[s] = s;
    }
    for (let at = (k >> 1) - 1; at >= 0; at -= 1) siftDown(m, at);
    return m;
}

// Up to `count` files off the heap into list from index at; returns the index after the last.
function mergeInto(m, list, at, count) {
    const { files, heap, pos, end, time } = m;
    for (let c = 0; c < count && m.size > 0; c += 1) {
        const s = heap[0];
        list[at++] = files[pos[s]];
        pos[s] += 1;
        if (pos[s] < end[s]) time[s] = m.timeOf(files[pos[s]]);
        else heap[0] = heap[--m.size];
        siftDown(m, 0);
    }
    return at;
}

// Sorts a short list in place by a comparison: a group's few runs, a month's groups. Array sort sets up
// more than such a list needs, thousands of times in a grouping.
function sortShort(list, compare) {
    if (list.length > 16) return list.sort(compare);
    for (let i = 1; i < list.length; i += 1) {
        const x = list[i];
        let j = i;
        for (; j > 0 && compare(list[j - 1], x) > 0; j -= 1) list[j] = list[j - 1];
        list[j] = x;
    }
    return list;
}

// How the runs of one group, each in the date sort's order, make up the group in that order: taken by their
// first files, a run that starts after every file before it follows as it is (as each folder's part of a
// day does), runs reaching into each other are merged. Segments: [{ merge, runs }] in order, runs to copy
// one after the other or to merge.
function mergeSegments(files, runs, merging) {
    const { starts, ends } = runs;
    const byFirst = sortShort(allRuns(runs), (a, b) => (sortsBefore(files, starts[a], a, starts[b], b, merging) ? -1 : 1));
    const segments = [];
    const copy = (r) => {
        if (segments.at(-1)?.merge !== false) segments.push({ merge: false, runs: [] });
        segments.at(-1).runs.push(r);
    };
    let overlapping = [byFirst[0]];
    let lastRun = byFirst[0];
    let last = ends[lastRun] - 1;
    for (let k = 1; k <= byFirst.length; k += 1) {
        const r = byFirst[k];
        if (k < byFirst.length && !sortsBefore(files, last, lastRun, starts[r], r, merging)) {
            overlapping.push(r);
            if (sortsBefore(files, last, lastRun, ends[r] - 1, r, merging)) [last, lastRun] = [ends[r] - 1, r];
            continue;
        }
        if (overlapping.length === 1) copy(overlapping[0]);
        else segments.push({ merge: true, runs: sortShort(overlapping, (a, b) => a - b) });
        if (k === byFirst.length) break;
        overlapping = [r];
        lastRun = r;
        last = ends[r] - 1;
    }
    return segments;
}

// The runs of one group into list from index at in the date sort's order (see mergeSegments), in blocks
// between yields. Returns the index after the last.
function* mergeFromRuns(files, runs, list, at, merging, pace, progress) {
    for (const segment of mergeSegments(files, runs, merging)) {
        if (!segment.merge) {
            at = yield* fillFromRuns(files, runs, segment.runs, list, at, pace, progress);
            continue;
        }
        const m = mergeHeap(files, runs, segment.runs, merging);
        while (m.size > 0) {
            const before = at;
            at = mergeInto(m, list, at, FILES_PER_STEP - pace.since);
            pace.since += at - before;
            if (pace.since >= FILES_PER_STEP) {
                pace.since = 0;
                yield progress;
            }
        }
    }
    return at;
}

// Merging pays when a group's runs are few and long (a list in folder order); a shuffled list, one file a
// run, is sorted in steps instead: its runs would be sorted in one go.
const MERGED_RUNS_AT_MOST = 32_768;
// A rating sort's parts of one rating mostly follow each other in time and are copied: short runs pay too.
const mergeable = (runs, count, rated = false) =>
    runs.starts.length <= MERGED_RUNS_AT_MOST && (rated || 8 * runs.starts.length <= count) && runs.inOrder.every(Boolean);

// A time group. Its files are a range of the display order, copied out only when asked for: the gallery
// needs only their count, and a list per group was a second million entries for every grouping. A group
// sorted on its own keeps that list.
class TimeGroup {
    #order = null;
    #first = 0;
    #list = null;

    constructor(fields, count) {
        Object.assign(this, fields);
        this.count = count;
    }

    place(order, first, list = null) {
        this.#order = order;
        this.#first = first;
        this.#list = list;
    }

    get files() {
        return (this.#list ??= this.#order.slice(this.#first, this.#first + this.count));
    }
}

function runCount({ starts, ends }) {
    let count = 0;
    for (let k = 0; k < starts.length; k += 1) count += ends[k] - starts[k];
    return count;
}

// Each run's group in target[r], found once per day of the month by groupOf (day → group index).
function targetGroups(month, target, groupOf) {
    const groupOfDay = new Map();
    for (let r = 0; r < month.starts.length; r += 1) {
        const dayOfMonth = month.days[r].d;
        if (!groupOfDay.has(dayOfMonth)) groupOfDay.set(dayOfMonth, groupOf(month.days[r]));
        target[r] = groupOfDay.get(dayOfMonth);
    }
}

// The runs of each of a month's groups (target[r]: run r's group), in input order.
function runsByGroup(month, target, groups) {
    const byGroup = Array.from({ length: groups }, () => newRuns());
    for (let r = 0; r < target.length; r += 1) addRun(byGroup[target[r]], month, r);
    return byGroup;
}

// Runs of a rating sort's order cut where the rating changes, into byRating[q] for rating 5 - q: the parts
// of one rating are each in the time order (newest first, then by name). Returns the number of parts.
function splitByRating(files, runs, byRating) {
    let parts = 0;
    for (let r = 0; r < runs.starts.length; r += 1) {
        let from = runs.starts[r];
        let rating = normalizeRating(files[from].rating);
        for (let i = from + 1; i <= runs.ends[r]; i += 1) {
            const next = i < runs.ends[r] ? normalizeRating(files[i].rating) : -1;
            if (next === rating) continue;
            const part = byRating[5 - rating];
            part.starts.push(from);
            part.ends.push(i);
            part.inOrder.push(true);
            parts += 1;
            from = i;
            rating = next;
        }
    }
    return parts;
}

// A group of a rating sort whose runs are each in its order: rating by rating, the parts of the runs with
// that rating merged as a date sort's runs are (a folder's part of a day is one run holding every rating;
// its parts of one rating follow each other in time, so they are mostly copied, not merged). The parts keep
// the runs' order, so files tied in rating, time and name keep their places in the group's list. Null when
// the parts are too many to be ordered by their first files at once.
function ratingParts(files, runs) {
    const byRating = Array.from({ length: 6 }, newRuns);
    return splitByRating(files, runs, byRating) <= MERGED_RUNS_AT_MOST ? byRating : null;
}

function* mergeRatingParts(files, byRating, list, at, merging, pace, progress) {
    for (const parts of byRating) if (parts.starts.length > 0) at = yield* mergeFromRuns(files, parts, list, at, merging, pace, progress);
    return at;
}

// Years as whole numbers within a span an index per year covers (an instant past the dates' range has none).
const YEAR_SPAN_AT_MOST = 100_000;
function plainYears(years) {
    const keys = [...years.keys()];
    return keys.every(Number.isInteger) && (keys.length === 0 || Math.max(...keys) - Math.min(...keys) < YEAR_SPAN_AT_MOST);
}

// Input indexes from..to-1 of dated files (monthOf: year * 12 + month, -1 undated) to their year's next
// place in index (next[year - first]).
function placeByYear(monthOf, from, to, first, next, index) {
    for (let i = from; i < to; i += 1) {
        const code = monthOf[i];
        if (code >= 0) index[next[Math.floor(code / 12) - first]++] = i;
    }
}

// Block numbers of runs of equal names in the input (tied[i]: file i equals the dated file before it).
function equalNameBlocks(monthOf, tied, from, to, blockOf, at) {
    let block = at.block;
    for (let i = from; i < to; i += 1) {
        if (monthOf[i] < 0) continue;
        if (!tied[i]) block += 1;
        blockOf[i] = block;
    }
    at.block = block;
}

// Within places from..to-1 of index, each stretch of equal names (one block) goes month by month in the
// display order (direction dir), then in input order.
function monthsWithinTies(index, blockOf, monthOf, dir, from, to) {
    const byMonth = (a, b) => dir * (monthOf[a] - monthOf[b]) || a - b;
    for (let k = from; k < to; ) {
        let end = k + 1;
        while (end < to && blockOf[index[end]] === blockOf[index[k]]) end += 1;
        if (end - k > 1) index.set(index.subarray(k, end).sort(byMonth), k);
        k = end;
    }
}

function pickFiles(files, index, order, from, to) {
    for (let k = from; k < to; k += 1) order[k] = files[index[k]];
}

// The year groups of a list in the sort's order: each year's files taken in the list's order (that year's
// part of the sorted list), equal names then month by month. plan: the year groups in display order.
function* yearsInInputOrder(files, plan, { monthOf, tied, dir }, order, pace) {
    const n = files.length;
    if (plan.length === 0) return 0;
    const years = plan.map((p) => p.year);
    const first = Math.min(...years);
    const next = new Int32Array(Math.max(...years) - first + 1);
    let at = 0;
    for (const { group, year } of plan) {
        group.place(order, at);
        next[year - first] = at;
        at += group.count;
    }
    const index = new Int32Array(at);
    const step = () => {
        pace.since = 0;
        return 0.5;
    };
    for (let from = 0; from < n; from += FILES_PER_STEP) {
        placeByYear(monthOf, from, Math.min(n, from + FILES_PER_STEP), first, next, index);
        yield step();
    }
    if (tied) {
        const blockOf = new Int32Array(n);
        const blocks = { block: 0 };
        for (let from = 0; from < n; from += FILES_PER_STEP) {
            equalNameBlocks(monthOf, tied, from, Math.min(n, from + FILES_PER_STEP), blockOf, blocks);
            yield step();
        }
        let begin = 0;
        for (const { group } of plan) {
            monthsWithinTies(index, blockOf, monthOf, dir, begin, begin + group.count);
            begin += group.count;
            yield step();
        }
    }
    for (let from = 0; from < at; from += FILES_PER_STEP) {
        const to = Math.min(at, from + FILES_PER_STEP);
        pickFiles(files, index, order, from, to);
        if (to < at) yield step();
    }
    pace.since = 0;
    return at;
}

// Time sections: [{ year, yearLabel, count, months: [{ label, heading, groups: [{ header, timeLabel, count, files }] }] }]
// and the display order. tr gives the German/English pair in the UI language.
export function timelineGroups(files, options) {
    return runToEnd(timelineGroupSteps(files, options));
}

// The same grouping as steps: the files are bucketed by day in the first half; then the sections are laid
// out from the runs of days, and the display order is filled group by group; its value is { years, order }.
export function* timelineGroupSteps(files, { sort, granularity, language, locale, tr }) {
    const n = Math.max(1, files.length);
    const byDate = isDateMode(sort);
    const dateMode = byDate ? sort : "date-captured-new";
    const ascending = dateMode.endsWith("-old");
    const dir = ascending ? 1 : -1;
    const timeOf = sortTimeOf(dateMode);
    const localDay = sharedDayFinder();
    const byName = fileNameOrder(locale);
    // A name or rating sort compares whole files (its groups are still by capture date).
    const keyed = byDate ? null : normalizeSortMode(sort);
    const compare = keyed === "name" ? byName : keyed === "rating" ? fileRatingOrder(locale) : null;
    const byOrder = byDate || compare !== null;
    // A list in the sort's order (the gallery's own shown files) is found so in this pass: every group,
    // taken from it in its order, is then in order too and is not sorted again. A list in folder order has
    // its runs in order: a group of such runs is merged instead of sorted. A year of a list in name order
    // is taken in the list's order, but names equal across its months go month by month, as in a year
    // sorted on its own: the ties and each file's month are noted for it.
    const inputOrderYears = compare !== null && granularity === "year";
    const bucket = {
        years: new Map(),
        undated: [],
        day: null,
        runStart: 0,
        runInOrder: byOrder,
        month: null,
        byOrder,
        ordered: byOrder,
        dir,
        byName,
        byNameOnly: keyed === "name",
        rated: keyed === "rating",
        tied: inputOrderYears && keyed === "name" ? new Uint8Array(files.length) : null,
        monthOf: inputOrderYears ? new Int32Array(files.length).fill(-1) : null,
        last: null,
        lastTime: -dir * Infinity,
        // Above every rating: the first file is in order.
        lastRating: 6,
    };
    for (let from = 0; from < files.length; from += FILES_PER_STEP) {
        if (from > 0) yield (0.5 * from) / n;
        bucketByDay(files, from, Math.min(files.length, from + FILES_PER_STEP), timeOf, localDay, bucket);
    }
    endRun(bucket, files.length);
    const { years, undated, ordered } = bucket;
    // One formatter per kind of label: toLocaleDateString builds a new one on every call.
    const monthFormat = new Intl.DateTimeFormat(locale, { month: "long" });
    const dayHeaderFormat = new Intl.DateTimeFormat(locale, { weekday: "long", day: "numeric", month: "long", year: "numeric" });
    const dayLabelFormat = new Intl.DateTimeFormat(locale, { day: "numeric", month: "long", year: "numeric" });
    const monthName = (y, m) => monthFormat.format(new Date(y, m, 1));
    const weekWord = (w, label) => tr(`KW ${w} · ${label}`, `Week ${w} · ${label}`);
    const out = [];
    // The groups in display order, each with the runs that fill it: [{ group, runs }].
    const plan = [];
    for (const y of [...years.keys()].sort((a, b) => dir * (a - b))) {
        const months = years.get(y);
        const monthKeys = [...months.keys()].sort((a, b) => dir * (a - b));
        if (granularity === "year") {
            // The months in order, sorted as a whole, are the year sorted.
            const runs = newRuns();
            let count = 0;
            for (const m of monthKeys) {
                const month = months.get(m);
                addAllRuns(runs, month);
                count += month.count;
            }
            const group = new TimeGroup({ header: null, timeLabel: String(y) }, count);
            plan.push({ group, runs, year: y });
            out.push({ year: y, yearLabel: String(y), count, months: [{ label: null, heading: false, groups: [group] }] });
            continue;
        }
        let yearCount = 0;
        const monthList = [];
        for (const m of monthKeys) {
            const month = months.get(m);
            const label = `${monthName(y, m)} ${y}`;
            // Each run's group, found once per day of the month; labels are made once per group: formatting
            // a date is far slower than grouping by it. Groups are sized by their runs before any file is copied.
            const made = [];
            const target = new Array(month.starts.length).fill(0);
            if (granularity === "week" || granularity === "day") {
                const byWeek = new Map();
                // A day kept from earlier groupings keeps its week and its labels too (per language or locale).
                const groupOf = (found) => {
                    const { d: dayOfMonth, date } = found;
                    if (granularity === "week") {
                        const w = (found.week ??= isoWeek(date));
                        const key = w.year * 100 + w.week;
                        if (byWeek.has(key)) return byWeek.get(key);
                        byWeek.set(key, made.length);
                        const labels = (found.labels ??= new Map());
                        const labelKey = `week ${language}`;
                        if (!labels.has(labelKey)) labels.set(labelKey, weekHeader(w.week, w.monday, language));
                        made.push({ start: w.monday.getTime(), header: labels.get(labelKey), timeLabel: weekWord(w.week, label) });
                        return made.length - 1;
                    }
                    const day = new Date(date.getFullYear(), date.getMonth(), dayOfMonth);
                    const labels = (found.labels ??= new Map());
                    const labelKey = `day ${locale}`;
                    if (!labels.has(labelKey)) labels.set(labelKey, [dayHeaderFormat.format(day), dayLabelFormat.format(day)]);
                    const [header, timeLabel] = labels.get(labelKey);
                    made.push({ start: day.getTime(), header, timeLabel });
                    return made.length - 1;
                };
                targetGroups(month, target, groupOf);
            } else {
                made.push({ header: granularity === "month" ? label : null, timeLabel: label });
            }
            const byGroup = runsByGroup(month, target, made.length);
            const entries = made.map((fields, k) => ({ group: new TimeGroup(fields, runCount(byGroup[k])), runs: byGroup[k] }));
            if (entries.length > 1) sortShort(entries, (a, b) => dir * (a.group.start - b.group.start));
            plan.push(...entries);
            monthList.push({ label, heading: granularity === "week" || granularity === "day", groups: entries.map((e) => e.group) });
            yearCount += month.count;
            // A month's headers take a few milliseconds the first time: the layout yields between months.
            yield 0.5;
        }
        out.push({ year: y, yearLabel: String(y), count: yearCount, months: monthList });
    }
    // Filled in place, group by group: pushing a million files grows and copies the list again and again.
    const order = new Array(files.length);
    const merging = { timeOf, byName, dir, compare, byNameOnly: keyed === "name" };
    const pace = { since: 0 };
    let at = 0;
    if (ordered && inputOrderYears && plainYears(years)) {
        if (bucket.tied) bucket.tied = bucket.tied.includes(1) ? bucket.tied : null;
        at = yield* yearsInInputOrder(files, plan, bucket, order, pace);
        plan.length = 0;
    }
    for (const { group, runs } of plan) {
        group.place(order, at);
        const progress = 0.5 + (0.45 * at) / n;
        const copied = ordered && !inputOrderYears;
        const byRating = !copied && keyed === "rating" && mergeable(runs, group.count, true) ? ratingParts(files, runs) : null;
        if (copied) {
            at = yield* fillFromRuns(files, runs, allRuns(runs), order, at, pace, progress);
        } else if (byRating) {
            at = yield* mergeRatingParts(files, byRating, order, at, merging, pace, progress);
        } else if (byOrder && mergeable(runs, group.count)) {
            at = yield* mergeFromRuns(files, runs, order, at, merging, pace, progress);
        } else {
            // A group is sorted on its own only when a run of it is out of the sort's order.
            const list = new Array(group.count);
            yield* fillFromRuns(files, runs, allRuns(runs), list, 0, pace, progress);
            const sorted = yield* sortedInSteps(list, sort, locale, progress);
            group.place(order, at, sorted);
            at = yield* copyInSteps(order, at, sorted, pace, progress);
        }
    }
    if (undated.length > 0) {
        const label = tr("Ohne Datum", "Undated");
        const group = new TimeGroup({ header: null, timeLabel: label }, undated.length);
        const sorted = yield* sortedInSteps(undated, sort, locale, 0.95);
        group.place(order, at, sorted);
        at = yield* copyInSteps(order, at, sorted, pace, 0.95);
        out.push({ year: null, yearLabel: label, count: undated.length, months: [{ label: null, heading: false, groups: [group] }] });
    }
    return { years: out, order };
}

// Rows to render for a flat grid of n files: the visible rows plus the buffer, clamped.
export function rowWindow({ count, columns, rowHeight, viewTop, viewHeight, buffer = ROW_BUFFER }) {
    const cols = Math.max(1, columns);
    const rows = Math.ceil(count / cols);
    if (rows === 0 || rowHeight <= 0) return { firstRow: 0, endRow: 0, start: 0, end: 0, rows };
    const first = Math.max(0, Math.floor(viewTop / rowHeight) - buffer);
    const last = Math.min(rows, Math.ceil((viewTop + viewHeight) / rowHeight) + buffer);
    return { firstRow: first, endRow: Math.max(first, last), start: first * cols, end: Math.min(count, last * cols), rows };
}

// Huge grids exceed what an element may be tall: the spacer height is capped and scroll positions map
// linearly between the capped and the real height, so the last row stays reachable.
export function virtualScale(realHeight, viewHeight, cap = MAX_VIRTUAL_HEIGHT) {
    if (realHeight <= cap) return { height: realHeight, toReal: (y) => y, toVirtual: (y) => y };
    const realRange = Math.max(1, realHeight - viewHeight);
    const virtualRange = Math.max(1, cap - viewHeight);
    const k = realRange / virtualRange;
    return { height: cap, toReal: (y) => y * k, toVirtual: (y) => y / k };
}

// Index of the last entry whose start lies at or above y (bisection over ascending starts); 0 when none.
export function lastStartAtOrAbove(starts, y) {
    let lo = 0;
    let hi = starts.length - 1;
    let found = 0;
    while (lo <= hi) {
        const mid = (lo + hi) >> 1;
        if (starts[mid] <= y) {
            found = mid;
            lo = mid + 1;
        } else hi = mid - 1;
    }
    return found;
}

// Columns of a grid: the style sheet's count for the window width, or as many columns of the custom
// thumbnail size as fit.
export function gridColumns({ width, styleColumns, customSize, gap }) {
    if (customSize > 0) return Math.max(1, Math.floor((width + gap) / (customSize + gap)));
    return Math.max(1, Math.floor(Number(styleColumns)) || 1);
}

// The folder of a library-relative file path as the gallery data keys it ("/" for the root).
export function folderOfPath(path) {
    const text = String(path ?? "");
    const cut = text.lastIndexOf("/");
    if (cut <= 0) return "/";
    return text.startsWith("/") ? text.slice(0, cut) : `/${text.slice(0, cut)}`;
}
