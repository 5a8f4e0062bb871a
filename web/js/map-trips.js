// Outing suggestions on the library map: runs of photos close in time and space, joined over consecutive
// days while the photographer keeps moving; their stable identity, their tour (stops, colour, arrows), the
// bounded text sample a recap is made from, and the user's decisions in local storage. Pure and
// deterministic: no network, no geocoding, no guessed home.
// Published as KestrovaMapTrips for the page and imported by the node tests.
import { coordinates } from "./map-coordinates.js";
import { sha256Hex } from "./sha256.js";

export const RULES = Object.freeze({
    version: 1,
    minPhotos: 3,
    minMinutes: 10,
    maxGapHours: 4,
    maxStepKm: 50,
    maxSpeedKmH: 250,
    speedCheckKm: 5,
    movingKm: 1,
    overnightHours: 18,
    overnightKm: 20,
    maxDays: 7,
    recurringDays: 5,
});

const MAX_RECORD = 16000;
const HEX64 = /^[0-9a-f]{64}$/;
const COLORS = ["#d7263d", "#1b6ca8", "#2e933c", "#8e44ad", "#e67e22", "#0f8b8d", "#c2185b", "#6d4c41"];

export function distance(a, b) {
    const rad = Math.PI / 180;
    const dLat = (b[0] - a[0]) * rad;
    const dLng = (b[1] - a[1]) * rad;
    const s = Math.sin(dLat / 2) ** 2 + Math.cos(a[0] * rad) * Math.cos(b[0] * rad) * Math.sin(dLng / 2) ** 2;
    return 6371 * 2 * Math.asin(Math.sqrt(Math.min(1, Math.max(0, s))));
}

export const digest = (value) => sha256Hex(JSON.stringify(value));

const byTimeThenPath = (a, b) => a.time - b.time || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);

// A 1 km cube in earth-centred coordinates: no seam at the 180° meridian. Each rounded axis lies within
// ±6371, so the three fit one exact number: a numeric key is cheaper to build and hash than joined text.
const AXIS = 2 * 6371 + 1;
function cell(lat, lon) {
    const r = Math.PI / 180;
    const c = Math.cos(lat * r);
    const x = Math.round(c * Math.cos(lon * r) * 6371) + 6371;
    const y = Math.round(c * Math.sin(lon * r) * 6371) + 6371;
    const z = Math.round(Math.sin(lat * r) * 6371) + 6371;
    return (x * AXIS + y) * AXIS + z;
}

function dayKey(date) {
    const pad = (n, w) => String(n).padStart(w, "0");
    return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1, 2)}-${pad(date.getDate(), 2)}`;
}

// The next calendar day from noon, so a change of daylight saving time cannot skip or repeat a day.
function nextDay(key) {
    const [y, m, d] = key.split("-").map(Number);
    const date = new Date(2000, m - 1, d + 1, 12);
    date.setFullYear(y, m - 1, d + 1);
    return dayKey(date);
}

// Photos sorted by time get their day keys by runs: the local date never goes back as time goes on, so
// two photos of the same day enclose only photos of that day. A run's end is searched from the last run's
// length (days of a library are alike), then by galloping: the day function is asked about twice per day
// instead of once per photo (a Date and a text per call).
function assignDays(photos, calendarDay) {
    const n = photos.length;
    const dayOf = (k) => calendarDay(photos[k].time) || null;
    let i = 0;
    let day = n ? dayOf(0) : null;
    let guess = 1;
    while (i < n) {
        let last = i; // the last photo known to have `day`
        let end = n; // the first photo known to have another day
        let endDay = null;
        const probe = (k) => {
            const d = dayOf(k);
            if (d === day) last = k;
            else [end, endDay] = [k, d];
            return d === day;
        };
        if (day === null) {
            if (i + 1 < n) probe(i + 1);
        } else {
            if (guess > 1 && i + guess - 1 < n) probe(i + guess - 1);
            for (let step = 1; end === n && last + step < n; step *= 2) probe(last + step);
            while (end - last > 1) probe((last + end) >>> 1);
        }
        for (let k = i; k <= last; k += 1) photos[k].day = day;
        guess = last - i + 1;
        i = last + 1;
        if (i < n) day = end === i ? endDay : dayOf(i);
    }
}

// Each path once: its first qualifying occurrence in the input. One set insertion per photo finds repeats;
// only their paths are then resolved by input position.
function firstOccurrences(photos) {
    const seen = new Set();
    let repeated = null;
    let undated = false;
    for (const p of photos) {
        if (p.day === null) undated = true;
        else if (seen.size === seen.add(p.path).size) (repeated ??= new Set()).add(p.path);
    }
    if (repeated === null) return undated ? photos.filter((p) => p.day !== null) : photos;
    const first = new Map();
    for (const p of photos) {
        if (p.day === null || !repeated.has(p.path)) continue;
        const other = first.get(p.path);
        if (other === undefined || p.index < other.index) first.set(p.path, p);
    }
    return photos.filter((p) => p.day !== null && (!repeated.has(p.path) || first.get(p.path) === p));
}

const validPoint = (p) => Array.isArray(p) && coordinates(p[0], p[1]) !== null;

// Whether `day` joins the day list of a cell; a list stops at the recurring count, which is all it is asked.
function noteDay(days, day) {
    if (days.length < RULES.recurringDays && days.at(-1) !== day && !days.includes(day)) days.push(day);
}

export function propose(items, calendarDay) {
    const list = Array.isArray(items) ? items : [];
    const photos = [];
    for (let index = 0; index < list.length; index += 1) {
        const item = list[index];
        const path = item?.image?.path;
        const time = item.image?.createdAt;
        // A day needs a finite time; leaving the rest out here keeps the sort's comparisons consistent.
        if (typeof path !== "string" || typeof time !== "number" || !Number.isFinite(time) || !validPoint(item.point)) continue;
        const point = item.point.length === 2 ? item.point : [item.point[0], item.point[1]];
        photos.push({ item, path, time, index, day: null, point, cell: 0, days: null });
    }
    photos.sort(byTimeThenPath);
    assignDays(photos, calendarDay);

    const kept = firstOccurrences(photos);

    const cellDays = new Map();
    let before = null;
    for (const p of kept) {
        p.cell = cell(p.point[0], p.point[1]);
        // A burst at one spot shares its cell: no lookup for the repeats.
        let days = before !== null && before.cell === p.cell ? before.days : cellDays.get(p.cell);
        if (days === undefined) cellDays.set(p.cell, (days = []));
        noteDay(days, p.day);
        p.days = days;
        before = p;
    }

    const segments = [];
    for (const p of kept) {
        const current = segments.at(-1);
        const prev = current?.at(-1);
        let split = !prev;
        if (prev) {
            const pause = p.time - prev.time;
            const step = distance(prev.point, p.point);
            split =
                p.day !== prev.day ||
                pause > RULES.maxGapHours * 3600 ||
                step > RULES.maxStepKm ||
                (step > RULES.speedCheckKm && (pause <= 0 || step / (pause / 3600) > RULES.maxSpeedKmH));
        }
        if (split) segments.push([p]);
        else current.push(p);
    }

    const outings = [];
    let previous = null;
    for (const seg of segments) {
        const first = seg[0];
        const last = seg.at(-1);
        if (seg.length < RULES.minPhotos || last.time - first.time < RULES.minMinutes * 60) {
            previous = null; // a dropped segment breaks any chain
            continue;
        }
        const info = {
            first,
            last,
            moving: seg.some((p) => distance(first.point, p.point) >= RULES.movingKm),
            recurring: seg.some((p) => p.days.length >= RULES.recurringDays),
        };
        const outing = outings.at(-1);
        const joins =
            previous &&
            previous.moving &&
            info.moving &&
            !previous.recurring &&
            !info.recurring &&
            outing.days < RULES.maxDays &&
            first.time - previous.last.time <= RULES.overnightHours * 3600 &&
            distance(previous.last.point, first.point) <= RULES.overnightKm &&
            nextDay(previous.last.day) === first.day; // last: a Date and a text, the dearest test
        if (joins) {
            outing.items.push(...seg.map((p) => p.item));
            outing.end = last.time;
            outing.endDay = last.day;
            outing.lastPoint = last.point;
            outing.days += 1;
        } else {
            outings.push({
                items: seg.map((p) => p.item),
                start: first.time,
                end: last.time,
                startDay: first.day,
                endDay: last.day,
                days: 1,
                moving: info.moving,
                recurring: info.recurring,
                lastPoint: last.point,
            });
        }
        previous = info;
    }
    return outings.reverse();
}

export function identify(groups) {
    for (const g of groups) g.id = digest([RULES.version, g.items.map((i) => [i.image.path, i.image.createdAt, i.point])]);
    return groups;
}

export function tourPath(items) {
    const photos = [];
    for (const item of Array.isArray(items) ? items : []) {
        const time = item?.image?.createdAt;
        const point = Array.isArray(item?.point) ? coordinates(item.point[0], item.point[1]) : null;
        if (typeof time === "number" && Number.isFinite(time) && point) photos.push({ time, path: String(item.image.path ?? ""), point });
    }
    photos.sort(byTimeThenPath);
    const stops = [];
    for (const p of photos) {
        const stop = stops.at(-1);
        if (stop && distance(stop.point, p.point) < 0.075) {
            stop.count += 1;
            stop.end = p.time;
        } else {
            stops.push({ point: p.point, count: 1, start: p.time, end: p.time });
        }
    }
    return stops.length < 2 ? [] : stops;
}

function mercator([lat, lon]) {
    const clamped = Math.max(-85, Math.min(85, lat));
    return [(lon * Math.PI) / 180, -Math.log(Math.tan(Math.PI / 4 + (clamped * Math.PI) / 360))];
}

export function tourArrows(stops, limit = 6) {
    const segments = [];
    for (let i = 1; i < stops.length; i++) {
        const a = stops[i - 1].point;
        const b = stops[i].point;
        const km = distance(a, b);
        if (km >= 0.3) segments.push({ a, b, km });
    }
    segments.sort((x, y) => y.km - x.km);
    return segments.slice(0, limit).map(({ a, b }) => {
        const [x1, y1] = mercator(a);
        const [x2, y2] = mercator(b);
        return { point: [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2], angle: Math.round((Math.atan2(y2 - y1, x2 - x1) * 180) / Math.PI) };
    });
}

export function tourColor(id) {
    const n = Number.parseInt(String(id ?? "").slice(0, 8), 16);
    return COLORS[(Number.isFinite(n) ? n : 0) % 8];
}

// Cuts to `max` code units without leaving half a surrogate pair at the end.
function cut(text, max) {
    if (text.length <= max) return text;
    const code = text.charCodeAt(max - 1);
    return text.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
}

export function summarySource(group, currentItems, language = "de", context = null) {
    const byPath = new Map();
    for (const item of Array.isArray(currentItems) ? currentItems : []) {
        const image = item?.image ?? item;
        if (typeof image?.path === "string" && !byPath.has(image.path)) byPath.set(image.path, image);
    }
    const texts = group.items.map((item) => {
        const image = byPath.get(item.image.path);
        if (!image) throw new Error("Changed trip");
        const description = typeof image.description === "string" ? cut(image.description.trim(), 500) : "";
        const tags = [...new Set((Array.isArray(image.tags) ? image.tags : []).filter((t) => typeof t === "string").map((t) => cut(t.trim(), 60)).filter(Boolean))]
            .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
            .slice(0, 6);
        return { description, tags };
    });
    const available = texts.filter((t) => t.description || t.tags.length);
    const count = Math.min(24, available.length);
    const samples = [];
    for (let i = 0; i < count; i++) samples.push(available[count === 1 ? 0 : Math.round((i * (available.length - 1)) / (count - 1))]);
    const source = context === null ? digest([1, texts]) : digest([2, texts, context]);
    const payload = { language: ["de", "en", "ja"].includes(language) ? language : "de", total: texts.length, available: available.length, samples };
    if (context !== null) payload.context = context;
    return { source, payload };
}

const isText = (v, max) => typeof v === "string" && v.length <= max;
const isCount = (v) => Number.isInteger(v);

function validDraft(d) {
    return (
        d !== null &&
        typeof d === "object" &&
        isText(d.title, 120) &&
        isText(d.summary, 1200) &&
        typeof d.source === "string" &&
        HEX64.test(d.source) &&
        (d.provider === "lmstudio" || d.provider === "ollama") &&
        isText(d.model, 200) &&
        isCount(d.sampled) &&
        d.sampled >= 1 &&
        d.sampled <= 24 &&
        isCount(d.total) &&
        isCount(d.available) &&
        d.sampled <= d.available &&
        d.available <= d.total
    );
}

function validRecord(r) {
    if (r === null || typeof r !== "object" || Array.isArray(r)) return false;
    if (r.version !== 1 || !isText(r.title, 120) || typeof r.dismissed !== "boolean" || typeof r.confirmed !== "boolean") return false;
    if (r.summary !== undefined && !isText(r.summary, 1200)) return false;
    if (r.summarySource !== undefined && r.summarySource !== null && !(typeof r.summarySource === "string" && HEX64.test(r.summarySource))) return false;
    for (const key of ["draft", "summaryOrigin"]) if (r[key] !== undefined && r[key] !== null && !validDraft(r[key])) return false;
    return true;
}

export const Decisions = Object.freeze({
    open(storage, profile, root, selection = false) {
        const prefix = `profile:${profile}:${selection ? "map-selection-v1" : "map-trip-v1"}:${digest(root)}:`;
        const read = (id) => {
            const text = storage.getItem(prefix + id);
            if (text === null || text === undefined) return {};
            if (text.length > MAX_RECORD) throw new Error("Invalid trip decision");
            let record;
            try {
                record = JSON.parse(text);
            } catch {
                throw new Error("Invalid trip decision");
            }
            if (!validRecord(record)) throw new Error("Invalid trip decision");
            return record;
        };
        const write = (id, patch) => {
            if (typeof id !== "string" || !HEX64.test(id)) throw new Error("Invalid trip identifier");
            const record = { version: 1, title: "", dismissed: false, confirmed: false, ...read(id), ...patch };
            record.title = String(record.title ?? "").trim().slice(0, 120);
            if (!validRecord(record)) throw new Error("Invalid trip decision");
            const text = JSON.stringify(record);
            if (text.length > MAX_RECORD) throw new Error("Invalid trip decision");
            storage.setItem(prefix + id, text);
            return record;
        };
        return Object.freeze({ read, write });
    },
});

globalThis.KestrovaMapTrips = Object.freeze({ RULES, distance, propose, identify, summarySource, Decisions, tourPath, tourColor, tourArrows });
