// The picture import dialog: choose a destination folder (it becomes a library folder), pick pictures in
// the desktop file picker, follow the copies, cancel if needed. Copies already made stay.
const POLL_MS = 500;

export function installPhotosImport({ state, tr, invokeCommand, hooks }) {
    const button = document.getElementById("photosImportBtn");
    if (!button) return null;
    let open = false;

    function show() {
        if (open) return;
        open = true;
        let importing = false;
        let cancelling = false;
        let timer = null;
        let polling = false;

        const dialog = document.createElement("dialog");
        dialog.className = "apple-photos-import-dialog";
        dialog.setAttribute("aria-labelledby", "applePhotosImportHeading");
        const heading = document.createElement("h2");
        heading.id = "applePhotosImportHeading";
        heading.textContent = tr("Bilder importieren", "Import pictures");
        const intro = document.createElement("p");
        intro.textContent = tr(
            "Wähle zuerst einen Zielordner und danach die Bilder. Kestrova speichert zusätzliche Kopien in diesem Ordner. Die Originale bleiben unverändert.",
            "First choose a destination folder, then select the pictures. Kestrova saves additional copies in that folder. Your originals stay unchanged.",
        );
        const status = document.createElement("p");
        status.className = "photos-import-status";
        status.setAttribute("aria-live", "polite");
        const result = document.createElement("p");
        result.className = "photos-import-result";
        result.style.whiteSpace = "pre-line";
        const choose = document.createElement("button");
        choose.type = "button";
        choose.className = "primary-btn photos-import-choose";
        choose.textContent = tr("Zielordner wählen …", "Choose destination folder…");
        const close = document.createElement("button");
        close.type = "button";
        close.className = "secondary-btn photos-import-close";
        close.textContent = tr("Schließen", "Close");
        const actions = document.createElement("div");
        actions.className = "dialog-actions";
        actions.append(choose, close);
        dialog.append(heading, intro, status, result, actions);
        document.body.append(dialog);
        dialog.showModal();

        const counts = (p) =>
            `${tr("Importiert", "Imported")}: ${p.imported} / ${p.total} · ${tr("Fehlgeschlagen", "Failed")}: ${p.failed}`;
        const stopPolling = () => {
            clearTimeout(timer);
            timer = null;
        };
        function poll() {
            timer = setTimeout(async () => {
                if (!importing) return;
                if (!polling) {
                    polling = true;
                    try {
                        const p = await invokeCommand("apple_photos_progress", {});
                        if (importing && !cancelling && p?.running && p.total > 0 && !close.disabled) status.textContent = counts(p);
                    } catch (error) {
                        console.warn("Photos import progress:", error);
                    } finally {
                        polling = false;
                    }
                }
                if (importing) poll();
            }, POLL_MS);
        }
        function finish() {
            importing = false;
            stopPolling();
            choose.remove();
            close.disabled = false;
            close.textContent = tr("Schließen", "Close");
        }
        function dismiss() {
            if (importing) {
                if (cancelling) return;
                cancelling = true;
                close.disabled = true;
                status.textContent = tr("Import wird abgebrochen. Fertige Kopien bleiben erhalten.", "Cancelling import. Completed copies are kept.");
                invokeCommand("cancel_apple_photos_import", {}).catch((error) => {
                    result.textContent = String(error);
                    cancelling = false;
                    close.disabled = false;
                });
                return;
            }
            stopPolling();
            dialog.close();
            dialog.remove();
            open = false;
        }
        dialog.addEventListener("cancel", (event) => {
            event.preventDefault();
            dismiss();
        });
        close.addEventListener("click", dismiss);

        (async () => {
            try {
                const available = await invokeCommand("apple_photos_available", {});
                if (!available) {
                    choose.hidden = true;
                    status.textContent = tr("Der Import benötigt eine Dateiauswahl des Desktops.", "Picture import needs a desktop file picker.");
                }
            } catch (error) {
                choose.hidden = true;
                result.textContent = String(error);
            }
        })();

        choose.addEventListener("click", async () => {
            if (importing) return;
            choose.disabled = close.disabled = true;
            const folder = await hooks.chooseLibraryFolder?.(null, { scan: false });
            close.disabled = false;
            if (!folder) {
                choose.disabled = false;
                return;
            }
            importing = true;
            close.textContent = tr("Abbrechen", "Cancel");
            status.textContent = tr("Bilder auswählen …", "Select pictures…");
            poll();
            try {
                const p = await invokeCommand("import_apple_photos", { path: folder });
                finish();
                status.textContent = counts(p);
                const lines = [
                    p.cancelled
                        ? tr("Abgebrochen. Bereits importierte Bilder bleiben im Zielordner.", "Cancelled. Already imported pictures remain in the destination folder.")
                        : tr("Import abgeschlossen. Wiederholte Importe erzeugen weitere Kopien mit neuen Dateinamen.", "Import complete. Repeated imports create additional copies with new filenames."),
                    ...(p.errors ?? []),
                ];
                result.textContent = lines.join("\n");
                const stillLibrary = (state.libraryState?.folders ?? []).some((f) => (f?.path ?? f) === folder);
                if (p.imported > 0 && stillLibrary) await hooks.openLibraryFolder?.(folder);
            } catch (error) {
                finish();
                result.textContent = String(error);
            }
        })();
    }

    button.addEventListener("click", show);
    return {
        // The shell on Linux offers the import; the plain browser has no picker.
        setAvailable: (platform) => {
            button.hidden = !(state.inShell && platform === "linux");
        },
    };
}
