// The metadata inspector: what the folder records hold beside what the image file itself carries, the raw
// technical view with its filter, and the editor of the stored keywords and description. Every value from
// the file or the records is set as text.
import { stripLeadingSlash } from "./file-kinds.js";
import {
    altTextSection,
    editedDescription,
    editedKeywords,
    factRows,
    hasEmbeddedContent,
    otherEmbeddedRows,
    rawFilterQuery,
    rawRows,
    rawRowText,
    rawTextMatches,
    storedRows,
} from "./metadata-inspector-logic.js";

// deps: { doc, tr, uiLocale, state, invokeCommand, askConfirmation, showToast, lightbox(), gallery() }
export function createMetadataInspector(deps) {
    const { tr, state } = deps;
    const doc = deps.doc ?? document;
    const $ = (id) => doc.getElementById(id);
    let request = 0;
    let returnFocus = null;
    let editor = null;
    let closing = false;

    const modal = () => $("metadataInspectorModal");
    const isOpen = () => modal()?.classList.contains("active") === true;

    function el(tag, className, content) {
        const node = doc.createElement(tag);
        if (className) node.className = className;
        if (content != null) node.textContent = content;
        return node;
    }

    function section(title, note, className = "") {
        const node = el("section", `metadata-inspector-section ${className}`.trim());
        node.append(el("h3", null, title));
        if (note) node.append(el("p", "metadata-inspector-note", note));
        return node;
    }

    function chips(values) {
        const box = el("div", "metadata-inspector-chips");
        for (const v of values) box.append(el("span", "metadata-inspector-chip", v));
        return box;
    }

    function fields(rows) {
        const dl = el("dl", "metadata-inspector-fields");
        for (const row of rows) {
            dl.append(el("dt", null, row.label));
            const dd = el("dd", null, row.chips ? null : row.value);
            if (row.chips) dd.append(chips(row.chips));
            dl.append(dd);
        }
        return dl;
    }

    const empty = (message) => el("p", "metadata-inspector-empty", message);

    // ---- rendering ---------------------------------------------------------------------------------------

    function storedSection(inspection, entry) {
        const node = section(
            tr("In Kestrova gespeichert", "Stored in Kestrova"),
            tr(
                "Diese Inhalte siehst du in der Galerie und rechts in der Bildansicht. Sie liegen im Kestrova-Ordnercache und verändern die Bilddatei nicht.",
                "You see this content in the gallery and the image details panel. It is stored in Kestrova’s folder cache and does not modify the image file.",
            ),
            "metadata-inspector-local",
        );
        const rows = storedRows(entry, tr);
        const content = rows.length
            ? fields(rows)
            : empty(tr("Zu diesem Bild sind noch keine Inhalte in Kestrova gespeichert.", "No content is stored for this image in Kestrova yet."));
        node.append(content);
        if (entry?.analysisDraft)
            node.append(el("p", "metadata-inspector-draft", tr("Zusätzlich gibt es einen noch nicht übernommenen Analyseentwurf.", "There is also an analysis draft that has not been applied yet.")));
        const button = el("button", "metadata-inspector-edit-button secondary-btn", tr("Beschreibung & Keywords bearbeiten", "Edit description & keywords"));
        button.type = "button";
        // The folder and the path as they were when the section was drawn: a save goes where the user looked.
        const target = { basePath: state.currentLibraryFolder, imagePath: stripLeadingSlash(entry?.path ?? "") };
        button.addEventListener("click", () => openKeywordsEditor({ node, content, button, target, inspection }, entry));
        node.append(button);
        return node;
    }

    function verdict(inspection, storedCount) {
        const found = hasEmbeddedContent(inspection);
        const node = el("div", `metadata-inspector-verdict${found ? "" : " is-empty"}`);
        const title = found
            ? tr("✓ Eingebettete Inhaltsmetadaten gefunden", "✓ Embedded content metadata found")
            : tr("Keine eingebetteten Inhaltsmetadaten gefunden", "No embedded content metadata found");
        const body = found
            ? tr("Die folgenden Inhalte wurden direkt aus der Bilddatei gelesen.", "The following content was read directly from the image file.")
            : storedCount > 0
              ? tr(
                    "Die oben gezeigten Kestrova-Inhalte sind vorhanden, wurden aber noch nicht in diese Datei eingebettet. Dafür kannst du im Prüfdialog ausdrücklich eine Bildkopie erstellen oder das Original ändern.",
                    "The Kestrova content shown above exists but has not been embedded in this file. In the review dialog, you can explicitly create an image copy or modify the original.",
                )
              : tr("Kestrova hat in dieser Datei keine unterstützten eingebetteten Inhaltsfelder gefunden.", "Kestrova found no supported embedded content fields in this file.");
        node.append(el("strong", "metadata-inspector-verdict-title", title), el("p", null, body));
        return node;
    }

    function altSection(inspection) {
        const { source, rows } = altTextSection(inspection, tr);
        const note =
            source === "description"
                ? tr(
                      "Die Datei enthält eine allgemeine Bildbeschreibung, aber noch keinen Alternativtext im standardisierten CMS-Feld. Beim nächsten Einbetten schreibt Kestrova diese Beschreibung zusätzlich als IPTC-Alternativtext.",
                      "The file contains a general image description, but no alt text in the standardized CMS field yet. The next time metadata is embedded, Kestrova will also write this description as IPTC alt text.",
                  )
                : tr(
                      "Standardfeld: IPTC Photo Metadata „Alt Text (Accessibility)“ im XMP-Feld Iptc4xmpCore:AltTextAccessibility. Ein CMS kann dieses Feld beim Import seinem Alternativtext-Feld zuordnen.",
                      "Standard field: IPTC Photo Metadata “Alt Text (Accessibility)” in XMP field Iptc4xmpCore:AltTextAccessibility. A CMS can map this field to its alt-text field during import.",
                  );
        const node = section(tr("Alternativtext für CMS und Barrierefreiheit", "Alt text for CMS and accessibility"), note, "metadata-inspector-alt");
        node.append(rows.length ? fields(rows) : empty(tr("Kein eingebetteter Alternativtext gefunden.", "No embedded alt text was found.")));
        return { node, source };
    }

    function chipSection(title, note, values, none, className) {
        const node = section(title, note, className);
        const shown = Array.isArray(values) ? values.filter((v) => typeof v === "string" && v) : [];
        node.append(shown.length ? chips(shown) : empty(none));
        return node;
    }

    function rawSection(inspection) {
        const rows = rawRows(inspection);
        const node = el("details", "metadata-inspector-section metadata-inspector-raw");
        node.append(el("summary", null, tr(`Technische Rohansicht (${rows.length} Felder)`, `Technical raw view (${rows.length} fields)`)));
        if (inspection?.entriesTruncated === true)
            node.append(el("p", "metadata-inspector-note", tr("Die Anzeige wurde zum Schutz der Oberfläche begrenzt.", "The display was limited to protect the interface.")));
        if (!rows.length) {
            node.append(empty(tr("Keine technischen Rohfelder verfügbar.", "No technical raw fields are available.")));
            return node;
        }
        const filter = el("input", "metadata-inspector-filter");
        filter.type = "search";
        filter.placeholder = tr("Metadatenfeld suchen…", "Search metadata field…");
        filter.setAttribute("aria-label", tr("Technische Metadaten filtern", "Filter technical metadata"));
        filter.autocomplete = "off";
        filter.spellcheck = false;
        const table = el("table", "metadata-inspector-table");
        const head = el("tr");
        for (const label of [tr("Gruppe", "Group"), tr("Feld", "Field"), tr("Wert", "Value")]) head.append(el("th", null, label));
        table.append(el("thead"), el("tbody"));
        table.tHead.append(head);
        const body = table.tBodies[0];
        const lines = rows.map((row) => {
            const tr_ = el("tr");
            tr_.append(el("td", null, row.group), el("td", null, row.field), el("td", null, row.value));
            body.append(tr_);
            return { text: rawRowText(row), element: tr_ };
        });
        const none = el("tr", "metadata-inspector-no-match");
        const cell = el("td", null, tr("Keine passenden Felder.", "No matching fields."));
        cell.colSpan = 3;
        none.append(cell);
        none.hidden = true;
        body.append(none);
        // Only rows whose state changes are touched: rewriting `hidden` on all of them restyles the whole table.
        filter.addEventListener("input", () => {
            const q = rawFilterQuery(filter.value);
            let shown = 0;
            for (const line of lines) {
                const match = rawTextMatches(line.text, q);
                if (line.element.hidden === match) line.element.hidden = !match;
                if (match) shown += 1;
            }
            if (none.hidden !== shown > 0) none.hidden = shown > 0;
        });
        node.append(filter, table);
        return node;
    }

    function renderMetadataInspection(inspection, entry) {
        const body = $("metadataInspectorBody");
        const stored = storedSection(inspection, entry);
        const layer = el("div", "metadata-inspector-layer");
        layer.append(
            el("h3", "metadata-inspector-layer-title", tr("In der Bilddatei eingebettet", "Embedded in the image file")),
            el("p", "metadata-inspector-note", tr("Diese Werte werden direkt aus EXIF, IPTC und XMP der Datei gelesen.", "These values are read directly from the file’s EXIF, IPTC and XMP metadata.")),
        );
        const facts = el("div", "metadata-inspector-facts");
        facts.append(fields(factRows(inspection, { tr, locale: deps.uiLocale() })));
        const alt = altSection(inspection);
        const other = section(tr("Weitere eingebettete Metadaten", "Other embedded metadata"), null, "metadata-inspector-other");
        const otherRows = otherEmbeddedRows(inspection, tr, alt.source);
        other.append(otherRows.length ? fields(otherRows) : empty(tr("Keine weiteren von Kestrova unterstützten Inhaltsfelder gefunden.", "No other content fields supported by Kestrova were found.")));
        body.replaceChildren(
            stored,
            layer,
            verdict(inspection, storedRows(entry, tr).length),
            facts,
            alt.node,
            chipSection(
                tr("Eingebettete Bildstichwörter (XMP)", "Embedded image keywords (XMP)"),
                tr("Portables Bildfeld: XMP dc:subject.", "Portable image field: XMP dc:subject."),
                inspection?.xmpKeywords,
                tr("Keine XMP-Stichwörter vorhanden.", "No XMP keywords are present."),
                "metadata-inspector-xmp",
            ),
            chipSection(
                tr("Zusätzliches IPTC-Schlüsselwortfeld", "Additional IPTC keyword field"),
                tr("Vor allem bei JPEG gebräuchlich; PNG und WebP verwenden für diesen Export XMP.", "Common mainly in JPEG; PNG and WebP use XMP for this export."),
                inspection?.iptcKeywords,
                tr("Kein separates IPTC-Schlüsselwortfeld erkannt.", "No separate IPTC keyword field was detected."),
                "metadata-inspector-iptc",
            ),
            other,
            // Linux has no Finder: these are the file manager's tags in the "user.xdg.tags" attribute.
            chipSection(
                tr("Datei-Tags (Dateimanager)", "File tags (file manager)"),
                tr(
                    "Separate Dateisystemattribute; sie sind nicht in den Bilddaten eingebettet und nicht zuverlässig portabel.",
                    "Separate file-system attributes; they are not embedded in the image data and are not reliably portable.",
                ),
                inspection?.finderTags,
                tr("Keine Datei-Tags gesetzt. Das ist unabhängig von den XMP-Stichwörtern oben.", "No file tags are set. This is independent of the XMP keywords above."),
                "metadata-inspector-file-tags",
            ),
            rawSection(inspection),
        );
        return stored;
    }

    // ---- keywords editor ---------------------------------------------------------------------------------

    function openKeywordsEditor(view, entry) {
        if (editor) return;
        const { node, content, button, target, inspection } = view;
        const startKeywords = (Array.isArray(entry?.tags) ? entry.tags : []).join(", ");
        const startDescription = typeof entry?.description === "string" ? entry.description : "";
        const form = el("form", "metadata-inspector-editor");
        const keywordsLabel = el("label", "metadata-inspector-editor-field");
        const keywords = el("textarea");
        keywords.rows = 3;
        keywords.value = startKeywords;
        keywordsLabel.append(el("span", null, tr("Keywords (durch Kommas getrennt)", "Keywords (comma-separated)")), keywords);
        const descriptionLabel = el("label", "metadata-inspector-editor-field");
        const description = el("textarea");
        description.rows = 7;
        description.value = startDescription;
        descriptionLabel.append(el("span", null, tr("Beschreibung", "Description")), description);
        const save = el("button", "primary-btn", tr("In Kestrova speichern", "Save in Kestrova"));
        save.type = "submit";
        const cancel = el("button", "secondary-btn", tr("Abbrechen", "Cancel"));
        cancel.type = "button";
        const error = el("p", "metadata-inspector-editor-error");
        error.setAttribute("role", "alert");
        error.hidden = true;
        const actions = el("div", "metadata-inspector-editor-actions");
        actions.append(cancel, save);
        form.append(keywordsLabel, descriptionLabel, actions, error);

        const mine = {
            saving: false,
            dirty: () => keywords.value !== startKeywords || description.value !== startDescription,
        };
        const setBusy = (busy) => {
            mine.saving = busy;
            for (const control of [save, cancel, keywords, description]) control.disabled = busy;
        };
        content.hidden = true;
        button.hidden = true;
        button.before(form);
        editor = mine;
        keywords.focus();

        cancel.addEventListener("click", () => {
            if (mine.saving) return;
            form.remove();
            if (editor === mine) editor = null;
            content.hidden = false;
            button.hidden = false;
            button.focus();
        });
        form.addEventListener("submit", async (event) => {
            event.preventDefault();
            if (mine.saving) return;
            setBusy(true);
            error.hidden = true;
            const tags = editedKeywords(keywords.value);
            const newDescription = editedDescription(description.value);
            const recognised = typeof entry?.text === "string" ? entry.text : null;
            const asked = request;
            try {
                await deps.invokeCommand("save_tags", {
                    basePath: target.basePath,
                    cacheData: { [target.imagePath]: { tags, description: newDescription, text: recognised } },
                });
            } catch (failure) {
                const message = failure?.message ?? String(failure);
                error.textContent = tr(`Speichern fehlgeschlagen: ${message}`, `Save failed: ${message}`);
                error.hidden = false;
                setBusy(false);
                return;
            }
            setBusy(false);
            entry.tags = tags;
            entry.description = newDescription;
            if (editor === mine) editor = null;
            if (state.currentLibraryFolder === target.basePath) updateGallery(target.imagePath, tags, newDescription);
            // Drawn again only while this opening is still the one shown.
            if (isOpen() && asked === request) {
                const again = renderMetadataInspection(inspection, entry);
                again.querySelector(".metadata-inspector-edit-button")?.focus();
            } else node.remove();
            deps.showToast(tr("In Kestrova gespeichert.", "Saved in Kestrova."), "success");
        });
    }

    function updateGallery(imagePath, tags, description) {
        for (const files of Object.values(state.galleryData?.images ?? {})) {
            for (const file of Array.isArray(files) ? files : []) {
                if (stripLeadingSlash(file.path) !== imagePath) continue;
                file.tags = tags;
                file.description = description;
            }
        }
        const gallery = deps.gallery?.();
        if (gallery) {
            const top = doc.getElementById("gallerySection")?.scrollTop ?? 0;
            gallery.updateTagCloud();
            gallery.refilter({ keepScroll: true, preserveScrollTop: top });
        }
        deps.lightbox?.()?.redrawInfo?.();
    }

    // ---- opening and closing -----------------------------------------------------------------------------

    async function openMetadataInspector() {
        const entry = deps.lightbox?.()?.currentItem?.();
        const basePath = state.currentLibraryFolder;
        if (!entry || !basePath || !state.inShell) return;
        const mine = ++request;
        editor = null;
        if (!isOpen()) returnFocus = doc.activeElement;
        const root = modal();
        root.classList.add("active");
        root.setAttribute("aria-hidden", "false");
        $("metadataInspectorLoading").hidden = false;
        const error = $("metadataInspectorError");
        error.hidden = true;
        error.textContent = "";
        const body = $("metadataInspectorBody");
        body.hidden = true;
        body.replaceChildren();
        $("metadataInspectorClose").focus();
        let inspection;
        try {
            inspection = await deps.invokeCommand("inspect_image_metadata", { basePath, imagePath: stripLeadingSlash(entry.path) });
        } catch (failure) {
            if (mine !== request || !isOpen()) return;
            const message = failure?.message ?? String(failure);
            $("metadataInspectorLoading").hidden = true;
            error.textContent = tr(`Bildmetadaten konnten nicht gelesen werden: ${message}`, `Image metadata could not be read: ${message}`);
            error.hidden = false;
            return;
        }
        if (mine !== request || !isOpen()) return;
        renderMetadataInspection(inspection, entry);
        $("metadataInspectorLoading").hidden = true;
        body.hidden = false;
    }

    async function closeMetadataInspector() {
        if (!isOpen()) return true;
        if (editor?.saving || closing) return false;
        if (editor?.dirty()) {
            closing = true;
            let yes;
            try {
                yes = await deps.askConfirmation(tr("Änderungen an Beschreibung und Keywords verwerfen?", "Discard changes to description and keywords?"));
            } finally {
                closing = false;
            }
            if (!yes) return false;
        }
        editor = null;
        request += 1;
        const root = modal();
        root.classList.remove("active");
        root.setAttribute("aria-hidden", "true");
        if (returnFocus && doc.contains(returnFocus)) returnFocus.focus();
        returnFocus = null;
        return true;
    }

    // Escape belongs to the inspector while it is open; the lightbox's keys stand still (it is a dialog).
    function onKey(event) {
        if (!isOpen() || event.key !== "Escape") return;
        if ($("consentModal")?.classList.contains("active")) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        closeMetadataInspector();
    }

    function wire() {
        const root = modal();
        if (!root) return;
        $("metadataInspectorClose").addEventListener("click", () => closeMetadataInspector());
        root.addEventListener("click", (event) => {
            if (event.target === root) closeMetadataInspector();
        });
        $("lightboxMetadataInspector")?.addEventListener("click", (event) => {
            event.stopPropagation();
            openMetadataInspector();
        });
        doc.addEventListener("keydown", onKey, true);
    }

    return { wire, isOpen, openMetadataInspector, closeMetadataInspector, renderMetadataInspection, openKeywordsEditor };
}
