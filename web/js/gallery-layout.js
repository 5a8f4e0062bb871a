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
const SPAN_MS = 3 * 3_600_000;
// Spans of three hours over some 22 years.
const RECENT_SPANS = 1 << 16;

// The local calendar day of an instant as { y, m, d, date, start, end, kept } (date: that day's local
// midnight, start..end its span in ms), each day worked out once: a Date per file made grouping a large
// library take seconds. Days holding a change of the clock's offset are worked out per instant, so the
// answer is always that of new Date(ms); `kept` marks a day that is the answer for every instant of its span.
// week and labels hold what the grouping works out once per day (its ISO week, its headers); grouping and
// slot the day's number in the name or rating grouping that met it last.
export function localDayFinder() {
    const byUtcDay = new Map();
    const offsetAt = (ms) => new Date(ms).getTimezoneOffset();
    let last = null;
    // The kept day last met in each span of three hours (a list in name order meets a new day at every file,
    // and the map's lookup was a good part of a grouping); a span holding a midnight keeps one of its days.
    const recent = new Array(RECENT_SPANS).fill(null);
    const find = (ms) => {
        if (last && ms >= last.start && ms < last.end) return last;
        const span = Math.floor(ms / SPAN_MS) & (RECENT_SPANS - 1);
        const hit = recent[span];
        if (hit !== null && ms >= hit.start && ms < hit.end) return (last = hit);
        for (const day of byUtcDay.get(Math.floor(ms / DAY_MS)) ?? []) if (ms >= day.start && ms < day.end) return (last = recent[span] = day);
        const at = new Date(ms);
        const y = at.getFullYear();
        const m = at.getMonth();
        const d = at.getDate();
        const date = new Date(y, m, d);
        const start = date.getTime();
        const end = new Date(y, m, d + 1).getTime();
        const day = { y, m, d, date, start, end, kept: false, week: null, labels: null, grouping: null, slot: -1 };
        if (!(ms >= start && ms < end) || offsetAt(start) !== offsetAt(end - 1)) return day;
        day.kept = true;
        for (let u = Math.floor(start / DAY_MS); u <= Math.floor((end - 1) / DAY_MS); u += 1) {
            if (!byUtcDay.has(u)) byUtcDay.set(u, []);
            byUtcDay.get(u).push(day);
        }
        last = day;
        recent[span] = day;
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

// Scratch arrays of the name and rating groupings (a slot per file, times and ratings, runs), kept from one
// grouping to the next: a fresh array of a million entries is thousands of pages the system has to map and
// clear on first touch, a good part of a grouping's time. A grouping takes them for itself (one running
// meanwhile makes its own) and hands them back when it ends.
const spareArrays = new Map();

function takeArray(name, Type, length) {
    const kept = spareArrays.get(name);
    spareArrays.delete(name);
    if (kept === undefined || kept.length < length) return new Type(length);
    return kept.length === length ? kept : kept.subarray(0, length);
}

function giveBack(name, array) {
    if (array) spareArrays.set(name, new array.constructor(array.buffer));
}

// The per-file loops of the grouping live in plain functions called between its yields: a loop inside a
// generator stays unoptimised (a boxed number and an iterator result per file), several times slower and a
// heap of garbage at a million files.

// Files from..to-1 as runs of one local day's files, each run noted under its month as a range of the
// input; undated ones aside. Files of one day usually follow each other, so a month is looked up once per
// run, and no file is copied before its group's size is known. `ordered` holds while the dated files so far
// are in the date sort's order (by time in direction dir, then byName), as the sort's own check finds it,
// and each run notes whether its own files are (a library in folder order is a chain of such runs).
// at: { years, undated, day, runStart, runInOrder, month, ordered, dir, byName, last, lastTime }.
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
        if (at.ordered || (day === at.day && at.runInOrder)) {
            const d = at.dir * (t - at.lastTime);
            if (d < 0 || (d === 0 && at.byName(at.last, file) > 0)) {
                at.ordered = false;
                if (day === at.day) at.runInOrder = false;
            }
        }
        at.last = file;
        at.lastTime = t;
        if (day === at.day) continue;
        endRun(at, i);
        if (!at.years.has(day.y)) at.years.set(day.y, new Map());
        const months = at.years.get(day.y);
        if (!months.has(day.m)) months.set(day.m, { days: [], starts: [], ends: [], inOrder: [], count: 0 });
        at.month = months.get(day.m);
        at.day = day;
        at.runStart = i;
        at.runInOrder = true;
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

// A name or rating sort's grouping numbers the local days it meets (slots, one per calendar day) and notes
// each file's slot instead of runs: a list in the sort's order (the filter pass's) is one run per file under
// the name sort, yet needs none, each group taking its files in the list's order. Runs are noted only once
// the list is found out of order: then from the start (from the slots) and cut wherever the order breaks, so
// each run is in the sort's order. b: { localDay, token, days, counts, byKey, dayOf, ratingOf, timeAt,
// undated, byName, rated, noteTies, tied, ordered, last, lastTime, lastRating, slot, day, runStart,
// runSlot, runStarts, runEnds, runSlots }.
function keyedBucket(files, localDay, byName, rated, noteTies) {
    return {
        localDay,
        token: {},
        days: [],
        counts: [],
        byKey: new Map(),
        dayOf: takeArray("dayOf", Int32Array, files.length),
        // A rating sort's ratings and times, once the list is found out of order: its groups are then made
        // of the runs' parts of one rating, ordered by their first and last files' times.
        ratingOf: null,
        timeAt: null,
        undated: [],
        byName,
        rated,
        noteTies,
        tied: null,
        ordered: true,
        last: null,
        lastTime: Infinity,
        // Above every rating: the first file is in order.
        lastRating: 6,
        slot: -1,
        // The slot's day while it answers every instant of its span (null: ask for each file).
        day: null,
        runStart: 0,
        runSlot: -1,
        // Runs 0..runCount-1, in arrays grown as needed.
        runCount: 0,
        runStarts: null,
        runEnds: null,
        runSlots: null,
    };
}

// The slot of a local day, by its calendar date: a day made per instant (around a change of the clock) and
// a kept one may both stand for one date.
function slotOfDay(b, day) {
    if (day.grouping === b.token) return day.slot;
    const key = (day.y * 12 + day.m) * 32 + day.d;
    let slot = b.byKey.get(key);
    if (slot === undefined) {
        slot = b.days.length;
        b.byKey.set(key, slot);
        b.days.push(day);
        b.counts.push(0);
    }
    if (day.kept) {
        day.grouping = b.token;
        day.slot = slot;
    }
    return slot;
}

function pushRun(b, start, end, slot) {
    if (b.runStarts === null || b.runCount === b.runStarts.length) {
        const size = Math.max(1024, 2 * b.runCount);
        for (const name of ["runStarts", "runEnds", "runSlots"]) {
            const grown = takeArray(name, Int32Array, size);
            if (b[name]) grown.set(b[name]);
            b[name] = grown;
        }
    }
    b.runStarts[b.runCount] = start;
    b.runEnds[b.runCount] = end;
    b.runSlots[b.runCount] = slot;
    b.runCount += 1;
}

// The scratch arrays of a grouping back for the next one.
function giveBackBucket(b) {
    for (const name of ["dayOf", "ratingOf", "timeAt", "tied", "runStarts", "runEnds", "runSlots"]) giveBack(name, b[name]);
}

// The runs of files 0..to-1, all in order: stretches of one slot, undated files between them; under a
// rating sort the ratings and times of those files too.
function runsOfPrefix(files, b, to, timeOf) {
    if (b.rated) {
        b.ratingOf = takeArray("ratingOf", Int8Array, files.length);
        b.timeAt = takeArray("timeAt", Float64Array, files.length);
        for (let i = 0; i < to; i += 1) {
            b.ratingOf[i] = normalizeRating(files[i]?.rating);
            b.timeAt[i] = timeOf(files[i]);
        }
    }
    const { dayOf } = b;
    let start = 0;
    let slot = -1;
    for (let i = 0; i < to; i += 1) {
        const d = dayOf[i];
        if (d === slot) continue;
        if (slot >= 0) pushRun(b, start, i, slot);
        start = i;
        slot = d;
    }
    if (slot >= 0) pushRun(b, start, to, slot);
}

// Files from..to-1 of a name or rating sort into their slots (dayOf[i], -1 undated), checking the sort's
// order as it goes: by name; with `rated` by the rating (highest first), then the newest, then the name.
function bucketBySlot(files, from, to, timeOf, b) {
    const { dayOf, counts, undated, byName, rated, noteTies, token } = b;
    let { ratingOf, timeAt } = b;
    // The day's bounds are read where they are compared: kept in variables of their own, each new day boxed
    // them, two numbers per file of a list in name order.
    let { ordered, last, lastTime, lastRating, slot, day, runStart, runSlot } = b;
    for (let i = from; i < to; i += 1) {
        const file = files[i];
        const t = timeOf(file);
        if (!t) {
            dayOf[i] = -1;
            undated.push(file);
            if (!ordered && runSlot >= 0) pushRun(b, runStart, i, runSlot);
            runSlot = -1;
            continue;
        }
        const ms = t * 1000;
        if (day === null || !(ms >= day.start && ms < day.end)) {
            const found = b.localDay(ms);
            slot = found.grouping === token ? found.slot : slotOfDay(b, found);
            day = found.kept ? found : null;
        }
        dayOf[i] = slot;
        counts[slot] += 1;
        const rating = rated ? normalizeRating(file.rating) : 0;
        if (ratingOf) {
            ratingOf[i] = rating;
            timeAt[i] = t;
        }
        let out = false;
        if (ordered || slot === runSlot) {
            if (rated) {
                const r = rating - lastRating;
                const d = r !== 0 ? -r : lastTime - t;
                out = d < 0 || (d === 0 && byName(last, file) > 0);
            } else {
                const c = last === null ? -1 : byName(last, file);
                out = c > 0;
                if (c === 0 && ordered && noteTies) (b.tied ??= takeArray("tied", Uint8Array, files.length).fill(0))[i] = 1;
            }
        }
        if (out) {
            if (ordered) {
                ordered = false;
                runsOfPrefix(files, b, i, timeOf);
                ({ ratingOf, timeAt } = b);
                if (ratingOf) {
                    ratingOf[i] = rating;
                    timeAt[i] = t;
                }
            } else pushRun(b, runStart, i, runSlot);
            runSlot = -1;
        }
        if (slot !== runSlot) {
            if (!ordered && runSlot >= 0) pushRun(b, runStart, i, runSlot);
            runStart = i;
            runSlot = slot;
        }
        last = file;
        lastTime = t;
        lastRating = rating;
    }
    Object.assign(b, { ordered, last, lastTime, lastRating, slot, day, runStart, runSlot });
}

function endSlotRuns(b, n) {
    if (!b.ordered && b.runSlot >= 0) pushRun(b, b.runStart, n, b.runSlot);
    b.runSlot = -1;
}

// The slots as the date path's years: year → month → { days, slots, count }.
function slotYears({ days, counts }) {
    const years = new Map();
    for (let slot = 0; slot < days.length; slot += 1) {
        const day = days[slot];
        if (!years.has(day.y)) years.set(day.y, new Map());
        const months = years.get(day.y);
        if (!months.has(day.m)) months.set(day.m, { days: [], slots: [], count: 0 });
        const month = months.get(day.m);
        month.days.push(day);
        month.slots.push(slot);
        month.count += counts[slot];
    }
    return years;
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

// The runs ids (indexes into runs) one after the other into list from index at, in blocks between yields:
// fillNow copies what comes before the first yield and fillRest, only when c.id < ids.length, the rest;
// c.at is then the index after the last. pace: { since } counts the files since the last yield. A grouping
// by day fills thousands of short groups: a generator for each was an object and a frame for nothing.
function fillNow(files, runs, ids, list, at, pace) {
    const c = { id: 0, pos: -1, at };
    pace.since += copyRuns(files, runs, ids, list, c, FILES_PER_STEP - pace.since);
    return c;
}

function* fillRest(files, runs, ids, list, c, pace, progress) {
    while (c.id < ids.length) {
        pace.since = 0;
        yield progress;
        pace.since += copyRuns(files, runs, ids, list, c, FILES_PER_STEP - pace.since);
    }
    return c.at;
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

// A group whose runs are out of the sort's order: copied out, sorted on its own and placed at `at`; returns
// the index after it.
function* sortedAlone(files, runs, group, order, at, sort, locale, pace, progress) {
    const list = new Array(group.count);
    const ids = allRuns(runs);
    const c = fillNow(files, runs, ids, list, 0, pace);
    if (c.id < ids.length) yield* fillRest(files, runs, ids, list, c, pace, progress);
    const sorted = yield* sortedInSteps(list, sort, locale, progress);
    group.place(order, at, sorted);
    return yield* copyInSteps(order, at, sorted, pace, progress);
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
            const c = fillNow(files, runs, segment.runs, list, at, pace);
            at = c.id < segment.runs.length ? yield* fillRest(files, runs, segment.runs, list, c, pace, progress) : c.at;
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
const mergeable = (runs, count) => runs.starts.length <= MERGED_RUNS_AT_MOST && 8 * runs.starts.length <= count && runs.inOrder.every(Boolean);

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

// The group of each of a month's days (one a run, or one a slot) in target[r], found once per day of the
// month by groupOf (day → group index).
function targetGroups(days, target, groupOf) {
    const groupOfDay = new Map();
    for (let r = 0; r < days.length; r += 1) {
        const dayOfMonth = days[r].d;
        if (!groupOfDay.has(dayOfMonth)) groupOfDay.set(dayOfMonth, groupOf(days[r]));
        target[r] = groupOfDay.get(dayOfMonth);
    }
}

// The runs of each of a month's groups (target[r]: run r's group), in input order.
function runsByGroup(month, target, groups) {
    const byGroup = Array.from({ length: groups }, () => newRuns());
    for (let r = 0; r < target.length; r += 1) addRun(byGroup[target[r]], month, r);
    return byGroup;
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

// Files from..to-1 to their group's next place (next[g]) in order, by slot: a list in the sort's order
// gives each group its files in order.
function placeBySlot(files, dayOf, groupOfSlot, next, order, from, to) {
    for (let i = from; i < to; i += 1) {
        const slot = dayOf[i];
        if (slot >= 0) order[next[groupOfSlot[slot]]++] = files[i];
    }
}

function indexBySlot(dayOf, groupOfSlot, next, index, from, to) {
    for (let i = from; i < to; i += 1) {
        const slot = dayOf[i];
        if (slot >= 0) index[next[groupOfSlot[slot]]++] = i;
    }
}

function monthsOfSlots(dayOf, monthOfSlot, monthOf, from, to) {
    for (let i = from; i < to; i += 1) monthOf[i] = dayOf[i] < 0 ? -1 : monthOfSlot[dayOf[i]];
}

// The groups of a list in the sort's order, each taken in the list's order; in a name sort's years equal
// names then go month by month, as in a year sorted on its own. Returns the places filled.
function* keyedInInputOrder(files, plan, b, groupOfSlot, order, dir, pace) {
    const n = files.length;
    const next = new Int32Array(plan.length);
    let at = 0;
    plan.forEach(({ group }, g) => {
        next[g] = at;
        at += group.count;
    });
    const step = () => {
        pace.since = 0;
        return 0.5 + (0.45 * at) / Math.max(1, n);
    };
    if (!b.tied) {
        for (let from = 0; from < n; from += FILES_PER_STEP) {
            placeBySlot(files, b.dayOf, groupOfSlot, next, order, from, Math.min(n, from + FILES_PER_STEP));
            yield step();
        }
        pace.since = 0;
        return at;
    }
    // Each written before it is read: index for every dated file, monthOf for every file, blockOf for the
    // dated ones.
    const index = takeArray("index", Int32Array, at);
    const monthOfSlot = Int32Array.from(b.days, (day) => day.y * 12 + day.m);
    const monthOf = takeArray("monthOf", Int32Array, n);
    const blockOf = takeArray("blockOf", Int32Array, n);
    const blocks = { block: 0 };
    for (let from = 0; from < n; from += FILES_PER_STEP) {
        const to = Math.min(n, from + FILES_PER_STEP);
        indexBySlot(b.dayOf, groupOfSlot, next, index, from, to);
        monthsOfSlots(b.dayOf, monthOfSlot, monthOf, from, to);
        equalNameBlocks(monthOf, b.tied, from, to, blockOf, blocks);
        yield step();
    }
    let begin = 0;
    for (const { group } of plan) {
        monthsWithinTies(index, blockOf, monthOf, dir, begin, begin + group.count);
        begin += group.count;
        yield step();
    }
    for (let from = 0; from < at; from += FILES_PER_STEP) {
        const to = Math.min(at, from + FILES_PER_STEP);
        pickFiles(files, index, order, from, to);
        if (to < at) yield step();
    }
    giveBack("index", index);
    giveBack("monthOf", monthOf);
    giveBack("blockOf", blockOf);
    pace.since = 0;
    return at;
}

// Runs of a rating sort's order cut where the rating changes, into byRating[q] for rating 5 - q (its
// parts 0..count-1): the parts of one rating are each in the time order (newest first, then by name).
// Returns the number of parts. The lists are written over from group to group, never emptied: an emptied
// list gives its memory up, and growing it again for each of thousands of groups was most of the garbage.
function partsByRating({ starts, ends }, ratingOf, byRating) {
    let parts = 0;
    for (let r = 0; r < starts.length; r += 1) {
        let from = starts[r];
        for (let i = from + 1; i <= ends[r]; i += 1) {
            if (i < ends[r] && ratingOf[i] === ratingOf[from]) continue;
            const part = byRating[5 - ratingOf[from]];
            part.starts[part.count] = from;
            part.ends[part.count] = i;
            part.count += 1;
            parts += 1;
            from = i;
        }
    }
    return parts;
}

// The parts of one rating (each newest first) in the order of their times when no two reach into each
// other, as a folder's part of a day mostly lies apart from the next folder's: they are then copied one
// after the other with no comparison of files. Null when two overlap (ties included).
// timeAt: each file's time. scratch: { newest, oldest } times, kept from call to call (a grouping makes
// thousands of these calls).
function partsApartInTime({ starts, ends, count: k }, timeAt, scratch) {
    if (k === 1) return [0];
    if (scratch.newest.length < k) {
        scratch.newest = new Float64Array(2 * k);
        scratch.oldest = new Float64Array(2 * k);
    }
    const { newest, oldest } = scratch;
    for (let r = 0; r < k; r += 1) {
        newest[r] = timeAt[starts[r]];
        oldest[r] = timeAt[ends[r] - 1];
    }
    const ids = new Array(k);
    for (let r = 0; r < k; r += 1) ids[r] = r;
    sortShort(ids, (a, b) => newest[b] - newest[a] || a - b);
    for (let j = 1; j < k; j += 1) if (!(newest[ids[j]] < oldest[ids[j - 1]])) return null;
    return ids;
}

// A group of a rating sort whose runs are each in its order, rating by rating: the parts of one rating
// copied in time order when they lie apart, else merged. Null (and nothing placed) when the parts are too
// many to be ordered by their first files at once.
// scratch: { byRating: six part lists { starts, ends, count }, reset here, newest, oldest }, one for every
// group of a grouping.
function* ratingsFromRuns(files, runs, { ratingOf, timeAt }, scratch, list, at, merging, pace, progress) {
    const { byRating } = scratch;
    for (const parts of byRating) parts.count = 0;
    if (partsByRating(runs, ratingOf, byRating) > MERGED_RUNS_AT_MOST) return null;
    for (const parts of byRating) {
        if (parts.count === 0) continue;
        const ids = partsApartInTime(parts, timeAt, scratch);
        if (!ids) {
            const { starts, ends, count } = parts;
            const overlapping = { starts: starts.slice(0, count), ends: ends.slice(0, count), inOrder: new Array(count).fill(true) };
            at = yield* mergeFromRuns(files, overlapping, list, at, merging, pace, progress);
            continue;
        }
        const c = fillNow(files, parts, ids, list, at, pace);
        at = c.id < ids.length ? yield* fillRest(files, parts, ids, list, c, pace, progress) : c.at;
    }
    return at;
}

// The groups of a name or rating sort from the runs of a list out of its order (a list in folder order):
// a group of one run is copied, a rating sort's group goes rating by rating, a name sort's runs are merged,
// and a group of many short runs is sorted on its own.
function* keyedFromRuns(files, plan, b, listOfSlot, lists, order, merging, sort, locale, pace) {
    const n = Math.max(1, files.length);
    const { runStarts, runEnds, runSlots, runCount } = b;
    // The runs list by list (a group's lists follow each other), in input order within each.
    const listStart = new Int32Array(lists + 1);
    for (let r = 0; r < runCount; r += 1) listStart[listOfSlot[runSlots[r]] + 1] += 1;
    for (let l = 0; l < lists; l += 1) listStart[l + 1] += listStart[l];
    const ids = new Int32Array(runCount);
    const fill = listStart.slice(0, lists);
    for (let r = 0; r < runCount; r += 1) ids[fill[listOfSlot[runSlots[r]]]++] = r;
    const byRating = Array.from({ length: 6 }, () => ({ starts: [], ends: [], count: 0 }));
    const scratch = { byRating, newest: new Float64Array(64), oldest: new Float64Array(64) };
    let at = 0;
    for (const { group, firstList, endList } of plan) {
        group.place(order, at);
        const progress = 0.5 + (0.45 * at) / n;
        const runs = newRuns();
        for (let k = listStart[firstList]; k < listStart[endList]; k += 1) {
            runs.starts.push(runStarts[ids[k]]);
            runs.ends.push(runEnds[ids[k]]);
            runs.inOrder.push(true);
        }
        const rated = merging.rated && runs.starts.length > 1 && runs.starts.length <= MERGED_RUNS_AT_MOST;
        const placed = rated ? yield* ratingsFromRuns(files, runs, b, scratch, order, at, merging, pace, progress) : null;
        if (placed !== null) {
            at = placed;
        } else if (runs.starts.length === 1) {
            const c = fillNow(files, runs, [0], order, at, pace);
            at = c.id < 1 ? yield* fillRest(files, runs, [0], order, c, pace, progress) : c.at;
        } else if (!merging.rated && mergeable(runs, group.count)) {
            at = yield* mergeFromRuns(files, runs, order, at, merging, pace, progress);
        } else {
            at = yield* sortedAlone(files, runs, group, order, at, sort, locale, pace, progress);
        }
    }
    return at;
}

// Time sections: [{ year, yearLabel, count, months: [{ label, heading, groups: [{ header, timeLabel, count, files }] }] }]
// and the display order. tr gives the German/English pair in the UI language.
export function timelineGroups(files, options) {
    return runToEnd(timelineGroupSteps(files, options));
}

// The same grouping as steps: the files are bucketed by day in the first half; then the sections are laid
// out from the days found, and the display order is filled group by group; its value is { years, order }.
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
    // A list in the sort's order (the gallery's own shown files) is found so in this pass: every group,
    // taken from it in its order, is then in order too and is not sorted again. A list in folder order has
    // its runs in order (a name or rating sort cuts them where the order breaks): a group of such runs is
    // merged instead of sorted. A year of a list in name order
    // is taken in the list's order, but names equal across its months go month by month, as in a year
    // sorted on its own: the ties are noted for it.
    let years;
    let bucket;
    if (byDate) {
        bucket = { years: new Map(), undated: [], day: null, runStart: 0, runInOrder: true, month: null, ordered: true, dir, byName, last: null, lastTime: -dir * Infinity };
        for (let from = 0; from < files.length; from += FILES_PER_STEP) {
            if (from > 0) yield (0.5 * from) / n;
            bucketByDay(files, from, Math.min(files.length, from + FILES_PER_STEP), timeOf, localDay, bucket);
        }
        endRun(bucket, files.length);
        years = bucket.years;
    } else {
        bucket = keyedBucket(files, localDay, byName, keyed === "rating", keyed === "name" && granularity === "year");
        for (let from = 0; from < files.length; from += FILES_PER_STEP) {
            if (from > 0) yield (0.5 * from) / n;
            bucketBySlot(files, from, Math.min(files.length, from + FILES_PER_STEP), timeOf, bucket);
        }
        endSlotRuns(bucket, files.length);
        years = slotYears(bucket);
    }
    const { undated, ordered } = bucket;
    // One formatter per kind of label: toLocaleDateString builds a new one on every call.
    const monthFormat = new Intl.DateTimeFormat(locale, { month: "long" });
    const dayHeaderFormat = new Intl.DateTimeFormat(locale, { weekday: "long", day: "numeric", month: "long", year: "numeric" });
    const dayLabelFormat = new Intl.DateTimeFormat(locale, { day: "numeric", month: "long", year: "numeric" });
    const monthName = (y, m) => monthFormat.format(new Date(y, m, 1));
    const weekWord = (w, label) => tr(`KW ${w} · ${label}`, `Week ${w} · ${label}`);
    const out = [];
    // The groups in display order, each with what fills it: [{ group, runs }] under a date sort, else
    // [{ group, firstList, endList }] with the slots of lists firstList..endList-1 (a year's months, in
    // display order; one list for any other group) in listOfSlot.
    const plan = [];
    const listOfSlot = byDate ? null : new Int32Array(bucket.days.length);
    const groupOfSlot = byDate ? null : new Int32Array(bucket.days.length);
    let lists = 0;
    const keyedEntry = (group, slotLists) => {
        const entry = { group, firstList: lists, endList: lists + slotLists.length };
        for (const slots of slotLists) {
            for (const slot of slots) {
                listOfSlot[slot] = lists;
                groupOfSlot[slot] = plan.length;
            }
            lists += 1;
        }
        plan.push(entry);
    };
    for (const y of [...years.keys()].sort((a, b) => dir * (a - b))) {
        const months = years.get(y);
        const monthKeys = [...months.keys()].sort((a, b) => dir * (a - b));
        if (granularity === "year") {
            // The months in order, sorted as a whole, are the year sorted.
            let count = 0;
            for (const m of monthKeys) count += months.get(m).count;
            const group = new TimeGroup({ header: null, timeLabel: String(y) }, count);
            if (byDate) {
                const runs = newRuns();
                for (const m of monthKeys) addAllRuns(runs, months.get(m));
                plan.push({ group, runs });
            } else keyedEntry(group, monthKeys.map((m) => months.get(m).slots));
            out.push({ year: y, yearLabel: String(y), count, months: [{ label: null, heading: false, groups: [group] }] });
            continue;
        }
        let yearCount = 0;
        const monthList = [];
        for (const m of monthKeys) {
            const month = months.get(m);
            const label = `${monthName(y, m)} ${y}`;
            // Each run's (or slot's) group, found once per day of the month; labels are made once per group:
            // formatting a date is far slower than grouping by it. Groups are sized before any file is copied.
            const made = [];
            const target = new Array(month.days.length).fill(0);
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
                targetGroups(month.days, target, groupOf);
            } else {
                made.push({ header: granularity === "month" ? label : null, timeLabel: label });
            }
            let entries;
            if (byDate) {
                const byGroup = runsByGroup(month, target, made.length);
                entries = made.map((fields, k) => ({ group: new TimeGroup(fields, runCount(byGroup[k])), slots: byGroup[k] }));
            } else {
                entries = made.map((fields) => ({ group: new TimeGroup(fields, 0), slots: [] }));
                month.slots.forEach((slot, r) => {
                    entries[target[r]].slots.push(slot);
                    entries[target[r]].group.count += bucket.counts[slot];
                });
            }
            if (entries.length > 1) sortShort(entries, (a, b) => dir * (a.group.start - b.group.start));
            for (const { group, slots } of entries) {
                if (byDate) plan.push({ group, runs: slots });
                else keyedEntry(group, [slots]);
            }
            monthList.push({ label, heading: granularity === "week" || granularity === "day", groups: entries.map((e) => e.group) });
            yearCount += month.count;
            // A month's headers take a few milliseconds the first time: the layout yields between months.
            yield 0.5;
        }
        out.push({ year: y, yearLabel: String(y), count: yearCount, months: monthList });
    }
    // Filled in place, group by group: pushing a million files grows and copies the list again and again.
    const order = new Array(files.length);
    const compare = keyed === "name" ? byName : keyed === "rating" ? fileRatingOrder(locale) : null;
    const merging = { timeOf, byName, dir, compare, byNameOnly: keyed === "name", rated: keyed === "rating" };
    const pace = { since: 0 };
    let at = 0;
    if (!byDate && ordered) {
        plan.forEach(({ group }, g) => {
            group.place(order, at);
            at += group.count;
        });
        at = yield* keyedInInputOrder(files, plan, bucket, groupOfSlot, order, dir, pace);
    } else if (!byDate) {
        at = yield* keyedFromRuns(files, plan, bucket, listOfSlot, lists, order, merging, sort, locale, pace);
    }
    for (const { group, runs } of byDate ? plan : []) {
        group.place(order, at);
        const progress = 0.5 + (0.45 * at) / n;
        if (ordered) {
            const ids = allRuns(runs);
            const c = fillNow(files, runs, ids, order, at, pace);
            at = c.id < ids.length ? yield* fillRest(files, runs, ids, order, c, pace, progress) : c.at;
        } else if (mergeable(runs, group.count)) {
            at = yield* mergeFromRuns(files, runs, order, at, merging, pace, progress);
        } else {
            // A group is sorted on its own only when a run of it is out of the sort's order.
            at = yield* sortedAlone(files, runs, group, order, at, sort, locale, pace, progress);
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
    if (!byDate) giveBackBucket(bucket);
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
