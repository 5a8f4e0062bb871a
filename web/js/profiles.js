// Pure rules of the profile switcher and the profiles dialog (no DOM).

// A stable hue per profile id, kept in the warm band 18..59 so avatars stay readable on every theme.
export function profileHue(id) {
    let hash = 0;
    for (const ch of String(id || "profile")) hash = (Math.imul(hash, 31) + ch.charCodeAt(0)) >>> 0;
    return 18 + (hash % 42);
}

export function profileInitial(name, locale) {
    const first = [...String(name ?? "").trim()][0];
    return first === undefined ? "?" : first.toLocaleUpperCase(locale);
}

// The delete button is off for the current profile (with a reason) and whenever only one profile exists.
export function deleteButtonState(profile, currentId, count) {
    const current = profile.id === currentId;
    return { disabled: current || count <= 1, explainCurrent: current };
}

// The trimmed new name, or null when the prompt was dismissed or nothing would change.
export function renameTarget(answer, currentName) {
    if (answer === null || answer === undefined) return null;
    const name = String(answer).trim();
    return name === "" || name === String(currentName ?? "") ? null : name;
}

export function profileStateFrom(answer) {
    const profiles = Array.isArray(answer?.profiles) ? answer.profiles.filter((p) => p && typeof p.id === "string") : [];
    const activeProfileId = typeof answer?.activeProfileId === "string" && answer.activeProfileId !== "" ? answer.activeProfileId : "default";
    return { activeProfileId, profiles };
}

// The profile a create answer added: the first id that was not known before.
export function createdProfile(knownIds, profiles) {
    const known = new Set(knownIds);
    return profiles.find((p) => !known.has(p.id)) ?? null;
}
