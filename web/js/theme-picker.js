// Theme cards of the settings dialog and the switch of theme, window icon and logo.
import { THEMES, isTheme, windowIconFor } from "./themes.js";

export function applyThemeToDocument(doc, theme) {
    if (theme === "brenno") doc.body.removeAttribute("data-theme");
    else doc.body.setAttribute("data-theme", theme);
    const icon = windowIconFor(theme);
    for (const link of doc.querySelectorAll('link[rel="icon"], link[rel="apple-touch-icon"]')) link.href = icon;
    for (const card of doc.querySelectorAll("[data-app-theme]")) {
        const active = card.dataset.appTheme === theme;
        card.classList.toggle("active", active);
        card.setAttribute("aria-pressed", String(active));
    }
}

export function renderThemeCards(container, tr) {
    const doc = container.ownerDocument;
    container.replaceChildren();
    for (const theme of THEMES) {
        const card = doc.createElement("button");
        card.type = "button";
        card.className = "theme-card";
        card.dataset.appTheme = theme.id;
        card.setAttribute("aria-pressed", "false");
        const swatch = doc.createElement("span");
        swatch.className = "theme-swatch";
        swatch.dataset.themeSwatch = theme.id;
        const bar = doc.createElement("span");
        bar.className = "theme-swatch-bar";
        swatch.appendChild(bar);
        const name = doc.createElement("span");
        name.className = "theme-name";
        name.textContent = tr(theme.de, theme.en);
        const desc = doc.createElement("span");
        desc.className = "theme-desc";
        desc.textContent = tr(theme.descDe, theme.descEn);
        const check = doc.createElement("span");
        check.className = "theme-check";
        check.setAttribute("aria-hidden", "true");
        check.textContent = "✓";
        card.append(swatch, name, desc, check);
        container.appendChild(card);
    }
}

export function wireThemePicker(container, preview) {
    container.addEventListener("click", (event) => {
        const card = event.target.closest("[data-app-theme]");
        if (card && isTheme(card.dataset.appTheme)) preview(card.dataset.appTheme);
    });
}
