// What the metadata inspector shows, worked out from the native inspection and the gallery entry. Pure: no
// DOM; `tr` and the locale are given.
import { formatAperture, formatExposureTime, formatFocalLength, joinMakeAndModel } from "./info-format.js";

const text = (value) => (typeof value === "string" ? value : "");
const present = (value) => typeof value === "string" && value !== "";
const list = (value) => (Array.isArray(value) ? value.filter((v) => typeof v === "string" && v !== "") : []);

export const decorativeNote = (tr) => tr("(bewusst leer für dekoratives Bild)", "(deliberately empty for decorative image)");

// The rows of the "stored in Kestrova" section: { label, value } or { label, chips }.
export function storedRows(entry, tr) {
    const rows = [];
    const tags = list(entry?.tags);
    if (tags.length) rows.push({ label: tr("Bildstichwörter", "Image keywords"), chips: tags });
    if (present(entry?.description)) rows.push({ label: tr("Beschreibung", "Description"), value: entry.description });
    if (present(entry?.text)) rows.push({ label: tr("Erkannter Text (OCR)", "Recognized text (OCR)"), value: entry.text });
    const marketing = entry?.marketing && typeof entry.marketing === "object" ? entry.marketing : null;
    if (marketing) {
        const altTemplate = marketing.template === "alt-text";
        const decorative = altTemplate && marketing.usage === "decorative";
        const labels = altTemplate
            ? [tr("Alternativtext Deutsch", "Alt text German"), tr("Alternativtext Englisch", "Alt text English")]
            : [tr("Web-Text Deutsch", "Web copy German"), tr("Web-Text Englisch", "Web copy English")];
        [marketing.de, marketing.en].forEach((value, i) => {
            if (present(value)) rows.push({ label: labels[i], value });
            else if (decorative) rows.push({ label: labels[i], value: decorativeNote(tr) });
        });
        const status =
            marketing.status === "approved"
                ? tr("Freigegeben", "Approved")
                : marketing.status === "needs-work"
                  ? tr("Überarbeiten", "Needs revision")
                  : tr("Ungeprüft", "Unreviewed");
        rows.push({ label: tr("Freigabestatus", "Review status"), value: status });
    }
    return rows;
}

const altTextOf = (inspection) => (inspection?.altText && typeof inspection.altText === "object" ? inspection.altText : null);

export function hasEmbeddedContent(inspection) {
    return (
        list(inspection?.xmpKeywords).length > 0 ||
        list(inspection?.iptcKeywords).length > 0 ||
        altTextOf(inspection) !== null ||
        typeof inspection?.caption === "string" ||
        typeof inspection?.ocrText === "string" ||
        (inspection?.rating !== null && inspection?.rating !== undefined)
    );
}

// Where the alt-text section takes its rows from: the standard field, else the caption, else nothing.
export function altTextSection(inspection, tr) {
    const alt = altTextOf(inspection);
    const shown = (value) => (value === "" ? decorativeNote(tr) : value);
    if (alt) {
        const rows = [];
        for (const [key, label] of [
            ["xDefault", tr("Standardwert", "Default value")],
            ["de", tr("Deutsch", "German")],
            ["en", tr("Englisch", "English")],
        ]) {
            if (typeof alt[key] === "string") rows.push({ label, value: shown(alt[key]) });
        }
        return { source: "standard", rows };
    }
    const caption = text(inspection?.caption).trim();
    if (caption) return { source: "description", rows: [{ label: tr("Vorhandene Bildbeschreibung", "Existing image description"), value: caption }] };
    return { source: "missing", rows: [] };
}

export function otherEmbeddedRows(inspection, tr, altSource) {
    const rows = [];
    const caption = text(inspection?.caption).trim();
    const alt = altTextOf(inspection) ?? {};
    const altTexts = ["xDefault", "de", "en"].map((k) => text(alt[k]).trim());
    if (caption && altSource !== "description" && !altTexts.includes(caption))
        rows.push({ label: tr("Allgemeine Bildbeschreibung", "General image description"), value: caption });
    if (present(inspection?.ocrText)) rows.push({ label: tr("OCR-Text", "OCR text"), value: inspection.ocrText });
    if (inspection?.rating !== null && inspection?.rating !== undefined)
        rows.push({ label: tr("XMP-Bewertung", "XMP rating"), value: `${inspection.rating} / 5` });
    return rows;
}

export function factRows(inspection, { tr, locale }) {
    const format = [text(inspection?.fileExtension).toUpperCase(), text(inspection?.formatIdentifier)].filter(Boolean).join(" · ");
    const width = inspection?.pixelWidth;
    const height = inspection?.pixelHeight;
    const dimensions = Number.isFinite(width) && Number.isFinite(height) && width > 0 && height > 0 ? `${width} × ${height} px` : "—";
    const rows = [
        { label: tr("Datei", "File"), value: text(inspection?.fileName) || "—" },
        { label: tr("Format", "Format"), value: format || "—" },
        { label: tr("Abmessungen", "Dimensions"), value: dimensions },
        { label: tr("Kamera", "Camera"), value: joinMakeAndModel(inspection?.cameraMake, inspection?.cameraModel, locale) },
        { label: tr("Objektiv", "Lens"), value: joinMakeAndModel(inspection?.lensMake, inspection?.lensModel, locale) },
        { label: tr("Brennweite", "Focal length"), value: formatFocalLength(inspection?.focalLengthMm, inspection?.focalLength35mm, locale, tr) },
        { label: tr("Blende", "Aperture"), value: formatAperture(inspection?.fNumber, locale) },
        { label: tr("Belichtungszeit", "Exposure time"), value: formatExposureTime(inspection?.exposureTimeSeconds, locale) },
        { label: "ISO", value: Number.isInteger(inspection?.iso) && inspection.iso > 0 ? `ISO ${inspection.iso.toLocaleString(locale)}` : "" },
    ];
    return rows.filter((row) => row.value);
}

// The technical raw view: XMP/IPTC properties first, then the EXIF fields.
export function rawRows(inspection) {
    const rows = [];
    for (const e of Array.isArray(inspection?.imageIoEntries) ? inspection.imageIoEntries : []) {
        rows.push({ group: text(e?.prefix).toUpperCase() || "XMP", field: text(e?.path) || text(e?.name) || "—", value: text(e?.value) || "—" });
    }
    for (const e of Array.isArray(inspection?.exifEntries) ? inspection.exifEntries : []) {
        rows.push({ group: `EXIF ${text(e?.ifd)}`.trim(), field: text(e?.tag) || "—", value: text(e?.value) || "—" });
    }
    return rows;
}

// The filter lowers each row once when the table is drawn and each query once per keystroke.
export function rawRowText(row) {
    return `${row.group} ${row.field} ${row.value}`.toLowerCase();
}

export function rawFilterQuery(query) {
    return String(query ?? "").trim().toLowerCase();
}

export function rawTextMatches(text, q) {
    return !q || text.includes(q);
}

export function rawRowMatches(row, query) {
    return rawTextMatches(rawRowText(row), rawFilterQuery(query));
}

// The keywords editor's two fields as they are saved.
export function editedKeywords(input) {
    return String(input ?? "")
        .split(",")
        .map((k) => k.trim())
        .filter(Boolean);
}

export function editedDescription(input) {
    const trimmed = String(input ?? "").trim();
    return trimmed || null;
}
