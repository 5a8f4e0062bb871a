// The seven themes, in the order of the picker.

export const DEFAULT_THEME = "einfachmodern";

export const THEMES = Object.freeze([
    Object.freeze({
        id: "einfachmodern",
        de: "Einfach · Modern",
        en: "Simple · Modern",
        descDe: "Klar und hell wie das System",
        descEn: "Clear and light like the system",
    }),
    Object.freeze({
        id: "brenno",
        de: "Brenno",
        en: "Brenno",
        descDe: "Warmes Papier, Espresso und Karamell",
        descEn: "Warm paper, espresso and caramel",
    }),
    Object.freeze({
        id: "moosholz",
        de: "Moos · Holz",
        en: "Moss · Wood",
        descDe: "Moosgrün auf dunklem Holz",
        descEn: "Moss green on dark wood",
    }),
    Object.freeze({
        id: "holzmodern",
        de: "Holz · Modern",
        en: "Wood · Modern",
        descDe: "Warmes Nussholz, ruhige Flächen",
        descEn: "Warm walnut, calm surfaces",
    }),
    Object.freeze({
        id: "pinkplueschmodern",
        de: "Pink-Plüsch · Modern",
        en: "Pink plush · Modern",
        descDe: "Weicher Plüsch in Rosé",
        descEn: "Soft plush in rosé",
    }),
    Object.freeze({
        id: "marblelight",
        de: "Marble · Light",
        en: "Marble · Light",
        descDe: "Heller Marmor, feine Adern",
        descEn: "Light marble, fine veins",
    }),
    Object.freeze({
        id: "rainforest",
        de: "Rainforest · Morgenlicht",
        en: "Rainforest · Dawn",
        descDe: "Regenwald im ersten Licht",
        descEn: "Rainforest at first light",
    }),
]);

export function isTheme(id) {
    return THEMES.some((t) => t.id === id);
}

// The theme to use and whether the stored value must be rewritten to it.
export function storedThemeChoice(stored) {
    const theme = isTheme(stored) ? stored : DEFAULT_THEME;
    return { theme, rewrite: stored !== theme };
}

export function windowIconFor(theme) {
    return theme === DEFAULT_THEME ? "assets/app-icon-mono-32.png" : "app-icon.png";
}
