import assert from "node:assert/strict";
import { test } from "node:test";
import { filterFiles, formatListing, formatTriggerState, hiddenFormatsJson, isNarrowing, tagCounts } from "../../../web/js/filters.js";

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
