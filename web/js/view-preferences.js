// The gallery's view preferences kept per profile: the thumbnail size (stepped, reset, restored), the sort
// order, the view mode and the hidden formats.
import { clampThumbnailSize, firstColumnWidth, steppedThumbnailSize } from "./sizes.js";
import { normalizeSortMode, sortFiles as sortFileList } from "./sorting.js";
import { removeProfileSetting, viewPreferencesFrom } from "./storage.js";

export function createViewPreferences({ storage, state, hooks, tr, uiLocale, showToast, readProfileSetting, writeProfileSetting, knownExtensions }) {
    function setThumbnailSize(size, { persist = false, refresh = true } = {}) {
        const root = document.documentElement;
        if (size === null || size === undefined) {
            state.customThumbnailSize = null;
            root.removeAttribute("data-gallery-size");
            root.style.removeProperty("--gallery-thumbnail-size");
            if (persist) removeProfileSetting(storage, state.currentProfileId, "galleryThumbnailSize");
        } else {
            const px = clampThumbnailSize(size);
            state.customThumbnailSize = px;
            root.setAttribute("data-gallery-size", "custom");
            root.style.setProperty("--gallery-thumbnail-size", `${px}px`);
            if (persist) writeProfileSetting("galleryThumbnailSize", String(px));
        }
        if (refresh) hooks.relayoutGallery();
    }

    function measuredColumnWidth() {
        const grid = document.getElementById("galleryGrid");
        const candidates = [...document.querySelectorAll(".folder-section-grid")];
        if (grid && !grid.classList.contains("section-view")) candidates.push(grid);
        for (const el of candidates) {
            if (el.getBoundingClientRect().width <= 0) continue;
            const width = firstColumnWidth(getComputedStyle(el).gridTemplateColumns);
            if (width > 0) return width;
        }
        return 0;
    }

    function stepThumbnailSize(direction) {
        const next = steppedThumbnailSize(state.customThumbnailSize, measuredColumnWidth(), direction);
        setThumbnailSize(next, { persist: true });
        showToast(tr(`Vorschaubilder: ${next} px`, `Thumbnails: ${next} px`), "success", 1200);
    }

    function resetThumbnailSize() {
        setThumbnailSize(null, { persist: true });
        showToast(tr("Vorschaubilder: Standardgröße", "Thumbnails: default size"), "success", 1200);
    }

    function sortFiles(files, mode = document.getElementById("sortSelect")?.value) {
        return sortFileList(files, mode, uiLocale());
    }

    function loadViewPreferences() {
        const prefs = viewPreferencesFrom(readProfileSetting, knownExtensions, (...args) => console.warn(...args));
        state.viewMode = prefs.viewMode;
        state.timelineGranularity = prefs.granularity;
        const select = document.getElementById("sortSelect");
        if (select && prefs.sort !== null) {
            const mode = normalizeSortMode(prefs.sort);
            if ([...select.options].some((o) => o.value === mode)) select.value = mode;
        }
        setThumbnailSize(prefs.thumbnailSize, { refresh: false });
        state.hiddenFormats = prefs.hiddenFormats;
    }

    return { setThumbnailSize, stepThumbnailSize, resetThumbnailSize, sortFiles, loadViewPreferences };
}
