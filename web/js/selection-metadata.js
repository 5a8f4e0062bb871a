// The metadata dialog filled for a selection: the images with applied content, then new image copies or (as
// the expert choice) the originals, with the dialog's progress while the native write runs.
import { relativePath } from "./analysis-logic.js";
import { embeddingAltText, isEmbeddable } from "./review-logic.js";
import { ListThumbnails } from "./list-thumbnails.js";

const hasApplied = (f) => (Array.isArray(f.tags) && f.tags.length > 0) || Boolean(f.description) || Boolean(f.text);

// The metadata map of the listed images: only entries with something to embed.
export function selectionMetadataMap(files, english) {
    const map = {};
    for (const file of files) {
        const entry = { tags: Array.isArray(file.tags) ? file.tags : [], description: file.description || null, text: file.text || null };
        const alt = embeddingAltText(file, english);
        if (alt) entry.altText = alt;
        if (entry.tags.length || entry.description || entry.text || entry.altText) map[relativePath(file.path)] = entry;
    }
    return map;
}

// The result dialog's text, German in every language as the write's own report.
export function selectionResultText(mode, result) {
    const ok = Number(result?.successCount) || 0;
    const errors = Array.isArray(result?.errors) ? result.errors : [];
    const lines = [
        mode === "original" ? "Original-Schreibvorgang abgeschlossen." : "✅ Neue Bildkopien mit eingebetteten Bildmetadaten erstellt. Originale unverändert.",
        "Stichwörter: XMP und, soweit vom Format unterstützt, IPTC; keine Dateimanager-Markierungen.",
        "",
        `Erfolgreich: ${ok}`,
        `Fehler: ${errors.length}`,
    ];
    if (errors.length) {
        lines.push("Fehler bei:", ...errors.slice(0, 5).map((e) => `- ${e?.imagePath ?? e?.path ?? ""}`));
        if (errors.length > 5) lines.push(`... und ${errors.length - 5} weitere`);
    }
    return lines.join("\n");
}

// deps: { doc, tr, alert, language(), dialog: {open(actions), close()},
//         hooks: {exportMetadataCopies, writeMetadataToOriginals, loadThumbnail(img, file)} }
export function createSelectionMetadata(deps) {
    const doc = deps.doc ?? document;
    const { tr } = deps;
    const $ = (id) => doc.getElementById(id);
    const el = (tag, className, text) => {
        const node = doc.createElement(tag);
        if (className) node.className = className;
        if (text !== undefined) node.textContent = text;
        return node;
    };
    let listed = [];
    let pulse = null;
    // Rows ask for their thumbnail only near the list's visible part: a selection may hold thousands.
    let thumbs = null;

    const mainLabel = (n) => (n === null ? tr("Neue Bildkopien erstellen (empfohlen)", "Create new image copies (recommended)") : tr(`Neue Bildkopien erstellen · ${n} (empfohlen)`, `Create new image copies · ${n} (recommended)`));

    function row(file, render) {
        const item = el("div", "metadata-image-item");
        const head = el("div", "metadata-image-head");
        const img = thumbs.image({ image: file }, render);
        img.className = "metadata-image-thumb";
        head.append(img, el("div", "metadata-image-name", file.name || relativePath(file.path)));
        item.append(head);
        const label = el("label", "metadata-field");
        label.append(el("span", "", tr("Bildstichwörter (XMP/IPTC)", "Image keywords (XMP/IPTC)")));
        const tags = el("input", "metadata-tags");
        tags.readOnly = true;
        tags.value = (file.tags ?? []).join(", ");
        tags.title = tr(
            "Stichwörter werden im Review bearbeitet und als Bildmetadaten eingebettet. Sie sind nicht mit Dateimanager-Markierungen identisch.",
            "Edit keywords during review; they are embedded as image metadata. They are not the same as file manager tags.",
        );
        label.append(tags);
        item.append(label);
        for (const [value, de, en] of [
            [file.description, "📝 Beschreibung", "📝 Description"],
            [file.text, "🔤 Erkannter Text", "🔤 Detected text"],
        ]) {
            if (!value) continue;
            const field = el("label", "metadata-field");
            const area = el("textarea", "metadata-readonly");
            area.readOnly = true;
            area.value = value;
            field.append(el("span", "", tr(de, en)), area);
            item.append(field);
        }
        return item;
    }

    function showProgress(text, count) {
        $("metadataProgressText").textContent = text;
        $("metadataProgressCount").textContent = count;
        $("metadataProgressFill").style.width = "100%";
        $("metadataProgress").hidden = false;
        // A full bar pulsing in a two-second loop: the native write reports no steps.
        pulse = $("metadataProgressFill").animate?.([{ opacity: 1 }, { opacity: 0.4 }, { opacity: 1 }], { duration: 2000, iterations: Infinity }) ?? null;
    }

    function resetProgress() {
        pulse?.cancel();
        pulse = null;
        $("metadataProgress").hidden = true;
        $("metadataSaveAllBtn").disabled = false;
        $("metadataExpertWriteBtn").disabled = false;
        $("metadataSaveAllBtn").textContent = mainLabel(null);
    }

    async function write(mode) {
        const map = selectionMetadataMap(listed, deps.language?.() === "en");
        const count = Object.keys(map).length;
        if (count === 0) {
            await deps.alert(tr("Keine übernommenen Metadaten zum Exportieren vorhanden.", "No applied metadata is available to export."));
            return;
        }
        $("metadataSaveAllBtn").disabled = true;
        $("metadataExpertWriteBtn").disabled = true;
        showProgress(mode === "original" ? tr("Vorprüfung und gesicherter Schreibvorgang...", "Preflight and backed-up write…") : tr("Erstelle neue Bildkopien...", "Creating new image copies…"), tr(`${count} Bilder`, `${count} images`));
        let result;
        try {
            result = mode === "original" ? await deps.hooks.writeMetadataToOriginals?.(map) : await deps.hooks.exportMetadataCopies?.(map);
        } catch (error) {
            resetProgress();
            await deps.alert(tr(`Metadatenvorgang fehlgeschlagen: ${error?.message ?? error}`, `Metadata operation failed: ${error?.message ?? error}`));
            return;
        }
        resetProgress();
        // A declined expert write ends without a result.
        if (!result) return;
        if (mode !== "original") deps.dialog.close();
        await deps.alert(selectionResultText(mode, result));
    }

    function open(files) {
        const images = (files ?? []).filter((f) => isEmbeddable(f) && hasApplied(f));
        if (images.length === 0) {
            deps.alert(
                tr(
                    "Keine übernommenen Inhalte zum Schreiben gefunden.\n\nAnalyseentwürfe müssen zuerst geprüft und übernommen werden.",
                    "No applied content is available to write.\n\nAnalysis drafts must be reviewed and applied first.",
                ),
            );
            return;
        }
        listed = images;
        const list = $("metadataImageList");
        thumbs ??= new ListThumbnails(list, (img, file) => deps.hooks.loadThumbnail?.(img, file));
        const render = thumbs.next();
        list.replaceChildren(...images.map((file) => row(file, render)));
        list.scrollTop = 0;
        resetProgress();
        deps.dialog.open({ copies: () => write("copy"), originals: () => write("original") });
        $("metadataSaveAllBtn").textContent = mainLabel(images.length);
    }

    return { open };
}
