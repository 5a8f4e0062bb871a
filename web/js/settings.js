// The settings dialog: six tabs, live previews of theme and language that closing undoes, and a Save that
// stores what the tabs edit (the map form on its own tab, everything else elsewhere).
import { SETTINGS_TABS, settingsTabFrom } from "./storage.js";
import { fillMapForm, mapFormValues, setMapFormProvider, wireMapForm } from "./map-settings.js";

export const DEFAULT_MODEL = "qwen3.8-27b-mlx";

const TAB_IDS = Object.freeze({
    appearance: ["settingsTabAppearance", "settingsPanelAppearance"],
    maps: ["settingsTabMaps", "settingsPanelMaps"],
    ai: ["settingsTabAi", "settingsPanelAi"],
    metadata: ["settingsTabMetadata", "settingsPanelMetadata"],
    storage: ["settingsTabStorage", "settingsPanelStorage"],
    feedback: ["settingsTabFeedback", "settingsPanelFeedback"],
});

// Index of the tab a key moves to in the tab list, or -1 for keys the list leaves alone.
export function tabIndexForKey(key, index, count) {
    if (key === "ArrowLeft") return (index - 1 + count) % count;
    if (key === "ArrowRight") return (index + 1) % count;
    if (key === "Home") return 0;
    if (key === "End") return count - 1;
    return -1;
}

export const configuredModel = (stored) => String(stored ?? "").trim() || DEFAULT_MODEL;

// deps: doc, tr, state, showToast, askConfirmation, invokeCommand, readProfileSetting, writeProfileSetting,
// readAppSetting, writeAppSetting, theme(), language(), applyTheme(id), setLanguage(code), maps (the map
// settings), previewCache (optional panel), mapViews() -> { resume() } or null, warn
export function createSettingsDialog(deps) {
    const { doc, tr, state, showToast, maps } = deps;
    const modal = () => doc.getElementById("settingsModal");
    const isOpen = () => modal()?.classList.contains("active") === true;
    let remembered = null;
    let activeTab = settingsTabFrom(deps.readAppSetting("settingsActiveTab"));
    let saving = false;

    function selectSettingsTab(tab, { focus = false } = {}) {
        if (!SETTINGS_TABS.includes(tab)) return;
        activeTab = tab;
        deps.writeAppSetting("settingsActiveTab", tab);
        for (const [value, [tabId, panelId]] of Object.entries(TAB_IDS)) {
            const button = doc.getElementById(tabId);
            const panel = doc.getElementById(panelId);
            const active = value === tab;
            if (button) {
                button.classList.toggle("active", active);
                button.setAttribute("aria-selected", String(active));
                button.tabIndex = active ? 0 : -1;
                if (active) {
                    button.scrollIntoView?.({ block: "nearest", inline: "nearest" });
                    if (focus) button.focus({ preventScroll: true });
                }
            }
            if (panel) panel.hidden = !active;
        }
        const storage = tab === "storage";
        for (const id of ["settingsSaveBtn", "settingsCancelBtn"]) {
            const el = doc.getElementById(id);
            if (el) el.hidden = storage;
        }
        const close = doc.getElementById("previewCacheClose");
        if (close) close.hidden = !storage;
        const body = modal()?.querySelector(".settings-body");
        if (body) body.scrollTop = 0;
    }

    function fillMaps() {
        fillMapForm(doc, maps.settings(), state.platformCapabilities.platform);
    }

    function openSettings() {
        fillMaps();
        deps.previewCache?.opened();
        remembered = { theme: deps.theme(), language: deps.language() };
        const model = doc.getElementById("lmstudioModelInput");
        if (model) model.value = configuredModel(state.lmstudioModel ?? deps.readProfileSetting("lmstudioModel"));
        deps.refreshModelList?.();
        const sync = doc.getElementById("syncRatingsToOriginalInput");
        if (sync) sync.checked = deps.readProfileSetting("syncRatingsToOriginal") === "1";
        const expert = doc.getElementById("expertMetadataWarningDisabledInput");
        if (expert) expert.checked = deps.readProfileSetting("expertMetadataWarningDisabled") === "1";
        modal()?.classList.add("active");
        selectSettingsTab(activeTab, { focus: true });
    }

    function closeSettings() {
        if (!isOpen()) return;
        if (remembered) {
            if (remembered.theme !== deps.theme()) deps.applyTheme(remembered.theme);
            if (remembered.language !== deps.language()) deps.setLanguage(remembered.language);
            remembered = null;
        }
        modal().classList.remove("active");
        deps.mapViews?.()?.resume?.();
    }

    async function saveMapsTab() {
        try {
            await maps.save(mapFormValues(doc));
        } catch (error) {
            deps.warn?.("❌ Karteneinstellungen konnten nicht gespeichert werden:", error);
            showToast(
                tr("Karteneinstellungen konnten nicht gespeichert werden. Bitte erneut öffnen.", "Map settings could not be saved. Please reopen settings."),
                "error",
                6000,
            );
            await maps.load();
            return;
        }
        closeSettings();
        showToast(tr("Karteneinstellungen gespeichert.", "Map settings saved."), "success");
    }

    // The map form is saved in the background; a refusal (a stale token) must not leave the old consent
    // standing silently, so it is reported and the settings are read again.
    function saveMapsInBackground() {
        const values = mapFormValues(doc);
        maps.save(values).catch(async (error) => {
            deps.warn?.("❌ Karteneinstellungen konnten nicht gespeichert werden:", error);
            showToast(
                tr("Karteneinstellungen konnten nicht gespeichert werden. Bitte erneut öffnen.", "Map settings could not be saved. Please reopen settings."),
                "error",
                6000,
            );
            await maps.load();
        });
    }

    async function saveOtherTabs() {
        const model = String(doc.getElementById("lmstudioModelInput")?.value ?? "").trim();
        if (!model) {
            showToast(tr("Bitte einen Modellnamen aus Pallad oder LM Studio eingeben.", "Please enter a model name from Pallad or LM Studio."), "error");
            return;
        }
        const expert = doc.getElementById("expertMetadataWarningDisabledInput");
        const sync = doc.getElementById("syncRatingsToOriginalInput");
        if (expert?.checked && deps.readProfileSetting("expertMetadataWarningDisabled") !== "1") {
            const yes = await deps.askConfirmation(
                tr(
                    "Den auffälligen Risikohinweis wirklich ausblenden? Die Expertenoption verändert weiterhin Originaldateien; die konkrete Vorprüfung bleibt aktiv.",
                    "Really hide the prominent risk warning? The expert option still modifies original files; the concrete preflight remains active.",
                ),
            );
            if (!yes) expert.checked = false;
        }
        deps.writeProfileSetting("expertMetadataWarningDisabled", expert?.checked ? "1" : "0");
        deps.writeProfileSetting("syncRatingsToOriginal", sync?.checked ? "1" : "0");
        if (state.inShell) {
            try {
                await deps.invokeCommand("set_lmstudio_model", { model });
            } catch (error) {
                console.error("❌ Konnte Pallad-/LM-Studio-Modell nicht speichern:", error);
                showToast(tr("Fehler beim Speichern des Pallad-/LM-Studio-Modells.", "Could not save the Pallad / LM Studio model."), "error");
                return;
            }
        }
        showToast(tr("✅ Pallad-/LM-Studio-Modell gespeichert.", "✅ Pallad / LM Studio model saved."), "success");
        state.lmstudioModel = model;
        if (state.inShell) saveMapsInBackground();
        deps.writeProfileSetting("lmstudioModel", model);
        deps.writeAppSetting("appTheme", deps.theme());
        deps.writeAppSetting("appLanguage", deps.language());
        remembered = null;
        closeSettings();
    }

    async function saveSettings() {
        if (saving) return;
        saving = true;
        try {
            if (activeTab === "maps") await saveMapsTab();
            else await saveOtherTabs();
        } finally {
            saving = false;
        }
    }

    async function openMapSettings(provider = null) {
        activeTab = "maps";
        deps.writeAppSetting("settingsActiveTab", "maps");
        if (!isOpen()) openSettings();
        else selectSettingsTab("maps", { focus: true });
        if (provider) setMapFormProvider(doc, provider);
    }

    function onTabKeys(event) {
        const tabs = SETTINGS_TABS;
        const next = tabIndexForKey(event.key, tabs.indexOf(activeTab), tabs.length);
        if (next < 0) return;
        event.preventDefault();
        selectSettingsTab(tabs[next], { focus: true });
    }

    function wire() {
        doc.getElementById("settingsBtn")?.addEventListener("click", openSettings);
        doc.getElementById("settingsCloseBtn")?.addEventListener("click", closeSettings);
        doc.getElementById("settingsCancelBtn")?.addEventListener("click", closeSettings);
        doc.getElementById("settingsSaveBtn")?.addEventListener("click", () => saveSettings());
        for (const [value, [tabId]] of Object.entries(TAB_IDS))
            doc.getElementById(tabId)?.addEventListener("click", () => selectSettingsTab(value, { focus: true }));
        doc.querySelector("#settingsModal .settings-tabs")?.addEventListener("keydown", onTabKeys);
        const m = modal();
        m?.addEventListener("click", (event) => {
            if (event.target === m) closeSettings();
        });
        wireMapForm(doc);
        selectSettingsTab(activeTab);
    }

    // The map settings refill an open form whenever they are loaded anew.
    function mapSettingsChanged() {
        if (isOpen()) fillMaps();
    }

    return {
        wire,
        openSettings,
        closeSettings,
        selectSettingsTab,
        saveSettings,
        openMapSettings,
        mapSettingsChanged,
        isOpen,
        activeTab: () => activeTab,
    };
}
