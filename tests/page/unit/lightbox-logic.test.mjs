import assert from "node:assert/strict";
import { test } from "node:test";
import { formatAperture, formatCoordinates, formatDimensions, formatExposureTime, formatFocalLength, infoRows, joinMakeAndModel } from "../../../web/js/info-format.js";
import {
    clampInfoWidth,
    clampPan,
    clickZone,
    displayedSize,
    normalizeWheelDelta,
    quarterTurns,
    rotated,
    wheelZoom,
    zoomAbout,
} from "../../../web/js/lightbox-geometry.js";
import { answerBytes, formatVideoTime, sniffVideoCodec, videoMimeType } from "../../../web/js/video-logic.js";

const en = (de, english) => english;

test("exposure, aperture, focal length, coordinates and dimensions", () => {
    const cases = [
        [formatExposureTime(1 / 250, "en-US"), "1/250 s"],
        [formatExposureTime(0.004, "en-US"), "1/250 s"],
        [formatExposureTime(1 / 2000, "de-DE"), "1/2.000 s"],
        [formatExposureTime(0.7, "en-US"), "0.7 s"],
        [formatExposureTime(2.5, "en-US"), "2.5 s"],
        [formatExposureTime(0, "en-US"), ""],
        [formatAperture(2.8, "en-US"), "f/2.8"],
        [formatAperture(-1, "en-US"), ""],
        [formatFocalLength(4.25, 26, "en-US", en), "4.3 mm · 26 mm 35mm equivalent"],
        [formatFocalLength(50, 0, "en-US", en), "50 mm"],
        [formatCoordinates(52.520008, -13.404954), "52.52001° N, 13.40495° W"],
        [formatCoordinates(-33.9, 151.2), "33.90000° S, 151.20000° E"],
        [formatCoordinates(91, 10), ""],
        [formatCoordinates(10, 181), ""],
        [formatCoordinates(NaN, 10), ""],
        [formatDimensions(6000, 4000), "6.000 × 4.000 px"],
        [formatDimensions(6000, 4000, "de-DE"), "6.000 × 4.000 px"],
        [formatDimensions(1280, 720, "en-US"), "1,280 × 720 px"],
        [formatDimensions(6000, 4000, "ja-JP"), "6,000 × 4,000 px"],
        [formatDimensions(0, 4000), ""],
        [joinMakeAndModel("Canon", "Canon EOS R5", "en-US"), "Canon EOS R5"],
        [joinMakeAndModel("NIKON CORPORATION", "NIKON", "en-US"), "NIKON CORPORATION"],
        [joinMakeAndModel(" Sony ", "ILCE-7M3", "en-US"), "Sony ILCE-7M3"],
        [joinMakeAndModel("", "X100V", "en-US"), "X100V"],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
});

test("info rows: optional rows only with values, ISO and rating", () => {
    const rows = infoRows(
        { name: "a.jpg", path: "a.jpg", fileExtension: "jpg", createdAt: 0, modifiedAt: 0, iso: 1600, rating: 3, exposureTimeSeconds: 0.004 },
        { locale: "en-US", tr: en, folderLabel: "Library" },
    );
    assert.deepEqual(
        rows.map((r) => [r.label, r.value]),
        [
            ["File name", "a.jpg"],
            ["Folder", "Library"],
            ["Captured", "Unknown"],
            ["Modified", "Unknown"],
            ["Created", "Unknown"],
            ["Format", "JPG"],
            ["Dimensions", "Loading…"],
            ["Exposure time", "1/250 s"],
            ["ISO", "ISO 1,600"],
            ["Rating", "★★★☆☆ · 3/5"],
        ],
    );
});

test("wheel zoom is clamped and follows the pointer", () => {
    assert.equal(normalizeWheelDelta(3, 1, 800), 48);
    assert.equal(normalizeWheelDelta(1, 2, 800), 800);
    assert.equal(normalizeWheelDelta(-100, 0, 800), -100);
    assert.ok(Math.abs(wheelZoom(1, -100) - Math.exp(0.15)) < 1e-12);
    assert.equal(wheelZoom(7.9, -1000), 8);
    assert.equal(wheelZoom(1.2, 1000), 1);
    const step = zoomAbout(2, 4, { x: 100, y: -50 }, { x: 10, y: 0 });
    assert.deepEqual(step, { zoom: 4, pan: { x: 100 - 90 * 2, y: -50 + 50 * 2 } });
    assert.deepEqual(zoomAbout(2, 1, { x: 100, y: 100 }, { x: 40, y: 40 }), { zoom: 1, pan: { x: 0, y: 0 } });
});

test("a portrait turned a quarter stays inside the viewport; pan limits follow", () => {
    const viewport = { width: 1000, height: 600 };
    const portrait = { width: 3000, height: 4000 };
    for (const rotation of [0, 90, 180, 270]) {
        const shown = displayedSize(viewport, portrait, rotation, 1);
        assert.ok(shown.width <= viewport.width + 1e-9 && shown.height <= viewport.height + 1e-9, `rotation ${rotation}`);
    }
    assert.deepEqual(clampPan({ x: 500, y: 500 }, viewport, portrait, 0, 1), { x: 0, y: 0 });
    const zoomed = clampPan({ x: 5000, y: -5000 }, viewport, portrait, 0, 4);
    assert.deepEqual(zoomed, { x: (450 * 4 - 1000) / 2, y: -(600 * 4 - 600) / 2 });
});

test("click zones, rotation steps and panel width", () => {
    const ends = [
        [10, { hasPrev: false, hasNext: true }, ""],
        [10, { hasPrev: true, hasNext: true }, "prev"],
        [150, { hasPrev: false, hasNext: false }, "close"],
        [290, { hasPrev: true, hasNext: false }, ""],
        [290, { hasPrev: true, hasNext: true }, "next"],
    ];
    for (const [x, has, want] of ends) assert.equal(clickZone(x, 0, 300, has), want, `${x}`);
    assert.equal(rotated(0, -1), 270);
    assert.equal(rotated(270, 1), 0);
    assert.deepEqual([0, 90, 180, 270, -90].map(quarterTurns), [0, 1, 2, 3, 3]);
    assert.equal(clampInfoWidth(100, 1600), 280);
    assert.equal(clampInfoWidth(2000, 1600), 720);
    assert.equal(clampInfoWidth(500, 400), 280);
    assert.equal(clampInfoWidth(NaN, 1600), 340);
});

test("video time display, codec sniffing window and MIME types", () => {
    const times = [[3600, "1:00:00"], [59.9, "0:59"], [61, "1:01"], [NaN, "--:--"], [-1, "--:--"], [Infinity, "--:--"], [3725, "1:02:05"]];
    for (const [t, want] of times) assert.equal(formatVideoTime(t), want, String(t));
    const withAt = (offset, marker, size = 1048576 + 64) => {
        const bytes = new Uint8Array(size);
        bytes.set([...marker].map((c) => c.charCodeAt(0)), offset);
        return bytes;
    };
    const both = withAt(10, "V_VP9");
    both.set([..."av01"].map((c) => c.charCodeAt(0)), 500);
    const cases = [
        [both, "AV1"],
        [withAt(0, "V_AV1"), "AV1"],
        [withAt(1048576 - 5, "V_VP8"), "VP8"],
        [withAt(1048576 - 4, "V_VP8"), null],
        [withAt(1048577, "av01"), null],
        [new Uint8Array(0), null],
    ];
    for (const [bytes, want] of cases) assert.equal(sniffVideoCodec(bytes), want);
    assert.deepEqual([".webm", "a.MKV", "x.qt", "y.flv"].map(videoMimeType), ["video/webm", "video/x-matroska", "video/quicktime", "video/mp4"]);
    assert.deepEqual([...answerBytes("AAEC")], [0, 1, 2]);
    assert.deepEqual([...answerBytes(new Uint8Array([5, 6, 7]).subarray(1))], [6, 7]);
    assert.equal(answerBytes(null), null);
});
