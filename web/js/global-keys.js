// The page's own keys: thumbnail sizes with Ctrl and plus, minus or zero, Escape for the frame's dialogs; and
// the gallery's layout after a window resize.
const OPEN_DIALOGS = ".modal.active, .metadata-modal.active, .analysis-modal.active";

export function createGlobalKeys({ state, hooks, stepThumbnailSize, resetThumbnailSize, about, feedback, settings }) {
    // Shortcuts written with Command use Ctrl everywhere but macOS.
    function commandKey(event) {
        return state.platformCapabilities.platform === "macos" ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
    }

    function onThumbnailKeys(event) {
        if (!commandKey(event) || event.altKey) return;
        // A stored map mode without a map view shows folder sections, whose thumbnails resize as usual.
        const mapShown = state.viewMode === "map" && typeof hooks.showLibraryMap === "function";
        if (mapShown || state.lightboxOpen || document.querySelector(OPEN_DIALOGS)) return;
        let action = null;
        if (event.key === "+" || event.key === "=" || event.code === "NumpadAdd") action = () => stepThumbnailSize(1);
        else if (event.key === "-" || event.key === "_" || event.code === "NumpadSubtract") action = () => stepThumbnailSize(-1);
        else if (event.key === "0" || event.code === "Digit0" || event.code === "Numpad0") action = resetThumbnailSize;
        if (!action) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        action();
    }

    function onDialogKeys(event) {
        if (event.metaKey || event.ctrlKey || event.altKey) return;
        if (event.key === "Escape" && about.onEscape()) {
            event.preventDefault();
            return;
        }
        if (feedback.isOpen() && event.key === "Escape") {
            event.preventDefault();
            feedback.closeFeedback();
            return;
        }
        if (settings.isOpen() && event.key === "Escape" && !document.getElementById("consentModal")?.classList.contains("active")) {
            event.preventDefault();
            settings.closeSettings();
        }
    }

    function wireGlobalEvents() {
        document.addEventListener("keydown", onThumbnailKeys, true);
        document.addEventListener("keydown", onDialogKeys);
        window.addEventListener("resize", () => requestAnimationFrame(() => hooks.relayoutGallery()));
    }

    return { wire: wireGlobalEvents };
}
