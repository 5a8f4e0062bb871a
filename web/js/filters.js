// The filter pipeline between a folder's files and the tiles: format, tags, search, minimum rating, sort.
import { normalizeRating, sortFileSteps } from "./sorting.js";
import { runToEnd } from "./sliced.js";

const WHOLE_NAME_FORMATS = Object.freeze({ dockerfile: "Dockerfile", makefile: "Makefile", "cmakelists.txt": "CMakeLists.txt" });

export function formatDisplayName(ext) {
    const lower = String(ext).toLowerCase();
    return Object.hasOwn(WHOLE_NAME_FORMATS, lower) ? WHOLE_NAME_FORMATS[lower] : lower.toUpperCase();
}

export function fileExtensionOf(file) {
    if (typeof file?.fileExtension === "string" && file.fileExtension) return file.fileExtension.toLowerCase();
    const name = String(file?.name ?? "");
    const dot = name.lastIndexOf(".");
    return (dot > 0 ? name.slice(dot + 1) : name).toLowerCase();
}

// A tag, search or rating filter narrows the files; the format filter does not.
export function isNarrowing({ tags, search, minRating }) {
    return (tags?.size ?? 0) > 0 || Boolean(search) || normalizeRating(minRating) > 0;
}

const holds = (value, needle) => typeof value === "string" && value.toLowerCase().includes(needle);

// The fields a review or an edit changes in place; most files have none of them.
function matchesEditedFields(file, needle) {
    if (holds(file.text, needle) || holds(file.description, needle)) return true;
    return Array.isArray(file.tags) && file.tags.some((tag) => String(tag).toLowerCase().includes(needle));
}

function matchesSearch(file, needle) {
    return holds(file.name, needle) || holds(file.path, needle) || matchesEditedFields(file, needle);
}

// Names and paths of a list of files lower-cased once, joined by NUL into one text per block of files: a
// search types letter by letter over the same folder files, and one indexOf over a block's text finds the
// next match faster than a lower-cased copy and a look per file. The blocks stay apart: joining a million
// files' texts into one copied some twenty megabytes in a single step, which ran its slice well past its
// time. Kept per list (the folder files are a new list for each scan answer or folder); names and paths of a
// file never change in place.
const SEPARATOR = "\0";
const prepared = new WeakMap();

// The per-file loops of these passes run in plain functions called per block between the yields: V8 leaves a
// loop inside a generator unoptimised, at the cost of a boxed number per file.
function searchTextBlock(files, start, end, starts) {
    let at = 0;
    const parts = [];
    for (let i = start; i < end; i += 1) {
        const file = files[i];
        const name = typeof file?.name === "string" ? file.name.toLowerCase() : "";
        const path = typeof file?.path === "string" ? file.path.toLowerCase() : "";
        // The name is mostly the path's last part: then the path alone holds every match of both.
        const part = path.includes(name) ? path : name + SEPARATOR + path;
        starts[i] = at;
        at += part.length + 1;
        parts.push(part);
    }
    return parts.join(SEPARATOR);
}

// Its value: { texts, starts }; the files of block b (FILES_PER_STEP each, from file 0) are in texts[b], file
// i's part from starts[i] (within its block's text) up to the next separator. A preparation begun by another
// pass (the first keystroke's) is carried on where it stands, block by block.
export function* searchTextSteps(files) {
    const n = files.length;
    let work = prepared.get(files);
    if (!work || work.count !== n) {
        work = { count: n, starts: new Uint32Array(n), texts: [], next: 0, value: null };
        prepared.set(files, work);
    }
    while (work.next < n) {
        const start = work.next;
        const end = Math.min(n, start + FILES_PER_STEP);
        work.texts.push(searchTextBlock(files, start, end, work.starts));
        work.next = end;
        if (end < n) yield end / n;
    }
    work.value ??= { texts: work.texts, starts: work.starts };
    return work.value;
}

// A test per file index, asked in rising order: true when the file's name or path holds the needle.
function nameMatcher({ texts, starts }, needle) {
    // Answers are known up to file `known`; of those only `hitFile` matches.
    let known = -1;
    let hitFile = -1;
    return (i) => {
        if (i <= known) return i === hitFile;
        const block = Math.floor(i / FILES_PER_STEP);
        const end = Math.min(starts.length, (block + 1) * FILES_PER_STEP);
        const hit = texts[block].indexOf(needle, starts[i]);
        if (hit < 0) {
            known = end - 1;
            hitFile = -1;
            return false;
        }
        // The file whose part holds the hit: bisection over the starts of the block.
        let lo = i;
        let hi = end - 1;
        while (lo < hi) {
            const mid = (lo + hi + 1) >> 1;
            if (starts[mid] <= hit) lo = mid;
            else hi = mid - 1;
        }
        known = lo;
        hitFile = lo;
        return lo === i;
    };
}

// files: the folder files; filter: { hiddenFormats, knownExtensions, tags, search, minRating, sort, locale }.
export function filterFiles(files, filter) {
    return runToEnd(filterFileSteps(files, filter));
}

// Files between yields: a search looks at each file's texts, a few hundred milliseconds for a million.
const FILES_PER_STEP = 8192;

// The indexes kept go into a typed list and the files into a list sized once: pushing a million files one
// by one grows and copies the list again and again.
function keepInto(files, start, end, keep, kept, count) {
    for (let i = start; i < end; i += 1) if (keep(files[i], i)) kept[count++] = i;
    return count;
}

function pickKept(files, kept, shown, from, to) {
    for (let k = from; k < to; k += 1) shown[k] = files[kept[k]];
}

function copyRange(files, shown, from, to) {
    for (let i = from; i < to; i += 1) shown[i] = files[i];
}

// The same pass as steps (yielding the part done); its value is the shown files, sorted.
export function* filterFileSteps(files, filter) {
    const hidden = filter.hiddenFormats ?? new Set();
    const known = filter.knownExtensions ?? new Set();
    const tags = [...(filter.tags ?? [])];
    const needle = String(filter.search ?? "").trim().toLowerCase();
    const minimum = normalizeRating(filter.minRating);
    // A needle with the separator in it could match across two files: it is looked for file by file.
    let byText = null;
    if (needle && !needle.includes(SEPARATOR)) {
        const preparing = searchTextSteps(files);
        let step = preparing.next();
        for (; !step.done; step = preparing.next()) yield 0.1 * step.value;
        byText = nameMatcher(step.value, needle);
    }
    const searched = (file, i) => (byText ? byText(i) || matchesEditedFields(file, needle) : matchesSearch(file, needle));
    const keep = (file, i) => {
        if (hidden.size > 0) {
            const ext = fileExtensionOf(file);
            if (known.has(ext) && hidden.has(ext)) return false;
        }
        if (tags.length > 0) {
            if (!Array.isArray(file.tags) || file.tags.length === 0) return false;
            if (!tags.every((tag) => file.tags.includes(tag))) return false;
        }
        if (needle && !searched(file, i)) return false;
        if (minimum > 0 && normalizeRating(file.rating) < minimum) return false;
        return true;
    };
    const n = files.length;
    let shown;
    // Nothing to leave out: the files are copied as they are (the sort works on its own list).
    if (hidden.size === 0 && tags.length === 0 && !needle && minimum === 0) {
        shown = new Array(n);
        for (let start = 0; start < n; start += FILES_PER_STEP) {
            const end = Math.min(n, start + FILES_PER_STEP);
            copyRange(files, shown, start, end);
            if (end < n) yield 0.1 + (0.3 * end) / n;
        }
    } else {
        const kept = new Uint32Array(n);
        let count = 0;
        for (let start = 0; start < n; start += FILES_PER_STEP) {
            const end = Math.min(n, start + FILES_PER_STEP);
            count = keepInto(files, start, end, keep, kept, count);
            if (end < n) yield 0.1 + (0.2 * end) / n;
        }
        shown = new Array(count);
        for (let from = 0; from < count; from += FILES_PER_STEP) {
            const to = Math.min(count, from + FILES_PER_STEP);
            pickKept(files, kept, shown, from, to);
            if (to < count) yield 0.3 + (0.1 * to) / count;
        }
    }
    const sorting = sortFileSteps(shown, filter.sort, filter.locale);
    for (let step = sorting.next(); ; step = sorting.next()) {
        if (step.done) return step.value;
        yield 0.4 + 0.6 * Math.min(0.99, step.value);
    }
}

// Tags over every folder of the gallery data, by count descending, ties in first-seen order.
export function tagCounts(galleryData) {
    return runToEnd(tagCountSteps(galleryData));
}

function countTagsOf(list, from, to, counts) {
    for (let i = from; i < to; i += 1) {
        // Most files have no tags: no empty list made for each of them.
        const tags = list[i]?.tags;
        if (Array.isArray(tags)) for (let t = 0; t < tags.length; t += 1) counts.set(tags[t], (counts.get(tags[t]) ?? 0) + 1);
    }
}

// The same count as steps (yielding the part done): a million files take tens of milliseconds.
export function* tagCountSteps(galleryData) {
    const lists = Object.values(galleryData?.images ?? {});
    let total = 0;
    for (const list of lists) total += list?.length ?? 0;
    const counts = new Map();
    let seen = 0;
    let sinceYield = 0;
    for (const list of lists) {
        const n = list?.length ?? 0;
        for (let from = 0; from < n; ) {
            const to = Math.min(n, from + FILES_PER_STEP - sinceYield);
            countTagsOf(list, from, to, counts);
            sinceYield += to - from;
            from = to;
            if (sinceYield >= FILES_PER_STEP) {
                seen += sinceYield;
                sinceYield = 0;
                yield seen / total;
            }
        }
    }
    // Array.prototype.sort is stable, so equal counts keep the insertion order of the map.
    return [...counts].map(([tag, count]) => ({ tag, count })).sort((a, b) => b.count - a.count);
}

export function formatTriggerState(hiddenCount, total, tr) {
    const shown = total - hiddenCount;
    const summary = tr(`${shown} von ${total} sichtbar`, `${shown} of ${total} shown`);
    return {
        count: `${shown}/${total}`,
        filtered: hiddenCount > 0,
        summary,
        title:
            hiddenCount === 0
                ? tr(`Alle ${total} Dateiformate werden angezeigt`, `All ${total} file formats are shown`)
                : tr(`${hiddenCount} Dateiformate ausgeblendet`, `${hiddenCount} file formats hidden`),
        label: tr("Dateiformate filtern. ", "Filter file formats. ") + summary,
    };
}

// categories: [{ id, label, symbol, extensions }]; term is matched against labels and display names.
export function formatListing(categories, hidden, term, locale) {
    const needle = String(term ?? "").trim().toLocaleLowerCase(locale);
    const out = [];
    for (const category of categories) {
        const whole = !needle || String(category.label).toLocaleLowerCase(locale).includes(needle);
        const formats = whole
            ? category.extensions
            : category.extensions.filter((ext) => formatDisplayName(ext).toLocaleLowerCase(locale).includes(needle));
        if (formats.length === 0) continue;
        const shownCount = category.extensions.filter((ext) => !hidden.has(ext)).length;
        out.push({
            category,
            formats: formats.map((ext) => ({ ext, name: formatDisplayName(ext), shown: !hidden.has(ext) })),
            checked: shownCount === category.extensions.length,
            indeterminate: shownCount > 0 && shownCount < category.extensions.length,
            count: `${shownCount}/${category.extensions.length}`,
        });
    }
    return out;
}

// Stored in the order of the categories so the same set always writes the same text.
export function hiddenFormatsJson(categories, hidden) {
    return JSON.stringify(categories.flatMap((c) => c.extensions).filter((ext) => hidden.has(ext)));
}

export function emptyStateKind(folderFileCount, hiddenCount, total) {
    if (folderFileCount === 0) return "no-files";
    if (total > 0 && hiddenCount >= total) return "all-hidden";
    return "no-match";
}

export function emptyStateText(kind, tr) {
    if (kind === "no-files") return tr("📂 Keine unterstützten Dateien gefunden", "📂 No supported files found");
    if (kind === "all-hidden") return tr("Alle Dateiformate sind derzeit ausgeblendet.", "All file formats are currently hidden.");
    return tr("Keine Dateien entsprechen den aktiven Filtern.", "No files match the active filters.");
}

// Where the format popover goes: below the trigger unless there is too little room there and more above,
// right-aligned with the trigger and kept inside the window. `height` is the popover's own height.
export function popoverPlacement({ trigger, width, height, viewportWidth, viewportHeight }) {
    const MARGIN = 12;
    const GAP = 8;
    const below = viewportHeight - trigger.bottom - 20;
    const above = trigger.top - 20;
    const upward = below < 300 && above > below;
    const maxHeight = Math.min(720, Math.max(220, upward ? above : below));
    const h = Math.min(height, maxHeight);
    const top = upward
        ? Math.max(MARGIN, trigger.top - h - GAP)
        : Math.max(MARGIN, Math.min(viewportHeight - h - MARGIN, trigger.bottom + GAP));
    const left = Math.max(MARGIN, Math.min(trigger.right - width, viewportWidth - width - MARGIN));
    return { upward, maxHeight, top, left };
}

// A set with one value added or removed: the tag filter's and the hidden formats' toggles.
export function toggled(set, value, on = !set.has(value)) {
    const next = new Set(set);
    if (on) next.add(value);
    else next.delete(value);
    return next;
}
