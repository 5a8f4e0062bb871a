// Pure rules of the analysis review: what needs review, what a draft marks, the draft merged with the applied
// content, the editor's content and its texts. No DOM.
import { isAnalyzableFile, relativePath } from "./analysis-logic.js";

const EMBEDDABLE = new Set(["jpg", "jpeg", "png", "webp"]);

// The cheap checks first: the header's count runs over every shown file.
export function needsReview(file) {
    const pending = Boolean(file?.analysisDraft) || Boolean(file?.marketing && typeof file.marketing === "object" && file.marketing.status !== "approved");
    return pending && isAnalyzableFile(file);
}

// Files between yields of the count: a view of a million files takes tens of milliseconds.
const FILES_PER_STEP = 8192;

// Out of the generator below: V8 leaves a loop inside a generator unoptimised.
function reviewCount(files, from, to) {
    let n = 0;
    for (let i = from; i < to; i += 1) if (needsReview(files[i])) n += 1;
    return n;
}

// How many of the files need review, as steps (yielding the part done).
export function* reviewCountSteps(files) {
    let n = 0;
    for (let from = 0; from < files.length; from += FILES_PER_STEP) {
        const to = Math.min(files.length, from + FILES_PER_STEP);
        n += reviewCount(files, from, to);
        if (to - from === FILES_PER_STEP) yield to / files.length;
    }
    return n;
}

const present = (v) => v !== undefined && v !== null;

export function draftFields(draft) {
    const f = draft?.fields;
    if (f && typeof f === "object")
        return { tags: f.tags === true, description: f.description === true, text: f.text === true, marketing: f.marketing === true };
    return {
        tags: Array.isArray(draft?.tags) && draft.tags.length > 0,
        description: present(draft?.description),
        text: present(draft?.text),
        marketing: present(draft?.marketing),
    };
}

// What the editor shows for a draft: the marked parts from the draft, the others as applied.
export function mergedDraft(file) {
    const draft = file.analysisDraft ?? {};
    const fields = draftFields(draft);
    return {
        tags: fields.tags ? [...(draft.tags ?? [])] : [...(file.tags ?? [])],
        description: fields.description ? (draft.description ?? null) : (file.description ?? null),
        text: fields.text ? (draft.text ?? null) : (file.text ?? null),
        marketing: fields.marketing ? (draft.marketing ?? null) : null,
        descriptionError: draft.descriptionError ?? draft.description_error ?? null,
        fields,
    };
}

export const splitTags = (value) =>
    String(value ?? "")
        .split(",")
        .map((t) => t.trim())
        .filter(Boolean);

const trimmedOrNull = (value) => {
    const t = String(value ?? "").trim();
    return t ? t : null;
};

// The editor's inputs as the record sent back; description and text always present, null when empty.
export function editorContent({ tags, description, text, marketing, status, de, en }) {
    const out = { tags: splitTags(tags), description: trimmedOrNull(description), text: trimmedOrNull(text) };
    out.marketing = marketing
        ? {
              ...marketing,
              status: status || marketing.status || "unreviewed",
              de: marketing.de === null ? null : String(de ?? "").trim(),
              en: marketing.en === null ? null : String(en ?? "").trim(),
          }
        : null;
    return out;
}

export const sameContent = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export function fileExtension(file) {
    const ext = String(file?.fileExtension ?? "").trim() || String(file?.path ?? "").split("/").pop().split(".").slice(1).pop() || "";
    return ext.toLowerCase();
}

export const isEmbeddable = (file) => EMBEDDABLE.has(fileExtension(file));

export function draftSummary(fields, tr) {
    const parts = [];
    if (fields.tags) parts.push(tr("Tags", "tags"));
    if (fields.description) parts.push(tr("Beschreibung", "description"));
    if (fields.text) parts.push("OCR");
    if (fields.marketing) parts.push(tr("professioneller Content", "professional content"));
    if (parts.length === 0)
        return tr(
            "Der Entwurf enthält kein neues nutzbares Ergebnis. Bestehende Inhalte bleiben unverändert.",
            "This draft contains no new usable result. Existing content remains unchanged.",
        );
    const list = parts.join(", ");
    return tr(
        `Sicher übernehmbar: ${list}. Andere bestehende Felder bleiben bei der Sammelübernahme unverändert.`,
        `Safe to apply: ${list}. Other existing fields remain unchanged during bulk apply.`,
    );
}

// The applied content as four labelled blocks; "—" for every missing value.
export function comparisonText(file, tr) {
    const value = (v) => (present(v) && String(v).trim() !== "" ? String(v) : "—");
    const tags = Array.isArray(file.tags) && file.tags.length ? file.tags.join(", ") : "—";
    const blocks = [`Tags: ${tags}`, `${tr("Beschreibung", "Description")}: ${value(file.description)}`, `OCR: ${value(file.text)}`];
    const label = tr("Professioneller Content", "Professional content");
    const m = file.marketing;
    if (m && typeof m === "object") blocks.push(`${label} (${m.status || "unreviewed"}):\nDE: ${value(m.de)}\nEN: ${value(m.en)}`);
    else blocks.push(`${label}: —`);
    return blocks.join("\n\n");
}

export function queueCounter(queue, current, remaining, tr) {
    const position = queue.indexOf(current) + 1;
    return `${position} / ${queue.length} · ${tr("Noch offen", "Remaining")}: ${remaining}`;
}

// The next remaining path after `current` in queue order, else the first remaining one.
export function nextRemaining(queue, current, isRemaining) {
    const at = queue.indexOf(current);
    const later = queue.slice(at + 1).find((p) => p !== current && isRemaining(p));
    return later ?? queue.find((p) => p !== current && isRemaining(p)) ?? null;
}

export const approvedWebTexts = (file) => file?.marketing?.status === "approved";

// Bulk apply: the files with a draft, and how many of them would replace approved web texts.
export function bulkApplyPlan(files) {
    const seen = new Set();
    const chosen = [];
    for (const file of files) {
        const path = relativePath(file?.path);
        if (!path || seen.has(path) || !isAnalyzableFile(file) || !file.analysisDraft) continue;
        seen.add(path);
        chosen.push(file);
    }
    const replacing = chosen.filter((f) => draftFields(f.analysisDraft).marketing && f.analysisDraft.marketing && approvedWebTexts(f)).length;
    return { files: chosen, paths: chosen.map((f) => relativePath(f.path)), replacing };
}

const textOrNull = (v) => (typeof v === "string" ? v.trim() : null);

// Alt-text web texts as embedded alt text, whatever their status: decorative gives an empty default; otherwise
// without either language there is none, and the default is the wanted language falling back to the other.
export function webAltText(m, english) {
    const de = textOrNull(m?.de);
    const en = textOrNull(m?.en);
    const out = {};
    if (m?.usage === "decorative") out.xDefault = "";
    else {
        if (!de && !en) return null;
        out.xDefault = english ? en || de : de || en;
    }
    if (de !== null) out.de = de;
    if (en !== null) out.en = en;
    return out;
}

// The alt text to embed: from approved alt-text web texts, else from the description. Alt-text web texts
// that are not approved give none, and the description is not used then.
export function embeddingAltText(file, english) {
    const m = file?.marketing;
    if (m && typeof m === "object" && m.template === "alt-text") return m.status === "approved" ? webAltText(m, english) : null;
    const description = textOrNull(file?.description);
    if (!description) return null;
    return english ? { xDefault: description, en: description } : { xDefault: description, de: description };
}

// The web texts' history: the originals, the count of manual revisions, then each revision newest first.
// Times are seconds since the epoch in the UI locale.
export function marketingHistory(m, tr, locale) {
    const dash = (v) => (v === null || v === undefined ? "—" : String(v));
    const time = (s) => new Date(Number(s) * 1000).toLocaleString(locale);
    const revisions = Array.isArray(m?.revisions) ? m.revisions : [];
    const lines = [`Original DE: ${dash(m?.originalDe)}`, `Original EN: ${dash(m?.originalEn)}`];
    let count = tr(`${revisions.length} manuelle Korrekturen protokolliert`, `${revisions.length} manual revisions recorded`);
    if (m?.editedAt) count += tr(` · zuletzt ${time(m.editedAt)}`, ` · last ${time(m.editedAt)}`);
    lines.push(`${count}.`);
    for (let k = revisions.length; k >= 1; k -= 1) {
        const r = revisions[k - 1];
        lines.push("", tr(`Korrektur ${k} · ${time(r.editedAt)}`, `Revision ${k} · ${time(r.editedAt)}`));
        if (r.previousDe !== r.newDe) lines.push(`DE: ${dash(r.previousDe)} → ${dash(r.newDe)}`);
        if (r.previousEn !== r.newEn) lines.push(`EN: ${dash(r.previousEn)} → ${dash(r.newEn)}`);
    }
    return lines.join("\n");
}
