// The page's one road to changing original image files: the expert warning, the preflight, the final
// confirmation, the write with the preflight's revisions, and the undo through the last backup run. Copies
// beside the originals need none of it. Consent bodies hold fixed texts and numbers only; file names and
// error texts reach the caller, which shows them as text.

// deps: { tr, state, invokeCommand, showConsentDialog, showToast, readProfileSetting, doc }
export function createMetadataWrites(deps) {
    const { tr } = deps;
    const doc = deps.doc ?? document;
    let lastBackupRun = null;

    const folder = () => deps.state.currentLibraryFolder || "";
    const count = (n) => String(Number(n) || 0);

    function rememberRun(answer) {
        if (answer && typeof answer.backupRun === "string" && answer.backupRun) lastBackupRun = answer.backupRun;
        const undo = doc.getElementById("metadataUndoBtn");
        if (undo) undo.hidden = !lastBackupRun;
    }

    function confirmExpertMetadataWrite() {
        if (deps.readProfileSetting("expertMetadataWarningDisabled") === "1") return Promise.resolve(true);
        const body =
            `<p><strong>${tr("Der empfohlene sichere Weg ist eine neue Bildkopie.", "The recommended safe path is a new image copy.")}</strong> ` +
            `${tr("Du hast stattdessen das Einbetten in Originaldateien gewählt.", "You selected embedding into original files instead.")}</p><ul>` +
            `<li>${tr("Beschreibungen, OCR-Text oder Bewertungen können vorhandene Werte ersetzen.", "Descriptions, OCR text or ratings may replace existing values.")}</li>` +
            `<li>${tr("Unbekannte Hersteller- und Programm-Metadaten können sich zwischen Formaten unterschiedlich verhalten.", "Unknown camera and application metadata can behave differently between formats.")}</li>` +
            `<li>${tr(
                "Kestrova prüft den Dateistand und legt vor jeder Änderung eine interne Rückrollkopie an. Sie ersetzt kein unabhängiges Backup.",
                "Kestrova checks file revisions and creates an internal rollback copy before every change. It is not a substitute for an independent backup.",
            )}</li></ul>`;
        return deps.showConsentDialog(
            tr("⚠️ EXPERTENFUNKTION: Originaldateien werden verändert", "⚠️ EXPERT FEATURE: original files will be modified"),
            body,
            tr("Risiko verstanden · Vorprüfung öffnen", "I understand the risk · open preflight"),
            tr("Sichere Kopie verwenden", "Use safe copy"),
            null,
            true,
        );
    }

    function confirmFinalPreflight(items, conflicts, keywords, skipped) {
        const body =
            `<p>${tr(`<strong>${count(items)} Originaldatei(en)</strong> sind zum Schreiben vorgesehen.`, `<strong>${count(items)} original file(s)</strong> are scheduled for writing.`)}</p><ul>` +
            `<li>${tr(`${count(conflicts)} Datei(en) enthalten abweichende Beschreibungs-, OCR- oder Bewertungswerte, die ersetzt würden.`, `${count(conflicts)} file(s) contain differing description, OCR or rating values that would be replaced.`)}</li>` +
            `<li>${tr(`${count(keywords)} vorhandene Stichwörter bleiben erhalten; neue werden ergänzt.`, `${count(keywords)} existing keywords are preserved; new ones are added.`)}</li>` +
            `<li>${tr(`${count(skipped)} Datei(en) werden wegen Fehlern oder nicht freigegebenem Format übersprungen.`, `${count(skipped)} file(s) will be skipped due to errors or an unsupported format.`)}</li>` +
            `<li>${tr(
                "Vor jeder tatsächlichen Änderung wird eine interne Rückrollkopie angelegt; sie ist kein unabhängiges Backup.",
                "An internal rollback copy is created before each actual change; it is not an independent backup.",
            )}</li></ul>`;
        return deps.showConsentDialog(
            tr("Letzte Vorprüfung vor dem Original-Schreibzugriff", "Final preflight before writing originals"),
            body,
            tr("Originale jetzt verändern", "Modify originals now"),
            tr("Abbrechen", "Cancel"),
            null,
            true,
        );
    }

    const conflicting = (item) => item.descriptionConflict || item.altTextConflict || item.ocrConflict || item.ratingConflict;

    async function writeMetadataToOriginals(metadataMap) {
        if (!(await confirmExpertMetadataWrite())) return undefined;
        const basePath = folder();
        const preflight = await deps.invokeCommand("preflight_metadata_write", { basePath, metadataMap });
        const items = Array.isArray(preflight?.items) ? preflight.items : [];
        const errors = Array.isArray(preflight?.errors) ? preflight.errors : [];
        if (items.length === 0) {
            const texts = errors.slice(0, 3).map((e) => String(e.errorMessage ?? ""));
            throw new Error(texts.length ? texts.join("\n") : tr("Keine freigegebene Bilddatei konnte vorgeprüft werden.", "No supported image could be preflighted."));
        }
        const conflicts = items.filter(conflicting).length;
        const keywords = items.reduce((sum, item) => sum + (Number(item.existingKeywordCount) || 0), 0);
        if (!(await confirmFinalPreflight(items.length, conflicts, keywords, errors.length))) return undefined;
        const expectedRevisions = {};
        const reduced = {};
        for (const item of items) {
            expectedRevisions[item.imagePath] = item.revision;
            reduced[item.imagePath] = metadataMap[item.imagePath];
        }
        const answer = await deps.invokeCommand("write_metadata_expert", { basePath, metadataMap: reduced, expectedRevisions });
        if (!answer || !(answer.successCount > 0)) {
            throw new Error(answer?.errors?.[0]?.errorMessage || tr("Die Originaldatei konnte nicht geändert werden.", "The original file could not be modified."));
        }
        rememberRun(answer);
        return answer;
    }

    function exportMetadataCopies(metadataMap) {
        return deps.invokeCommand("export_metadata_copies", { basePath: folder(), metadataMap });
    }

    async function undoLastMetadataWrite() {
        const basePath = folder();
        if (!lastBackupRun || !basePath) return;
        const yes = await deps.showConsentDialog(
            tr("Letzten Original-Schreibvorgang rückgängig machen?", "Undo the last original write?"),
            tr(
                "Die unmittelbar vor dem Schreibvorgang gesicherten Originalstände werden wiederhergestellt. Der jetzige Stand wird zuvor erneut gesichert.",
                "The original states saved immediately before the write will be restored. The current state is backed up again first.",
            ),
            tr("Sicherung wiederherstellen", "Restore backup"),
            tr("Abbrechen", "Cancel"),
            null,
            true,
        );
        if (!yes) return;
        let answer;
        try {
            answer = await deps.invokeCommand("restore_metadata_backup_run", { basePath, backupRun: lastBackupRun });
        } catch (error) {
            const message = error?.message ?? String(error);
            deps.showToast(tr(`Wiederherstellung fehlgeschlagen: ${message}`, `Restore failed: ${message}`), "error");
            return;
        }
        rememberRun(answer);
        const n = Number(answer?.successCount) || 0;
        const k = Number(answer?.errorCount) || 0;
        const failed = k > 0 ? tr(` · ${k} Fehler`, ` · ${k} errors`) : "";
        deps.showToast(tr(`${n} Originaldatei(en) wiederhergestellt${failed}.`, `${n} original file(s) restored${failed}.`), k > 0 ? "error" : "success");
    }

    return {
        confirmExpertMetadataWrite,
        writeMetadataToOriginals,
        exportMetadataCopies,
        undoLastMetadataWrite,
        lastBackupRun: () => lastBackupRun,
    };
}
