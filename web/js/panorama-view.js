// Which photos open as panoramas: a full Photo Sphere (GPano, equirectangular) with its cropped area, a
// 2:1 picture as a sphere, a picture of at least 2.5:1 as a wide strip. Pure: the inspector's report and
// the flat image's size come as arguments.

export const GPANO_NAMESPACE = "http://ns.google.com/photos/1.0/panorama/";

function gpanoValues(report) {
    const values = new Map();
    const rows = Array.isArray(report?.imageIoEntries) ? report.imageIoEntries : [];
    for (const row of rows) {
        if (row && row.namespace === GPANO_NAMESPACE && typeof row.name === "string") values.set(row.name, row.value);
    }
    return values;
}

const number = (value) => (value === undefined || value === null || value === "" ? NaN : Number(value));

function sphereFromGpano(values, width, height) {
    const [fw, fh, left, top, cw, ch] = [
        "FullPanoWidthPixels",
        "FullPanoHeightPixels",
        "CroppedAreaLeftPixels",
        "CroppedAreaTopPixels",
        "CroppedAreaImageWidthPixels",
        "CroppedAreaImageHeightPixels",
    ].map((name) => number(values.get(name)));
    // A partial or damaged sphere is never shown as a full one.
    const consistent =
        [fw, fh, left, top, cw, ch].every(Number.isFinite) &&
        fw > 0 &&
        fh > 0 &&
        cw > 0 &&
        ch > 0 &&
        Math.abs(fw / fh - 2) < 0.02 &&
        left >= 0 &&
        top >= 0 &&
        left + cw <= fw &&
        top + ch <= fh &&
        Math.abs(cw / ch / (width / height) - 1) < 0.02;
    if (!consistent) return null;
    const viewer = String(values.get("UsePanoramaViewer") ?? "").toLowerCase();
    return {
        mode: "sphere",
        automatic: viewer !== "false" && viewer !== "0",
        crop: [left / fw, top / fh, cw / fw, ch / fh],
        yaw: ((left + cw / 2) / fw - 0.5) * 2 * Math.PI,
        pitch: (0.5 - (top + ch / 2) / fh) * Math.PI,
    };
}

export function classify(report, width, height) {
    if (!(width > 0) || !(height > 0)) return null;
    const values = gpanoValues(report);
    if (values.get("ProjectionType") === "equirectangular") return sphereFromGpano(values, width, height);
    const ratio = width / height;
    const plain = { automatic: false, crop: [0, 0, 1, 1], yaw: 0, pitch: 0 };
    if (Math.abs(ratio - 2) < 0.04) return { mode: "sphere", ...plain };
    if (ratio >= 2.5) return { mode: "wide", ...plain };
    return null;
}

if (typeof window !== "undefined") {
    window.KestrovaPanorama = Object.assign(window.KestrovaPanorama ?? {}, { classify });
}
