// Pure layout of the gallery: folder sections, time sections, row windows and the capped virtual height.
import { fileNameOrder, sortFileSteps, sortTimeOf } from "./sorting.js";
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

// The local calendar day of an instant as { y, m, d, date } (date: that day's local midnight), each day
// worked out once: a Date per file made grouping a large library take seconds. Days holding a change of
// the clock's offset are worked out per instant, so the answer is always that of new Date(ms).
export function localDayFinder() {
    const byUtcDay = new Map();
    const offsetAt = (ms) => new Date(ms).getTimezoneOffset();
    let last = null;
    return (ms) => {
        if (last && ms >= last.start && ms < last.end) return last;
        for (const day of byUtcDay.get(Math.floor(ms / DAY_MS)) ?? []) if (ms >= day.start && ms < day.end) return day;
        const at = new Date(ms);
        const y = at.getFullYear();
        const m = at.getMonth();
        const d = at.getDate();
        const date = new Date(y, m, d);
        const start = date.getTime();
        const end = new Date(y, m, d + 1).getTime();
        const day = { y, m, d, date, start, end };
        if (!(ms >= start && ms < end) || offsetAt(start) !== offsetAt(end - 1)) return day;
        for (let u = Math.floor(start / DAY_MS); u <= Math.floor((end - 1) / DAY_MS); u += 1) {
            if (!byUtcDay.has(u)) byUtcDay.set(u, []);
            byUtcDay.get(u).push(day);
        }
        last = day;
        return day;
    };
}

// The per-file loops of the grouping live in plain functions called between its yields: a loop inside a
// generator stays unoptimised (a boxed number and an iterator result per file), several times slower and a
// heap of garbage at a million files.

// Files from..to-1 as runs of one local day's files, each run noted under its month as a range of the
// input; undated ones aside. Files of one day usually follow each other, so a month is looked up once per
// run, and no file is copied before its group's size is known. While `ordered` holds, the dated files so
// far are in the order of the date sort (direction dir, ties by byName), as the sort's own check finds it.
// at: { years, undated, day, runStart, month, ordered, dir, byName, last, lastTime }.
function bucketByDay(files, from, to, timeOf, localDay, at) {
    for (let i = from; i < to; i += 1) {
        const file = files[i];
        const t = timeOf(file);
        if (!t) {
            endRun(at, i);
            at.undated.push(file);
            continue;
        }
        if (at.ordered) {
            const d = at.dir * (t - at.lastTime);
            if (d < 0 || (d === 0 && at.byName(at.last, file) > 0)) at.ordered = false;
            at.last = file;
            at.lastTime = t;
        }
        const day = localDay(t * 1000);
        if (day === at.day) continue;
        endRun(at, i);
        if (!at.years.has(day.y)) at.years.set(day.y, new Map());
        const months = at.years.get(day.y);
        if (!months.has(day.m)) months.set(day.m, { days: [], starts: [], ends: [], count: 0 });
        at.month = months.get(day.m);
        at.day = day;
        at.runStart = i;
    }
}

function endRun(at, end) {
    if (at.day === null) return;
    const { month } = at;
    month.days.push(at.day);
    month.starts.push(at.runStart);
    month.ends.push(end);
    month.count += end - at.runStart;
    at.day = null;
}

// Copies list[from..to) into out from index at; returns the index after the last copied.
function copyInto(out, at, list, from, to) {
    for (let k = from; k < to; k += 1) out[at++] = list[k];
    return at;
}

// The runs of a month into lists sized beforehand: run r goes to lists[target[r]] after what is there
// (filled[]), in blocks between yields. pace: { since } counts the files since the last yield.
function* fillFromRuns(files, month, lists, target, filled, pace, progress) {
    for (let r = 0; r < month.starts.length; r += 1) {
        const k = target[r];
        for (let from = month.starts[r]; from < month.ends[r]; ) {
            const to = Math.min(month.ends[r], from + FILES_PER_STEP - pace.since);
            filled[k] = copyInto(lists[k], filled[k], files, from, to);
            pace.since += to - from;
            from = to;
            if (pace.since >= FILES_PER_STEP) {
                pace.since = 0;
                yield progress;
            }
        }
    }
}

// Time sections: [{ year, yearLabel, count, months: [{ label, heading, groups: [{ header, timeLabel, files }] }] }]
// and the display order. tr gives the German/English pair in the UI language.
export function timelineGroups(files, options) {
    return runToEnd(timelineGroupSteps(files, options));
}

// The same grouping as steps: the files are bucketed by month in the first half, grouped and put in
// display order in the second; its value is { years, order }.
export function* timelineGroupSteps(files, { sort, granularity, language, locale, tr }) {
    const n = Math.max(1, files.length);
    const byDate = isDateMode(sort);
    const dateMode = byDate ? sort : "date-captured-new";
    const ascending = dateMode.endsWith("-old");
    const dir = ascending ? 1 : -1;
    const timeOf = sortTimeOf(dateMode);
    const localDay = localDayFinder();
    // A date sort's list in order (the gallery's own shown files) is found so in this pass: every group,
    // taken from it in its order, is then in order too and is not sorted again.
    const bucket = { years: new Map(), undated: [], day: null, runStart: 0, month: null, ordered: byDate, dir, byName: fileNameOrder(locale), last: null, lastTime: -dir * Infinity };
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
    let grouped = 0;
    const pace = { since: 0 };
    for (const y of [...years.keys()].sort((a, b) => dir * (a - b))) {
        const months = years.get(y);
        const monthKeys = [...months.keys()].sort((a, b) => dir * (a - b));
        if (granularity === "year") {
            // The months in order, sorted as a whole, are the year sorted; one list, sized once.
            let yearCount = 0;
            for (const m of monthKeys) yearCount += months.get(m).count;
            const whole = [new Array(yearCount)];
            const filled = [0];
            for (const m of monthKeys) {
                const month = months.get(m);
                yield* fillFromRuns(files, month, whole, new Array(month.starts.length).fill(0), filled, pace, 0.5 + (0.4 * grouped) / n);
                grouped += month.count;
            }
            const all = ordered ? whole[0] : yield* sortedInSteps(whole[0], sort, locale, 0.5 + (0.4 * grouped) / n);
            out.push({ year: y, yearLabel: String(y), count: all.length, months: [{ label: null, heading: false, groups: [{ header: null, timeLabel: String(y), files: all }] }] });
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
                const groupOfDay = new Map();
                const groupOf = ({ d: dayOfMonth, date }) => {
                    if (granularity === "week") {
                        const w = isoWeek(date);
                        const key = w.year * 100 + w.week;
                        if (byWeek.has(key)) return byWeek.get(key);
                        byWeek.set(key, made.length);
                        made.push({ start: w.monday.getTime(), header: weekHeader(w.week, w.monday, language), timeLabel: weekWord(w.week, label), files: null });
                        return made.length - 1;
                    }
                    const day = new Date(date.getFullYear(), date.getMonth(), dayOfMonth);
                    made.push({ start: day.getTime(), header: dayHeaderFormat.format(day), timeLabel: dayLabelFormat.format(day), files: null });
                    return made.length - 1;
                };
                for (let r = 0; r < month.starts.length; r += 1) {
                    const dayOfMonth = month.days[r].d;
                    if (!groupOfDay.has(dayOfMonth)) groupOfDay.set(dayOfMonth, groupOf(month.days[r]));
                    target[r] = groupOfDay.get(dayOfMonth);
                }
            } else {
                made.push({ header: granularity === "month" ? label : null, timeLabel: label, files: null });
            }
            const sizes = new Array(made.length).fill(0);
            for (let r = 0; r < target.length; r += 1) sizes[target[r]] += month.ends[r] - month.starts[r];
            const lists = sizes.map((size) => new Array(size));
            yield* fillFromRuns(files, month, lists, target, new Array(made.length).fill(0), pace, 0.5 + (0.4 * grouped) / n);
            for (let k = 0; k < made.length; k += 1) made[k].files = lists[k];
            const groups = made.length > 1 ? made.sort((a, b) => dir * (a.start - b.start)) : made;
            if (!ordered) for (const g of groups) g.files = yield* sortedInSteps(g.files, sort, locale, 0.5 + (0.4 * grouped) / n);
            monthList.push({ label, heading: granularity === "week" || granularity === "day", groups });
            yearCount += month.count;
            grouped += month.count;
        }
        out.push({ year: y, yearLabel: String(y), count: yearCount, months: monthList });
    }
    if (undated.length > 0) {
        const label = tr("Ohne Datum", "Undated");
        const sorted = yield* sortedInSteps(undated, sort, locale, 0.9);
        out.push({ year: null, yearLabel: label, count: sorted.length, months: [{ label: null, heading: false, groups: [{ header: null, timeLabel: label, files: sorted }] }] });
    }
    // Filled in place: pushing a million files grows and copies the list again and again.
    const order = new Array(files.length);
    let at = 0;
    let sinceOrderYield = 0;
    for (const year of out) {
        for (const month of year.months) {
            for (const group of month.groups) {
                const list = group.files;
                for (let from = 0; from < list.length; from += FILES_PER_STEP) {
                    const to = Math.min(list.length, from + FILES_PER_STEP);
                    at = copyInto(order, at, list, from, to);
                    sinceOrderYield += to - from;
                    if (sinceOrderYield >= FILES_PER_STEP) {
                        sinceOrderYield = 0;
                        yield 0.9 + (0.1 * at) / n;
                    }
                }
            }
        }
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
