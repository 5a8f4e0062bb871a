import assert from "node:assert/strict";
import { test } from "node:test";
import {
    DISTANCE_MAX,
    DISTANCE_MIN,
    VIEW_PRESETS,
    applyPreset,
    axisMatrix,
    checkSceneData,
    decodeBase64,
    drawRanges,
    dragRotate,
    edgeIndices,
    effectiveUpAxis,
    multiply,
    parseViewerScene,
    readUpAxisMap,
    resetCamera,
    setUpAxis,
    shouldRefine,
    statisticsItems,
    storedSetting,
    upAxisLabel,
    upAxisMatrix,
    wheelZoom,
} from "../../../web/js/model-viewer-logic.js";

const de = (german) => german;

// A blob as the native side writes it: header, zero fill to 4, vertex floats, u32 indices.
function blob(header, { vertexBytes = 0, indexBytes = 0, extra = 0, headerText } = {}) {
    const text = Buffer.from(headerText ?? JSON.stringify({ vertexByteLength: vertexBytes, indexByteLength: indexBytes, ...header }));
    const start = Math.ceil((8 + text.length) / 4) * 4;
    const out = new Uint8Array(start + vertexBytes + indexBytes + extra);
    out.set(Buffer.from("KVS1"));
    new DataView(out.buffer).setUint32(4, text.length, true);
    out.set(text, 8);
    return out;
}

test("blob layout faults are refused with their messages", () => {
    const incomplete = "Die 3D-Viewerdaten sind unvollständig.";
    const invalid = "Das 3D-Viewerformat ist ungültig.";
    const good = blob({}, { vertexBytes: 24, indexBytes: 12 });
    const wrongMagic = good.slice();
    wrongMagic[0] = 0x4a;
    const longHeader = good.slice();
    new DataView(longHeader.buffer).setUint32(4, 4096, true);
    const cases = [
        [new Uint8Array(7), incomplete],
        [blob({}, { vertexBytes: 24, indexBytes: 12, extra: 1 }), incomplete],
        [blob({ vertexByteLength: 1.5 }), incomplete],
        [wrongMagic, invalid],
        [longHeader, invalid],
        [blob({}, { headerText: "{nope" }), invalid],
    ];
    for (const [bytes, message] of cases) assert.throws(() => parseViewerScene(bytes, de), { message });
});

test("views start after the padded header and share the answer's memory", () => {
    // A header of 4k + 1 bytes leaves three fill bytes before the vertex data.
    let text = JSON.stringify({ vertexByteLength: 24, indexByteLength: 12, format: "stl" });
    while (text.length % 4 !== 1) text += " ";
    const bytes = blob({}, { vertexBytes: 24, indexBytes: 12, headerText: text });
    const scene = parseViewerScene(bytes.buffer, de);
    assert.equal(scene.format, "stl");
    assert.equal(scene.vertexBytes.byteOffset, 8 + text.length + 3);
    assert.equal(scene.indexBytes.byteOffset, scene.vertexBytes.byteOffset + 24);
    assert.equal(scene.vertexBytes.buffer, bytes.buffer, "an ArrayBuffer is not copied");
    const backing = new Uint8Array(bytes.length + 8);
    backing.set(bytes, 8);
    assert.equal(parseViewerScene(backing.subarray(8), de).vertexBytes.buffer, backing.buffer, "nor is a typed view");
    assert.equal(parseViewerScene(Array.from(bytes), de).vertexBytes.byteLength, 24, "an array of byte values");
    // A header that is no object carries no lengths.
    assert.throws(() => parseViewerScene(blob({}, { headerText: "1" }), de), { message: "Die 3D-Viewerdaten sind unvollständig." });
});

test("scene data and draw ranges", () => {
    const scene = (extra) => ({ primitiveMode: "triangles", vertexCount: 3, primitiveCount: 2, vertexBytes: new Uint8Array(72), indexBytes: new Uint8Array(24), ...extra });
    assert.throws(() => checkSceneData(scene({ primitiveMode: "points" }), de), { message: "Der 3D-Viewermodus ist ungültig." });
    assert.throws(() => checkSceneData(scene({ vertexStrideFloats: 7 }), de), { message: "Das 3D-Vertexformat ist ungültig." });
    assert.throws(() => checkSceneData(scene({ vertexCount: 4 }), de), { message: "Die 3D-Viewerdaten sind unvollständig." });
    assert.deepEqual(checkSceneData(scene({}), de), { stride: 6, perPrimitive: 3, indexCount: 6 });

    const bad = "Die 3D-Materialbereiche sind ungültig.";
    const ranges = (list) => drawRanges({ primitiveMode: "triangles", drawRanges: list }, 2, 12, de);
    for (const list of [
        [{ materialIndex: 0, firstIndex: 0, indexCount: 6 }],
        [{ materialIndex: 0, firstIndex: 0, indexCount: 6 }, { materialIndex: 1, firstIndex: 4, indexCount: 6 }],
        [{ materialIndex: 2, firstIndex: 0, indexCount: 12 }],
        [{ materialIndex: 0, firstIndex: 0, indexCount: 6 }, { materialIndex: 1, firstIndex: 6, indexCount: 9 }],
        [{ materialIndex: 0, firstIndex: 0, indexCount: "12" }],
    ])
        assert.throws(() => ranges(list), { message: bad }, JSON.stringify(list));
    assert.equal(ranges([{ materialIndex: 1, firstIndex: 6, indexCount: 6 }, { materialIndex: 0, firstIndex: 0, indexCount: 6 }]).length, 2);
    assert.deepEqual(drawRanges({ primitiveMode: "lines", drawRanges: [{}] }, 1, 8, de), [{ materialIndex: 0, firstIndex: 0, indexCount: 8 }]);
    assert.deepEqual(Array.from(edgeIndices([0, 1, 2])), [0, 1, 1, 2, 2, 0]);
    assert.deepEqual(Array.from(decodeBase64("AAH/")), [0, 1, 255]);
    assert.throws(() => decodeBase64("***"));
});

test("camera clamps, presets and the refine decision", () => {
    let camera = resetCamera();
    for (let i = 0; i < 400; i++) camera = dragRotate(camera, 1, 5);
    assert.equal(camera.pitch, 1.48);
    for (let i = 0; i < 800; i++) camera = dragRotate(camera, 0, -5);
    assert.equal(camera.pitch, -1.48);
    assert.equal(wheelZoom(resetCamera(), -100000).distance, DISTANCE_MIN);
    assert.equal(wheelZoom(resetCamera(), 100000).distance, DISTANCE_MAX);
    const [front, top] = VIEW_PRESETS;
    assert.deepEqual([front.label[0], top.label[0], VIEW_PRESETS[2].label[0]], ["Vorne", "Oben", "Seite"]);
    const panned = { ...resetCamera(), panX: 1, panY: 2, distance: 7 };
    assert.deepEqual(applyPreset(panned, top.items[1]), { yaw: 0, pitch: -Math.PI / 2, distance: 7, panX: 0, panY: 0 });
    assert.equal(shouldRefine({ sampled: true }, 2_000_000), true);
    assert.equal(shouldRefine({ sampled: false }, 2_000_000), false);
    assert.equal(shouldRefine({ sampled: true }, 100_000), false, "a budget equal to the coarse pass");
});

test("up-axis matrices map the source axis onto y", () => {
    const apply = (m, [x, y, z]) => [0, 1, 2].map((r) => m[r] * x + m[4 + r] * y + m[8 + r] * z);
    assert.deepEqual(apply(axisMatrix("z"), [1, 2, 3]), [1, 3, -2]);
    assert.deepEqual(apply(axisMatrix("x"), [1, 2, 3]), [-2, 1, 3]);
    // "auto" shows the scene as delivered; choosing y for a z-up scene turns it back.
    assert.deepEqual(Array.from(upAxisMatrix(effectiveUpAxis("auto", "z"), "z")), Array.from(multiply(axisMatrix("y"), axisMatrix("y"))));
    assert.deepEqual(apply(upAxisMatrix("y", "z"), [1, 3, -2]).map((v) => v + 0), [1, 2, 3]);
    assert.equal(upAxisLabel("auto", "z", de), "Ausrichtung: Automatisch (Z oben)");
    assert.equal(upAxisLabel("x", "y", (d, e) => e), "Orientation: X up");
});

test("stored settings: lists, defaults and the 500-path up-axis map", () => {
    assert.equal(storedSetting("modelViewerDisplayModeStl", null), "white");
    assert.equal(storedSetting("modelViewerDisplayMode", "points"), "solid-edges");
    assert.equal(storedSetting("modelViewerLighting", "bright"), "bright");
    assert.equal(storedSetting("modelViewerBackground", "neon"), "studio");
    assert.deepEqual([...readUpAxisMap("{oops")], []);
    assert.deepEqual([...readUpAxisMap('{"a":"z","b":"w","c":"x"}')], [["a", "z"], ["c", "x"]]);
    let map = readUpAxisMap('{"a.stl":"y"}');
    map = setUpAxis(map, "a.stl", "z", "z");
    assert.equal(map.has("a.stl"), false, "choosing the source axis removes the path");
    for (let i = 0; i < 501; i++) map = setUpAxis(map, `m${i}.stl`, "x", "z");
    assert.equal(map.size, 500);
    assert.equal(map.has("m0.stl"), false);
    map = setUpAxis(map, "m1.stl", "y", "z");
    map = setUpAxis(map, "new.stl", "y", "z");
    assert.equal(map.has("m1.stl"), true, "setting a path again makes it the newest");
    assert.equal(map.has("m2.stl"), false);
});

test("statistics items", () => {
    const items = statisticsItems(
        { format: "stl", vertexCount: 12345, primitiveCount: 100000, sourcePrimitiveCount: 5000000, sampled: true, primitiveMode: "triangles" },
        { refining: true, materials: [null] },
        de,
        "de-DE",
    );
    assert.deepEqual(items.map((i) => [i.value, i.label, Boolean(i.accent)]), [
        ["STL", "Format", false],
        ["12.345", "Punkte", false],
        ["100.000", "Dreiecke", false],
        ["5.000.000", "Quelldreiecke", true],
        ["Neutral", "Darstellung", false],
        ["Vorschau", "Details werden geladen…", true],
    ]);
    const lines = statisticsItems({ primitiveMode: "lines", vertexCount: 2, primitiveCount: 1 }, { refining: false, materials: [{ baseColorTexture: { dataBase64: "AA==" } }] }, de, "en");
    assert.deepEqual(lines.map((i) => i.value), ["3D", "2", "1", "Texturiert"]);
    assert.equal(lines[2].label, "Linien");
});
