// The gallery's side of the duplicate-search dialog: its scope, the hand-over of a selection and the pill.
import { createEtaEstimator, detailLine } from "./background-jobs.js";
import { folderFiles } from "./folder-tree-logic.js";

const bare = (path) => String(path ?? "").replace(/^\/+/, "");

export function installDuplicateSearch({ state, tr, uiLocale, invokeCommand, gallery, lightbox, folders, hooks }) {
    const button = document.getElementById("duplicatesBtn");
    const Module = globalThis.KestrovaDuplicateSearch;
    if (!button || !Module) return null;
    let view = null;
    let phase = null;
    let eta = null;

    function scope(kind) {
        if (!state.galleryData || !state.currentLibraryFolder) return null;
        const folder = kind === "library" || state.viewMode === "map" ? "/" : state.selectedFolder || "/";
        return {
            basePath: state.currentLibraryFolder,
            profile: state.currentProfileId,
            folder,
            label: folder === "/" ? state.galleryData.folderStructure?.name || state.currentLibraryFolder : folder,
            images: folderFiles(state.galleryData.images, folder),
        };
    }

    function applySelection(paths, kept) {
        if (kept.basePath !== state.currentLibraryFolder || kept.profile !== state.currentProfileId)
            return { selected: 0, total: paths.length, stale: true };
        if (state.viewMode === "map") gallery().setViewMode?.("folders");
        if ((state.selectedFolder || "/") !== kept.folder) folders.selectFolder(kept.folder);
        const wanted = new Set(paths.map(bare));
        const selectBtn = document.getElementById("selectImagesBtn");
        if (selectBtn && !selectBtn.classList.contains("active")) selectBtn.click();
        state.selection.clear();
        // A large folder may still be filtering (finished here, the answer needs its files) or grouping: its
        // files, not the ones drawn before it.
        gallery().settleFilter?.();
        const shown = gallery().landingFiles?.() ?? state.shownFiles ?? [];
        for (const file of shown) if (wanted.has(bare(file.path))) state.selection.add(file.path);
        // Only the marks change: the drawn tiles take them now, a grouping under way draws them as it lands.
        hooks.refreshSelectionMarks();
        return { selected: state.selection.size, total: paths.length };
    }

    const pill = {
        progress(text, status, onCancel) {
            const p = gallery().pill;
            p.setDuplicatesOwner(true);
            if (status.phase !== phase) {
                phase = status.phase;
                eta = createEtaEstimator();
            }
            const left = status.total > 0 ? eta(status.current, status.total) : null;
            p.show({
                text: tr(`Duplikate: ${text}`, `Duplicates: ${text}`),
                detail: detailLine({ eta: left, estimating: status.total > 0 && left == null, failed: status.failed }, tr),
                title: tr("Duplikatsuche läuft im Hintergrund. Ergebnis unter „Duplikate“.", "Duplicate search runs in the background. Results under “Duplicates”."),
                percent: status.total > 0 ? Math.round((status.current / status.total) * 100) : null,
                cancel: onCancel,
                source: "duplicates",
                state: "running",
            });
        },
        end(title, detail) {
            const p = gallery().pill;
            p.setDuplicatesOwner(false);
            phase = null;
            p.done(title, detail);
        },
        hide() {
            const p = gallery().pill;
            phase = null;
            p.setDuplicatesOwner(false);
            p.hide(true);
        },
    };

    function ensureView() {
        view ??= new Module.View({
            invoke: invokeCommand,
            tr,
            formatNumber: (n) => Number(n).toLocaleString(uiLocale()),
            scope,
            thumbnail: (img, file) => {
                const folder = state.currentLibraryFolder;
                const profile = state.currentProfileId;
                Promise.resolve(gallery().requestThumbnail(file.path))
                    .then((url) => {
                        if (url && img.isConnected && folder === state.currentLibraryFolder && profile === state.currentProfileId) img.src = url;
                    })
                    .catch(() => {});
            },
            openGroup: (images, index, onClose) => lightbox().openLightboxGroup(images, index, onClose),
            applySelection,
            pill,
        });
        return view;
    }

    button.addEventListener("click", () => ensureView().open());
    return {
        reset: () => view?.reset(),
        refreshTexts: () => view?.render(),
        setEnabled: (enabled) => {
            button.disabled = !enabled;
        },
    };
}
