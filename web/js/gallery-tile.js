// One gallery tile: the thumbnail, the marks of its file kind, its badges and its action buttons. What a
// click does belongs to the selection and lightbox code; here are only the elements.
import {
    externalOpenLabel,
    isArchiveEntry,
    isCodeEntry,
    isCreativeEntry,
    isFileCardEntry,
    isFontEntry,
    isHtmlEntry,
    isModelEntry,
    isRawEntry,
    isVideoEntry,
    primaryActionBadge,
    primaryActionTitle,
    revealLabel,
    typeBadge,
} from "./file-kinds.js";
import { normalizeRating } from "./sorting.js";

// Segments of the file's path minus one: files in the library's top folder have depth 0.
export function tileDepth(path) {
    return Math.max(0, String(path ?? "").split("/").filter(Boolean).length - 1);
}

export function groupRing(depth) {
    return `hsla(30, 32%, ${Math.max(58, 92 - 5 * Math.min(depth, 8))}%, 0.35)`;
}

// The one extra class of a file that is not a plain image; null for plain images.
export function kindClass(file) {
    if (isVideoEntry(file)) return "video-item";
    if (isHtmlEntry(file)) return "html-item";
    if (isRawEntry(file)) return "raw-item";
    if (isCreativeEntry(file)) return "creative-item";
    if (isArchiveEntry(file)) return "archive-item";
    if (isFontEntry(file)) return "font-item";
    if (isCodeEntry(file)) return "code-item";
    if (isModelEntry(file)) return "model-3d-item";
    return null;
}

// German in every language: the stars read the same everywhere.
export function ratingBadge(rating) {
    const n = normalizeRating(rating);
    if (n <= 0) return null;
    return { text: "★".repeat(n) + "☆".repeat(5 - n), label: n === 1 ? `${n} Stern` : `${n} Sterne` };
}

const MARKETING_STATUSES = new Set(["unreviewed", "needs-work", "approved"]);

// The record's status becomes a class name, so only the known ones pass.
export function reviewBadge(file, tr) {
    if (file?.analysisDraft) {
        return {
            status: "draft",
            text: tr("✦ Entwurf", "✦ Draft"),
            title: tr("Lokaler Analyseentwurf – zum Prüfen öffnen", "Local analysis draft — open for review"),
        };
    }
    if (!file?.marketing) return null;
    const status = MARKETING_STATUSES.has(file.marketing.status) ? file.marketing.status : "unreviewed";
    const text =
        status === "approved"
            ? tr("✓ Text freigegeben", "✓ Copy approved")
            : status === "needs-work"
              ? tr("↻ Text überarbeiten", "↻ Revise copy")
              : tr("• Text ungeprüft", "• Copy unreviewed");
    return { status, text, title: tr("Web-Texte prüfen und freigeben", "Review and approve web copy") };
}

function button(className, action, text, label) {
    const el = document.createElement("button");
    el.type = "button";
    el.className = className;
    el.dataset.action = action;
    el.textContent = text;
    el.title = label;
    el.setAttribute("aria-label", label);
    return el;
}

function span(className, text) {
    const el = document.createElement("span");
    el.className = className;
    el.textContent = text;
    return el;
}

// options: tr, selected (boolean), canReveal (the platform can show files in its file manager).
export function createGalleryTile(file, index, { tr, selected = false, canReveal = false }) {
    const el = document.createElement("div");
    el.className = "gallery-item";
    el.dataset.index = String(index);
    el.dataset.path = file.path;
    const name = String(file.name ?? "");
    const card = isFileCardEntry(file);
    el.title = card ? primaryActionTitle(tr, file, name) : name;
    if (card) {
        el.classList.add("document-item");
        el.dataset.primaryAction = primaryActionBadge(tr, file);
        const kind = kindClass(file);
        if (kind) el.classList.add(kind);
        if (kind === "creative-item") el.dataset.creativeFormat = String(file.fileExtension ?? "").toLowerCase();
    }
    if (selected) el.classList.add("selected");
    const depth = tileDepth(file.path);
    el.dataset.depth = String(depth);
    el.style.setProperty("--group-bg", groupRing(depth));

    const img = document.createElement("img");
    img.alt = name;
    img.decoding = "async";
    img.loading = "lazy";
    img.draggable = false;
    el.append(img);
    if (isVideoEntry(file)) el.append(button("gallery-video-play", "play", "▶", primaryActionTitle(tr, file, name)));
    if (card) el.append(span("document-type-badge", typeBadge(file)), span("document-file-name", name));
    const stars = ratingBadge(file.rating);
    if (stars) {
        const badge = span("gallery-rating-badge", stars.text);
        badge.title = stars.label;
        badge.setAttribute("aria-label", stars.label);
        el.append(badge);
    }
    const review = reviewBadge(file, tr);
    if (review) {
        const badge = button(`gallery-review-badge status-${review.status}`, "review", review.text, review.title);
        el.append(badge);
    }
    const actions = document.createElement("div");
    actions.className = "gallery-item-actions";
    if (card) actions.append(button("gallery-item-action-btn", "system-open", "↗", externalOpenLabel(tr)));
    if (canReveal) actions.append(button("gallery-item-action-btn", "finder", "📁", revealLabel(tr)));
    if (actions.childElementCount > 0) el.append(actions);
    return { el, img };
}
