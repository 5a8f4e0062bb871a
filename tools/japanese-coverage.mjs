// Lists the page's English texts that the Japanese table neither knows exactly nor matches by a rule.
// Run: node tools/japanese-coverage.mjs   (prints one missing text a line; exit code 1 when any is missing)
import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const WEB = fileURLToPath(new URL("../web/", import.meta.url));
const ATTRIBUTES = ["data-i18n-en", "data-i18n-html-en", "data-title-en", "data-placeholder-en", "data-aria-en"];
const ENTITIES = { amp: "&", lt: "<", gt: ">", quot: '"', "#39": "'", apos: "'" };

function decodeEntities(text) {
    return text.replace(/&(amp|lt|gt|quot|#39|apos);/g, (_, name) => ENTITIES[name]);
}

function listFiles(dir, ext) {
    const out = [];
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) {
            if (entry.name !== "vendor" && entry.name !== "node_modules") out.push(...listFiles(path, ext));
        } else if (entry.name.endsWith(ext)) out.push(path);
    }
    return out;
}

export function markupTexts(html) {
    const texts = [];
    const pattern = new RegExp(`\\s(${ATTRIBUTES.join("|")})="([^"]*)"`, "g");
    for (const match of html.matchAll(pattern)) texts.push(decodeEntities(match[2]));
    return texts;
}

const STRING = String.raw`"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|` + "`(?:[^`\\\\]|\\\\.)*`";
const TR_CALL = new RegExp(String.raw`\btr\(\s*(?:${STRING})\s*,\s*(${STRING})\s*,?\s*\)`, "g");

// A template literal's ${...} parts stand for counts or names; a sample value shows whether a rule takes them.
export function literalValue(literal, sample = "3") {
    const body = literal.slice(1, -1);
    const text = literal.startsWith("`") ? body.replace(/\$\{[^}]*\}/g, sample) : body;
    return text.replace(/\\(["'`\\])/g, "$1").replace(/\\n/g, "\n");
}

export function codeTexts(source) {
    return [...source.matchAll(TR_CALL)].map((m) => literalValue(m[1]));
}

export async function pageEnglishTexts() {
    const texts = new Map();
    const add = (text, where) => {
        if (text.trim() !== "" && !texts.has(text)) texts.set(text, where);
    };
    for (const file of listFiles(WEB, ".html")) {
        for (const text of markupTexts(readFileSync(file, "utf8"))) add(text, relative(WEB, file));
    }
    for (const file of listFiles(WEB, ".js")) {
        if (file.endsWith("i18n-ja.js")) continue;
        for (const text of codeTexts(readFileSync(file, "utf8"))) add(text, relative(WEB, file));
    }
    const { THEMES } = await import("../web/js/themes.js");
    for (const theme of THEMES) {
        add(theme.en, "js/themes.js");
        add(theme.descEn, "js/themes.js");
    }
    return texts;
}

export async function loadJapanese() {
    await import("../web/i18n-ja.js");
    return globalThis.KestrovaJapanese;
}

// What the table answers for a text it does not know: the English text without its leading symbols.
const JA_LEADING = /^(?:[\u{1F000}-\u{1FAFF}\u{2190}-\u{21FF}\u{2300}-\u{23FF}\u{25A0}-\u{27BF}\u{2B00}-\u{2BFF}\u{2600}-\u{26FF}\u{FE0F}\u{FF0B}]+\s*)+/u;

export function untranslated(text) {
    return text.replace(JA_LEADING, "");
}

export async function missingJapanese() {
    const ja = await loadJapanese();
    const missing = [];
    for (const [text, where] of await pageEnglishTexts()) {
        if (ja.translate(text) === untranslated(text)) missing.push({ text, where });
    }
    return missing;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const missing = await missingJapanese();
    for (const { text, where } of missing) console.log(`${where}\t${text}`);
    process.exit(missing.length ? 1 : 0);
}
