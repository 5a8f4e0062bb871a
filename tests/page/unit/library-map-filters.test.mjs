import assert from "node:assert/strict";
import { test } from "node:test";
import { countTags, emptyFilters, filterCount, topicChoices } from "../../../web/js/library-map-filters.js";

test("the filter count takes one for any date restriction, one for a rating and one per topic", () => {
    const cases = [
        [{}, 0],
        [{ rangeFrom: "2024-01-01" }, 1],
        [{ rangeFrom: "2024-01-01", rangeTo: "2024-12-31", timeDay: "2024-03-02" }, 1],
        [{ timeYear: "unknown", minimumRating: 3 }, 2],
        [{ minimumRating: 1, selectedTags: new Set(["Berg", "See"]) }, 3],
        [{ search: "berg" }, 0],
    ];
    for (const [change, count] of cases) assert.equal(filterCount({ ...emptyFilters(), ...change }), count, JSON.stringify(change));
});

test("topic choices leave out chosen topics, follow the language's order and stop at 50", () => {
    const counts = countTags([{ image: { tags: ["Äpfel", "Berg", " Berg "] } }, { image: { tags: ["apfel", "See", 7] } }]);
    assert.deepEqual([...counts], [["Äpfel", 1], ["Berg", 1], ["apfel", 1], ["See", 1]]);
    assert.deepEqual(topicChoices(counts, new Set(["See"]), "", "de").shown, ["apfel", "Äpfel", "Berg"]);
    assert.deepEqual(topicChoices(counts, new Set(), "  BER ", "de").shown, ["Berg"]);
    assert.equal(topicChoices(counts, new Set(), "zz", "de").none, true);
    const many = new Map(Array.from({ length: 51 }, (_, i) => [`t${String(i).padStart(2, "0")}`, 1]));
    const out = topicChoices(many, new Set(), "", "en");
    assert.equal(out.shown.length, 50);
    assert.equal(out.more, true);
    assert.equal(topicChoices(many, new Set(["t00"]), "", "en").more, false);
});
