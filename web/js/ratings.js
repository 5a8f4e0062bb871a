// Star rows: the gallery's minimum-rating filter and the lightbox's rating of the shown file.
import { normalizeRating } from "./sorting.js";

// Clicking the lit minimum again removes the filter.
export function nextMinimumRating(current, clicked) {
    const n = normalizeRating(clicked);
    return current === n ? 0 : n;
}

export function ratingStar(doc, tr, n, lit, label) {
    const star = doc.createElement("button");
    star.type = "button";
    star.className = lit ? "rating-star active" : "rating-star";
    star.dataset.rating = String(n);
    star.textContent = "★";
    star.setAttribute(
        "aria-label",
        n === 1 ? tr(`${label}: ${n} Stern`, `${label}: ${n} star`) : tr(`${label}: ${n} Sterne`, `${label}: ${n} stars`),
    );
    star.setAttribute("aria-pressed", String(lit));
    return star;
}

export function buildRatingFilter(row, tr, minimum) {
    const doc = row.ownerDocument;
    row.setAttribute("aria-label", tr("Mindestbewertung filtern", "Filter by minimum rating"));
    const label = doc.createElement("span");
    label.className = "rating-filter-label";
    label.textContent = tr("Mindestens", "At least");
    const stars = [1, 2, 3, 4, 5].map((n) => ratingStar(doc, tr, n, n <= minimum, tr("Mindestens", "At least")));
    const clear = doc.createElement("button");
    clear.type = "button";
    clear.className = "rating-clear";
    clear.textContent = "×";
    clear.title = tr("Bewertungsfilter aufheben", "Clear rating filter");
    clear.disabled = minimum === 0;
    row.replaceChildren(label, ...stars, clear);
}

// While a rating is being saved every button is disabled.
export function buildLightboxRating(row, tr, { name, rating, saving = false }) {
    const doc = row.ownerDocument;
    const current = normalizeRating(rating);
    row.setAttribute("aria-label", tr(`Bewertung für ${name}`, `Rating for ${name}`));
    const clear = doc.createElement("button");
    clear.type = "button";
    clear.className = "rating-zero";
    clear.dataset.rating = "0";
    clear.textContent = "0";
    clear.title = tr("Bewertung entfernen (Taste 0)", "Clear rating (key 0)");
    clear.setAttribute("aria-label", tr("Bewertung entfernen", "Clear rating"));
    clear.hidden = current === 0;
    clear.disabled = current === 0 || saving;
    const stars = [1, 2, 3, 4, 5].map((n) => {
        const star = ratingStar(doc, tr, n, n <= current, tr("Bewertung", "Rating"));
        star.disabled = saving;
        return star;
    });
    row.replaceChildren(clear, ...stars);
}
