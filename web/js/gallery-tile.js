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

// What fixes a tile's elements and classes; tiles of one shape differ only in their file's own texts, so
// one can be filled with another file of its shape in place.
export function tileShape(file, { tr, canReveal = false }) {
    const card = isFileCardEntry(file);
    return [
        card ? `${primaryActionBadge(tr, file)}|${kindClass(file)}|${typeBadge(file)}|${String(file.fileExtension ?? "").toLowerCase()}` : "",
        isVideoEntry(file),
        canReveal,
    ].join("\u0001");
}

function starsBadge(stars) {
    const badge = span("gallery-rating-badge", stars.text);
    badge.title = stars.label;
    badge.setAttribute("aria-label", stars.label);
    return badge;
}

const reviewButton = (review) => button(`gallery-review-badge status-${review.status}`, "review", review.text, review.title);

// The badges of ratings and review states vary from file to file: kept, rewritten or replaced in place.
function setBadge(el, parts, key, wanted, make, same, before) {
    const old = parts[key];
    if (old && wanted && same(old, wanted)) return;
    const next = wanted ? make(wanted) : null;
    if (old && next) old.replaceWith(next);
    else if (old) old.remove();
    else if (next) el.insertBefore(next, before());
    parts[key] = next;
}

const tileParts = new WeakMap();

// No alt text until a source is set: an image with alt text and no source builds the engine's alt-text
// tree, which for tiles passing through a drag is most of their cost.
export function newTileImage() {
    const img = document.createElement("img");
    img.decoding = "async";
    img.draggable = false;
    return img;
}

export function setTileImageSource(img, file, url) {
    const name = String(file?.name ?? "");
    if (img.alt !== name) img.alt = name;
    img.src = url;
}

const tileTitleOf = (parts, tr) => {
    const name = String(parts.file.name ?? "");
    return parts.card ? primaryActionTitle(tr, parts.file, name) : name;
};

// The tooltip is set when the pointer or focus reaches a tile: a title on every tile made each refill
// restyle it. A tile that showed one keeps it current while it is refilled under a resting pointer.
export function showTileTitle(el, tr) {
    const parts = tileParts.get(el);
    if (!parts) return;
    parts.titled = true;
    const title = tileTitleOf(parts, tr);
    if (el.title !== title) el.title = title;
}

// Puts an image that already shows the file's thumbnail (kept from an earlier render, or warmed ahead of
// the view) into a tile in place of its fresh one; false for an element that is no tile.
export function adoptTileImage(el, img, file) {
    const parts = tileParts.get(el);
    if (!parts) return false;
    const name = String(file?.name ?? parts.file.name ?? "");
    if (img.alt !== name) img.alt = name;
    if (parts.img === img) return true;
    parts.img.replaceWith(img);
    parts.img = img;
    return true;
}

// Fills a tile made by createGalleryTile with another file of the same shape: only the file's own texts
// and a fresh image element change, so the engine restyles one element instead of the whole tile. Null
// when the shapes differ; previous is the image the tile gave up.
export function refillGalleryTile(el, file, index, { tr, selected = false, canReveal = false }) {
    const parts = tileParts.get(el);
    if (!parts || parts.shape !== tileShape(file, { tr, canReveal })) return null;
    const name = String(file.name ?? "");
    el.dataset.index = String(index);
    el.dataset.path = file.path;
    parts.file = file;
    if (parts.titled) el.title = tileTitleOf(parts, tr);
    if (el.classList.contains("selected") !== selected) el.classList.toggle("selected", selected);
    const depth = tileDepth(file.path);
    if (el.dataset.depth !== String(depth)) {
        el.dataset.depth = String(depth);
        el.style.setProperty("--group-bg", groupRing(depth));
    }
    // A fresh image: the old one may still be loading the previous file and carries its listeners.
    const previous = parts.img;
    const img = newTileImage();
    previous.replaceWith(img);
    parts.img = img;
    if (parts.play) {
        parts.play.title = primaryActionTitle(tr, file, name);
        parts.play.setAttribute("aria-label", parts.play.title);
    }
    if (parts.fileName) parts.fileName.textContent = name;
    setBadge(el, parts, "stars", ratingBadge(file.rating), starsBadge, (badge, stars) => badge.textContent === stars.text, () => parts.review ?? parts.actions);
    setBadge(el, parts, "review", reviewBadge(file, tr), reviewButton, (badge, review) => badge.className === `gallery-review-badge status-${review.status}` && badge.textContent === review.text && badge.title === review.title, () => parts.actions);
    return { el, img, previous };
}

// options: tr, selected (boolean), canReveal (the platform can show files in its file manager).
export function createGalleryTile(file, index, { tr, selected = false, canReveal = false }) {
    const el = document.createElement("div");
    el.className = "gallery-item";
    el.dataset.index = String(index);
    el.dataset.path = file.path;
    const name = String(file.name ?? "");
    const card = isFileCardEntry(file);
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

    // Not lazy: only tiles near the view exist, and lazy images each cost the engine an intersection check.
    const img = newTileImage();
    el.append(img);
    const parts = { shape: tileShape(file, { tr, canReveal }), card, file, titled: false, img, play: null, fileName: null, stars: null, review: null, actions: null };
    tileParts.set(el, parts);
    if (isVideoEntry(file)) {
        parts.play = button("gallery-video-play", "play", "▶", primaryActionTitle(tr, file, name));
        el.append(parts.play);
    }
    if (card) {
        parts.fileName = span("document-file-name", name);
        el.append(span("document-type-badge", typeBadge(file)), parts.fileName);
    }
    const stars = ratingBadge(file.rating);
    parts.stars = stars ? starsBadge(stars) : null;
    if (parts.stars) el.append(parts.stars);
    const review = reviewBadge(file, tr);
    parts.review = review ? reviewButton(review) : null;
    if (parts.review) el.append(parts.review);
    const actions = document.createElement("div");
    actions.className = "gallery-item-actions";
    if (card) actions.append(button("gallery-item-action-btn", "system-open", "↗", externalOpenLabel(tr)));
    if (canReveal) actions.append(button("gallery-item-action-btn", "finder", "📁", revealLabel(tr)));
    parts.actions = actions.childElementCount > 0 ? actions : null;
    if (parts.actions) el.append(actions);
    return { el, img };
}
