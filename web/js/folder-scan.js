// The scan of the open library folder: the command pair with its cancellation, the scanning and cancelled
// states in place of the grid, and the answer handed on to the folder tree and the gallery.
import { SCAN_CANCELLED, findNode } from "./folder-tree-logic.js";

const $ = (id) => document.getElementById(id);

// One block in place of the grid's rows, laid out as plain content rather than as a virtual row.
export function fillGallery(element) {
    const grid = $("galleryGrid");
    if (!grid) return;
    grid.classList.remove("is-virtual");
    grid.style.height = "";
    grid.replaceChildren(element);
}

// tree: { renderFolderTree, selectFolder, reselectByPath } of the folder tree the scan fills.
export function createFolderScan(ctx, tree) {
    const { state, tr, invokeCommand, showToast } = ctx;
    const { renderFolderTree, selectFolder, reselectByPath } = tree;
    const gallery = () => ctx.gallery?.() ?? null;

    let currentScan = null;
    // Counts every scan, so a timing report sees a newer scan even after that one has ended.
    let scanSerial = 0;

    const isCurrent = (handle, path) => currentScan === handle && state.currentLibraryFolder === path;

    function cancelScan() {
        currentScan?.cancel();
    }

    function resetGallery() {
        ctx.hooks.resetMaps?.();
        ctx.hooks.resetDuplicates?.();
        // Drops the grid's rows too: a scroll during the scan would otherwise draw the old folder's rows again.
        gallery()?.clear?.();
        state.galleryData = { images: {}, exifPending: 0 };
        state.shownFiles = [];
        state.folderFiles = [];
        state.selectedFolder = null;
        state.modifiedTimes = new Map();
        $("folderList")?.replaceChildren();
        const root = $("folderRootSticky");
        if (root) root.hidden = true;
        state.selection.clear();
        $("tagCloud")?.replaceChildren();
        const tags = $("tagCloudSection");
        if (tags) tags.hidden = true;
        for (const id of ["analyzeBtn", "selectImagesBtn"]) {
            const el = $(id);
            if (el) el.disabled = true;
        }
    }

    function stateBlock(iconText, title, text) {
        const box = document.createElement("div");
        box.className = "gallery-scan-state";
        if (iconText) {
            const icon = document.createElement("div");
            icon.className = "gallery-scan-icon";
            icon.setAttribute("aria-hidden", "true");
            icon.textContent = iconText;
            box.append(icon);
        }
        const h = document.createElement("h2");
        h.textContent = title;
        const p = document.createElement("p");
        p.textContent = text;
        box.append(h, p);
        return box;
    }

    function showScanning(handle) {
        const box = stateBlock("📂", tr("Ordner wird gescannt …", "Scanning folder…"), tr("Dateien und Vorschauen werden vorbereitet.", "Preparing files and previews."));
        box.classList.add("is-scanning");
        const bar = document.createElement("div");
        bar.className = "gallery-scan-progress";
        bar.setAttribute("role", "progressbar");
        const cancel = document.createElement("button");
        cancel.type = "button";
        cancel.className = "secondary-btn gallery-scan-cancel";
        cancel.textContent = tr("Abbrechen", "Cancel");
        cancel.addEventListener("click", () => handle.cancel());
        box.append(bar, cancel);
        fillGallery(box);
    }

    function showCancelled(path) {
        const box = stateBlock(null, tr("Scan abgebrochen", "Scan cancelled"), tr("Der Ordner bleibt in deiner Bibliothek. Du kannst es erneut versuchen oder einen anderen Ordner wählen.", "The folder stays in your library. You can retry or choose another folder."));
        box.classList.add("is-cancelled");
        const retry = document.createElement("button");
        retry.type = "button";
        retry.className = "primary-btn gallery-scan-retry";
        retry.textContent = tr("Erneut scannen", "Scan again");
        retry.addEventListener("click", () => ctx.library.openLibraryFolder(path));
        const other = document.createElement("button");
        other.type = "button";
        other.className = "secondary-btn gallery-scan-other";
        other.textContent = tr("Anderen Ordner wählen", "Choose another folder");
        other.addEventListener("click", () => ctx.library.chooseLibraryFolder());
        box.append(retry, other);
        fillGallery(box);
        retry.focus();
    }

    function rebuildDerived(data) {
        state.modifiedTimes = new Map();
        state.fileFolders = new Map();
        for (const [folder, files] of Object.entries(data?.images ?? {})) {
            for (const file of files) {
                state.fileFolders.set(file.path, folder);
                if (file.modifiedAt > 0) state.modifiedTimes.set(String(file.path).replace(/^\//, ""), file.modifiedAt);
            }
        }
    }

    async function scanFolder(path, { background = false, preserveFolder = false, afterExif = false } = {}) {
        if (background && currentScan) return false;
        cancelScan();
        const rememberedAtStart = preserveFolder ? state.selectedFolder : null;
        let settle;
        const cancelled = new Promise((resolve) => (settle = resolve));
        const handle = {
            scanId: null,
            cancelled: false,
            loading: true,
            background,
            cancel() {
                if (handle.cancelled) return;
                handle.cancelled = true;
                settle({ error: SCAN_CANCELLED });
                if (handle.scanId !== null) invokeCommand("cancel_directory_scan", { scanId: handle.scanId }).catch((e) => console.warn("Scan cancellation failed:", e));
            },
        };
        currentScan = handle;
        const serial = ++scanSerial;
        console.log("🔍 Scanning directory:", path);
        const started = performance.now();
        if (!background) {
            resetGallery();
            showScanning(handle);
        }
        try {
            const run = (async () => {
                const scanId = await invokeCommand("prepare_directory_scan");
                if (handle.cancelled || !isCurrent(handle, path)) {
                    invokeCommand("cancel_directory_scan", { scanId }).catch((e) => console.warn("Scan cancellation failed:", e));
                    return { error: SCAN_CANCELLED };
                }
                handle.scanId = scanId;
                return { value: await invokeCommand("scan_directory", { path, scanId }) };
            })().catch((error) => ({ error, failed: true }));
            const outcome = await Promise.race([run, cancelled]);
            if (!isCurrent(handle, path)) return false;
            if (handle.cancelled || String(outcome.error) === SCAN_CANCELLED) {
                if (!background) showCancelled(path);
                return false;
            }
            if (outcome.failed) {
                console.error("❌ Error scanning directory:", outcome.error);
                if (background) showToast(`Automatische Aktualisierung fehlgeschlagen: ${outcome.error}`, "error");
                else ctx.library.showGalleryMessage(`Fehler beim Scannen des Ordners: ${outcome.error}`);
                return false;
            }
            handle.loading = false;
            console.log("✅ Directory scanned:", path);
            const data = outcome.value ?? {};
            // A rescan keeps the folder chosen while it ran (a click during a background rescan), not the
            // one shown when it began; a scan in front has reset the choice, so its start stands.
            const remembered = preserveFolder && background ? state.selectedFolder : rememberedAtStart;
            const anchor = background && preserveFolder ? (gallery()?.captureViewportAnchor?.() ?? null) : null;
            state.galleryData = data;
            rebuildDerived(data);
            const analyze = $("analyzeBtn");
            if (analyze) analyze.disabled = false;
            if (!data.folderStructure) console.warn("Missing folderStructure in response");
            renderFolderTree(data.folderStructure ?? null, { preserveExpansion: background && preserveFolder });
            // Taken at the answer, so a selection made while the rescan ran is kept too.
            const previousSelection = background ? [...state.selection] : null;
            state.selection.clear();
            const keep = remembered && findNode(data.folderStructure, remembered) ? remembered : "/";
            selectFolder(keep, { viewportAnchor: anchor, scanned: { basePath: path, background } });
            // A background rescan keeps what the user selected as long as those files still exist.
            if (previousSelection) reselectByPath(previousSelection);
            if (!afterExif && data.exifPending > 0) ctx.hooks.startExifIndexing?.(path, data.exifPending);
            else ctx.hooks.schedulePregeneration?.(path);
            if (!background) {
                const scanEnd = performance.now();
                requestAnimationFrame(() =>
                    requestAnimationFrame(() => {
                        if (state.currentLibraryFolder !== path || serial !== scanSerial) return;
                        const now = performance.now();
                        const files = Object.values(data.images ?? {}).reduce((n, list) => n + list.length, 0);
                        invokeCommand("record_gallery_visible", { files, scanMs: Math.round(scanEnd - started), renderMs: Math.round(now - scanEnd), visibleMs: Math.round(now - started) }).catch(() => {});
                    }),
                );
            }
            return true;
        } finally {
            if (currentScan === handle) currentScan = null;
        }
    }

    return {
        scanFolder,
        cancelScan,
        // The gallery leaves the grid to the scan's progress view meanwhile.
        isScanLoading: () => Boolean(currentScan?.loading && !currentScan.background),
        isScanning: () => currentScan !== null,
    };
}
