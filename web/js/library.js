// Pure rules of the library panel, the folder opening and the access dialog (no DOM).

export function libraryStateFrom(answer) {
    const folders = Array.isArray(answer?.folders) ? answer.folders.filter((f) => f && typeof f.path === "string") : [];
    return {
        folders,
        accessSuggestions: Array.isArray(answer?.accessSuggestions) ? answer.accessSuggestions : [],
        lastActive: typeof answer?.lastActive === "string" ? answer.lastActive : null,
    };
}

// The last non-empty path segment, or the path itself.
export function lastSegment(path) {
    const parts = String(path).split(/[\\/]/).filter((p) => p !== "");
    return parts.length ? parts[parts.length - 1] : String(path);
}

export const isWaiting = (folder) => folder.authorized === false;
export const isOpenable = (folder) => folder?.authorized === true && folder.exists !== false;

export function waitingPaths(state) {
    return state.folders.filter(isWaiting).map((f) => f.path);
}

// English folder counts: "1 folder", "2 folders".
export const foldersEn = (n) => `${n} ${n === 1 ? "folder" : "folders"}`;

// Which folder a new window opens: the bootstrap's folder when it can be opened, else (only when the window
// may fall back) the last active one, else the first openable one; null for none.
export function startFolder(state, bootstrap) {
    const openable = (path) => state.folders.find((f) => f.path === path && isOpenable(f)) ?? null;
    if (bootstrap?.initialFolder && openable(bootstrap.initialFolder)) return bootstrap.initialFolder;
    if (bootstrap?.autoOpenLastActive !== true) return null;
    if (state.lastActive && openable(state.lastActive)) return state.lastActive;
    return state.folders.find(isOpenable)?.path ?? null;
}

export function missingCount(state) {
    return state.folders.filter((f) => f.authorized === true && f.exists === false).length;
}

// The folder a successful add or move asks the page to open: the state's lastActive, and only when it is
// an authorized library folder.
export function confirmedFolder(state) {
    const folder = state.folders.find((f) => f.path === state.lastActive);
    return folder && folder.authorized === true ? folder.path : null;
}

// The owner profile named in a native refusal ("… Profil „Name“ …"), or null.
export function ownerFromError(error) {
    const match = /Profil „([^“]+)“/.exec(String(error));
    return match ? match[1] : null;
}

// Shared parents worth offering: more than one folder, all of them waiting.
export function usableSuggestions(state) {
    const waiting = new Set(waitingPaths(state));
    return state.accessSuggestions.filter(
        (s) => Array.isArray(s?.folders) && s.folders.length > 1 && s.folders.every((p) => waiting.has(p)),
    );
}

export function parentMismatch(error) {
    const text = String(error);
    return text.includes("keinen noch gesperrten") || text.includes("einzelnen Ordner bitte dessen direkten Oberordner");
}
