import assert from "node:assert/strict";
import { test } from "node:test";
import "../../../web/i18n-ja.js";
import {
    fileCountLabel,
    initialLanguage,
    localeFor,
    makeTr,
    normalizeLanguage,
    stripLeadingSymbols,
    translateElement,
} from "../../../web/js/i18n.js";

const ja = globalThis.KestrovaJapanese.translate;

test("the initial language comes from storage, then the browser's preferences, then English", () => {
    const cases = [
        { stored: null, preferred: ["de-AT", "en-US"], want: "de" },
        { stored: null, preferred: ["fr"], want: "en" },
        { stored: null, preferred: ["fr-FR", " JA-jp"], want: "ja" },
        { stored: null, preferred: "de", want: "de" },
        { stored: null, preferred: [], want: "en" },
        { stored: null, preferred: undefined, want: "en" },
        { stored: "ja", preferred: ["de-DE"], want: "ja" },
        { stored: "fr", preferred: ["de-DE"], want: "de" },
        { stored: "DE", preferred: ["fr"], want: "en" },
    ];
    for (const { stored, preferred, want } of cases) {
        assert.equal(initialLanguage(stored, preferred), want, `${stored} / ${JSON.stringify(preferred)}`);
    }
    assert.equal(normalizeLanguage("xx"), "de");
    assert.equal(normalizeLanguage("ja"), "ja");
    assert.deepEqual(["de", "en", "ja", "xx"].map(localeFor), ["de-DE", "en-US", "ja-JP", "de-DE"]);
});

test("tr picks the pair's text and derives Japanese from the English one", () => {
    let lang = "de";
    const tr = makeTr(() => lang, ja);
    const texts = () => [tr("📂 Ordner", "📂 Folder"), tr("Speichern", "Save"), tr("Etwas Neues", "Something new")];
    assert.deepEqual(texts(), ["📂 Ordner", "Speichern", "Etwas Neues"]);
    lang = "en";
    assert.deepEqual(texts(), ["📂 Folder", "Save", "Something new"]);
    lang = "ja";
    assert.deepEqual(texts(), ["フォルダー", "保存", "Something new"]);
});

test("leading symbols are stripped by the page's own rule", () => {
    const cases = [
        ["📂 Ordner", "Ordner"],
        ["✕ Filter löschen", "Filter löschen"],
        ["⚠️  Achtung ", "Achtung"],
        ["→ ➜ weiter", "weiter"],
        ["＋ Neu", "Neu"],
        ["Text 📂", "Text 📂"],
        ["", ""],
    ];
    for (const [input, want] of cases) assert.equal(stripLeadingSymbols(input), want, input);
    assert.equal(stripLeadingSymbols(42), 42);
    assert.equal(stripLeadingSymbols(null), null);
});

test("Japanese: exact entries, rules with their numbers, English fallback without leading symbols", () => {
    const cases = [
        ["Save", "保存"],
        ["✅ Save", "保存"],
        ["⬆️ 🔒 Library", "ライブラリ"],
        ["Thumbnails: 164 px", "サムネイル: 164 px"],
        ["Rating: 1 star", "Rating: 星 1"],
        ["“Beach.jpg” was not found in the library.", "「Beach.jpg」はライブラリに見つかりませんでした。"],
        ["🛠️ Nothing like this exists", "Nothing like this exists"],
        ["12 files", "12 ファイル"],
    ];
    for (const [input, want] of cases) assert.equal(ja(input), want, input);
    assert.equal(ja(""), "");
    assert.equal(ja(7), 7);
    assert.equal(ja(undefined), undefined);
});

test("file counts are singular only for one", () => {
    const cases = [
        [1, "de", "1 Datei"],
        [0, "de", "0 Dateien"],
        [2, "en", "2 files"],
        [1, "en", "1 file"],
    ];
    for (const [n, lang, want] of cases) assert.equal(fileCountLabel(n, lang), want);
    assert.equal(fileCountLabel(1234, "de", (n) => n.toLocaleString("de-DE")), "1.234 Dateien");
});

// Just the element surface translateElement touches.
function fakeElement(text, attrs) {
    const map = new Map(Object.entries(attrs));
    return {
        textContent: text,
        innerHTML: text,
        hasAttribute: (name) => map.has(name),
        getAttribute: (name) => (map.has(name) ? map.get(name) : null),
        setAttribute(name, value) {
            map.set(name, String(value));
        },
        attrs: map,
    };
}

test("markup texts keep their German once and switch between the three languages", () => {
    const el = fakeElement("📂 Ordner", { "data-i18n-en": "📂 Folder", title: "Ordner öffnen", "data-title-en": "Open folder" });
    translateElement(el, "en", ja);
    assert.equal(el.textContent, "Folder");
    assert.equal(el.attrs.get("title"), "Open folder");
    assert.equal(el.attrs.get("data-i18n-de"), "📂 Ordner");
    translateElement(el, "ja", ja);
    assert.equal(el.textContent, "フォルダー");
    translateElement(el, "de", ja);
    assert.equal(el.textContent, "Ordner");
    assert.equal(el.attrs.get("title"), "Ordner öffnen");
    assert.equal(el.attrs.get("data-i18n-de"), "📂 Ordner", "the German original is stored only on first translation");
});

test("the HTML variant is set as markup in every language and not stripped", () => {
    const el = fakeElement("✅ <b>Fertig</b>", { "data-i18n-html-en": "✅ <b>Done</b>" });
    translateElement(el, "en", ja);
    assert.equal(el.innerHTML, "✅ <b>Done</b>");
    translateElement(el, "de", ja);
    assert.equal(el.innerHTML, "✅ <b>Fertig</b>");
    translateElement(el, "ja", (text) => `ja:${text}`);
    assert.equal(el.innerHTML, "ja:✅ <b>Done</b>");
});
