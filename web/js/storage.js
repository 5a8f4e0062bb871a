// Settings in the web view's local storage. Per-profile values live under "profile:{id}:{name}";
// application-wide values under their bare names. Every value read back is validated by its reader.

export const DEFAULT_PROFILE_ID = "default";

export function profileStorageKey(name, profileId) {
    return `profile:${profileId}:${name}`;
}

function safeGet(storage, key) {
    try {
        return storage.getItem(key);
    } catch {
        return null;
    }
}

function safeSet(storage, key, value) {
    try {
        storage.setItem(key, value);
    } catch {
        // A full or blocked storage only loses the preference.
    }
}

// Bare keys predate profiles: they belong to the default profile alone and move under its key on first read.
export function readProfileSetting(storage, profileId, name) {
    const key = profileStorageKey(name, profileId);
    const own = safeGet(storage, key);
    if (own !== null) return own;
    if (profileId !== DEFAULT_PROFILE_ID) return null;
    const bare = safeGet(storage, name);
    if (bare === null) return null;
    safeSet(storage, key, bare);
    return bare;
}

export function writeProfileSetting(storage, profileId, name, value) {
    safeSet(storage, profileStorageKey(name, profileId), String(value));
}

export function removeProfileSetting(storage, profileId, name) {
    try {
        storage.removeItem(profileStorageKey(name, profileId));
    } catch {
        // Nothing to undo.
    }
}

export function readAppSetting(storage, name) {
    return safeGet(storage, name);
}

export function writeAppSetting(storage, name, value) {
    safeSet(storage, name, String(value));
}

export const SETTINGS_TABS = Object.freeze(["appearance", "maps", "ai", "metadata", "storage", "feedback"]);

export function settingsTabFrom(stored) {
    return SETTINGS_TABS.includes(stored) ? stored : "appearance";
}

export const VIEW_MODES = Object.freeze(["folders", "timeline", "map"]);
export const GRANULARITIES = Object.freeze(["year", "month", "week", "day"]);

// Stored view preferences of one profile, each falling back to its default.
export function viewPreferencesFrom(read, knownExtensions, warn = () => {}) {
    const mode = read("galleryViewMode");
    const granularity = read("timelineGranularity");
    const size = Number(read("galleryThumbnailSize"));
    const hidden = new Set();
    const rawHidden = read("galleryHiddenFormats");
    if (rawHidden !== null) {
        try {
            const list = JSON.parse(rawHidden);
            if (Array.isArray(list)) {
                for (const entry of list) {
                    if (typeof entry !== "string") continue;
                    const ext = entry.toLowerCase();
                    if (knownExtensions.has(ext)) hidden.add(ext);
                }
            }
        } catch (error) {
            warn("⚠️ Gespeicherter Formatfilter ist ungültig und wurde zurückgesetzt:", error);
        }
    }
    return {
        viewMode: mode === "timeline" || mode === "map" ? mode : "folders",
        granularity: GRANULARITIES.includes(granularity) ? granularity : "month",
        sort: read("gallerySort"),
        thumbnailSize: read("galleryThumbnailSize") !== null && Number.isFinite(size) && size > 0 ? size : null,
        hiddenFormats: hidden,
    };
}
