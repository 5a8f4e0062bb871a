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

// One pass over the selected files for everything the bar shows. The last two kind and extension pairs'
// decisions live in the loop: neighbours mostly share one, or alternate between two (a picture and its RAW),
// and the pass is bound by fetching each file, so the common file should cost as few steps as possible.
export function batchFigures(files, { canWriteMetadata = true } = {}) {
    let images = 0;
    let drafts = 0;
    let review = 0;
    let exportable = 0;
    const isCard = fileCardTest();
    // Seeded with real pairs, so no test for an empty slot: a decision depends on the pair alone.
    let kind0 = "image";
    let extension0 = "jpg";
    let card0 = isCard({ fileKind: kind0, fileExtension: extension0 });
    let kind1 = kind0;
    let extension1 = extension0;
    let card1 = card0;
    for (let i = 0; i < files.length; i++) {
        const f = files[i];
        if (!f) continue;
        const kind = f.fileKind;
        const extension = f.fileExtension;
        let card;
        if (kind === kind0 && extension === extension0) card = card0;
        else if (kind === kind1 && extension === extension1) card = card1;
        else {
            card = isCard(f);
            kind1 = kind0;
            extension1 = extension0;
            card1 = card0;
            kind0 = kind;
            extension0 = extension;
            card0 = card;
        }
        if (card) continue;
        images++;
        const draft = f.analysisDraft;
        const marketing = f.marketing;
        // The common picture has none of them: one comparison each, no call.
        if (draft === undefined && marketing === undefined && f.tags === undefined && f.description === undefined && f.text === undefined) continue;
        // A plain image is always analysable, so review needs only a draft or an unapproved web text.
        if (draft) {
            drafts++;
            review++;
        }
        if (marketing && typeof marketing === "object") {
            exportable++;
            if (!draft && marketing.status !== "approved") review++;
        } else if (canWriteMetadata && hasApplied(f) && isEmbeddable(f)) exportable++;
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
