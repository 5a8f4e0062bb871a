// Pure rules of the private area and folder visibility (no DOM).

// The native side speaks English; these texts are shown in the page's language by their exact wording.
const MESSAGES = new Map([
    ["Authentication cancelled or unavailable.", "Entsperren abgebrochen oder derzeit nicht verfügbar."],
    ["Authentication is already running.", "Eine Entsperrung läuft bereits."],
    ["Authentication expired. Please try again.", "Die Entsperrung ist abgelaufen. Bitte erneut versuchen."],
    ["Folder visibility changed. Please try again.", "Die Ordneransicht hat sich geändert. Bitte erneut versuchen."],
    ["Select an authorized library folder first.", "Bitte zuerst einen freigegebenen Bibliotheksordner auswählen."],
    ["This folder is hidden or the private area is locked.", "Dieser Ordner ist ausgeblendet oder der Privatbereich ist gesperrt."],
    ["Folder protection unavailable", "Der Ordnerschutz ist nicht verfügbar."],
]);

// The German and English pair for a native text; unknown texts pass unchanged in both.
export function visibilityMessage(error) {
    const text = String(error);
    return MESSAGES.has(text) ? { de: MESSAGES.get(text), en: text } : { de: text, en: text };
}

export function visibilityStateFrom(answer) {
    return {
        rules: Array.isArray(answer?.rules) ? answer.rules.filter((r) => r && typeof r.path === "string") : [],
        privateView: answer?.privateView === true,
        authenticationAvailable: answer?.authenticationAvailable === true,
    };
}

export function privateRuleFor(state, path) {
    return state.rules.some((r) => r.path === path && r.mode === "private");
}
