// Handing files to the desktop: default application, chosen application, companion, file manager; the
// external-open menu and the fallback shown when no default application exists.
import {
    defaultOpenLabel,
    isKavraEditableEntry,
    isMissingDefaultAppError,
    isViewerModelEntry,
    revealLabel,
    stripLeadingSlash,
} from "./file-kinds.js";

// `page`: { tr, state, invokeCommand, showToast, refreshCompanion, modelViewer }
export function createExternalOpen(page, doc = document) {
    const { tr, state } = page;
    let menuOpen = false;

    const ready = (entry) => entry && state.inShell && state.currentLibraryFolder;
    const args = (entry) => ({ basePath: state.currentLibraryFolder, filePath: stripLeadingSlash(entry.path) });
    const viewerOnThis = (entry) => page.modelViewer?.isOpenOn?.(entry) === true;
    const internalLabel = (entry) => (viewerOnThis(entry) ? tr("Zurück zum Kestrova-Viewer", "Return to Kestrova viewer") : tr("In Kestrova öffnen", "Open in Kestrova"));
    const nameOf = (entry) => entry.name || entry.path || "";

    async function run(entry, choice) {
        if (choice === "default") return openInDefaultApp(entry);
        if (choice === "kavra") return openInKavraStudio(entry);
        if (choice === "choose") return openWithChosenApp(entry);
        if (choice === "reveal") return revealInFinder(entry);
        if (choice === "internal") return page.modelViewer?.open?.(entry);
        if (choice === "return-to-viewer") return page.modelViewer?.focus?.();
    }

    async function openInDefaultApp(entry) {
        if (!ready(entry)) return;
        try {
            await page.invokeCommand("open_file_default", args(entry));
        } catch (error) {
            if (isMissingDefaultAppError(error)) return run(entry, await showSystemViewerFallback(entry));
            page.showToast(tr(`Datei konnte nicht geöffnet werden: ${error}`, `File could not be opened: ${error}`), "error");
        }
    }

    async function openWithChosenApp(entry) {
        if (!ready(entry)) return;
        try {
            await page.invokeCommand("open_file_with_application_dialog", { ...args(entry), dialogTitle: tr("Programm zum Öffnen auswählen", "Choose an app to open the file") });
        } catch (error) {
            page.showToast(tr(`Datei konnte nicht mit der ausgewählten App geöffnet werden: ${error}`, `File could not be opened with the selected app: ${error}`), "error");
        }
    }

    async function openInKavraStudio(entry) {
        if (!ready(entry) || !isKavraEditableEntry(entry, state.companionStatus)) return;
        try {
            await page.invokeCommand("open_file_in_kavra_studio", args(entry));
        } catch (error) {
            page.showToast(tr(`Datei konnte nicht in Brenno Studio geöffnet werden: ${error}`, `File could not be opened in Brenno Studio: ${error}`), "error");
        }
    }

    async function revealInFinder(entry) {
        if (!ready(entry)) return;
        try {
            await page.invokeCommand("show_in_finder", args(entry));
        } catch (error) {
            page.showToast(tr(`Datei konnte nicht angezeigt werden: ${error}`, `File could not be revealed: ${error}`), "error");
        }
    }

    // One open dialog: buttons in Tab order, the focused one, and what each resolves with.
    function runDialog(modal, buttons, focus, answers) {
        const before = doc.activeElement;
        return new Promise((resolve) => {
            const visible = () => buttons.filter((b) => !b.hidden);
            const finish = (value) => {
                modal.classList.remove("active");
                modal.hidden = true;
                doc.removeEventListener("keydown", onKey, true);
                modal.removeEventListener("click", onClick);
                before?.focus?.({ preventScroll: true });
                resolve(value);
            };
            // Capturing, so Escape closes only this dialog and not the lightbox behind it.
            const onKey = (event) => {
                if (event.key === "Escape") {
                    event.preventDefault();
                    event.stopImmediatePropagation();
                    finish(null);
                    return;
                }
                if (event.key !== "Tab") return;
                const list = visible();
                const first = list[0];
                const last = list[list.length - 1];
                if (!event.shiftKey && doc.activeElement === last) {
                    event.preventDefault();
                    first.focus();
                } else if (event.shiftKey && doc.activeElement === first) {
                    event.preventDefault();
                    last.focus();
                }
            };
            const onClick = (event) => {
                if (event.target === modal) return finish(null);
                const button = event.target.closest("button");
                if (button && answers.has(button)) finish(answers.get(button));
            };
            doc.addEventListener("keydown", onKey, true);
            modal.addEventListener("click", onClick);
            modal.hidden = false;
            modal.classList.add("active");
            focus.focus({ preventScroll: true });
        });
    }

    const byId = (id) => doc.getElementById(id);
    const canChoose = () => ["macos", "linux"].includes(state.platformCapabilities.platform);

    async function showExternalOpenMenu(entry) {
        const modal = byId("externalOpenMenuModal");
        if (!modal || menuOpen) return null;
        menuOpen = true;
        byId("externalOpenMenuTitle").textContent = tr("Extern öffnen", "Open externally");
        byId("externalOpenMenuBody").textContent = tr(`Wie möchtest du „${nameOf(entry)}“ öffnen?`, `How would you like to open “${nameOf(entry)}”?`);
        const [def, kavra, choose, reveal, internal, cancel] = ["Default", "Kavra", "Choose", "Reveal", "Internal", "Cancel"].map((n) => byId(`externalOpenMenu${n}Btn`));
        def.textContent = defaultOpenLabel(tr, entry);
        kavra.textContent = tr("In Brenno Studio bearbeiten", "Edit in Brenno Studio");
        kavra.hidden = !isKavraEditableEntry(entry, state.companionStatus);
        choose.textContent = tr("Andere App auswählen …", "Choose another app…");
        choose.hidden = !canChoose();
        reveal.textContent = revealLabel(tr);
        reveal.hidden = !state.platformCapabilities.revealInFileManager;
        internal.textContent = internalLabel(entry);
        internal.hidden = !isViewerModelEntry(entry);
        cancel.textContent = tr("Abbrechen", "Cancel");
        const answers = new Map([
            [def, "default"],
            [kavra, "kavra"],
            [choose, "choose"],
            [reveal, "reveal"],
            [internal, viewerOnThis(entry) ? "return-to-viewer" : "internal"],
            [cancel, null],
        ]);
        try {
            return await runDialog(modal, [def, kavra, choose, reveal, internal, cancel], def, answers);
        } finally {
            menuOpen = false;
        }
    }

    function showSystemViewerFallback(entry) {
        const modal = byId("systemViewerFallbackModal");
        if (!modal) return Promise.resolve(null);
        const viewer = isViewerModelEntry(entry);
        byId("systemViewerFallbackTitle").textContent = tr("Kein Standardprogramm verfügbar", "No default app available");
        byId("systemViewerFallbackBody").textContent = tr(`Für „${nameOf(entry)}“ ist kein passendes Standardprogramm registriert.`, `No suitable default app is registered for “${nameOf(entry)}”.`);
        byId("systemViewerFallbackDetail").textContent = viewer
            ? tr("Die Datei kann weiterhin direkt im Kestrova-Viewer angezeigt werden.", "The file can still be viewed directly in the Kestrova viewer.")
            : tr("Kestrova bietet für dieses Format derzeit keine interne Großansicht.", "Kestrova does not currently provide an internal full-size view for this format.");
        const [cancel, reveal, internal] = ["Cancel", "Reveal", "Internal"].map((n) => byId(`systemViewerFallback${n}Btn`));
        cancel.textContent = tr("Abbrechen", "Cancel");
        reveal.textContent = revealLabel(tr);
        reveal.hidden = !state.platformCapabilities.revealInFileManager;
        internal.textContent = internalLabel(entry);
        internal.hidden = !viewer;
        const focus = !internal.hidden ? internal : !reveal.hidden ? reveal : cancel;
        const answers = new Map([
            [cancel, null],
            [reveal, "reveal"],
            [internal, viewerOnThis(entry) ? "return-to-viewer" : "internal"],
        ]);
        return runDialog(modal, [cancel, reveal, internal], focus, answers);
    }

    async function openExternally(entry) {
        if (!entry) return;
        await page.refreshCompanion?.();
        return run(entry, await showExternalOpenMenu(entry));
    }

    return { openInDefaultApp, openWithChosenApp, openInKavraStudio, revealInFinder, openExternally, showExternalOpenMenu, showSystemViewerFallback };
}
