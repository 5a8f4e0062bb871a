import assert from "node:assert/strict";
import { test } from "node:test";
import { classify, GPANO_NAMESPACE } from "../../../web/js/panorama-view.js";

const gpano = (values) => ({
    imageIoEntries: Object.entries(values).map(([name, value]) => ({ namespace: GPANO_NAMESPACE, name, value })),
});

test("sizes alone offer spheres at 2:1 and wide strips from 2.5:1", () => {
    const cases = [
        [6000, 3000, "sphere"],
        [6000, 3100, null],
        [7500, 3000, "wide"],
        [4000, 3000, null],
        [0, 3000, null],
    ];
    for (const [w, h, mode] of cases) {
        const spec = classify(undefined, w, h);
        assert.equal(spec?.mode ?? null, mode, `${w}x${h}`);
        if (spec) assert.deepEqual([spec.automatic, spec.crop, spec.yaw, spec.pitch], [false, [0, 0, 1, 1], 0, 0]);
    }
});

test("a Photo Sphere with a cropped area opens at its crop, automatically unless the file says no", () => {
    const sphere = {
        ProjectionType: "equirectangular",
        FullPanoWidthPixels: "8000",
        FullPanoHeightPixels: "4000",
        CroppedAreaLeftPixels: "0",
        CroppedAreaTopPixels: "1000",
        CroppedAreaImageWidthPixels: "8000",
        CroppedAreaImageHeightPixels: "2000",
    };
    const spec = classify(gpano(sphere), 4000, 1000);
    assert.deepEqual(spec, { mode: "sphere", automatic: true, crop: [0, 0.25, 1, 0.5], yaw: 0, pitch: 0 });
    assert.equal(classify(gpano({ ...sphere, UsePanoramaViewer: "False" }), 4000, 1000).automatic, false);

    // Missing or inconsistent crops are not offered at all, even at exactly 2:1.
    const { CroppedAreaTopPixels, ...partial } = sphere;
    assert.equal(classify(gpano(partial), 8000, 4000), null);
    assert.equal(classify(gpano({ ...sphere, CroppedAreaTopPixels: "2500" }), 8000, 4000), null);
    assert.equal(classify(gpano({ ...sphere, FullPanoHeightPixels: "3000" }), 4000, 1000), null);
});
