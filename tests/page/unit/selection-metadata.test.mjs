import assert from "node:assert/strict";
import { test } from "node:test";
import { selectionMetadataMap, selectionResultText } from "../../../web/js/selection-metadata.js";

test("the selection's metadata map keeps only images with something to embed", () => {
    const map = selectionMetadataMap(
        [
            { path: "/a.jpg", tags: ["Strand"], description: "", text: null },
            { path: "b.jpg", tags: [], description: "Wellen", text: "" },
            { path: "c.jpg", tags: [], description: "", text: "" },
        ],
        false,
    );
    assert.deepEqual(map, {
        "a.jpg": { tags: ["Strand"], description: null, text: null },
        "b.jpg": { tags: [], description: "Wellen", text: null, altText: { xDefault: "Wellen", de: "Wellen" } },
    });
});

test("the result text counts writes and names at most five failures", () => {
    const errors = Array.from({ length: 7 }, (_, i) => ({ imagePath: `x${i}.jpg`, errorMessage: "kaputt" }));
    const text = selectionResultText("copy", { successCount: 2, errors });
    const lines = text.split("\n");
    assert.equal(lines[0], "✅ Neue Bildkopien mit eingebetteten Bildmetadaten erstellt. Originale unverändert.");
    assert.deepEqual(lines.slice(2), ["", "Erfolgreich: 2", "Fehler: 7", "Fehler bei:", "- x0.jpg", "- x1.jpg", "- x2.jpg", "- x3.jpg", "- x4.jpg", "... und 2 weitere"]);
    assert.deepEqual(selectionResultText("original", { successCount: 1, errors: [] }).split("\n").slice(3), ["Erfolgreich: 1", "Fehler: 0"]);
    assert.equal(selectionResultText("original", { successCount: 1 }).split("\n")[0], "Original-Schreibvorgang abgeschlossen.");
});
