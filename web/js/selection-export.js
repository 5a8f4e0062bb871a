// Exports of a selection: the chooser between metadata copies and web texts, and the web-text export dialog
// (CSV, JSON, or web texts embedded as image metadata).
import { relativePath } from "./analysis-logic.js";
import { isEmbeddable } from "./review-logic.js";
import { isPlainImage, webTextMetadataMap } from "./selection-logic.js";
import { modalFrame } from "./text-prompt.js";

export function createSelectionExport(deps) {
    const { state, tr, invokeCommand, showToast, hooks } = deps;
    const doc = deps.doc ?? document;

    const el = (tag, className, text) => {
        const node = doc.createElement(tag);
        if (className) node.className = className;
        if (text !== undefined) node.textContent = text;
        return node;
    };
    const countLine = (n) => (n === 1 ? tr("1 ausgewähltes Bild", "1 selected image") : tr(`${n} ausgewählte Bilder`, `${n} selected images`));
    const selectedImages = () => state.shownFiles.filter((f) => state.selection.has(f.path) && isPlainImage(f));
    const hasApplied = (f) => (Array.isArray(f.tags) && f.tags.length > 0) || Boolean(f.description) || Boolean(f.text);

    function openSelectionExport() {
        const images = selectedImages();
        const copies = state.platformCapabilities?.metadataWrite === false ? [] : images.filter((f) => isEmbeddable(f) && hasApplied(f));
        const texts = images.filter((f) => f.marketing && typeof f.marketing === "object");
        if (copies.length === 0 && texts.length === 0) return;
        const { backdrop, box } = modalFrame(doc, "selection-export-dialog");
        const close = () => backdrop.remove();
        box.append(
            el("h2", "modal-title", tr("Auswahl exportieren", "Export selection")),
            el("p", "settings-hint", tr("Exportiert werden nur übernommene Inhalte. Offene Entwürfe bleiben unberührt.", "Only applied content is exported. Pending drafts remain untouched.")),
        );
        const choice = (title, hint, files, run) => {
            const button = el("button", "secondary-btn selection-export-choice");
            button.type = "button";
            button.disabled = files.length === 0;
            button.append(el("strong", "", title), el("span", "settings-hint", hint), el("span", "selection-export-count", countLine(files.length)));
            button.addEventListener("click", () => {
                close();
                run(files);
            });
            return button;
        };
        box.append(
            choice(tr("Bildkopien mit Metadaten", "Image copies with metadata"), tr("Stichwörter, Beschreibung und erkannter Text in neuen Bildkopien.", "Keywords, description and recognized text in new image copies."), copies, (files) =>
                hooks.openSelectionMetadata?.(files),
            ),
            choice(tr("Web-Texte und Content", "Web copy and content"), tr("Professionelle Inhalte als CSV, JSON oder Bildmetadaten exportieren.", "Export professional content as CSV, JSON or image metadata."), texts, (files) =>
                openWebTextExport(files.map((f) => relativePath(f.path))),
            ),
        );
        const actions = el("div", "modal-actions");
        const cancel = el("button", "secondary-btn", tr("Abbrechen", "Cancel"));
        cancel.type = "button";
        cancel.addEventListener("click", close);
        actions.append(cancel);
        box.append(actions);
        backdrop.addEventListener("click", (event) => {
            if (event.target === backdrop) close();
        });
        doc.body.append(backdrop);
    }

    const FORMATS = [
        ["csv", "CSV", ["Für Tabellen, Redaktionspläne und CMS-Importe.", "For spreadsheets, editorial plans and CMS imports."]],
        ["json", "JSON", ["Strukturierter Export inklusive Status und Bearbeitungsverlauf.", "Structured export including status and revision history."]],
        ["metadata-copy", ["Neue CMS-fertige Bildkopien (empfohlen)", "New CMS-ready image copies (recommended)"], null],
        ["metadata-original", ["Experte: in Originale einbetten", "Expert: embed into originals"], null],
    ];

    function openWebTextExport(paths = null) {
        const list = paths?.length
            ? [...new Set(paths.map(relativePath))]
            : [...new Set((state.selection.size ? selectedImages() : state.shownFiles.filter(isPlainImage)).map((f) => relativePath(f.path)))];
        if (list.length === 0) {
            showToast(tr("Keine exportierbaren Bilder im gewählten Umfang.", "No exportable images in the selected scope."), "error");
            return;
        }
        const { backdrop, box } = modalFrame(doc, "marketing-export-modal");
        backdrop.id = "marketingExportModal";
        const head = el("div", "modal-head");
        const close = () => backdrop.remove();
        const closeBtn = el("button", "modal-close", "×");
        closeBtn.type = "button";
        closeBtn.id = "marketingExportCloseBtn";
        closeBtn.setAttribute("aria-label", tr("Schließen", "Close"));
        closeBtn.addEventListener("click", close);
        const titles = el("div");
        titles.append(el("div", "modal-kicker", tr("Übergabe", "Handoff")), el("h2", "modal-title", tr("Professionelle Inhalte exportieren", "Export professional content")));
        head.append(titles, closeBtn);
        const scope = el("p", "settings-hint", state.selection.size && !paths?.length ? tr(`${list.length} ausgewählte Bilder`, `${list.length} selected images`) : paths?.length ? countLine(list.length) : tr(`${list.length} Bilder in der aktuellen Ansicht`, `${list.length} images in the current view`));
        scope.id = "marketingExportScope";
        const formats = el("div", "marketing-export-formats");
        for (const [value, label, hint] of FORMATS) {
            const row = el("label", `settings-check${value === "metadata-original" ? " settings-check-danger" : ""}`);
            const radio = doc.createElement("input");
            radio.type = "radio";
            radio.name = "marketingExportFormat";
            radio.value = value;
            radio.checked = value === "csv";
            row.append(radio, el("span", "", Array.isArray(label) ? tr(...label) : label));
            if (hint) row.append(el("span", "settings-hint", tr(...hint)));
            formats.append(row);
        }
        const options = el("div", "marketing-metadata-options");
        options.id = "marketingMetadataOptions";
        options.hidden = true;
        const language = doc.createElement("select");
        language.id = "marketingMetadataLanguage";
        for (const [v, t] of [["de", "Deutsch"], ["en", "English"]]) {
            const o = el("option", "", t);
            o.value = v;
            language.append(o);
        }
        const approvedRow = el("label", "settings-check");
        const approvedOnly = doc.createElement("input");
        approvedOnly.type = "checkbox";
        approvedOnly.id = "marketingApprovedOnly";
        approvedOnly.checked = true;
        approvedRow.append(approvedOnly, el("span", "", tr("Nur freigegebene Texte", "Only approved texts")));
        options.append(language, approvedRow);
        formats.addEventListener("change", () => {
            options.hidden = !String(box.querySelector("input[name=marketingExportFormat]:checked")?.value ?? "").startsWith("metadata-");
        });
        const note = el("p", "settings-hint", tr("CSV, JSON und Metadaten-Kopien verändern niemals Originale.", "CSV, JSON and metadata copies never change originals."));
        const actions = el("div", "modal-actions");
        const cancel = el("button", "secondary-btn", tr("Abbrechen", "Cancel"));
        cancel.type = "button";
        cancel.id = "marketingExportCancelBtn";
        cancel.addEventListener("click", close);
        const confirm = el("button", "primary-btn", tr("Exportieren", "Export"));
        confirm.type = "button";
        confirm.id = "marketingExportConfirmBtn";
        actions.append(cancel, confirm);
        box.append(head, scope, formats, options, note, actions);
        backdrop.addEventListener("click", (event) => {
            if (event.target === backdrop) close();
        });
        confirm.addEventListener("click", async () => {
            if (!state.inShell || !state.currentLibraryFolder || list.length === 0) return;
            const format = box.querySelector("input[name=marketingExportFormat]:checked")?.value ?? "csv";
            confirm.disabled = true;
            confirm.textContent = tr("Exportiere…", "Exporting…");
            try {
                if (format === "csv" || format === "json") {
                    const saved = await invokeCommand("export_marketing_data", { basePath: state.currentLibraryFolder, imagePaths: list, format });
                    if (saved) {
                        close();
                        showToast(tr(`Export gespeichert: ${saved}`, `Export saved: ${saved}`));
                    }
                    return;
                }
                const wanted = new Set(list);
                const files = Object.values(state.galleryData?.images ?? {}).flat().filter((f) => wanted.has(relativePath(f.path)));
                const map = webTextMetadataMap(files, language.value, approvedOnly.checked);
                if (Object.keys(map).length === 0) throw new Error(tr("Keine passenden freigegebenen Texte gefunden.", "No matching approved copy was found."));
                const result = format === "metadata-original" ? await hooks.writeMetadataToOriginals?.(map) : await hooks.exportMetadataCopies?.(map);
                if (!result) return;
                close();
                const s = Number(result.successCount) || 0;
                const e = Array.isArray(result.errors) ? result.errors.length : Number(result.errorCount) || 0;
                const failures = e > 0 ? tr(` · ${e} Fehler`, ` · ${e} errors`) : "";
                showToast(
                    format === "metadata-original"
                        ? tr(`${s} Originale geändert und gesichert${failures}.`, `${s} originals changed and backed up${failures}.`)
                        : tr(`${s} neue Bildkopien erstellt; Originale unverändert${failures}.`, `${s} new image copies created; originals unchanged${failures}.`),
                    e > 0 ? "error" : "success",
                    6000,
                );
            } catch (error) {
                const message = error?.message ?? String(error);
                showToast(tr(`Export fehlgeschlagen: ${message}`, `Export failed: ${message}`), "error", 8000);
            } finally {
                confirm.disabled = false;
                confirm.textContent = tr("Exportieren", "Export");
            }
        });
        doc.body.append(backdrop);
    }

    return { openSelectionExport, openWebTextExport };
}
