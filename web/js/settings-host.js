// The settings dialog with the parts it hosts: the map settings (which reach the map views through the page's
// hooks) and the preview cache panel; and the map provider switch that may need the map consent first.
import { createMapSettings } from "./map-settings.js";
import { createPreviewCachePanel } from "./preview-cache-panel.js";
import { createSettingsDialog } from "./settings.js";
import { readAppSetting, writeAppSetting } from "./storage.js";

export function createSettingsHost({
    storage,
    state,
    hooks,
    tr,
    uiLocale,
    showToast,
    askConfirmation,
    invokeCommand,
    readProfileSetting,
    writeProfileSetting,
    currentTheme,
    currentLanguage,
    applyTheme,
    setLanguage,
}) {
    // Map views register themselves here when they exist; until then every hook is skipped.
    hooks.mapViews = null;

    const maps = createMapSettings({
        invokeCommand: (command, args) => invokeCommand(command, args),
        profileId: () => state.currentProfileId,
        platform: () => state.platformCapabilities.platform,
        views: {
            suspend: () => hooks.mapViews?.suspend?.(),
            reset: () => hooks.mapViews?.reset?.(),
            captureViewport: () => hooks.mapViews?.captureViewport?.() ?? null,
            restoreViewport: (viewport) => hooks.mapViews?.restoreViewport?.(viewport),
        },
        onChanged: () => settings.mapSettingsChanged(),
        warn: (...args) => console.warn(...args),
    });

    const previewCache = createPreviewCachePanel({
        doc: document,
        tr,
        uiLocale,
        state,
        invokeCommand: (command, args) => invokeCommand(command, args),
        askConfirmation,
        onRevision: () => hooks.clearFolderCaches?.(),
        closeSettings: () => settings.closeSettings(),
        timers: { setInterval: (fn, ms) => window.setInterval(fn, ms), clearInterval: (id) => window.clearInterval(id) },
        visible: () => document.visibilityState === "visible",
        onFocus: (fn) => window.addEventListener("focus", fn),
        onUnload: (fn) => window.addEventListener("pagehide", fn),
    });
    hooks.refreshTexts.push(() => previewCache.refreshTexts());

    const settings = createSettingsDialog({
        doc: document,
        tr,
        state,
        showToast,
        askConfirmation,
        invokeCommand: (command, args) => invokeCommand(command, args),
        readProfileSetting: (name) => readProfileSetting(name),
        writeProfileSetting: (name, value) => writeProfileSetting(name, value),
        readAppSetting: (name) => readAppSetting(storage, name),
        writeAppSetting: (name, value) => writeAppSetting(storage, name, value),
        theme: currentTheme,
        language: currentLanguage,
        applyTheme: (id) => applyTheme(id),
        setLanguage: (code) => setLanguage(code),
        maps,
        previewCache: { opened: () => previewCache.opened() },
        mapViews: () => hooks.mapViews,
        refreshModelList: () => hooks.refreshModelList?.(),
        warn: (...args) => console.warn(...args),
    });

    async function switchMapProvider(provider) {
        try {
            const outcome = await maps.switchProvider(provider);
            if (outcome === "consent") await settings.openMapSettings(provider);
            return outcome;
        } catch (error) {
            console.warn("⚠️ Kartenanbieter konnte nicht gewechselt werden:", error);
            showToast(tr("Kartenanbieter konnte nicht gewechselt werden.", "Could not switch the map provider."), "error");
            await maps.load();
            return "failed";
        }
    }

    window.refreshKestrovaMapSettings = () => maps.load();

    return { maps, previewCache, settings, switchMapProvider };
}
