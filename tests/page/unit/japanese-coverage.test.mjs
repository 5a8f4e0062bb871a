import assert from "node:assert/strict";
import { test } from "node:test";
import { codeTexts, markupTexts, missingJapanese, pageEnglishTexts } from "../../../tools/japanese-coverage.mjs";

test("every English text of the page has a Japanese entry or rule", async () => {
    const texts = await pageEnglishTexts();
    assert.ok(texts.size > 50, "the page's texts were found");
    assert.deepEqual(await missingJapanese(), []);
});

test("the text collector finds markup attributes and tr pairs, with samples for template parts", () => {
    const html = '<b data-i18n-en="Topics &amp; tags" title="x" data-title-en="Drag to move">Themen</b><i data-aria-en="Close"></i>';
    assert.deepEqual(markupTexts(html), ["Topics & tags", "Drag to move", "Close"]);
    const source = [
        'tr("Speichern", "Save")',
        "tr('Schließen', 'Close')",
        'tr(`Vorschaubilder: ${n} px`, `Thumbnails: ${n} px`)',
        'tr(\n  "Ein \\"Zitat\\"",\n  "A \\"quote\\"",\n)',
        "tr(theme.de, theme.en)",
    ].join(";\n");
    assert.deepEqual(codeTexts(source), ["Save", "Close", "Thumbnails: 3 px", 'A "quote"']);
});
