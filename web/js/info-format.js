// Formatting of what the lightbox and the metadata dialog show about a file. Pure: locale and `tr` are given.

export function formatTimestamp(seconds, locale, tr) {
    const n = Number(seconds);
    const date = new Date(n * 1000);
    if (!seconds || !Number.isFinite(n) || Number.isNaN(date.getTime())) return tr("Unbekannt", "Unknown");
    return date.toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}

export function validPoint(latitude, longitude) {
    if (typeof latitude !== "number" || typeof longitude !== "number") return null;
    if (!Number.isFinite(latitude) || !Number.isFinite(longitude)) return null;
    if (Math.abs(latitude) > 90 || Math.abs(longitude) > 180) return null;
    return [latitude, longitude];
}

export function formatCoordinates(latitude, longitude) {
    const point = validPoint(latitude, longitude);
    if (!point) return "";
    const [lat, lon] = point;
    return `${Math.abs(lat).toFixed(5)}° ${lat >= 0 ? "N" : "S"}, ${Math.abs(lon).toFixed(5)}° ${lon >= 0 ? "E" : "W"}`;
}

export function joinMakeAndModel(make, model, locale) {
    const m = String(make ?? "").trim();
    const d = String(model ?? "").trim();
    if (!m || !d) return m || d;
    if (d.toLocaleLowerCase(locale).includes(m.toLocaleLowerCase(locale))) return d;
    if (m.toLocaleLowerCase(locale).includes(d.toLocaleLowerCase(locale))) return m;
    return `${m} ${d}`;
}

const positive = (v) => typeof v === "number" && Number.isFinite(v) && v > 0;

export function formatFocalLength(mm, mm35, locale, tr) {
    if (!positive(mm)) return "";
    let text = `${mm.toLocaleString(locale, { maximumFractionDigits: 1 })} mm`;
    if (positive(mm35)) text += ` · ${Math.round(mm35)} mm ${tr("KB-äquivalent", "35mm equivalent")}`;
    return text;
}

export function formatExposureTime(t, locale) {
    if (!positive(t)) return "";
    if (t < 1) {
        const n = 1 / t;
        const i = Math.round(n);
        if (i >= 2 && Math.abs(n - i) / n < 0.03) return `1/${i.toLocaleString(locale)} s`;
        return `${t.toLocaleString(locale, { minimumFractionDigits: 1, maximumFractionDigits: 3 })} s`;
    }
    return `${t.toLocaleString(locale, { minimumFractionDigits: 0, maximumFractionDigits: 1 })} s`;
}

export function formatAperture(f, locale) {
    if (!positive(f)) return "";
    return `f/${f.toLocaleString(locale, { maximumFractionDigits: 1 })}`;
}

// Grouped like every other number of the page: "6.000 × 4.000 px" in German, "6,000 × 4,000 px" in English.
// Nothing until the size is known.
export function formatDimensions(width, height, locale = "de-DE") {
    if (!positive(width) || !positive(height)) return "";
    return `${width.toLocaleString(locale)} × ${height.toLocaleString(locale)} px`;
}

export function ratingStars(rating) {
    return `${"★".repeat(rating)}${"☆".repeat(5 - rating)} · ${rating}/5`;
}

// The info grid's rows in their order; rows without a value are left out where the grid asks for it.
export function infoRows(entry, { locale, tr, folderLabel = "" }) {
    const rows = [
        { label: tr("Dateiname", "File name"), value: entry.name || entry.path || "" },
        { label: tr("Ordner", "Folder"), value: folderLabel },
        { label: tr("Aufnahme", "Captured"), value: formatTimestamp(entry.createdAt, locale, tr) },
        { label: tr("Geändert", "Modified"), value: formatTimestamp(Number(entry.modifiedAt) / 1000, locale, tr) },
        { label: tr("Erstellt", "Created"), value: formatTimestamp(entry.fileCreatedAt, locale, tr) },
        { label: tr("Format", "Format"), value: (entry.fileExtension || tr("Bild", "Image")).toUpperCase() },
        { label: tr("Abmessungen", "Dimensions"), value: tr("Wird geladen…", "Loading…"), key: "dimensions" },
    ];
    const optional = [
        [tr("Kamera", "Camera"), joinMakeAndModel(entry.cameraMake, entry.cameraModel, locale), "camera"],
        [tr("Objektiv", "Lens"), joinMakeAndModel(entry.lensMake, entry.lensModel, locale), "lens"],
        [tr("Brennweite", "Focal length"), formatFocalLength(entry.focalLengthMm, entry.focalLength35mm, locale, tr), "focal-length"],
        [tr("Blende", "Aperture"), formatAperture(entry.fNumber, locale), "aperture"],
        [tr("Belichtungszeit", "Exposure time"), formatExposureTime(entry.exposureTimeSeconds, locale), "exposure-time"],
        ["ISO", Number.isInteger(entry.iso) && entry.iso > 0 ? `ISO ${entry.iso.toLocaleString(locale)}` : "", "iso"],
    ];
    const rating = Number.isInteger(entry.rating) ? Math.min(5, Math.max(0, entry.rating)) : 0;
    if (rating > 0) optional.push([tr("Bewertung", "Rating"), ratingStars(rating), "rating"]);
    for (const [label, value, key] of optional) if (value) rows.push({ label, value, key });
    return rows;
}
