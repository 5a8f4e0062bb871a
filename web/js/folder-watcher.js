// The folder watcher: while the window is visible it polls the native watcher and, once changes have settled,
// rescans the open library folder in the background.
import { WATCH_POLL_MS, watcherDue } from "./folder-tree-logic.js";

// scan: the folder scan whose background rescan a change starts.
export function createFolderWatcher(ctx, scan) {
    const { state, tr, invokeCommand, showToast } = ctx;
    const watcher = { generation: 0, timer: null, baseline: 0, latest: 0, reloading: false };

    function stopFolderWatcher() {
        watcher.generation += 1;
        if (watcher.timer !== null) clearInterval(watcher.timer);
        watcher.timer = null;
    }

    async function startFolderWatcher(path) {
        stopFolderWatcher();
        if (!state.platformCapabilities.folderWatcher || path !== state.currentLibraryFolder) return;
        const generation = watcher.generation;
        watcher.baseline = 0;
        watcher.latest = 0;
        let answer;
        try {
            answer = await invokeCommand("start_folder_watcher", { path });
        } catch (error) {
            if (generation === watcher.generation) console.warn("⚠️ Ordner-Watcher konnte nicht gestartet werden:", error);
            return;
        }
        if (generation !== watcher.generation || path !== state.currentLibraryFolder) return;
        watcher.baseline = watcher.latest = Number(answer?.generation) || 0;
        watcher.timer = setInterval(() => poll(generation), WATCH_POLL_MS);
    }

    async function poll(generation) {
        const path = state.currentLibraryFolder;
        if (!path || document.visibilityState !== "visible") return;
        let status;
        try {
            status = await invokeCommand("get_folder_watch_status");
        } catch (error) {
            if (generation === watcher.generation) console.warn("⚠️ Ordner-Watcher-Status nicht verfügbar:", error);
            return;
        }
        if (generation !== watcher.generation || !status?.active || status.path !== state.currentLibraryFolder) return;
        watcher.latest = Math.max(watcher.latest, Number(status.generation) || 0);
        if (watcherDue({ latest: watcher.latest, baseline: watcher.baseline, lastChangeMs: Number(status.lastChangeMs) || 0, now: Date.now() })) reload(watcher.latest, generation);
    }

    async function reload(count, generation) {
        // While another scan runs the baseline stays, so a later poll tries again.
        if (watcher.reloading || scan.isScanning()) return;
        watcher.reloading = true;
        try {
            const path = state.currentLibraryFolder;
            ctx.hooks.clearFolderCaches?.();
            const ok = await scan.scanFolder(path, { background: true, preserveFolder: true });
            if (generation !== watcher.generation || state.currentLibraryFolder !== path) return;
            // A failed reload waits for the next change: retrying on every poll repeats its error toast forever.
            watcher.baseline = count;
            if (ok) showToast(tr("Galerie automatisch aktualisiert.", "Gallery updated automatically."), "success");
        } finally {
            watcher.reloading = false;
        }
    }

    return { startFolderWatcher, stopFolderWatcher };
}
