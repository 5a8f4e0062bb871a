import assert from "node:assert/strict";
import { test } from "node:test";
import {
    altTextSection,
    editedDescription,
    editedKeywords,
    factRows,
    hasEmbeddedContent,
    otherEmbeddedRows,
    rawRowMatches,
    rawRows,
    storedRows,
} from "../../../web/js/metadata-inspector-logic.js";

const en = (de, english) => english;
const labels = (rows) => rows.map((r) => [r.label, r.chips ?? r.value]);

test("stored rows: present values only, template labels, decorative alt texts and the review status", () => {
    assert.deepEqual(storedRows({ tags: [], description: "", text: null }, en), []);
    assert.deepEqual(labels(storedRows({ tags: ["a", "", 3], description: "See", text: "OCR" }, en)), [
        ["Image keywords", ["a"]],
        ["Description", "See"],
        ["Recognized text (OCR)", "OCR"],
    ]);
    const cases = [
        [{ template: "alt-text", usage: "decorative", de: "", en: null, status: "approved" }, [
            ["Alt text German", "(deliberately empty for decorative image)"],
            ["Alt text English", "(deliberately empty for decorative image)"],
            ["Review status", "Approved"],
        ]],
        [{ template: "alt-text", usage: "content", de: "", en: "Dog", status: "needs-work" }, [
            ["Alt text English", "Dog"],
            ["Review status", "Needs revision"],
        ]],
        [{ template: "shop", de: "Hund", en: "", status: "whatever" }, [
            ["Web copy German", "Hund"],
            ["Review status", "Unreviewed"],
        ]],
    ];
    for (const [marketing, expected] of cases) assert.deepEqual(labels(storedRows({ marketing }, en)), expected, JSON.stringify(marketing));
});

test("embedded content: any keyword list, alt text, caption, OCR text or a rating, 0 included", () => {
    const none = { xmpKeywords: [], iptcKeywords: [], altText: null, caption: null, ocrText: null, rating: null };
    assert.equal(hasEmbeddedContent(none), false);
    for (const change of [{ xmpKeywords: ["a"] }, { iptcKeywords: ["b"] }, { altText: { xDefault: "" } }, { caption: "" }, { ocrText: "x" }, { rating: 0 }])
        assert.equal(hasEmbeddedContent({ ...none, ...change }), true, JSON.stringify(change));
});

test("alt-text source and the other rows: the caption is shown once, empty alt texts as decorative", () => {
    const standard = altTextSection({ altText: { xDefault: "Hund", de: "", en: null }, caption: "Hund" }, en);
    assert.equal(standard.source, "standard");
    assert.deepEqual(labels(standard.rows), [
        ["Default value", "Hund"],
        ["German", "(deliberately empty for decorative image)"],
    ]);
    // The caption equals an alt text: not repeated below.
    assert.deepEqual(otherEmbeddedRows({ altText: { xDefault: "Hund" }, caption: " Hund ", rating: null }, en, "standard"), []);

    const fromCaption = altTextSection({ altText: null, caption: "  Berge  " }, en);
    assert.deepEqual([fromCaption.source, labels(fromCaption.rows)], ["description", [["Existing image description", "Berge"]]]);
    assert.deepEqual(labels(otherEmbeddedRows({ caption: "Berge", ocrText: "Text", rating: 0 }, en, "description")), [
        ["OCR text", "Text"],
        ["XMP rating", "0 / 5"],
    ]);
    assert.deepEqual(altTextSection({ altText: null, caption: "   " }, en), { source: "missing", rows: [] });
    assert.deepEqual(labels(otherEmbeddedRows({ altText: { xDefault: "A" }, caption: "B", rating: 5 }, en, "standard")), [
        ["General image description", "B"],
        ["XMP rating", "5 / 5"],
    ]);
});

test("facts: dash for missing file facts, optional capture rows left out, dimensions without grouping", () => {
    const rows = factRows({ fileName: "", fileExtension: "jpg", formatIdentifier: "image/jpeg", pixelWidth: 6000, pixelHeight: 4000, iso: 0 }, { tr: en, locale: "en-US" });
    assert.deepEqual(labels(rows), [
        ["File", "—"],
        ["Format", "JPG · image/jpeg"],
        ["Dimensions", "6000 × 4000 px"],
    ]);
    const full = factRows({ fileName: "a.jpg", cameraMake: "Canon", cameraModel: "EOS R5", fNumber: 2.8, exposureTimeSeconds: 0.004, iso: 12800 }, { tr: en, locale: "en-US" });
    assert.deepEqual(labels(full).slice(1), [
        ["Format", "—"],
        ["Dimensions", "—"],
        ["Camera", "Canon EOS R5"],
        ["Aperture", "f/2.8"],
        ["Exposure time", "1/250 s"],
        ["ISO", "ISO 12,800"],
    ]);
});

test("raw rows and their filter: XMP before EXIF, fallbacks, and the query over group, field and value", () => {
    const rows = rawRows({
        imageIoEntries: [
            { prefix: "xmp", path: "dc:subject[1]", name: "subject", value: "Berg" },
            { prefix: "", path: "", name: "", value: "" },
            { prefix: "iptc", path: null, name: "Keywords", value: "Exif-Tour" },
        ],
        exifEntries: [
            { ifd: "In(0)", tag: "Make", value: "Canon" },
            { ifd: "In(1)", tag: "", value: "" },
        ],
    });
    assert.deepEqual(rows, [
        { group: "XMP", field: "dc:subject[1]", value: "Berg" },
        { group: "XMP", field: "—", value: "—" },
        { group: "IPTC", field: "Keywords", value: "Exif-Tour" },
        { group: "EXIF In(0)", field: "Make", value: "Canon" },
        { group: "EXIF In(1)", field: "—", value: "—" },
    ]);
    const kept = (query) => rows.filter((r) => rawRowMatches(r, query)).map((r) => r.value);
    assert.deepEqual(kept("  EXIF "), ["Exif-Tour", "Canon", "—"]);
    assert.deepEqual(kept(""), rows.map((r) => r.value));
    assert.deepEqual(kept("xmp dc:"), ["Berg"]);
    assert.deepEqual(kept("nothing"), []);
});

test("the editor's keywords and description as saved", () => {
    const cases = [
        [" a, b ,, c ", ["a", "b", "c"]],
        ["", []],
        [" , ,", []],
        ["Berg, Berg", ["Berg", "Berg"]],
    ];
    for (const [input, expected] of cases) assert.deepEqual(editedKeywords(input), expected, input);
    assert.equal(editedDescription("   \n "), null);
    assert.equal(editedDescription("  See \n"), "See");
});
