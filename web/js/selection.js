// The gallery's one click handler, the selection and its mode, the floating batch bar and batch tagging.
// The selection holds paths in the order they were added; the last one is the anchor of a range.
import { relativePath } from "./analysis-logic.js";
import { isArchiveEntry, isVideoEntry, isViewerModelEntry } from "./file-kinds.js";
import { batchFigures, batchTagEntries, isPlainImage, rangeIndexes, splitTagAnswer } from "./selection-logic.js";

export function createSelection(deps) {
    const { state, tr, invokeCommand, showToast, hooks, promptText } = deps;
    const doc = deps.doc ?? document;
    const $ = (id) => doc.getElementById(id);
    let bar = null;

    const inMode = () => $("selectImagesBtn")?.classList.contains("active") === true;

    function setMode(on) {
        const button = $("selectImagesBtn");
        doc.body.classList.toggle("selection-mode", on);
        if (!button) return;
        button.classList.toggle("active", on);
        button.setAttribute("aria-pressed", on ? "true" : "false");
        button.textContent = on ? tr("✕ Fertig", "✕ Done") : tr("✓ Auswählen", "✓ Select");
    }

    function refreshTiles() {
        for (const tile of doc.querySelectorAll("#galleryGrid .gallery-item")) {
            const file = state.shownFiles[Number(tile.dataset.index)];
            tile.classList.toggle("selected", Boolean(file && state.selection.has(file.path)));
        }
        updateBatchBar();
    }

    function toggleSelection(index, range = false) {
        const file = state.shownFiles[index];
        if (!file) return;
        if (!inMode()) setMode(true);
        const paths = [...state.selection];
        const anchorPath = paths[paths.length - 1];
        const anchor = anchorPath === undefined ? -1 : state.shownFiles.findIndex((f) => f.path === anchorPath);
        if (range && anchor >= 0) {
            for (const i of rangeIndexes(anchor, index)) {
                const p = state.shownFiles[i]?.path;
                if (p === undefined || i === anchor) continue;
                state.selection.delete(p);
                state.selection.add(p);
            }
            // The clicked tile becomes the anchor.
            state.selection.delete(file.path);
            state.selection.add(file.path);
        } else if (state.selection.has(file.path)) state.selection.delete(file.path);
        else state.selection.add(file.path);
        refreshTiles();
    }

    function clearSelection() {
        state.selection.clear();
        setMode(false);
        refreshTiles();
    }

    function toggleSelectionMode() {
        if (inMode()) clearSelection();
        else {
            setMode(true);
            refreshTiles();
        }
    }

    function selectByPaths(paths) {
        const wanted = new Set([...(paths ?? [])].map(relativePath));
        state.selection = new Set(state.shownFiles.filter((f) => wanted.has(relativePath(f.path))).map((f) => f.path));
        refreshTiles();
    }

    const selectedFiles = () => (state.selection.size === 0 ? [] : state.shownFiles.filter((f) => state.selection.has(f.path)));

    function openFile(file, index) {
        if (isViewerModelEntry(file) && hooks.openModelViewer) return hooks.openModelViewer(file);
        if (isVideoEntry(file)) return deps.lightbox().openLightbox(index);
        if (isArchiveEntry(file)) return deps.external.openExternally(file);
        return deps.external.openInDefaultApp(file);
    }

    function onGridClick(event) {
        if (event.button !== 0) return;
        if (event.target.closest("[data-show-all-formats]")) {
            hooks.showAllFormats?.();
            return;
        }
        const tile = event.target.closest(".gallery-item");
        const index = Number(tile?.dataset.index);
        const file = Number.isInteger(index) ? state.shownFiles[index] : null;
        if (!file) return;
        const modified = event.metaKey || event.ctrlKey || event.shiftKey;
        const action = event.target.closest("[data-action]")?.dataset.action;
        if (action) {
            event.preventDefault();
            if (action === "review") return hooks.reviewImage?.(file);
            if (action === "finder") return deps.external.revealInFinder(file);
            if (action === "system-open") return deps.external.openExternally(file);
            if (action === "play") {
                if (inMode() || modified) return toggleSelection(index, event.shiftKey);
                clearSelection();
                return deps.lightbox().openLightbox(index);
            }
        }
        if (inMode() || modified) return toggleSelection(index, event.shiftKey);
        if (!isPlainImage(file)) {
            clearSelection();
            return openFile(file, index);
        }
        if (state.selection.size > 0 && !state.selection.has(file.path)) {
            clearSelection();
            return deps.lightbox().openLightbox(index);
        }
        if (state.selection.has(file.path)) return toggleSelection(index, false);
        deps.lightbox().openLightbox(index);
    }

    // ---- batch bar ------------------------------------------------------------------------------------

    function barButton(id, className, onClick) {
        const b = doc.createElement("button");
        b.type = "button";
        b.id = id;
        b.className = className;
        b.addEventListener("click", onClick);
        return b;
    }

    function buildBar() {
        bar = doc.createElement("div");
        bar.className = "batch-toolbar";
        bar.setAttribute("role", "toolbar");
        const info = doc.createElement("span");
        info.id = "batchInfo";
        info.className = "batch-info";
        bar.append(
            info,
            barButton("batchDeselectBtn", "secondary-btn", clearSelection),
            barButton("batchAnalyzeBtn", "secondary-btn", analyzeSelection),
            barButton("batchReviewBtn", "secondary-btn", () => hooks.openReviewQueue?.(selectedFiles())),
            barButton("batchApplyDraftsBtn", "secondary-btn", () => hooks.applySelectedDrafts?.()),
            barButton("batchExportBtn", "secondary-btn", () => hooks.openSelectionExport?.()),
            barButton("batchTagBtn", "secondary-btn", batchTag),
        );
        doc.body.append(bar);
    }

    function updateBatchBar() {
        if (!bar) return;
        const running = hooks.isAnalysisRunning?.() === true;
        const f = batchFigures(selectedFiles(), { canWriteMetadata: state.platformCapabilities?.metadataWrite !== false });
        bar.classList.toggle("visible", state.selection.size > 0);
        $("batchInfo").textContent =
            f.drafts > 0 ? tr(`${state.selection.size} ausgewählt · ${f.drafts} Entwürfe`, `${state.selection.size} selected · ${f.drafts} drafts`) : tr(`${state.selection.size} ausgewählt`, `${state.selection.size} selected`);
        $("batchDeselectBtn").textContent = tr("Abbrechen", "Cancel");
        const analyze = $("batchAnalyzeBtn");
        analyze.textContent = tr("Analysieren", "Analyze");
        analyze.disabled = running || f.images === 0;
        analyze.className = f.review === 0 ? "primary-btn" : "secondary-btn";
        const review = $("batchReviewBtn");
        review.textContent = tr(`✓ ${f.review} prüfen`, `✓ Review ${f.review}`);
        review.disabled = f.review === 0 || running;
        review.className = f.review > 0 ? "primary-btn" : "secondary-btn";
        const apply = $("batchApplyDraftsBtn");
        apply.textContent = tr(`✓ ${f.drafts} übernehmen`, `✓ Apply ${f.drafts}`);
        apply.hidden = f.drafts === 0;
        apply.disabled = f.drafts === 0;
        const exporting = $("batchExportBtn");
        exporting.textContent = tr("Exportieren…", "Export…");
        exporting.disabled = f.exportable === 0 || typeof hooks.openSelectionExport !== "function";
        const tag = $("batchTagBtn");
        tag.textContent = "Tags";
        tag.disabled = f.images === 0;
        hooks.renderReviewButton?.();
    }

    function analyzeSelection() {
        if (!state.inShell || state.selection.size === 0) return;
        const paths = [...new Set(selectedFiles().filter(isPlainImage).map((f) => relativePath(f.path)))];
        if (paths.length === 0) {
            showToast(tr("Die Auswahl enthält keine analysierbaren Bilder.", "The selection contains no analyzable images."), "error");
            return;
        }
        hooks.openAnalysisStart?.(paths);
    }

    // The page's copies change only after the save succeeded, so a failure leaves every tile as it was.
    async function batchTag() {
        const n = state.selection.size;
        const answer = await promptText(tr(`Tags für ${n} Bilder hinzufügen (kommagetrennt):`, `Add tags to ${n} images (comma-separated):`), "", { tr, doc });
        const added = splitTagAnswer(answer);
        if (added.length === 0 || !state.inShell || !state.currentLibraryFolder) return;
        const files = selectedFiles().filter(isPlainImage);
        const entries = batchTagEntries(files, added, deps.uiLocale?.());
        try {
            await invokeCommand("save_tags", { basePath: state.currentLibraryFolder, cacheData: entries });
        } catch (error) {
            showToast(tr(`Tags konnten nicht gespeichert werden: ${error}`, `Could not save tags: ${error}`), "error", 8000);
            return;
        }
        for (const f of files) f.tags = entries[relativePath(f.path)].tags;
        hooks.rebuildTagCloud?.();
        hooks.renderGallery?.();
        showToast(tr(`Tags zu ${Object.keys(entries).length} Bildern hinzugefügt.`, `Tags added to ${Object.keys(entries).length} images.`));
    }

    function wire() {
        buildBar();
        $("galleryGrid")?.addEventListener("click", onGridClick);
        $("selectImagesBtn")?.addEventListener("click", toggleSelectionMode);
        setMode(false);
        updateBatchBar();
    }

    function afterRender() {
        if (state.selection.size > 0) {
            const shown = new Set(state.shownFiles.map((f) => f.path));
            for (const p of [...state.selection]) if (!shown.has(p)) state.selection.delete(p);
        }
        refreshTiles();
    }

    return { wire, afterRender, toggleSelection, clearSelection, toggleSelectionMode, selectByPaths, updateBatchBar, refreshTiles };
}
