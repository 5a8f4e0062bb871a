process.env.TZ = "Europe/Berlin";
import assert from "node:assert/strict";
import { test } from "node:test";
import { sortFiles, sortTime } from "../../../web/js/sorting.js";
import { folderSections, isoWeek, lastStartAtOrAbove, localDayFinder, rowWindow, timelineGroupSteps, timelineGroups, virtualScale } from "../../../web/js/gallery-layout.js";

const de = (g) => g;
const at = (iso) => Math.floor(new Date(iso).getTime() / 1000);

test("timeline months newest first, undated last, names sort inside a month", () => {
    const files = [
        { name: "z.jpg", path: "/z.jpg", createdAt: at("2025-05-03T10:00:00") },
        { name: "a.jpg", path: "/a.jpg", createdAt: at("2025-05-20T10:00:00") },
        { name: "n.jpg", path: "/n.jpg", createdAt: 0 },
        { name: "m.jpg", path: "/m.jpg", createdAt: at("2024-12-31T23:30:00") },
    ];
    const { years, order } = timelineGroups(files, { sort: "name", granularity: "month", language: "de", locale: "de-DE", tr: de });
    assert.deepEqual(years.map((y) => y.yearLabel), ["2025", "2024", "Ohne Datum"]);
    assert.deepEqual(years[0].months[0].groups[0].header, "Mai 2025");
    assert.equal(years[1].months[0].label, "Dezember 2024", "local time, not UTC");
    assert.equal(years[2].months[0].groups[0].header, null);
    assert.deepEqual(order.map((f) => f.name), ["a.jpg", "z.jpg", "m.jpg", "n.jpg"]);
    const old = timelineGroups(files, { sort: "date-captured-old", granularity: "month", language: "de", locale: "de-DE", tr: de });
    assert.deepEqual(old.years.map((y) => y.yearLabel), ["2024", "2025", "Ohne Datum"]);
});

test("a week spanning two months appears under each month", () => {
    const files = [
        { name: "mon.jpg", path: "/1", createdAt: at("2025-06-30T00:30:00") },
        { name: "sun.jpg", path: "/2", createdAt: at("2025-07-06T23:30:00") },
        { name: "next.jpg", path: "/3", createdAt: at("2025-07-07T08:00:00") },
    ];
    const { years } = timelineGroups(files, { sort: "date-captured-new", granularity: "week", language: "de", locale: "de-DE", tr: de });
    const months = years[0].months.map((m) => [m.label, m.groups.map((g) => [g.header, g.files.map((f) => f.name)])]);
    assert.deepEqual(months, [
        ["Juli 2025", [["KW 28 · 7.7. – 13.7.", ["next.jpg"]], ["KW 27 · 30.6. – 6.7.", ["sun.jpg"]]]],
        ["Juni 2025", [["KW 27 · 30.6. – 6.7.", ["mon.jpg"]]]],
    ]);
    const en = timelineGroups(files.slice(0, 1), { sort: "date-captured-new", granularity: "week", language: "en", locale: "en-US", tr: (_g, e) => e });
    assert.equal(en.years[0].months[0].groups[0].header, "Week 27 · Jun 30–Jul 6");
    const ja = timelineGroups(files.slice(0, 1), { sort: "date-captured-new", granularity: "week", language: "ja", locale: "ja-JP", tr: (_g, e) => e });
    assert.equal(ja.years[0].months[0].groups[0].header, "第27週 · 6月30日～7月6日");
});

test("ISO weeks at year boundaries", () => {
    const cases = [
        ["2024-12-30T12:00:00", 1, 2025],
        ["2021-01-03T12:00:00", 53, 2020],
        ["2026-01-01T12:00:00", 1, 2026],
        ["2027-01-01T12:00:00", 53, 2026],
    ];
    for (const [iso, week, year] of cases) {
        const w = isoWeek(new Date(iso));
        assert.deepEqual([w.week, w.year], [week, year], iso);
    }
});

test("folder sections leave out subtrees without shown files", () => {
    const tree = {
        name: "Root", path: "/", children: [
            { name: "raw", path: "/raw", children: [{ name: "deep", path: "/raw/deep", children: [] }] },
            { name: "keep", path: "/keep", children: [{ name: "inner", path: "/keep/inner", children: [] }] },
        ],
    };
    const images = {
        "/": [{ name: "r.jpg", path: "/r.jpg" }],
        "/raw": [{ name: "x.cr2", path: "/raw/x.cr2" }],
        "/raw/deep": [{ name: "y.cr2", path: "/raw/deep/y.cr2" }],
        "/keep/inner": [{ name: "k.jpg", path: "/keep/inner/k.jpg" }],
    };
    const shown = [images["/"][0], images["/keep/inner"][0]];
    const { root, order } = folderSections(tree, images, shown, "/", "name", "de-DE");
    const paths = (s) => [s.path, s.total, s.files.length, s.children.map(paths)];
    assert.deepEqual(paths(root), ["/", 2, 1, [["/keep", 1, 0, [["/keep/inner", 1, 1, []]]]]]);
    assert.deepEqual(order.map((f) => f.path), ["/r.jpg", "/keep/inner/k.jpg"]);
    assert.equal(root.header, false);
    assert.equal(root.children[0].header, true);
});

test("row windows, capped heights and bisection", () => {
    assert.deepEqual(rowWindow({ count: 100, columns: 6, rowHeight: 100, viewTop: 0, viewHeight: 300 }), { firstRow: 0, endRow: 11, start: 0, end: 66, rows: 17 });
    assert.deepEqual(rowWindow({ count: 100, columns: 6, rowHeight: 100, viewTop: 1500, viewHeight: 300 }).end, 100);
    assert.equal(rowWindow({ count: 0, columns: 6, rowHeight: 100, viewTop: 0, viewHeight: 300 }).end, 0);
    const real = Math.ceil(1_000_000 / 6) * 200;
    const scale = virtualScale(real, 800);
    assert.ok(scale.height < 2 ** 24);
    assert.equal(Math.round(scale.toReal(scale.height - 800)), real - 800, "the last row stays reachable");
    assert.equal(virtualScale(1000, 800).height, 1000);
    const starts = [0, 100, 250, 900];
    assert.deepEqual([-5, 0, 99, 100, 899, 5000].map((y) => lastStartAtOrAbove(starts, y)), [0, 0, 0, 1, 2, 3]);
});

test("grid columns from the style sheet or the custom size, folders of file paths", async () => {
    const { folderOfPath, gridColumns } = await import("../../../web/js/gallery-layout.js");
    const columns = [
        [{ width: 1200, styleColumns: " 6", customSize: null, gap: 16 }, 6],
        [{ width: 1200, styleColumns: "", customSize: null, gap: 16 }, 1],
        [{ width: 1279, styleColumns: "6", customSize: 200, gap: 16 }, 5],
        [{ width: 1280, styleColumns: "6", customSize: 200, gap: 16 }, 6],
        [{ width: 100, styleColumns: "6", customSize: 420, gap: 16 }, 1],
    ];
    for (const [input, want] of columns) assert.equal(gridColumns(input), want, JSON.stringify(input));
    const folders = [["/a.jpg", "/"], ["a.jpg", "/"], ["/x/y/a.jpg", "/x/y"], ["x/a.jpg", "/x"], ["", "/"]];
    for (const [path, want] of folders) assert.equal(folderOfPath(path), want, path);
});

test("day sections: one per local day, newest first, with weekday headers and day labels", () => {
    const files = [
        { name: "a.jpg", path: "/a", createdAt: at("2025-06-30T00:10:00") },
        { name: "b.jpg", path: "/b", createdAt: at("2025-06-30T23:50:00") },
        { name: "c.jpg", path: "/c", createdAt: at("2025-06-02T12:00:00") },
        { name: "d.jpg", path: "/d", createdAt: at("2025-07-01T00:00:00") },
    ];
    const { years, order } = timelineGroups(files, { sort: "date-captured-new", granularity: "day", language: "de", locale: "de-DE", tr: de });
    const months = years[0].months.map((m) => [m.label, m.heading, m.groups.map((g) => [g.header, g.timeLabel, g.files.map((f) => f.name)])]);
    assert.deepEqual(months, [
        ["Juli 2025", true, [["Dienstag, 1. Juli 2025", "1. Juli 2025", ["d.jpg"]]]],
        ["Juni 2025", true, [["Montag, 30. Juni 2025", "30. Juni 2025", ["b.jpg", "a.jpg"]], ["Montag, 2. Juni 2025", "2. Juni 2025", ["c.jpg"]]]],
    ]);
    assert.deepEqual(order.map((f) => f.name), ["d.jpg", "b.jpg", "a.jpg", "c.jpg"]);
});

test("local days worked out once per day agree with a Date per instant across clock changes and midnights", () => {
    const day = localDayFinder();
    const instants = [];
    // Both clock changes of 2021 in Berlin, New Year, and a long run through a month, out of order too.
    for (const iso of ["2021-03-28T00:00:00Z", "2021-10-30T21:00:00Z", "2021-10-31T00:00:00Z", "2020-12-31T22:00:00Z"]) {
        const base = new Date(iso).getTime();
        for (let m = -180; m <= 180; m += 7) instants.push(base + m * 60_000);
    }
    for (let h = 0; h < 24 * 40; h += 5) instants.push(new Date("2021-06-01T00:00:00Z").getTime() + h * 3_600_000);
    for (const ms of [...instants, ...instants.reverse()]) {
        const want = new Date(ms);
        const got = day(ms);
        assert.deepEqual([got.y, got.m, got.d], [want.getFullYear(), want.getMonth(), want.getDate()], new Date(ms).toISOString());
        assert.equal(got.date.getTime(), new Date(want.getFullYear(), want.getMonth(), want.getDate()).getTime());
    }
});

test("folder sections are the same whether the shown files are the data's own objects or copies of them", () => {
    const images = { "/": [], "/a": [] };
    for (let i = 0; i < 30; i += 1) images[i % 2 ? "/a" : "/"].push({ name: `f${i}.jpg`, path: `${i % 2 ? "/a" : ""}/f${i}.jpg`, createdAt: 1000 + i });
    const tree = { name: "Root", path: "/", children: [{ name: "a", path: "/a", children: [] }] };
    const shown = [...images["/"], ...images["/a"]].filter((_, i) => i % 3 !== 0);
    const paths = (sections) => sections.order.map((f) => f.path);
    const own = folderSections(tree, images, shown, null, "date-captured-new", "de-DE");
    const copies = folderSections(tree, images, shown.map((f) => ({ ...f })), null, "date-captured-new", "de-DE");
    assert.equal(own.order.length, shown.length);
    assert.deepEqual(paths(copies), paths(own));
});

test("folder sections taking whole folders equal those found file by file", () => {
    const images = { "/": [], "/a": [], "/a/b": [], "/c": [] };
    const keys = Object.keys(images);
    for (let i = 0; i < 60; i += 1) {
        const folder = keys[i % 4];
        images[folder].push({ name: `f${i % 7}.jpg`, path: `${folder === "/" ? "" : folder}/f${i}.jpg`, createdAt: 1000 + ((i * 37) % 11) });
    }
    const node = (path, children = []) => ({ name: path.split("/").pop() || "Root", path, children });
    const tree = node("/", [node("/a", [node("/a/b")]), node("/c")]);
    // A scan answer naming one folder twice: the whole-folder walk must give way to the plain one.
    const twice = node("/", [node("/a", [node("/a/b")]), node("/c"), node("/a/b")]);
    const all = Object.values(images).flat();
    const cases = [
        { name: "everything shown", tree, shown: all, start: null, whole: new Set(keys) },
        { name: "a subtree", tree, shown: [...images["/a"], ...images["/a/b"]], start: "/a", whole: new Set(["/a", "/a/b"]) },
        { name: "some folders whole", tree, shown: [...images["/a"], ...images["/c"].filter((_, i) => i % 2)], start: null, whole: new Set(["/a"]) },
        { name: "a folder twice in the tree", tree: twice, shown: all, start: null, whole: new Set(keys) },
    ];
    const flat = (sections) => sections.order.map((f) => f.path);
    const shape = (section) => section && { path: section.path, files: section.files.map((f) => f.path), total: section.total, children: section.children.map(shape) };
    for (const c of cases) {
        for (const sort of ["date-captured-new", "name"]) {
            const plain = folderSections(c.tree, images, c.shown, c.start, sort, "de-DE");
            const whole = folderSections(c.tree, images, c.shown, c.start, sort, "de-DE", c.whole);
            assert.deepEqual(flat(whole), flat(plain), `${c.name}, ${sort}`);
            assert.deepEqual(shape(whole.root), shape(plain.root), `${c.name}, ${sort}`);
        }
    }
});

test("a year's files come out as the whole year sorted, for each sort and input order", () => {
    // Ties at one second and names against the time order, over two years, months and a clock change.
    const files = [];
    for (let i = 0; i < 60; i += 1) {
        const month = String((i % 12) + 1).padStart(2, "0");
        const t = at(`${2023 + (i % 2)}-${month}-1${i % 3}T0${i % 4}:00:00`);
        files.push({ name: `f${(97 * i) % 60}.jpg`, path: `/p${i}.jpg`, createdAt: t, modifiedAt: (t + (i % 5) * 86_400 * 40) * 1000, rating: i % 6 });
    }
    files.push({ name: "u.jpg", path: "/u.jpg", createdAt: 0, modifiedAt: 0 });
    for (const sort of ["date-captured-new", "date-captured-old", "date-modified-new", "name", "rating"]) {
        for (const input of [files, [...files].reverse(), sortFiles([...files], sort, "de-DE")]) {
            const { years } = timelineGroups([...input], { sort, granularity: "year", language: "de", locale: "de-DE", tr: de });
            for (const year of years) {
                const got = year.months[0].groups[0].files.map((f) => f.path);
                const want = sortFiles([...year.months[0].groups[0].files], sort, "de-DE").map((f) => f.path);
                assert.deepEqual(got, want, `${sort}, ${year.yearLabel}`);
            }
            assert.equal(years.reduce((n, y) => n + y.count, 0), files.length);
        }
    }
});

// The time sections as lists of paths, worked out with a Date per file and one stable sort per group (by
// the page's sort, or by `order` when given).
function reference(input, sort, granularity, order = null) {
    const dateMode = sort.startsWith("date-") ? sort : "date-captured-new";
    const dir = dateMode.endsWith("-old") ? 1 : -1;
    const years = new Map();
    const undated = [];
    for (const f of input) {
        const t = sortTime(f, dateMode);
        if (!t) {
            undated.push(f);
            continue;
        }
        const d = new Date(t * 1000);
        const w = isoWeek(d);
        const group = { year: 0, month: 0, week: w.monday.getTime(), day: new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() }[granularity];
        const months = years.get(d.getFullYear()) ?? years.set(d.getFullYear(), new Map()).get(d.getFullYear());
        const groups = months.get(d.getMonth()) ?? months.set(d.getMonth(), new Map()).get(d.getMonth());
        (groups.get(group) ?? groups.set(group, []).get(group)).push(f);
    }
    const inOrder = (map) => [...map.keys()].sort((a, b) => dir * (a - b)).map((k) => map.get(k));
    const sorted = (list) => (order ? [...list].sort(order) : sortFiles([...list], sort, "de-DE")).map((f) => f.path);
    // A year is its months' files in month order, sorted as one list.
    const shape = inOrder(years).map((months) =>
        granularity === "year" ? [[sorted(inOrder(months).flatMap((groups) => [...groups.values()].flat()))]] : inOrder(months).map((groups) => inOrder(groups).map(sorted)),
    );
    if (undated.length) shape.push([[sorted(undated)]]);
    return shape;
}

test("time sections equal a grouping made with a Date per file, for runs, gaps and shuffled input", () => {
    // Runs of one day longer than a block of the grouping, undated files breaking runs, days coming back
    // later in the list, a clock change, and a week reaching into the next month and year.
    const files = [];
    const add = (t, i) => files.push({ name: `f${(31 * i) % 97}.jpg`, path: `/p${i}.jpg`, createdAt: t, modifiedAt: t ? (t + (i % 7) * 86_400) * 1000 : 0, rating: i % 6 });
    for (let i = 0; i < 9000; i += 1) add(at("2024-03-05T10:00:00") + (i % 3), files.length);
    for (let i = 0; i < 300; i += 1) add(i % 50 === 7 ? 0 : at("2021-03-27T12:00:00") + i * 1200, files.length);
    for (let i = 0; i < 200; i += 1) add(at("2024-12-28T08:00:00") + i * 3600 * 3, files.length);
    for (let i = 0; i < 500; i += 1) add(at("2024-03-05T23:59:00") - (i % 4) * 86_400 * 9, files.length);
    let seed = 11;
    const shuffled = [...files];
    for (let i = shuffled.length - 1; i > 0; i -= 1) {
        seed = (seed * 48271) % 2147483647;
        const j = seed % (i + 1);
        [shuffled[i], shuffled[j]] = [shuffled[j], shuffled[i]];
    }
    for (const sort of ["date-captured-new", "date-modified-old", "name", "rating"]) {
        const sorted = sortFiles([...files], sort, "de-DE");
        // Files of distinct times, the other way round, and the library in date order under every sort.
        const reversed = sortFiles(files.slice(9000, 9500), sort, "de-DE").reverse();
        const byDate = sortFiles([...files], "date-captured-new", "de-DE");
        // As the folder view hands them on: each folder sorted on its own, one folder after the other. Folders
        // of files far apart in time give runs of one day that reach into each other; folders of neighbouring
        // files, listed last first, give runs that only touch (ties of time and name at their ends).
        const inFolders = (list, folderOf, lastFirst = false) => {
            const folders = new Map();
            list.forEach((f, i) => {
                if (!folders.has(folderOf(i))) folders.set(folderOf(i), []);
                folders.get(folderOf(i)).push(f);
            });
            const lists = [...folders.values()].map((folder) => sortFiles(folder, sort, "de-DE"));
            return (lastFirst ? lists.reverse() : lists).flat();
        };
        const interleaved = inFolders(files, (i) => i % 5);
        const stretches = inFolders(sorted, (i) => Math.floor(i / 37), true);
        const inputs = [
            ["in order", sorted],
            ["as made", files],
            ["shuffled", shuffled],
            ["reversed", reversed],
            ["in date order", byDate],
            ["in interleaved folders", interleaved],
            ["in folders of neighbours", stretches],
        ];
        // In time order, but two files of one second the wrong way round by name.
        const tie = sorted.findIndex((f, i) => i > 0 && sortTime(f, sort) === sortTime(sorted[i - 1], sort) && f.name !== sorted[i - 1].name);
        if (tie > 0) inputs.push(["a tie out of order", [...sorted.slice(0, tie - 1), sorted[tie], sorted[tie - 1], ...sorted.slice(tie + 1)]]);
        for (const [name, input] of inputs) {
            const given = input.map((f) => f.path);
            for (const granularity of ["year", "month", "week", "day"]) {
                // The page groups its shown files themselves: they stay as they are.
                const { years, order } = timelineGroups(input, { sort, granularity, language: "de", locale: "de-DE", tr: de });
                assert.deepEqual(input.map((f) => f.path), given, `${sort}, ${name}, ${granularity}: input kept`);
                const got = years.map((y) => y.months.map((m) => m.groups.map((g) => g.files.map((f) => f.path))));
                const want = reference(input, sort, granularity);
                assert.deepEqual(got, want, `${sort}, ${name}, ${granularity}`);
                assert.deepEqual(order.map((f) => f.path), want.flat(3), `${sort}, ${name}, ${granularity}: order`);
                assert.deepEqual(years.map((y) => y.count), want.map((y) => y.flat(2).length), `${sort}, ${name}, ${granularity}: counts`);
                const counts = years.map((y) => y.months.map((m) => m.groups.map((g) => g.count)));
                assert.deepEqual(counts, want.map((y) => y.map((m) => m.map((g) => g.length))), `${sort}, ${name}, ${granularity}: group counts`);
            }
        }
    }
});

test("name and rating timelines order each group as the sort's own comparison, for the lists the page hands on", () => {
    // Folders of one day each, two folders a day listed apart, over two years: names repeat across folders
    // and months, differ in case and accents only or are canonically the same, hold numbers, are empty;
    // times tie within a folder and across the two folders of a day; ratings tie, are out of range or text.
    const NAMES = ["img2.jpg", "img10.jpg", "IMG2.jpg", "Img2.jpg", "img02.jpg", "äpfel.jpg", "Apfel.jpg", "apfel.jpg", "", "a b.jpg", "a-b.jpg", "a.b.jpg", "é.jpg", "e\u0301.jpg", "e.jpg", "E.jpg", "写真.jpg"];
    const RATINGS = [5, "3", 0, 2, 7, "x", 4, 1, -1];
    const folders = [];
    for (let k = 0; k < 14; k += 1) {
        const g = k % 7;
        const day = at(`${2023 + (g % 2)}-${String(((5 * g) % 12) + 1).padStart(2, "0")}-0${1 + (g % 3)}T09:00:00`);
        const folder = [];
        for (let j = 0; j < 24; j += 1) {
            folder.push({ name: NAMES[(j + 3 * k) % NAMES.length], path: `/d${k}/p${j}.jpg`, createdAt: day + (j % 8) * 60, rating: RATINGS[(3 * j + k) % RATINGS.length] });
        }
        folders.push(folder);
    }
    // Two folders of one year whose runs only touch, at one name: the earlier month's listed first ends
    // with the name the later month's begins with; the later month comes first in the year.
    const touching = (month, from) =>
        Array.from({ length: 12 }, (_, j) => ({ name: `k${String(from + j).padStart(2, "0")}.jpg`, path: `/m${month}/p${j}.jpg`, createdAt: at(`2022-0${month}-10T09:00:00`) + j, rating: 3 }));
    folders.push(touching(3, 1), touching(5, 12));
    const files = folders.flat();
    // The sorts' comparisons written out: the locale's collation of the names; the rating as a whole number
    // of 0..5 highest first, then the newest, then the name; ties keep their place.
    const rated = (f) => {
        const n = Number.parseInt(f.rating, 10);
        return Number.isFinite(n) ? Math.min(5, Math.max(0, n)) : 0;
    };
    for (const locale of ["de-DE", "en-US", "ja-JP", "sv-SE"]) {
        const collator = new Intl.Collator(locale);
        const byName = (a, b) => collator.compare(a.name, b.name);
        const orders = { name: byName, rating: (a, b) => rated(b) - rated(a) || b.createdAt - a.createdAt || byName(a, b) };
        for (const sort of ["name", "rating"]) {
            const sorted = [...files].sort(orders[sort]);
            const options = (granularity) => ({ sort, granularity, language: "de", locale, tr: de });
            const inputs = [
                // The filter pass's list, the folder view's order, a timeline's order at another granularity.
                ["in order", sorted],
                ["in folders", folders.flatMap((folder) => [...folder].sort(orders[sort]))],
                ["as days", timelineGroups(sorted, options("day")).order],
                ["as months", timelineGroups(sorted, options("month")).order],
                ["as made", files],
            ];
            for (const [name, input] of inputs) {
                for (const granularity of ["year", "month", "week", "day"]) {
                    const { years, order } = timelineGroups(input, options(granularity));
                    const got = years.map((y) => y.months.map((m) => m.groups.map((g) => g.files.map((f) => f.path))));
                    const want = reference(input, sort, granularity, orders[sort]);
                    assert.deepEqual(got, want, `${locale}, ${sort}, ${name}, ${granularity}`);
                    assert.deepEqual(order.map((f) => f.path), want.flat(3), `${locale}, ${sort}, ${name}, ${granularity}: order`);
                }
            }
        }
    }
});

test("a clock set back past midnight puts each file under its own local day", () => {
    // Antarctica/Casey, 5 March 2010: 02:00 at +11 became 23:00 of the day before at +08, so the span from
    // one local midnight to the next holds files of the day before.
    process.env.TZ = "Antarctica/Casey";
    try {
        const files = [];
        for (let i = 0; i < 90; i += 1) files.push({ name: `f${i}.jpg`, path: `/p${i}.jpg`, createdAt: Date.UTC(2010, 2, 4, 10) / 1000 + i * 1200, rating: i % 3 });
        assert.equal(new Date(Date.UTC(2010, 2, 4, 15) + 1).getDate(), 4, "the zone's clock goes back");
        // Name and rating sorts meet the days in another order: a name-sorted list a new day at almost every file.
        for (const sort of ["date-captured-old", "date-captured-new", "name", "rating"]) {
            const sorted = sortFiles([...files], sort, "de-DE");
            for (const input of [sorted, [...sorted.slice(45), ...sorted.slice(0, 45)]]) {
                for (const granularity of ["year", "month", "week", "day"]) {
                    const { years } = timelineGroups(input, { sort, granularity, language: "de", locale: "de-DE", tr: de });
                    const got = years.map((y) => y.months.map((m) => m.groups.map((g) => g.files.map((f) => f.path))));
                    assert.deepEqual(got, reference(input, sort, granularity), `${sort}, ${granularity}`);
                }
            }
        }
    } finally {
        process.env.TZ = "Europe/Berlin";
    }
});

test("a grouping after the clock's zone changed finds the days of the new zone", () => {
    // Every half hour over two days: the days' borders lie elsewhere in each zone.
    const files = Array.from({ length: 96 }, (_, i) => ({ name: `f${i}.jpg`, path: `/p${i}.jpg`, createdAt: Date.UTC(2025, 5, 10, 20) / 1000 + i * 1800 }));
    const sort = "date-captured-new";
    try {
        for (const zone of ["Europe/Berlin", "America/New_York", "Asia/Tokyo", "Europe/Berlin"]) {
            process.env.TZ = zone;
            for (const granularity of ["month", "day"]) {
                const { years } = timelineGroups(files, { sort, granularity, language: "de", locale: "de-DE", tr: de });
                const got = years.map((y) => y.months.map((m) => m.groups.map((g) => g.files.map((f) => f.path))));
                assert.deepEqual(got, reference(files, sort, granularity), `${zone}, ${granularity}`);
                const headers = years.flatMap((y) => y.months.flatMap((m) => m.groups.map((g) => g.header)));
                const local = (f) => new Date(f.createdAt * 1000);
                const days = [...new Set(files.map((f) => new Date(local(f).getFullYear(), local(f).getMonth(), local(f).getDate()).getTime()))].reverse();
                const want = days.map((d) => new Date(d).toLocaleDateString("de-DE", { weekday: "long", day: "numeric", month: "long", year: "numeric" }));
                if (granularity === "day") assert.deepEqual(headers, want, zone);
            }
        }
    } finally {
        process.env.TZ = "Europe/Berlin";
    }
});

test("the same days grouped again in another language get that language's headers and labels", async () => {
    const { weekHeader } = await import("../../../web/js/gallery-layout.js");
    const files = [
        { name: "a.jpg", path: "/a", createdAt: at("2025-06-30T10:00:00") },
        { name: "b.jpg", path: "/b", createdAt: at("2025-07-02T10:00:00") },
    ];
    const tr = (language) => (g, e) => (language === "de" ? g : e);
    for (const [language, locale] of [["de", "de-DE"], ["en", "en-US"], ["ja", "ja-JP"], ["de", "de-DE"], ["en", "en-GB"]]) {
        const options = { sort: "date-captured-new", language, locale, tr: tr(language) };
        const days = timelineGroups(files, { ...options, granularity: "day" }).years[0].months.flatMap((m) => m.groups.map((g) => [g.header, g.timeLabel]));
        const want = [...files].reverse().map((f) => {
            const day = new Date(f.createdAt * 1000);
            return [
                day.toLocaleDateString(locale, { weekday: "long", day: "numeric", month: "long", year: "numeric" }),
                day.toLocaleDateString(locale, { day: "numeric", month: "long", year: "numeric" }),
            ];
        });
        assert.deepEqual(days, want, locale);
        const weeks = timelineGroups(files, { ...options, granularity: "week" }).years[0].months.map((m) => m.groups[0].header);
        const { week, monday } = isoWeek(new Date(files[0].createdAt * 1000));
        assert.deepEqual(weeks, [weekHeader(week, monday, language), weekHeader(week, monday, language)], locale);
    }
});

test("groupings stepped in turns give what each gives alone", () => {
    // More files than one step holds, times out of the sorts' order and names repeating: each grouping keeps
    // a slot per file, runs, ratings and ties while the others step on.
    const files = Array.from({ length: 20_000 }, (_, i) => ({ name: `n${(37 * i) % 700}.jpg`, path: `/p${i}.jpg`, createdAt: at("2023-01-01T00:00:00") + ((7919 * i) % 20_000) * 1800, rating: i % 6 }));
    const inOrder = sortFiles([...files], "name", "de-DE");
    const cases = [
        ["name", "month", inOrder],
        ["rating", "day", files],
        ["name", "year", inOrder],
        ["rating", "week", files],
        ["name", "day", files],
    ];
    const options = (sort, granularity) => ({ sort, granularity, language: "de", locale: "de-DE", tr: de });
    const paths = ({ years, order }) => [years.map((y) => y.months.map((m) => m.groups.map((g) => g.files.map((f) => f.path)))), order.map((f) => f.path)];
    const alone = cases.map(([sort, granularity, input]) => paths(timelineGroups(input, options(sort, granularity))));
    const steps = cases.map(([sort, granularity, input]) => timelineGroupSteps(input, options(sort, granularity)));
    const results = new Array(cases.length).fill(null);
    while (results.includes(null)) {
        steps.forEach((s, k) => {
            if (results[k] !== null) return;
            const step = s.next();
            if (step.done) results[k] = paths(step.value);
        });
    }
    results.forEach((got, k) => assert.deepEqual(got, alone[k], cases[k].slice(0, 2).join(", ")));
});
