// Pure rules of the gallery selection: ranges, the batch bar's figures and batch tagging. No DOM.
import { fileCardTest, isFileCardEntry } from "./file-kinds.js";
import { relativePath } from "./analysis-logic.js";
import { isEmbeddable, webAltText } from "./review-logic.js";

// Plain images: every kind that shows as a file card (documents, videos, RAW, 3D, …) left out.
export const isPlainImage = (file) => Boolean(file) && !isFileCardEntry(file);

// The indexes from the anchor to the clicked one, both included, in either direction.
export function rangeIndexes(anchor, index) {
    const [from, to] = anchor <= index ? [anchor, index] : [index, anchor];
    return Array.from({ length: to - from + 1 }, (_, i) => from + i);
}

const hasApplied = (f) => (Array.isArray(f.tags) && f.tags.length > 0) || Boolean(f.description) || Boolean(f.text);

// One pass over the selected files for everything the bar shows.
export function batchFigures(files, { canWriteMetadata = true } = {}) {
    let images = 0;
    let drafts = 0;
    let review = 0;
    let exportable = 0;
    const isCard = fileCardTest();
    for (const f of files) {
        if (!f || isCard(f)) continue;
        images++;
        // A plain image is always analysable, so review needs only a draft or an unapproved web text.
        const marketing = f.marketing && typeof f.marketing === "object";
        if (f.analysisDraft) {
            drafts++;
            review++;
        } else if (marketing && f.marketing.status !== "approved") review++;
        // Cheap checks before the extension's.
        if (marketing || (canWriteMetadata && hasApplied(f) && isEmbeddable(f))) exportable++;
    }
    return { count: files.length, images, drafts, review, exportable };
}

export const splitTagAnswer = (answer) =>
    String(answer ?? "")
        .split(",")
        .map((t) => t.trim())
        .filter(Boolean);

// The file's tags with the new ones it lacks appended; case-insensitive, existing order and spelling kept.
export function withAddedTags(existing, added, locale) {
    const tags = Array.isArray(existing) ? [...existing] : [];
    const seen = new Set(tags.map((t) => String(t).toLocaleLowerCase(locale)));
    for (const tag of added) {
        const key = tag.toLocaleLowerCase(locale);
        if (seen.has(key)) continue;
        seen.add(key);
        tags.push(tag);
    }
    return tags;
}

// The save_tags entries for batch tagging: only `tags` per file, so stored descriptions stay as they are.
export function batchTagEntries(files, added, locale) {
    const entries = {};
    for (const f of files) if (isPlainImage(f)) entries[relativePath(f.path)] = { tags: withAddedTags(f.tags, added, locale) };
    return entries;
}

// The metadata map of the web-text export for one language: alt texts as `altText`, other templates as
// `description`; files without matching texts are left out.
export function webTextMetadataMap(files, language, approvedOnly) {
    const map = {};
    for (const f of files) {
        const m = f?.marketing;
        if (!m || typeof m !== "object") continue;
        if (approvedOnly && m.status !== "approved") continue;
        const path = relativePath(f.path);
        if (m.template === "alt-text") {
            const alt = webAltText(m, language === "en");
            if (alt) map[path] = { altText: alt };
            continue;
        }
        const text = typeof m[language] === "string" ? m[language].trim() : "";
        if (text) map[path] = { description: text };
    }
    return map;
}
