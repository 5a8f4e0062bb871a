import assert from "node:assert/strict";
import { test } from "node:test";
import { nextMinimumRating } from "../../../web/js/ratings.js";
import { nameComparer, normalizeRating, normalizeSortMode, sortFileSteps, sortFiles, sortTime } from "../../../web/js/sorting.js";

test("sort modes: legacy names map to capture time, unknown ones to the default", () => {
    const cases = [
        ["date-new", "date-captured-new"],
        ["date-old", "date-captured-old"],
        ["date-modified-old", "date-modified-old"],
        ["name", "name"],
        ["rating", "rating"],
        ["size", "date-captured-new"],
        [null, "date-captured-new"],
        ["toString", "date-captured-new"],
    ];
    for (const [input, want] of cases) assert.equal(normalizeSortMode(input), want, String(input));
});

test("sort time prefers the mode's own time and reads modification times in ms or s", () => {
    const both = { createdAt: 100, fileCreatedAt: 200, modifiedAt: 300_000 };
    const cases = [
        [both, "date-captured-new", 100],
        [both, "date-created-old", 200],
        [both, "date-modified-new", 300_000],
        [{ modifiedAt: 1_700_000_000_000 }, "date-modified-new", 1_700_000_000],
        [{ modifiedAt: 1_700_000_000 }, "date-modified-new", 1_700_000_000],
        [{ createdAt: 0, fileCreatedAt: null, modifiedAt: 1_700_000_000_000 }, "date-captured-new", 1_700_000_000],
        [{ fileCreatedAt: 50, modifiedAt: 60 }, "date-modified-new", 60],
        [{ createdAt: 5, modifiedAt: 60 }, "date-created-new", 5],
        [{}, "name", 0],
    ];
    for (const [file, mode, want] of cases) assert.equal(sortTime(file, mode), want, `${JSON.stringify(file)} ${mode}`);
});

test("files with modification times in ms and in s sort together", () => {
    const files = [
        { name: "b.jpg", modifiedAt: 1_700_000_200 },
        { name: "a.jpg", modifiedAt: 1_700_000_100_000 },
        { name: "c.jpg", modifiedAt: 1_700_000_300_000 },
    ];
    assert.deepEqual(sortFiles([...files], "date-modified-old").map((f) => f.name), ["a.jpg", "b.jpg", "c.jpg"]);
    assert.deepEqual(sortFiles([...files], "date-modified-new").map((f) => f.name), ["c.jpg", "b.jpg", "a.jpg"]);
});

test("rating, name and ties", () => {
    const files = [
        { name: "Zebra.jpg", rating: 3, createdAt: 10 },
        { name: "apfel.jpg", rating: 5, createdAt: 5 },
        { name: "Äpfel.jpg", rating: "3", createdAt: 20 },
        { name: "birne.jpg", rating: null, createdAt: 20 },
        { name: "alt.jpg", rating: 3, createdAt: 10 },
    ];
    assert.deepEqual(sortFiles([...files], "rating").map((f) => f.name), ["apfel.jpg", "Äpfel.jpg", "alt.jpg", "Zebra.jpg", "birne.jpg"]);
    assert.deepEqual(sortFiles([...files], "name", "de-DE").map((f) => f.name), ["alt.jpg", "apfel.jpg", "Äpfel.jpg", "birne.jpg", "Zebra.jpg"]);
    assert.deepEqual(sortFiles([...files], "date-captured-new").map((f) => f.name), ["Äpfel.jpg", "birne.jpg", "alt.jpg", "Zebra.jpg", "apfel.jpg"]);
    const list = [...files];
    assert.equal(sortFiles(list, "name"), list, "sorts in place");
});

test("ratings are whole numbers from 0 to 5", () => {
    const cases = [
        [3, 3],
        ["4", 4],
        ["2.9", 2],
        [9, 5],
        [-1, 0],
        ["x", 0],
        [null, 0],
        [undefined, 0],
    ];
    for (const [input, want] of cases) assert.equal(normalizeRating(input), want, String(input));
});

test("clicking the lit minimum star removes the rating filter", () => {
    const cases = [
        [0, "3", 3],
        [3, "3", 0],
        [3, "5", 5],
        [5, "1", 1],
    ];
    for (const [current, clicked, want] of cases) assert.equal(nextMinimumRating(current, clicked), want, `${current} ${clicked}`);
});

// A plain stable sort with the documented order, to hold the keyed sort against on many ties.
function referenceSort(files, mode) {
    const collator = new Intl.Collator("de-DE");
    const byName = (a, b) => collator.compare(String(a?.name ?? ""), String(b?.name ?? ""));
    const time = (f, m) => sortTime(f, m);
    if (mode === "rating") {
        return [...files].sort((a, b) => normalizeRating(b.rating) - normalizeRating(a.rating) || time(b, "date-captured-new") - time(a, "date-captured-new") || byName(a, b));
    }
    const direction = mode.endsWith("-old") ? 1 : -1;
    return [...files].sort((a, b) => direction * (time(a, mode) - time(b, mode)) || byName(a, b));
}

test("keyed sorting matches a plain stable sort, with equal times, equal names and missing times", () => {
    const files = [];
    for (let i = 0; i < 400; i += 1) {
        files.push({
            id: i,
            name: `n${(i * 37) % 23}${i % 5 === 0 ? "Ä" : ""}.jpg`,
            rating: (i * 13) % 7,
            ...(i % 4 ? { createdAt: 1_600_000_000 + ((i * 7919) % 50) * 60 } : {}),
            ...(i % 3 ? { modifiedAt: 1_600_000_000_000 + ((i * 31) % 40) * 1000 } : {}),
            ...(i % 6 === 0 ? { fileCreatedAt: 1_500_000_000 + (i % 9) } : {}),
        });
    }
    for (const mode of ["date-captured-new", "date-captured-old", "date-modified-new", "date-created-old", "rating"]) {
        const want = referenceSort(files, mode).map((f) => f.id);
        assert.deepEqual(sortFiles([...files], mode).map((f) => f.id), want, mode);
        // An already sorted list comes back unchanged; one pair swapped is put right again.
        const sorted = referenceSort(files, mode);
        assert.deepEqual(sortFiles([...sorted], mode).map((f) => f.id), want, `${mode} sorted`);
        const swapped = [...sorted];
        [swapped[10], swapped[300]] = [swapped[300], swapped[10]];
        assert.deepEqual(sortFiles(swapped, mode).map((f) => f.id), want, `${mode} swapped`);
        // Neighbours of one time swapped: only their names say the list is out of order.
        const tie = sorted.findIndex((f, i) => i > 0 && sortTime(f, mode) === sortTime(sorted[i - 1], mode) && f.name !== sorted[i - 1].name);
        assert.ok(tie > 0, mode);
        const neighbours = [...sorted];
        [neighbours[tie - 1], neighbours[tie]] = [neighbours[tie], neighbours[tie - 1]];
        assert.deepEqual(sortFiles(neighbours, mode).map((f) => f.id), want, `${mode} neighbours swapped`);
    }
});

test("a large sort gives the order of a plain stable sort, for lists in any order and with many equal keys", () => {
    const n = 30_000;
    // Whole and fractional seconds (modification times in ms), a block of undated files larger than a sort
    // run, and files sharing a time and a name.
    const files = Array.from({ length: n }, (_, i) => ({
        id: i,
        name: `n${(i * 7919) % 503}.jpg`,
        rating: (i * 31) % 6,
        ...(i % 3 === 0 ? { modifiedAt: 1_600_000_000_000 + ((i * 104_729) % 90_001) } : {}),
        ...(i % 3 === 1 ? { createdAt: 1_500_000_000 + ((i * 7) % 4001) * 60 } : {}),
        ...(i >= 20_000 ? { createdAt: 0 } : {}),
    }));
    for (const mode of ["date-captured-new", "date-captured-old", "date-modified-new", "rating"]) {
        const sorted = referenceSort(files, mode);
        // Reversed lists: one whose pairs all compare the other way, one where two equal files follow each
        // other (reversing it would swap them).
        const distinct = sorted.filter((f, i) => i === 0 || sortTime(f, mode) !== sortTime(sorted[i - 1], mode));
        const withEqualPair = [...distinct];
        withEqualPair.splice(100, 0, { ...distinct[100], id: -1 });
        const inputs = [
            ["shuffled", [...files].sort((a, b) => ((a.id * 4099) % n) - ((b.id * 4099) % n))],
            ["reversed", [...sorted].reverse()],
            ["distinct reversed", [...distinct].reverse()],
            ["equal pair reversed", withEqualPair.reverse()],
        ];
        for (const [name, input] of inputs) {
            const expected = referenceSort(input, mode).map((f) => f.id);
            const steps = sortFileSteps(input, mode, "de-DE");
            const progress = [];
            let step = steps.next();
            for (; !step.done; step = steps.next()) progress.push(step.value);
            assert.equal(step.value, input, `${mode} ${name}: in place`);
            assert.deepEqual(step.value.map((f) => f.id), expected, `${mode} ${name}`);
            assert.ok(progress.every((p, i) => p >= 0 && p < 1 && (i === 0 || p > progress[i - 1])), `${mode} ${name}: progress`);
        }
    }
});

test("names compare as the locale's collator compares them, in every language of the page and another", () => {
    const names = [
        "", "a", "A", "b", "B", "ab", "aB", "Ab", "a b", "a-b", "a_b", "a.b", "a,b", "a~b", "a\tb", "a1", "a10", "a9",
        "IMG_1234.JPG", "IMG_1235.JPG", "img_1234.jpg", "IMG-1234.JPG", "IMG 1234.JPG", "IMG1234.JPG", "IMG_12345.JPG",
        "img1.jpg", "img10.jpg", "img2.jpg", "Äpfel.jpg", "Apfel.jpg", "apfel.jpg", "Straße.jpg", "Strasse.jpg",
        "e\u0301.jpg", "é.jpg", "e.jpg", "f.jpg", "写真1.jpg", "写真2.jpg", "しゃしん.jpg", "シャシン.jpg", "ｱ.jpg", "😀.jpg",
        "x\u00a0y", "x y", "ch", "cz", "hz", "ll", "lz", "ñ", "nz",
    ];
    let seed = 5;
    const next = (k) => (seed = (seed * 48271) % 2147483647) % k;
    const alphabet = " -._,~09aAzZé写\u0301";
    for (let i = 0; i < 400; i += 1) names.push(Array.from({ length: next(7) }, () => alphabet[next(alphabet.length)]).join(""));
    for (const locale of ["de-DE", "en-US", "ja-JP", "cs-CZ"]) {
        const compare = nameComparer(locale);
        const collator = new Intl.Collator(locale);
        for (const a of names) {
            for (const b of names) assert.equal(Math.sign(compare(a, b)), Math.sign(collator.compare(a, b)), `${locale}: ${JSON.stringify(a)} ${JSON.stringify(b)}`);
        }
    }
});
