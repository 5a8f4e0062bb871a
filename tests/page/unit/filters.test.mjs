import assert from "node:assert/strict";
import { test } from "node:test";
import {
    emptyStateKind,
    emptyStateText,
    filterFiles,
    formatListing,
    formatTriggerState,
    hiddenFormatsJson,
    isNarrowing,
    popoverPlacement,
    searchTextSteps,
    tagCounts,
    toggled,
} from "../../../web/js/filters.js";
import { runToEnd } from "../../../web/js/sliced.js";

const de = (g) => g;
const en = (_g, e) => e;

const files = [
    { name: "a.jpg", path: "/Beach-2019/a.jpg", createdAt: 30, rating: 3 },
    { name: "b.jpg", path: "/x/b.jpg", tags: ["Beach"], createdAt: 20, rating: 1 },
    { name: "c.png", path: "/x/c.png", text: "SUN AND BEACH", createdAt: 10 },
    { name: "d.png", path: "/x/d.png", tags: ["dog", "park"], createdAt: 40, rating: 5 },
    { name: "e.png", path: "/x/e.png", tags: ["dog"], description: "a walk", createdAt: 50 },
    { name: "f.xyz", path: "/x/f.xyz", fileExtension: "xyz", createdAt: 5 },
];
const known = new Set(["jpg", "png"]);

test("the pipeline: search, tags, formats and rating", () => {
    const names = (filter) => filterFiles([...files], { knownExtensions: known, ...filter }).map((f) => f.name);
    const cases = [
        [{ search: "  beach " }, ["a.jpg", "b.jpg", "c.png"]],
        [{ search: "WALK" }, ["e.png"]],
        [{ tags: new Set(["dog", "park"]) }, ["d.png"]],
        [{ tags: new Set(["dog"]) }, ["e.png", "d.png"]],
        [{ tags: new Set(["Dog"]) }, []],
        [{ hiddenFormats: new Set(["jpg", "png"]) }, ["f.xyz"]],
        [{ minRating: 3 }, ["d.png", "a.jpg"]],
        [{ minRating: 3, sort: "name" }, ["a.jpg", "d.png"]],
        [{}, ["e.png", "d.png", "a.jpg", "b.jpg", "c.png", "f.xyz"]],
    ];
    for (const [filter, want] of cases) assert.deepEqual(names(filter), want, JSON.stringify(filter, (_k, v) => (v instanceof Set ? [...v] : v)));
});

test("only tags, search and rating narrow the view", () => {
    assert.equal(isNarrowing({ tags: new Set(), search: "", minRating: 0 }), false);
    assert.equal(isNarrowing({ tags: new Set(["a"]), search: "", minRating: 0 }), true);
    assert.equal(isNarrowing({ tags: new Set(), search: "x", minRating: 0 }), true);
    assert.equal(isNarrowing({ tags: new Set(), search: "", minRating: 2 }), true);
});

test("tag cloud counts over all folders, ties keep first-seen order", () => {
    const data = {
        images: {
            "/": [{ tags: ["b", 'say "hi" [x]'] }, { tags: ["a", "c"] }],
            "/s": [{ tags: ["c"] }, { tags: ["a"] }, {}],
        },
    };
    assert.deepEqual(tagCounts(data), [
        { tag: "a", count: 2 },
        { tag: "c", count: 2 },
        { tag: "b", count: 1 },
        { tag: 'say "hi" [x]', count: 1 },
    ]);
    assert.deepEqual(tagCounts(null), []);
});

test("format trigger and popover listing", () => {
    const state = formatTriggerState(20, 149, de);
    assert.equal(state.count, "129/149");
    assert.equal(state.summary, "129 von 149 sichtbar");
    assert.equal(state.title, "20 Dateiformate ausgeblendet");
    assert.equal(state.filtered, true);
    assert.equal(formatTriggerState(0, 149, en).title, "All 149 file formats are shown");
    assert.equal(formatTriggerState(0, 149, en).label, "Filter file formats. 149 of 149 shown");

    const categories = [
        { id: "images", label: "Bilder", extensions: ["jpg", "png"] },
        { id: "code", label: "Quellcode", extensions: ["js", "cmakelists.txt", "makefile"] },
    ];
    const hidden = new Set(["png", "js"]);
    const listing = (term) => formatListing(categories, hidden, term, "de-DE").map((c) => [c.category.id, c.formats.map((f) => f.name)]);
    assert.deepEqual(listing("cmake"), [["code", ["CMakeLists.txt"]]]);
    assert.deepEqual(listing("quell"), [["code", ["JS", "CMakeLists.txt", "Makefile"]]]);
    assert.deepEqual(listing("nothing"), []);
    const full = formatListing(categories, hidden, "", "de-DE");
    assert.deepEqual(full.map((c) => [c.count, c.checked, c.indeterminate]), [["1/2", false, true], ["2/3", false, true]]);
    assert.equal(hiddenFormatsJson(categories, new Set(["makefile", "png"])), '["png","makefile"]');
});

test("the format popover opens below unless the room there is short and larger above", () => {
    const place = (trigger, height, viewportHeight = 900, width = 340, viewportWidth = 1400) =>
        popoverPlacement({ trigger: { left: trigger.right - 120, ...trigger }, width, height, viewportWidth, viewportHeight });
    // Plenty of room below: under the trigger with the 8 px gap, right-aligned with it.
    assert.deepEqual(place({ top: 60, bottom: 94, right: 1000 }, 500), { upward: false, maxHeight: 720, top: 102, left: 660 });
    // 180 px below and 680 above: upwards, as high as the room above allows.
    assert.deepEqual(place({ top: 700, bottom: 700, right: 1000 }, 900), { upward: true, maxHeight: 680, top: 12, left: 660 });
    // Little room on both sides but more below: stays below, at least 220 high, pulled up into the window.
    assert.deepEqual(place({ top: 150, bottom: 180, right: 1000 }, 400, 400), { upward: false, maxHeight: 220, top: 168, left: 660 });
    // Right-aligned would leave the window on either side: clamped to the 12 px margins.
    assert.equal(place({ top: 60, bottom: 94, right: 1395 }, 200).left, 1400 - 340 - 12);
    assert.equal(place({ top: 60, bottom: 94, right: 100 }, 200).left, 12);
});

test("empty states: no files, every format hidden, nothing matching", () => {
    const cases = [
        [[0, 0, 149], "no-files", "📂 No supported files found"],
        [[0, 149, 149], "no-files", "📂 No supported files found"],
        [[5, 149, 149], "all-hidden", "All file formats are currently hidden."],
        [[5, 20, 149], "no-match", "No files match the active filters."],
        [[5, 0, 149], "no-match", "No files match the active filters."],
    ];
    for (const [args, kind, text] of cases) {
        assert.equal(emptyStateKind(...args), kind, String(args));
        assert.equal(emptyStateText(kind, en), text);
    }
    assert.equal(emptyStateText("all-hidden", de), "Alle Dateiformate sind derzeit ausgeblendet.");
});

test("toggling a set value leaves the given set alone", () => {
    const start = new Set(["a"]);
    assert.deepEqual([...toggled(start, "b")], ["a", "b"]);
    assert.deepEqual([...toggled(start, "a")], []);
    assert.deepEqual([...toggled(start, "a", true)], ["a"]);
    assert.deepEqual([...toggled(start, "c", false)], ["a"]);
    assert.deepEqual([...start], ["a"]);
});

test("the filter pass leaves its input list as it was: the gallery hands it the folder files themselves", () => {
    const files = [3, 1, 2, 5, 4].map((n) => ({ name: `f${n}.jpg`, path: `/f${n}.jpg`, createdAt: n, rating: n % 3 }));
    const before = [...files];
    for (const filter of [{ sort: "date-captured-new" }, { sort: "name" }, { sort: "rating", search: "f" }, { sort: "date-captured-old", minRating: 1 }]) {
        const out = filterFiles(files, { locale: "de-DE", ...filter });
        assert.notEqual(out, files);
        assert.deepEqual(files, before, filter.sort);
    }
});

test("a search over the prepared names and paths finds what a look at each file finds, and sees later edits", () => {
    // Names outside their path, case, missing fields, neighbours whose joined texts would form the needle.
    const list = [
        { name: "Holiday.JPG", path: "/Trips/Holiday.JPG" },
        { name: "Renamed.jpg", path: "/x/IMG_1.jpg" },
        { name: 7, path: "/x/seven.jpg" },
        { name: "no-path.jpg" },
        { name: "end.jpgx", path: "/y/end.jpgx" },
        { name: "xy.jpg", path: "/z/xy.jpg" },
        { name: "ΟΔΟΣ.png", path: "/Ω/ΟΔΟΣ.png" },
        { name: "last.png", path: "/Trips/last.png", text: "Holiday on the beach" },
    ];
    const plain = (needle) =>
        list.filter((f) => [f.name, f.path, f.text, f.description].some((v) => typeof v === "string" && v.toLowerCase().includes(needle)) || (f.tags ?? []).some((t) => String(t).toLowerCase().includes(needle)));
    const names = (search) => filterFiles(list, { search }).map((f) => String(f.name));
    const cases = ["holiday", "RENAMED", "img_1", "seven", "no-path", "jpgx/y", "x/", "jpg", "οδος", "/trips/", "png", "beach", "zzz", "g\0/"];
    for (const search of cases) {
        const want = filterFiles([...plain(search.trim().toLowerCase())], { search: "" }).map((f) => String(f.name));
        assert.deepEqual(names(search), want, search);
    }
    assert.deepEqual(names("jpg\0/x"), []);
    // Tags, texts and descriptions change in place after a review; the prepared list of the same files knows no
    // more of them than before.
    list[5].tags = ["Sunset"];
    list[2].description = "a Sunset walk";
    assert.deepEqual(names("sunset"), ["7", "xy.jpg"]);
    list[5].tags = [];
    assert.deepEqual(names("sunset"), ["7"]);
});

test("a search carries on a preparation of the same files begun before, with the same matches", () => {
    const many = Array.from({ length: 20_000 }, (_, i) => ({ name: i % 7 ? `img${i}.jpg` : `Strand${i}.JPG`, path: `/f${i % 13}/${i % 11 ? `img${i}.jpg` : `x${i}.jpg`}`, createdAt: i }));
    const copy = [...many];
    const begun = searchTextSteps(many);
    begun.next();
    const want = filterFiles(copy, { search: "strand1", sort: "date-captured-old" }).map((f) => f.name);
    assert.ok(want.length > 100);
    assert.deepEqual(filterFiles(many, { search: "strand1", sort: "date-captured-old" }).map((f) => f.name), want);
    // The begun one finds the work done and ends with the same prepared text.
    let step = begun.next();
    while (!step.done) step = begun.next();
    assert.equal(step.value, runToEnd(searchTextSteps(many)));
});

test("a search over prepared blocks finds matches on both sides of a block's edge and after a block without any", () => {
    // Blocks of 8192 files: matches at the first and last file of blocks, a name held only outside its path,
    // a whole block without a match, and the last file of the list.
    const n = 4 * 8192 + 3;
    const marked = new Set([0, 8191, 8192, 8193, 16383, 24576, 30000, n - 1]);
    const many = Array.from({ length: n }, (_, i) =>
        i === 8193 ? { name: `Mark${i}.jpg`, path: `/f/other${i}.jpg` } : { name: `img${i}.jpg`, path: `/f${marked.has(i) ? "mark" : ""}/img${i}.jpg` },
    );
    const want = (needle) => [...marked].filter((i) => `${many[i].name}\0${many[i].path}`.toLowerCase().includes(needle));
    const found = (search) => filterFiles(many, { search, sort: "name" }).map((f) => many.indexOf(f)).sort((a, b) => a - b);
    for (const search of ["mark", "mark819", "Mark8193", "img24576", "img16383", `img${n - 1}`]) {
        assert.deepEqual(found(search), want(search.toLowerCase()), search);
    }
    assert.deepEqual(found("img8192."), [8192]);
    assert.deepEqual(found("nowhere"), []);
});
