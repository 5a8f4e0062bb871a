// The real application under Xvfb opens a generated STL in its 3D viewer: a library granted earlier opens at
// start-up, a click on the model's tile opens the viewer, the page logs its first frame (format and counts),
// and the model's light-grey pixels appear inside the stage's dark studio background on the screen.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
    appBinary, collect, desktopSuite, exited, findPixels, grabScreen, hasXdotool, launchApp, noBuild, waitForStderr,
    writeLibraryGrant, xdotool,
} from './desktop.mjs';

// A binary STL of a ridged n x n grid, so the flat-shaded thumbnail and the viewer both show shading.
function ridgedStl(n) {
    const out = Buffer.alloc(84 + 50 * 2 * n * n);
    out.writeUInt32LE(2 * n * n, 80);
    let at = 84;
    const p = (x, y) => [x, y, (x % 2) * 0.6];
    for (let y = 0; y < n; y++)
        for (let x = 0; x < n; x++)
            for (const t of [[p(x, y), p(x + 1, y), p(x + 1, y + 1)], [p(x, y), p(x + 1, y + 1), p(x, y + 1)]]) {
                t.flat().forEach((v, k) => out.writeFloatLE(v, at + 12 + 4 * k));
                at += 50;
            }
    return out;
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

async function waitFor(find, timeoutMs, what) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const found = find();
        if (found) return found;
        if (Date.now() > end) throw new Error(`${what} did not appear on the screen`);
        await new Promise((r) => setTimeout(r, 250));
    }
}

describe('the 3D viewer in the desktop application', { skip: noBuild || (!hasXdotool && 'xdotool is not installed') }, () => {
    const x = desktopSuite('kestrova-model-');

    test('a generated STL opens from its tile and its pixels appear inside the stage', async () => {
        const library = path.join(x.dir, 'library');
        await mkdir(library);
        await writeFile(path.join(library, 'part.stl'), ridgedStl(12));
        const configDir = path.join(x.dir, 'config');
        const folder = writeLibraryGrant(configDir, library);
        const app = launchApp(appBinary, x.display, configDir, path.join(x.dir, 'cache'));
        const { errors } = collect(app);
        try {
            await waitForStderr(errors, new RegExp(`Directory scanned: ${escapeRegExp(folder)}$`), 90000);
            // The thumbnail's flat teal shading.
            const teal = (r, g, b) => r < 90 && g > 110 && b > 0.75 * g && b <= g + 5 && g - r > 80;
            const tile = await waitFor(() => {
                const box = findPixels(grabScreen(x.display), teal);
                return box && box.count >= 150 ? box : null;
            }, 60000, 'the model thumbnail');
            const cx = String(Math.round(tile.left + tile.width / 2));
            const cy = String(Math.round(tile.top + tile.height / 2));
            assert.ok(xdotool(x.display, ['mousemove', '--sync', cx, cy, 'click', '1']).ok);

            const line = await waitForStderr(errors, /3D viewer frame: stl \d+ vertices 288 triangles/, 60000);
            assert.match(line, /stl/);
            // The studio stage's dark blue, and the white model's light grey inside its box.
            const stage = await waitFor(() => {
                const box = findPixels(grabScreen(x.display), (r, g, b) => r < 30 && g > 18 && g < 45 && b > 35 && b < 65);
                return box && box.width > 300 && box.height > 200 ? box : null;
            }, 30000, 'the viewer stage');
            const screen = grabScreen(x.display);
            let inside = 0;
            for (let y = stage.top; y <= stage.bottom; y += 2)
                for (let px = stage.left; px <= stage.right; px += 2) {
                    const i = (y * screen.width + px) * 3;
                    const [r, g, b] = [screen.data[i], screen.data[i + 1], screen.data[i + 2]];
                    if (r > 120 && Math.abs(r - g) < 16 && Math.abs(g - b) < 16) inside += 1;
                }
            assert.ok(inside > 200, `light-grey model pixels inside the stage ${JSON.stringify(stage)}: ${inside}`);
        } finally {
            app.kill('SIGTERM');
            await exited(app);
        }
        assert.ok(!errors.join('').includes('AddressSanitizer'), errors.join(''));
    });
});
