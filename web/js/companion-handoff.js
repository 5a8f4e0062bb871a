// A Kavra project handed over by the companion app: its folder authorised as a library on the user's choice,
// the library opened and the model shown in the viewer.
import { VIEWER_MODEL_EXTENSIONS } from "./file-kinds.js";

export function createCompanionHandoff({ state, tr, invokeCommand, showToast, askConfirmation, hooks }) {
    async function handleCompanionOpen() {
        if (!state.inShell || !state.handoffReady || state.handoffBusy) return;
        state.handoffBusy = true;
        try {
            await runCompanionHandoff();
        } catch (error) {
            console.error("❌ Kavra-Übergabe fehlgeschlagen:", error);
            showToast(
                tr(`Das Kavra-Projekt konnte nicht in Kestrova geöffnet werden: ${error}`, `The Kavra project could not be opened in Kestrova: ${error}`),
                "error",
                9000,
            );
        } finally {
            state.handoffBusy = false;
        }
    }

    async function dismissCompanion(requestId) {
        try {
            await invokeCommand("dismiss_companion_open_request", { requestId });
        } catch (error) {
            console.warn("⚠️ Kavra-Übergabe konnte nicht verworfen werden:", error);
        }
    }

    async function runCompanionHandoff() {
        let request = await invokeCommand("get_pending_companion_open_request");
        if (!request) return;
        if (!request.authorized) {
            const yes = await askConfirmation(
                tr(
                    `Brenno Studio möchte „${request.fileName}“ in Kestrova anzeigen. Der Ordner „${request.suggestedFolderName}“ ist noch keine autorisierte Bibliothek. Wähle ihn im nächsten Dialog bewusst als Bibliotheksordner aus.`,
                    `Brenno Studio wants to show “${request.fileName}” in Kestrova. The “${request.suggestedFolderName}” folder is not yet an authorized library. Deliberately choose it as a library folder in the next dialog.`,
                ),
            );
            if (!yes) return dismissCompanion(request.requestId);
            const added = await hooks.chooseLibraryFolder?.();
            if (!added) return dismissCompanion(request.requestId);
            const again = await invokeCommand("get_pending_companion_open_request");
            if (!again?.authorized) {
                showToast(
                    tr("Der gewählte Bibliotheksordner enthält das übergebene Kavra-Projekt nicht.", "The selected library folder does not contain the handed-off Kavra project."),
                    "error",
                    9000,
                );
                return dismissCompanion(again?.requestId ?? request.requestId);
            }
            request = again;
        }
        if (!request.basePath || !request.relativePath) return;
        if (state.currentLibraryFolder !== request.basePath) {
            const opened = await hooks.openLibraryFolder?.(request.basePath);
            if (!opened) return;
        }
        const wanted = String(request.relativePath).replace(/^\//, "");
        const file = Object.values(state.galleryData?.images ?? {})
            .flat()
            .find((f) => String(f.path).replace(/^\//, "") === wanted);
        const ext = String(file?.fileExtension ?? "").toLowerCase();
        if (!file || !VIEWER_MODEL_EXTENSIONS.has(ext) || !hooks.openModelViewer) {
            showToast(tr(`„${request.fileName}“ wurde in der Bibliothek nicht gefunden.`, `“${request.fileName}” was not found in the library.`), "error", 8000);
            return;
        }
        await hooks.openModelViewer(file);
    }

    return { handleCompanionOpen };
}
