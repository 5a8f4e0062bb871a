// Languages of the page. Texts are written as German/English pairs; Japanese is derived from the English
// text through the table in i18n-ja.js.

export const LANGUAGES = Object.freeze([
    Object.freeze({ code: "de", name: "Deutsch", locale: "de-DE" }),
    Object.freeze({ code: "en", name: "English", locale: "en-US" }),
    Object.freeze({ code: "ja", name: "日本語", locale: "ja-JP" }),
]);

const CODES = new Set(LANGUAGES.map((l) => l.code));

export function isLanguage(code) {
    return typeof code === "string" && CODES.has(code);
}

// Stored code first; then the browser's preferences by primary subtag; English as the last resort.
export function initialLanguage(stored, preferred) {
    if (isLanguage(stored)) return stored;
    const list = Array.isArray(preferred) ? preferred : preferred ? [preferred] : [];
    for (const tag of list) {
        if (typeof tag !== "string") continue;
        const primary = tag.split("-")[0].trim().toLowerCase();
        if (isLanguage(primary)) return primary;
    }
    return "en";
}

// setLanguage takes unknown codes as German, the language the markup is written in.
export function normalizeLanguage(code) {
    return isLanguage(code) ? code : "de";
}

export function localeFor(code) {
    return (LANGUAGES.find((l) => l.code === code) ?? LANGUAGES[0]).locale;
}

const LEADING_SYMBOLS = /^(?:[\u{1F000}-\u{1FAFF}\u{2190}-\u{21FF}\u{2300}-\u{27BF}\u{2B00}-\u{2BFF}\u{FE0F}\u{FF0B}]+\s*)+/u;

export function stripLeadingSymbols(text) {
    if (typeof text !== "string") return text;
    return text.replace(LEADING_SYMBOLS, "").trim();
}

// The pair function for one language; `japanese` is KestrovaJapanese.translate.
export function makeTr(getLanguage, japanese) {
    return function tr(de, en) {
        const lang = getLanguage();
        if (lang === "en") return en;
        if (lang === "ja") return japanese(en);
        return de;
    };
}

export function fileCountLabel(count, lang, formatNumber = String) {
    const one = count === 1;
    if (lang === "de") return `${formatNumber(count)} ${one ? "Datei" : "Dateien"}`;
    return `${formatNumber(count)} ${one ? "file" : "files"}`;
}

// Markup attributes of static texts: English source, where the German original is kept, what is set.
export const TRANSLATED_ATTRIBUTES = Object.freeze([
    Object.freeze({ en: "data-i18n-en", de: "data-i18n-de", target: "text" }),
    Object.freeze({ en: "data-i18n-html-en", de: "data-i18n-html-de", target: "html" }),
    Object.freeze({ en: "data-title-en", de: "data-title-de", target: "title" }),
    Object.freeze({ en: "data-placeholder-en", de: "data-placeholder-de", target: "placeholder" }),
    Object.freeze({ en: "data-aria-en", de: "data-aria-de", target: "aria-label" }),
]);

function currentGerman(el, target) {
    if (target === "text") return el.textContent;
    if (target === "html") return el.innerHTML;
    return el.getAttribute(target) ?? "";
}

// The HTML variant only ever carries the page's own markup constants, never data.
function setTarget(el, target, value) {
    if (target === "text") el.textContent = value;
    else if (target === "html") el.innerHTML = value;
    else el.setAttribute(target, value);
}

export function translateElement(el, lang, japanese) {
    for (const attr of TRANSLATED_ATTRIBUTES) {
        if (!el.hasAttribute(attr.en)) continue;
        if (!el.hasAttribute(attr.de)) el.setAttribute(attr.de, currentGerman(el, attr.target));
        const en = el.getAttribute(attr.en);
        const de = el.getAttribute(attr.de);
        let value;
        if (attr.target === "html") value = lang === "en" ? en : lang === "ja" ? japanese(en) : de;
        else if (lang === "ja") value = japanese(en);
        else value = stripLeadingSymbols(lang === "en" ? en : de);
        setTarget(el, attr.target, value);
    }
}

export const TRANSLATION_SELECTOR = TRANSLATED_ATTRIBUTES.map((a) => `[${a.en}]`).join(",");

export function applyTranslations(root, lang, japanese) {
    if (root.matches?.(TRANSLATION_SELECTOR)) translateElement(root, lang, japanese);
    for (const el of root.querySelectorAll(TRANSLATION_SELECTOR)) translateElement(el, lang, japanese);
}
