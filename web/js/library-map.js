// The library map's data and filters: the located photos of the library, their day keys, time groups, the
// match of the sidebar's filters, year and month choices, day steps and the sidebar's width limits. Pure, for
// the map view and the node tests; no coordinate or name leaves the page.
import { coordinates } from "./map-coordinates.js";

export const PAGE_SIZE = 300;
export const GROUP_PAGE_SIZE = 12;

// Every image record once (first occurrence by path); located when its position is admitted.
export function collect(groups) {
    const seen = new Set();
    const located = [];
    let total = 0;
    for (const list of Object.values(groups && typeof groups === "object" ? groups : {})) {
        for (const image of Array.isArray(list) ? list : []) {
            if (image?.fileKind !== "image" || typeof image.path !== "string" || seen.has(image.path)) continue;
            seen.add(image.path);
            total += 1;
            const point = coordinates(image.latitude, image.longitude);
            if (point) located.push({ image, point });
        }
    }
    return { located, total, missing: total - located.length };
}

// What collect and the library's identity read, record by record and in order: while a later show finds the
// same records with the same values, both are reused (50,000 photos: about 50 ms a switch to the map).
export function recordFields(groups) {
    const values = [];
    for (const list of Object.values(groups && typeof groups === "object" ? groups : {}))
        for (const image of Array.isArray(list) ? list : []) values.push(image, image?.fileKind, image?.path, image?.latitude, image?.longitude, image?.createdAt);
    return values;
}

export function sameRecords(values, groups) {
    if (!Array.isArray(values)) return false;
    let i = 0;
    for (const list of Object.values(groups && typeof groups === "object" ? groups : {})) {
        for (const image of Array.isArray(list) ? list : []) {
            if (i >= values.length || values[i] !== image) return false;
            // Compared as the values were read; a record changed in place (moved, re-dated) differs here.
            if (!Object.is(values[i + 1], image?.fileKind) || !Object.is(values[i + 2], image?.path) || !Object.is(values[i + 3], image?.latitude) || !Object.is(values[i + 4], image?.longitude) || !Object.is(values[i + 5], image?.createdAt)) return false;
            i += 6;
        }
    }
    return i === values.length;
}

export function imageTags(image) {
    const out = [];
    for (const tag of Array.isArray(image?.tags) ? image.tags : []) {
        if (typeof tag !== "string") continue;
        const t = tag.trim();
        if (t && !out.includes(t)) out.push(t);
    }
    return out;
}

export function imageRating(image) {
    const r = image?.rating;
    return Number.isInteger(r) && r >= 1 && r <= 5 ? r : 0;
}

const pad = (n, w) => String(n).padStart(w, "0");

// A photo's day by record: a redraw asks for it several times and each answer is a date and three strings.
// The time it was made from is kept with it, so a record given a new time gets a new day.
const days = new WeakMap();

export function calendarDay(image) {
    const s = image?.createdAt;
    if (typeof s !== "number" || !Number.isFinite(s) || s <= 0) return null;
    if (typeof image !== "object") return dayOf(s);
    const known = days.get(image);
    if (known?.s === s) return known.day;
    const day = dayOf(s);
    days.set(image, { s, day });
    return day;
}

function dayOf(s) {
    const date = new Date(s * 1000);
    const year = date.getFullYear();
    if (!(year >= 1 && year <= 9999)) return null;
    return { year: pad(year, 4), key: `${pad(year, 4)}-${pad(date.getMonth() + 1, 2)}-${pad(date.getDate(), 2)}`, date };
}

export function validDayKey(value) {
    const m = typeof value === "string" ? /^(\d{4})-(\d{2})-(\d{2})$/.exec(value) : null;
    if (!m) return false;
    const [y, mo, d] = m.slice(1).map(Number);
    if (y < 1 || mo < 1 || mo > 12 || d < 1) return false;
    const date = new Date(2000, 0, 1, 12);
    date.setFullYear(y, mo - 1, d);
    return date.getFullYear() === y && date.getMonth() === mo - 1 && date.getDate() === d;
}

// By year or by day; undated photos under "unknown", listed last; the newest photo represents a group.
export function timeGroups(items, level) {
    const groups = new Map();
    for (const item of items) {
        const day = calendarDay(item.image);
        const key = day ? (level === "years" ? day.year : day.key) : "unknown";
        const g = groups.get(key);
        if (!g) {
            groups.set(key, { key, count: 1, representative: item });
            continue;
        }
        g.count += 1;
        const t = (i) => (Number.isFinite(i.image.createdAt) ? i.image.createdAt : 0);
        const r = g.representative;
        if (t(item) > t(r) || (t(item) === t(r) && item.image.path < r.image.path)) g.representative = item;
    }
    return [...groups.values()].sort((a, b) => (a.key === "unknown" ? 1 : b.key === "unknown" ? -1 : a.key < b.key ? 1 : a.key > b.key ? -1 : 0));
}

// filters: { search, rangeFrom, rangeTo, minimumRating, selectedTags (Set), timeYear, timeDay, groupPaths (Set|null) }
export function matchingItems(items, filters, { ignoreDay = false, locale } = {}) {
    const search = String(filters.search ?? "").trim().toLocaleLowerCase(locale);
    const tags = filters.selectedTags ?? new Set();
    // A photo's day is a date and three strings: only made when a time filter asks for it.
    const dated = Boolean(filters.rangeFrom || filters.rangeTo || filters.timeYear || (filters.timeDay && !ignoreDay));
    return items.filter(({ image }) => {
        if (filters.groupPaths && !filters.groupPaths.has(image.path)) return false;
        if (filters.minimumRating && imageRating(image) < filters.minimumRating) return false;
        if (tags.size && !imageTags(image).some((t) => tags.has(t))) return false;
        if (search && !`${image.name ?? ""} ${image.path}`.toLocaleLowerCase(locale).includes(search)) return false;
        if (!dated) return true;
        const day = calendarDay(image);
        if ((filters.rangeFrom || filters.rangeTo) && !day) return false;
        if (filters.rangeFrom && day.key < filters.rangeFrom) return false;
        if (filters.rangeTo && day.key > filters.rangeTo) return false;
        if (filters.timeYear && (day ? day.year : "unknown") !== filters.timeYear) return false;
        return !(filters.timeDay && !ignoreDay && day?.key !== filters.timeDay);
    });
}

const lastDay = (year, month) => {
    const d = new Date(2000, 0, 1, 12);
    d.setFullYear(Number(year), month, 0);
    return pad(d.getDate(), 2);
};

// The range of a year ("2024") or a month ("2024", 3).
export function periodRange(year, month = null) {
    if (month === null) return { from: `${year}-01-01`, to: `${year}-12-31` };
    return { from: `${year}-${pad(month, 2)}-01`, to: `${year}-${pad(month, 2)}-${lastDay(year, month)}` };
}

// What the year and month lists show for a range: nothing, a whole year, a whole month, or "custom".
export function periodChoice(from, to) {
    if (!from && !to) return { kind: "none" };
    const y = /^(\d{4})-01-01$/.exec(from ?? "");
    if (y && to === `${y[1]}-12-31`) return { kind: "year", year: y[1] };
    const m = /^(\d{4})-(\d{2})-01$/.exec(from ?? "");
    if (m && to === periodRange(m[1], Number(m[2])).to) return { kind: "month", year: m[1], month: Number(m[2]) };
    return { kind: "custom" };
}

// "next" or "previous" day among the matches' days; null when there is none to go to.
export function stepDay(dayKeys, current, direction) {
    const days = [...new Set(dayKeys)].sort();
    if (!current) return direction === "next" ? (days[0] ?? null) : null;
    const i = days.indexOf(current);
    const j = direction === "next" ? i + 1 : i - 1;
    return i >= 0 && j >= 0 && j < days.length ? days[j] : null;
}

// The sidebar's width, rounded and kept between 300 and max(300, min(760, body width − 294)).
export function sidebarWidth(width, bodyWidth = 1200) {
    const max = Math.max(300, Math.min(760, bodyWidth - 294));
    return Math.min(max, Math.max(300, Math.round(width)));
}
