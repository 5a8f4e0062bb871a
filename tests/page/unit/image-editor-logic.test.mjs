import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import {
    applyTone,
    correctedSize,
    cropForMode,
    cropOutputSize,
    degreeLabel,
    fineRotationSize,
    moveCrop,
    percentLabel,
    perspectiveRow,
    resizeCrop,
    toneColour,
} from "../../../web/js/image-editor-logic.js";

const KEYS = ["brightness", "contrast", "saturation", "shadows", "highlights"];
const named = (values) => Object.fromEntries(KEYS.map((k, i) => [k, values[i]]));

// The native cube test reads the same table.
test("tone colours match the table the native renderer is checked against", () => {
    const { cases } = JSON.parse(readFileSync(new URL("../../support/fixtures/tone_cases.json", import.meta.url)));
    assert.ok(cases.length > 50);
    for (const c of cases) {
        const out = toneColour(...c.node.map((n) => n / 31), named(c.parameters)).map((v) => v * 255);
        out.forEach((v, i) => assert.ok(Math.abs(v - c.expected[i]) <= 0.5, `${JSON.stringify(c)} channel ${i}: ${v}`));
    }
});

test("the tabulated pixel loop stays within 1/255 of the formula; all zero copies the pixels", () => {
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const source = new Uint8ClampedArray(4 * 4096).map(() => Math.floor(random() * 256));
    for (let i = 0; i < 256; i++) source.set([i, i, i, 255], i * 4); // the whole grey ramp
    const target = new Uint8ClampedArray(source.length);
    applyTone(source, target, named([0, 0, 0, 0, 0]));
    assert.deepEqual(target, source);
    for (const values of [[0.6, -0.4, 0.8, 0.5, -0.7], [-1, 1, -1, -1, 1], [0.15, 0.22, 0.12, 0.2, 0.12]]) {
        const p = named(values);
        applyTone(source, target, p);
        for (let i = 0; i < source.length; i += 4) {
            const expected = toneColour(source[i] / 255, source[i + 1] / 255, source[i + 2] / 255, p).map((v) => Math.round(v * 255));
            for (let c = 0; c < 3; c++) assert.ok(Math.abs(target[i + c] - expected[c]) <= 1, `${values} pixel ${i / 4} channel ${c}`);
            assert.equal(target[i + 3], source[i + 3]);
        }
    }
});

test("fine rotation, perspective and crop sizes follow the native plan", () => {
    assert.deepEqual(fineRotationSize(4000, 3000, 0), { width: 4000, height: 3000 });
    assert.deepEqual(fineRotationSize(1, 3000, 5), { width: 1, height: 3000 });
    assert.deepEqual(fineRotationSize(4000, 3000, -3), fineRotationSize(4000, 3000, 3));
    const turned = fineRotationSize(4000, 3000, 3);
    assert.ok(Math.abs(turned.width / turned.height - 4 / 3) < 0.001 && turned.width < 4000);
    // v = 1 insets each side by 0.42 of the width, so the picture grows to H / 0.58.
    assert.deepEqual(correctedSize(580, 580, { rotationDegrees: 0, verticalPerspective: 1 }), { width: 580, height: 1000 });
    assert.deepEqual(correctedSize(580, 580, { rotationDegrees: 0, verticalPerspective: -1 }), { width: 580, height: 1000 });
    assert.deepEqual(cropOutputSize({ width: 1000, height: 500 }, { width: 0.3333, height: 0.0001 }), { width: 333, height: 1 });
});

test("perspective rows: a positive value narrows the top strip, a negative one the bottom", () => {
    const W = 1000;
    const H = 500;
    const q = 0.42 * 0.5 ** 1.35;
    const top = perspectiveRow(0, 800, 0.5, W, H);
    const bottom = perspectiveRow(799, 800, 0.5, W, H);
    assert.ok(Math.abs(top.sourceX - q * W) < 1e-9 && Math.abs(top.sourceWidth - (1 - 2 * q) * W) < 1e-9 && top.sourceY === 0);
    assert.deepEqual([bottom.sourceX, bottom.sourceWidth, bottom.sourceY], [0, W, H - 1]);
    const flippedTop = perspectiveRow(0, 800, -0.5, W, H);
    const flippedBottom = perspectiveRow(799, 800, -0.5, W, H);
    assert.deepEqual([flippedTop.sourceX, flippedTop.sourceWidth, flippedTop.sourceY], [0, W, 0]);
    assert.ok(Math.abs(flippedBottom.sourceX - q * W) < 1e-9 && flippedBottom.sourceY === H - 1);
});

test("crop modes centre their aspect; moves stay inside; corner drags keep the aspect and the minimum", () => {
    const cases = [
        ["square", 2, { x: 0.25, y: 0, width: 0.5, height: 1 }],
        ["sixteen-nine", 4 / 3, { x: 0, y: 0.125, width: 1, height: 0.75 }],
        ["original", 1.5, { x: 0, y: 0, width: 1, height: 1 }],
    ];
    for (const [mode, outputAspect, expected] of cases) {
        const rect = cropForMode(mode, outputAspect, { x: 0.1, y: 0.1, width: 0.2, height: 0.2 });
        for (const k of Object.keys(expected)) assert.ok(Math.abs(rect[k] - expected[k]) < 1e-12, `${mode} ${k}`);
    }
    assert.deepEqual(cropForMode("free", 2, { x: 0.1, y: 0.2, width: 0.3, height: 0.4 }), { x: 0.1, y: 0.2, width: 0.3, height: 0.4 });
    assert.deepEqual(moveCrop({ x: 0.5, y: 0.5, width: 0.5, height: 0.5 }, 0.4, -0.9), { x: 0.5, y: 0, width: 0.5, height: 0.5 });

    // 16:9 on a 4:3 picture, dragged far past the bottom right: stops at the edge, aspect kept.
    const start = { x: 0.1, y: 0.1, width: 0.4, height: 0.3 };
    const options = { aspect: 16 / 9, outputAspect: 4 / 3, min: { width: 0.05, height: 0.05 } };
    const grown = resizeCrop(start, "se", { x: 3, y: 3 }, options);
    assert.ok(Math.abs(grown.width / grown.height - (16 / 9) * (3 / 4)) < 1e-9);
    assert.ok(grown.x + grown.width <= 1 + 1e-12 && grown.y + grown.height <= 1 + 1e-12);
    assert.ok(Math.abs(grown.x + grown.width - 1) < 1e-9 || Math.abs(grown.y + grown.height - 1) < 1e-9, "touches an edge");
    const shrunk = resizeCrop(start, "nw", { x: 1, y: 1 }, options);
    assert.ok(shrunk.width >= 0.05 - 1e-12 && shrunk.height >= 0.05 - 1e-12, JSON.stringify(shrunk));
    assert.ok(Math.abs(shrunk.x + shrunk.width - 0.5) < 1e-12, "the opposite corner stays");
    // Free: the dragged edges follow the pointer, never closer than the minimum.
    const free = resizeCrop(start, "ne", { x: 0.05, y: 0.95 }, { min: { width: 0.05, height: 0.05 } });
    const expected = { x: 0.1, y: 0.35, width: 0.05, height: 0.05 };
    for (const k of Object.keys(expected)) assert.ok(Math.abs(free[k] - expected[k]) < 1e-12, `${k}: ${free[k]}`);
});

test("slider labels", () => {
    assert.deepEqual([0, 12, -7].map(percentLabel), ["0", "+12", "-7"]);
    assert.deepEqual([0, 2, -1.25, -0.01].map(degreeLabel), ["0.0°", "+2.0°", "-1.3°", "0.0°"]);
});
