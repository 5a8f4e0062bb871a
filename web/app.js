// Entry of the page: start-up, languages, themes, storage-backed preferences and the frame's controls.
import { createModelViewer } from "./js/model-viewer.js";
import { capabilitiesFrom, buildInfoFrom, logVersionLabel, versionLabel, versionTooltip } from "./js/build-info.js";
import { findBridge, makeInvokeCommand } from "./js/bridge-client.js";
import {
    applyTranslations,
    fileCountLabel as countLabel,
    initialLanguage,
    localeFor,
    makeTr,
    normalizeLanguage,
    stripLeadingSymbols,
} from "./js/i18n.js";
import { renderLanguageSelects, setupLanguageSelects } from "./js/language-picker.js";
import { buildRatingFilter, nextMinimumRating } from "./js/ratings.js";
import { alertMessage, askConfirmation, showConsentDialog as openConsent, showToast } from "./js/notify.js";
import { companionStatusFrom, createPageState } from "./js/page-state.js";
import { normalizeRating, normalizeSortMode } from "./js/sorting.js";
import {
    profileStorageKey as storageKey,
    readAppSetting,
    readProfileSetting as readSetting,
    writeAppSetting,
    writeProfileSetting as writeSetting,
} from "./js/storage.js";
import { applyThemeToDocument, renderThemeCards, wireThemePicker } from "./js/theme-picker.js";
import { isTheme, storedThemeChoice } from "./js/themes.js";
import { debounce } from "./js/timing.js";
import { ALL_EXTENSIONS, FORMAT_CATEGORIES, revealLabel as fileManagerLabel } from "./js/file-kinds.js";
import { createExternalOpen } from "./js/external-open.js";
import { createLightbox } from "./js/lightbox.js";
import { createImageEditor } from "./js/image-editor.js";
import { localFileUrl as fileUrl } from "./js/urls.js";
import { setupFolderTree } from "./js/folder-tree.js";
import { setupLibrary } from "./js/library-folders.js";
import { setupPrivateArea } from "./js/private-area.js";
import { setupProfiles } from "./js/profiles-page.js";
import { promptText } from "./js/text-prompt.js";
import { installGallery } from "./js/gallery-grid.js";
import { createFilters } from "./js/filter-bar.js";
import { createLightboxTiming } from "./js/scroll-timing.js";
import { createMetadataWrites } from "./js/metadata-writes.js";
import { createMetadataInspector } from "./js/metadata-inspector.js";
import { createMetadataDialog } from "./js/metadata-dialog.js";
import { configuredModel } from "./js/settings.js";
import { createSidebarDocking } from "./js/sidebar-docking.js";
import { createOnboarding } from "./js/onboarding.js";
import "./js/intro-tour.js";
import { createAbout } from "./js/about.js";
import { collectDiagnosticContext as diagnosticContextFrom, createFeedback } from "./js/feedback.js";
import { installDuplicateSearch } from "./js/duplicates-hook.js";
import { installPhotosImport } from "./js/photos-import.js";
import { createAnalysis } from "./js/analysis.js";
import { createReview } from "./js/review.js";
import { createPhotoMap } from "./js/photo-map.js";
import { createSelection } from "./js/selection.js";
import { createSelectionExport } from "./js/selection-export.js";
import { createSelectionMetadata } from "./js/selection-metadata.js";
import { createLibraryMap } from "./js/library-map-host.js";
import { createViewPreferences } from "./js/view-preferences.js";
import { wireSidebarSplitter } from "./js/sidebar-splitter.js";
import { createGlobalKeys } from "./js/global-keys.js";
import { createCompanionHandoff } from "./js/companion-handoff.js";
import { createSettingsHost } from "./js/settings-host.js";

const japanese = (text) => globalThis.KestrovaJapanese?.translate(text) ?? stripLeadingSymbols(text);
const storage = (() => {
    try {
        return window.localStorage;
    } catch {
        // Storage blocked: preferences live as long as the page.
        const values = new Map();
        return {
            getItem: (key) => (values.has(key) ? values.get(key) : null),
            setItem: (key, value) => values.set(key, String(value)),
            removeItem: (key) => values.delete(key),
        };
    }
})();

const state = createPageState();
let language = initialLanguage(readAppSetting(storage, "appLanguage"), navigator.languages?.length ? navigator.languages : navigator.language);
let bridge = null;

export const tr = makeTr(() => language, japanese);
export const uiLocale = () => localeFor(language);
export function fileCountLabel(count) {
    const label = countLabel(count, language, (n) => n.toLocaleString(uiLocale()));
    return language === "ja" ? japanese(label) : label;
}
export const invokeCommand = (command, args) => makeInvokeCommand(bridge)(command, args);
export { alertMessage as alert, askConfirmation, debounce, showToast };

// Later screens hang their parts of start-up and language refresh here.
export const hooks = {
    refreshTexts: [],
    relayoutGallery: () => {},
    renderGallery: () => {},
};

// ---- storage ---------------------------------------------------------------------------------------------

export const profileStorageKey = (name, profileId = state.currentProfileId) => storageKey(name, profileId);
export const readProfileSetting = (name) => readSetting(storage, state.currentProfileId, name);
export const writeProfileSetting = (name, value) => writeSetting(storage, state.currentProfileId, name, value);

export function localFileUrl(path) {
    return fileUrl(path, {
        libraryFolder: state.currentLibraryFolder,
        modifiedTimes: state.modifiedTimes,
        toUrl: bridge && typeof bridge.fileUrl === "function" ? (absolute) => bridge.fileUrl(absolute) : undefined,
    });
}

export function showConsentDialog(title, bodyHtml, confirmLabel, cancelLabel, rememberKey = null, danger = false) {
    return openConsent(
        { title, bodyHtml, confirmLabel, cancelLabel, rememberKey, danger },
        { remember: (key) => writeProfileSetting(key, "1") },
    );
}

// ---- themes ----------------------------------------------------------------------------------------------

let theme = (() => {
    const stored = readAppSetting(storage, "appTheme");
    const choice = storedThemeChoice(stored);
    if (stored !== null && choice.rewrite) writeAppSetting(storage, "appTheme", choice.theme);
    return choice.theme;
})();
if (theme !== "brenno") document.body.setAttribute("data-theme", theme);

export function applyTheme(id, { persist = true } = {}) {
    if (!isTheme(id)) return;
    theme = id;
    if (persist) writeAppSetting(storage, "appTheme", id);
    applyThemeToDocument(document, id);
}

// ---- languages -------------------------------------------------------------------------------------------

const revealLabel = () => fileManagerLabel(tr);

export function setLanguage(code, { persist = true, refresh = true } = {}) {
    language = normalizeLanguage(code);
    if (persist) writeAppSetting(storage, "appLanguage", language);
    document.documentElement.lang = language;
    applyTranslations(document, language, japanese);
    for (const el of document.querySelectorAll('#lightboxShowInFinder, [data-action="finder"]')) {
        el.title = revealLabel();
        el.setAttribute("aria-label", revealLabel());
    }
    renderLanguageSelects(document, language, tr);
    sendMenuLanguage();
    if (!refresh) return;
    renderVersion();
    renderRatingFilter();
    renderSelectButton();
    renderProfileSwitcher();
    renderThemeCardsNow();
    renderGalleryMessage();
    for (const redraw of hooks.refreshTexts) redraw();
}

export const currentLanguage = () => language;

// The native menu follows the page's language once the window's start-up commands have run.
let menuLanguageReady = false;
function sendMenuLanguage() {
    if (menuLanguageReady && state.inShell) invokeCommand("set_menu_language", { language }).catch(() => {});
}

// ---- version ---------------------------------------------------------------------------------------------

function renderVersion() {
    const label = document.getElementById("appVersion");
    if (label) {
        label.textContent = versionLabel(state.buildInfo);
        label.title = versionTooltip(state.buildInfo, tr);
    }
    const root = document.documentElement;
    root.dataset.buildFlavor = state.buildInfo.flavor;
    root.dataset.platform = state.platformCapabilities.platform !== "browser" ? state.platformCapabilities.platform : state.buildInfo.platform;
    root.classList.toggle("ios-platform", state.buildInfo.platform === "ios");
    root.classList.toggle("mobile-platform", state.buildInfo.mobile);
}

function applyCapabilities() {
    const caps = state.platformCapabilities;
    const root = document.documentElement;
    root.dataset.platform = caps.platform || state.buildInfo.platform;
    root.classList.toggle("mobile-platform", caps.mobile);
    root.classList.toggle("ios-platform", caps.platform === "ios");
    const hide = (id, hidden) => {
        const el = document.getElementById(id);
        if (el) el.hidden = hidden;
    };
    hide("newWindowBtn", !caps.multipleWindows);
    hide("analyzeBtn", !caps.localAiBackends);
    hide("lightboxShowInFinder", !caps.revealInFileManager);
    const addFolder = document.getElementById("openFolderBtn");
    if (addFolder) addFolder.disabled = !caps.directoryPicker;
}

// ---- profile switcher (the frame's part: the name and avatar) --------------------------------------------

// ---- profiles, library folders, folder tree and private area ---------------------------------------------

const sidebar = {
    state,
    tr,
    uiLocale,
    fileCountLabel,
    invokeCommand: (command, args) => invokeCommand(command, args),
    showToast,
    askConfirmation,
    hooks,
    language: () => language,
    reload: () => window.location.reload(),
    promptText: (question, preset) => promptText(question, preset, { tr }),
    // The folder tree hands each scan answer to the gallery, made later in start-up.
    gallery: () => gallery,
};
const profiles = setupProfiles(sidebar);
const privateArea = setupPrivateArea(sidebar);
const folderTree = setupFolderTree(sidebar);
const library = setupLibrary(sidebar);
Object.assign(sidebar, { visibility: privateArea, tree: folderTree, library });
hooks.chooseLibraryFolder = library.chooseLibraryFolder;
hooks.openLibraryFolder = library.openLibraryFolder;
hooks.refreshTexts.push(library.renderLibraryList, folderTree.refreshFolderTreeLabels, privateArea.updatePrivateAreaButtons);

function renderProfileSwitcher() {
    profiles.renderProfiles();
}

// ---- thumbnails and sorting -------------------------------------------------------------------------------

export const knownExtensions = new Set(ALL_EXTENSIONS);

export const { setThumbnailSize, stepThumbnailSize, resetThumbnailSize, sortFiles, loadViewPreferences } = createViewPreferences({
    storage, state, hooks, tr, uiLocale, showToast, readProfileSetting, writeProfileSetting, knownExtensions,
});

export { normalizeRating, normalizeSortMode };

// ---- ratings ---------------------------------------------------------------------------------------------

export { buildLightboxRating } from "./js/ratings.js";

function renderRatingFilter() {
    const row = document.getElementById("ratingFilter");
    if (row) buildRatingFilter(row, tr, state.minimumRating);
}

function wireRatingFilter() {
    document.getElementById("ratingFilter")?.addEventListener("click", (event) => {
        const star = event.target.closest(".rating-star");
        if (star) state.minimumRating = nextMinimumRating(state.minimumRating, star.dataset.rating);
        else if (event.target.closest(".rating-clear")) state.minimumRating = 0;
        else return;
        renderRatingFilter();
        hooks.renderGallery();
    });
}

function wireSortSelect() {
    const select = document.getElementById("sortSelect");
    select?.addEventListener("change", () => {
        writeProfileSetting("gallerySort", select.value);
        hooks.renderGallery();
    });
}

function renderSelectButton() {
    const button = document.getElementById("selectImagesBtn");
    if (button) button.textContent = button.classList.contains("active") ? tr("✕ Fertig", "✕ Done") : tr("✓ Auswählen", "✓ Select");
}

// ---- gallery message (welcome or outside-the-shell warning) ----------------------------------------------

function renderGalleryMessage() {
    const grid = document.getElementById("galleryGrid");
    if (!grid || state.currentLibraryFolder) return;
    if (!state.inShell) {
        const warning = document.createElement("div");
        warning.className = "gallery-warning";
        warning.textContent = `⚠️ ${tr(
            "Kestrova muss in seiner Desktop-Anwendung laufen. In einem normalen Browser sind Bibliothek und Befehle nicht verfügbar.",
            "Kestrova must run inside its desktop application. In a plain browser the library and commands are unavailable.",
        )}`;
        grid.replaceChildren(warning);
        return;
    }
    const welcome = document.createElement("div");
    welcome.className = "gallery-welcome";
    const title = document.createElement("h2");
    title.className = "gallery-welcome-title";
    title.textContent = tr("Willkommen bei Kestrova!", "Welcome to Kestrova!");
    const hint = document.createElement("p");
    hint.textContent = tr("Wähle links eine Bibliothek oder füge einen Ordner hinzu.", "Choose a library on the left or add a folder.");
    welcome.append(title, hint);
    grid.replaceChildren(welcome);
}

// ---- settings dialog (appearance) ------------------------------------------------------------------------

function renderThemeCardsNow() {
    const options = document.getElementById("themeOptions");
    if (!options) return;
    renderThemeCards(options, tr);
    applyThemeToDocument(document, theme);
}

const settingsHost = createSettingsHost({
    storage, state, hooks, tr, uiLocale, showToast, askConfirmation, invokeCommand, readProfileSetting, writeProfileSetting, applyTheme, setLanguage,
    currentTheme: () => theme,
    currentLanguage: () => language,
});
const { maps, previewCache, settings } = settingsHost;

export const openSettings = () => settings.openSettings();
export const closeSettings = () => settings.closeSettings();
export const openMapSettings = () => settings.openMapSettings();
export const loadMapSettings = () => maps.load();
export const invokeMapCommand = (command, args) => maps.invoke(command, args);
export const shownMapProvider = () => maps.shownProvider();

export const switchMapProvider = (provider) => settingsHost.switchMapProvider(provider);

const docking = createSidebarDocking({
    doc: document,
    win: window,
    readProfileSetting: (name) => readProfileSetting(name),
    writeProfileSetting: (name, value) => writeProfileSetting(name, value),
    relayout: () => requestAnimationFrame(() => hooks.relayoutGallery()),
});

// ---- onboarding and intro tour -------------------------------------------------------------------------

let tour = null;
export function startIntroTour({ force = false } = {}) {
    const module = globalThis.KestrovaIntroTour;
    if (!module || state.lightboxOpen) return false;
    if (!tour) {
        let tourStorage = null;
        try {
            tourStorage = window.localStorage;
        } catch {
            tourStorage = null;
        }
        tour = new module.Tour({ doc: document, win: window, tr, storage: tourStorage });
    }
    return tour.start({ force });
}

const onboarding = createOnboarding({
    doc: document,
    tr,
    state,
    invokeCommand: (command, args) => invokeCommand(command, args),
    readAppSetting: (name) => readAppSetting(storage, name),
    writeAppSetting: (name, value) => writeAppSetting(storage, name, value),
    chooseLibraryFolder: (callback) => library.chooseLibraryFolder(callback),
    startIntroTour: () => startIntroTour(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
});

export function collectDiagnosticContext() {
    const images = Object.values(state.galleryData?.images ?? {});
    return diagnosticContextFrom({
        buildInfo: state.buildInfo,
        language,
        theme,
        viewMode: state.viewMode,
        timelineGranularity: state.timelineGranularity,
        libraryFolders: state.libraryState?.folders?.length ?? 0,
        profiles: state.profileState?.profiles?.length ?? 0,
        currentItems: state.shownFiles?.length ?? 0,
        indexedItems: images.reduce((sum, list) => sum + (Array.isArray(list) ? list.length : 0), 0),
    });
}

const feedback = createFeedback({
    doc: document,
    tr,
    state,
    invokeCommand: (command, args) => invokeCommand(command, args),
    showToast,
    context: () => collectDiagnosticContext(),
    closeSettings: () => settings.closeSettings(),
});

const about = createAbout({
    doc: document,
    tr,
    state,
    language: () => language,
    invokeCommand: (command, args) => invokeCommand(command, args),
    showToast,
    versionLine: () => {
        const info = state.buildInfo;
        return `Version ${info.version}${tr(" · Build ", " · build ")}${info.buildNumber} · ${tr("Linux-Fassung", "Linux build")}`;
    },
    startIntroTour: (options) => startIntroTour(options),
    fetch: (url, options) => window.fetch(url, options),
});
hooks.refreshTexts.push(() => about.refreshTexts());
export const openAbout = () => about.openAbout();

const globalKeys = createGlobalKeys({ state, hooks, stepThumbnailSize, resetThumbnailSize, about, feedback, settings });

// ---- companion hand-off ----------------------------------------------------------------------------------

const { handleCompanionOpen } = createCompanionHandoff({ state, tr, invokeCommand, showToast, askConfirmation, hooks });

window.handleKestrovaCompanionOpen = () => {
    handleCompanionOpen();
};


// ---- start-up --------------------------------------------------------------------------------------------

async function loadOptional(command, warning) {
    try {
        return await invokeCommand(command);
    } catch (error) {
        console.warn(warning, error);
        return null;
    }
}

export async function startPage() {
    bridge = findBridge(window);
    state.inShell = bridge !== null;
    console.log(state.inShell ? "🖥️ Kestrova läuft in der Desktop-Umgebung" : "🌐 Kestrova läuft im Browser");

    setupLanguageSelects(document, (code, select) => {
        const stores = !select.closest("#settingsModal");
        setLanguage(code, { persist: stores });
    });
    setLanguage(language, { persist: false });

    if (state.inShell) {
        const info = await loadOptional("get_app_build_info", "⚠️ Build-Informationen konnten nicht geladen werden:");
        state.buildInfo = buildInfoFrom(info, state.buildInfo);
    }
    renderVersion();

    if (state.inShell) {
        const caps = await loadOptional("get_platform_capabilities", "⚠️ Plattformfähigkeiten konnten nicht geladen werden:");
        if (caps) state.platformCapabilities = capabilitiesFrom(caps);
    }
    applyCapabilities();

    if (state.inShell && state.platformCapabilities.platform === "macos") {
        try {
            state.companionStatus = companionStatusFrom(await invokeCommand("get_kavra_studio_companion_status"), state.companionStatus);
        } catch (error) {
            state.companionStatus = { ...state.companionStatus, available: false };
            console.warn("⚠️ Brenno-Studio-Status konnte nicht geladen werden:", error);
        }
    }

    console.log(`🚀 Kestrova ${logVersionLabel(state.buildInfo)} gestartet`);

    if (state.inShell) {
        const bootstrap = await loadOptional("get_window_bootstrap", "⚠️ Fenster-Startzustand konnte nicht geladen werden:");
        if (bootstrap && typeof bootstrap === "object") state.windowBootstrap = { ...state.windowBootstrap, ...bootstrap };
        menuLanguageReady = true;
        sendMenuLanguage();
        await profiles.loadProfiles();
        await privateArea.loadFolderVisibility();
    } else {
        state.currentProfileId = "default";
        // No stored name: the switcher shows the default profile's name in the current language.
        state.profileState = { activeProfileId: "default", profiles: [{ id: "default", name: null }] };
    }
    renderProfileSwitcher();

    loadViewPreferences();
    state.lmstudioModel = configuredModel(readProfileSetting("lmstudioModel"));
    if (state.inShell) await maps.load();

    profiles.wire();
    library.wire();
    folderTree.wire();
    wireSidebarSplitter({ readProfileSetting, writeProfileSetting, hooks });
    docking.initSidebarPanels();
    renderThemeCardsNow();
    const themeOptions = document.getElementById("themeOptions");
    if (themeOptions) wireThemePicker(themeOptions, (id) => applyTheme(id, { persist: false }));
    applyTheme(theme, { persist: false });
    settings.wire();
    onboarding.wire();
    feedback.wire();
    about.wire();
    previewCache.initPreviewCachePanel();
    globalKeys.wire();
    lightbox.wire();
    metadataInspector.wire();
    metadataDialog.wire();
    imageEditor.wire();
    wireSortSelect();
    wireRatingFilter();
    renderRatingFilter();
    filters = createFilters({
        state, tr, uiLocale, fileCountLabel, debounce, showToast, invokeCommand, readProfileSetting, writeProfileSetting, hooks, knownExtensions,
        readAppSetting: (name) => readAppSetting(storage, name),
        categories: FORMAT_CATEGORIES,
        closeProfileMenu: () => {
            const menu = document.getElementById("profileMenu");
            if (menu) menu.hidden = true;
        },
        lightbox: () => lightbox.api,
        gallery: () => gallery,
    });
    filters.wire();
    hooks.rebuildTagCloud = () => filters.updateTagCloud();
    // The review queue's thumbnail; an answer for an image no longer shown is dropped.
    hooks.loadThumbnail = (img, file) => {
        const folder = state.currentLibraryFolder;
        img.removeAttribute("src");
        img.dataset.path = file.path;
        Promise.resolve(gallery?.requestThumbnail(file.path))
            .then((url) => {
                if (url && img.dataset.path === file.path && folder === state.currentLibraryFolder) img.src = url;
            })
            .catch(() => {});
    };
    hooks.refreshTexts.push(() => filters.refreshTexts());
    gallery = installGallery({
        state, tr, language: () => language, uiLocale, invokeCommand, localFileUrl, fileCountLabel, debounce, showToast, hooks, knownExtensions, writeProfileSetting,
        lightbox: () => lightbox.api,
        filters,
        folders: () => folderTree,
    });
    // The folder flow starts, follows and stops the background jobs through these.
    Object.assign(hooks, {
        startExifIndexing: (folder, awaiting) => gallery.jobs.startExifIndexing(folder, awaiting),
        schedulePregeneration: (folder) => gallery.jobs.schedulePregeneration(folder),
        stopBackgroundJobs: () => gallery.jobs.stopAll(),
        clearFolderCaches: () => gallery.newCacheRevision(),
    });
    selection.wire();
    renderSelectButton();
    duplicates = installDuplicateSearch({
        state, tr, uiLocale, invokeCommand, hooks, gallery: () => gallery, lightbox: () => lightbox.api, folders: { selectFolder: (path) => folderTree.selectFolder(path) },
    });
    hooks.resetDuplicates = () => duplicates?.reset();
    hooks.refreshTexts.push(() => duplicates?.refreshTexts());
    installPhotosImport({ state, tr, invokeCommand, hooks })?.setAvailable(state.platformCapabilities.platform);
    analysis.wire();
    review.wire();
    if (state.inShell) analysis.initConfiguredModel();

    renderGalleryMessage();
    if (state.inShell) {
        await library.loadLibrary();
        analysis.reattach();
        state.handoffReady = true;
        await handleCompanionOpen();
        onboarding.checkOnboarding();
    } else {
        const select = document.getElementById("selectImagesBtn");
        if (select) select.disabled = true;
    }
    document.documentElement.dataset.pageReady = "1";
}

export const pageState = state;
let gallery = null;
let filters = null;
let duplicates = null;

// ---- lightbox and external open ---------------------------------------------------------------------------

async function refreshCompanion() {
    if (!state.inShell || state.platformCapabilities.platform !== "macos") return;
    try {
        state.companionStatus = companionStatusFrom(await invokeCommand("get_kavra_studio_companion_status"), state.companionStatus);
    } catch {
        state.companionStatus = { ...state.companionStatus, available: false };
    }
}

const metadataWrites = createMetadataWrites({ tr, state, invokeCommand, showConsentDialog, showToast, readProfileSetting });
hooks.writeMetadataToOriginals = metadataWrites.writeMetadataToOriginals;
hooks.exportMetadataCopies = metadataWrites.exportMetadataCopies;
hooks.undoLastMetadataWrite = metadataWrites.undoLastMetadataWrite;

const modelViewerSlot = {};
const external = createExternalOpen({ tr, state, invokeCommand, showToast, refreshCompanion, modelViewer: modelViewerSlot });
const modelViewer = createModelViewer({ tr, uiLocale, state, invokeCommand, readProfileSetting, writeProfileSetting, external, refreshCompanion });
Object.assign(modelViewerSlot, { open: modelViewer.open, isOpenOn: modelViewer.isOpenOn, focus: modelViewer.focus });
hooks.openModelViewer = modelViewer.open;
hooks.refreshTexts.push(() => modelViewer.relabel());
const lightbox = createLightbox({
    hooks,
    tr,
    openModelViewer: modelViewer.open,
    uiLocale,
    state,
    invokeCommand,
    showToast,
    external,
    confirmExpertMetadataWrite: metadataWrites.confirmExpertMetadataWrite,
    readProfileSetting,
    writeProfileSetting,
    mediaUrl: (absolute) => (bridge && typeof bridge.mediaUrl === "function" ? bridge.mediaUrl(absolute) : Promise.resolve("")),
    setRating: (entry, rating) => hooks.setRating?.(entry, rating),
    renderToken: () => gallery?.renderToken(),
    galleryScroll: {
        get: () => gallery?.captureViewportAnchor() ?? null,
        restore: (anchor) => gallery?.restoreViewportAnchor(anchor),
    },
    imageShown: createLightboxTiming({
        now: () => performance.now(),
        frame: (fn) => requestAnimationFrame(fn),
        send: (record) => (state.inShell ? invokeCommand("record_lightbox_image", record) : null),
    }),
    imageEditor: () => imageEditor,
    onRotationSaved: (path) => {
        hooks.forgetThumbnail?.(path);
        hooks.renderGallery();
    },
    showLocation: (...args) => photoMap.show(...args),
});
hooks.refreshTexts.push(() => lightbox.refreshTexts());
const imageEditor = createImageEditor({
    tr,
    state,
    invokeCommand,
    showToast,
    hooks,
    lightbox: () => lightbox.api,
    scanFolder: (path, options) => folderTree.scanFolder(path, options),
});
hooks.refreshTexts.push(() => imageEditor.refreshTexts());

const metadataInspector = createMetadataInspector({
    tr,
    uiLocale,
    state,
    invokeCommand,
    askConfirmation,
    showToast,
    lightbox: () => lightbox.api,
    gallery: () => gallery,
});
const metadataDialog = createMetadataDialog({ undoLastMetadataWrite: () => metadataWrites.undoLastMetadataWrite() });
hooks.openMetadataDialog = (actions) => metadataDialog.open(actions);
const selectionMetadata = createSelectionMetadata({ tr, alert: alertMessage, language: () => language, dialog: metadataDialog, hooks });
hooks.openSelectionMetadata = (files) => selectionMetadata.open(files);
const analysis = createAnalysis({
    state, tr, invokeCommand, showToast, alert: alertMessage, askConfirmation, readProfileSetting, writeProfileSetting, hooks,
    lightbox: () => lightbox.api,
});
hooks.openAnalysisStart = (paths, retry) => analysis.openAnalysisStart(paths, retry);
hooks.isAnalysisRunning = () => analysis.isAnalysisRunning();
hooks.refreshModelList = () => analysis.loadModelList("settings");
hooks.currentRun = () => analysis.currentRun();
const review = createReview({ state, tr, uiLocale, invokeCommand, showToast, askConfirmation, hooks, language: () => language, lightbox: () => lightbox.api });
hooks.openReviewQueue = (files) => review.openReviewQueue(files);
hooks.reviewSingleDraft = (path) => review.reviewSingle(path);
hooks.needsReviewPath = (path) => review.needsReview(review.findGalleryFile(path));
hooks.renderReviewButton = () => review.renderReviewButton();
const mapHost = { doc: document, tr, language: () => language, maps, openMapSettings: () => settings.openMapSettings() };
const photoMap = createPhotoMap({
    ...mapHost,
    isVisible: () => state.lightboxOpen && document.visibilityState === "visible",
    profileId: () => state.currentProfileId,
});
const libraryMap = createLibraryMap({
    ...mapHost,
    state,
    lightbox: () => lightbox.api,
    readProfileSetting: (name) => readProfileSetting(name),
    writeProfileSetting: (name, value) => writeProfileSetting(name, value),
    thumbnail: (img, image) => hooks.loadThumbnail?.(img, image),
    switchProvider: (provider) => switchMapProvider(provider),
    ai: {
        invokeCommand,
        model: () => state.lmstudioModel,
        busy: () => analysis.isAnalysisRunning(),
        supported: () => analysis.aiCapable(),
        analyzePhotos: (paths) => analysis.openAnalysisStart(paths),
        reviewPhotos: (paths) => review.openReviewQueue(paths),
        settings: () => settings.openSettings(),
    },
});
Object.assign(hooks, libraryMap.hooks);
// Both map views follow the map settings.
const eachMapView = (name) => () => {
    photoMap.views[name]();
    libraryMap.views[name]();
};
hooks.mapViews = { ...photoMap.views, suspend: eachMapView("suspend"), resume: eachMapView("resume"), reset: eachMapView("reset") };
hooks.refreshTexts.push(() => photoMap.refreshTexts());
hooks.lightboxShown = (entry) => {
    analysis.renderLightbox(entry);
    review.renderLightboxEdit(entry);
};
const selection = createSelection({
    state, tr, invokeCommand, showToast, hooks, promptText, uiLocale, external,
    lightbox: () => lightbox.api,
});
const selectionExport = createSelectionExport({ state, tr, invokeCommand, showToast, hooks });
Object.assign(hooks, {
    openSelectionExport: () => selectionExport.openSelectionExport(),
    openWebTextExport: (paths) => selectionExport.openWebTextExport(paths),
    reviewImage: (file) => review.reviewImage(file),
    applySelectedDrafts: () => review.applySelectedDrafts(),
    toggleSelectionMode: () => selection.toggleSelectionMode(),
    clearSelection: () => selection.clearSelection(),
    endSelectionMode: () => selection.clearSelection(),
    renderSelectionBar: () => selection.updateBatchBar(),
    refreshSelectionMarks: () => selection.refreshTiles(),
    // The selection follows its files: paths no longer shown drop out after every render.
    afterRender: () => selection.afterRender(),
});
hooks.refreshTexts.push(() => libraryMap.view()?.translate());

// The page's shared operations for the classic scripts of other modules.
window.KestrovaPage = Object.freeze({
    invokeCommand,
    showToast,
    showConsentDialog,
    askConfirmation,
    alert: alertMessage,
    localFileUrl,
    debounce,
    tr,
    uiLocale,
    fileCountLabel,
    readProfileSetting,
    writeProfileSetting,
    profileStorageKey,
    setLanguage,
    applyTheme,
    sortFiles,
    openSettings,
    closeSettings,
    openMapSettings,
    loadMapSettings,
    invokeMapCommand,
    switchMapProvider,
    shownMapProvider,
    selectSettingsTab: (tab, options) => settings.selectSettingsTab(tab, options),
    previewCache: Object.freeze({
        refreshPreviewCacheStatus: () => previewCache.refreshPreviewCacheStatus(),
        renderPreviewCachePanel: () => previewCache.renderPreviewCachePanel(),
    }),
    docking,
    startIntroTour,
    collectDiagnosticContext,
    openAbout,
    state,
    lightbox: lightbox.api,
    imageEditor: imageEditor.api,
    modelViewer,
    external,
    metadata: metadataWrites,
    metadataInspector: Object.freeze({
        open: () => metadataInspector.openMetadataInspector(),
        close: () => metadataInspector.closeMetadataInspector(),
        isOpen: () => metadataInspector.isOpen(),
    }),
    metadataDialog: Object.freeze({ open: (actions) => metadataDialog.open(actions), close: () => metadataDialog.close() }),
    analysis: Object.freeze({
        openAnalysisStart: (paths) => analysis.openAnalysisStart(paths),
        isAnalysisRunning: () => analysis.isAnalysisRunning(),
        loadModelList: (kind) => analysis.loadModelList(kind),
        renderAnalysisProgress: () => analysis.renderAnalysisProgress(),
        currentRun: () => analysis.currentRun(),
    }),
    selection: Object.freeze({
        toggleSelection: (index, range) => selection.toggleSelection(index, range),
        clearSelection: () => selection.clearSelection(),
        selectByPaths: (paths) => selection.selectByPaths(paths),
        updateBatchBar: () => selection.updateBatchBar(),
    }),
    review: Object.freeze({
        openReviewQueue: (files) => review.openReviewQueue(files),
        reviewImage: (file, queued) => review.reviewImage(file, queued),
        applySelectedDrafts: () => review.applySelectedDrafts(),
        needsReview: (file) => review.needsReview(file),
        findGalleryFile: (path) => review.findGalleryFile(path),
        renderReviewButton: () => review.renderReviewButton(),
    }),
    get gallery() {
        return gallery;
    },
    get filters() {
        return filters;
    },
    folders: Object.freeze({
        chooseLibraryFolder: library.chooseLibraryFolder,
        openLibraryFolder: library.openLibraryFolder,
        scanFolder: folderTree.scanFolder,
        isScanLoading: folderTree.isScanLoading,
        selectFolder: folderTree.selectFolder,
        markCurrentSection: folderTree.markCurrentSection,
        renderBreadcrumb: folderTree.renderBreadcrumb,
        folderFiles: folderTree.folderFiles,
        folderDisplayName: folderTree.folderDisplayName,
        reselectByPath: folderTree.reselectByPath,
        attachFolderActions: privateArea.attachFolderActions,
    }),
});

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => startPage());
else startPage();
