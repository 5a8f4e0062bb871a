// The real application under Xvfb plays VP9, H.264, HEVC and AV1 clips: a library granted earlier opens at
// start-up, a click on a clip's tile opens it in the lightbox, the page reports on its console that the media
// engine plays it from the loopback stream (position past 0, the current frame's data at hand), and its
// picture appears on the screen. A clip that does not play here means a GStreamer plugin package is missing.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
    appBinary, collect, desktopSuite, exited, findPixels, grabScreen, hasXdotool, launchApp, noBuild, waitForStderr,
    writeLibraryGrant, xdotool,
} from './desktop.mjs';

// Each clip is one flat colour, so its tile and its picture can be found on the screen.
const CLIPS = [
    { name: 'vp9.webm', codec: ['-c:v', 'libvpx-vp9'], colour: '0xff00ff', is: (r, g, b) => r > 200 && g < 70 && b > 200 },
    { name: 'h264.mp4', codec: ['-c:v', 'libx264'], colour: '0x00ffff', is: (r, g, b) => r < 70 && g > 200 && b > 200 },
    { name: 'hevc.mp4', codec: ['-c:v', 'libx265', '-tag:v', 'hvc1'], colour: '0xffff00', is: (r, g, b) => r > 200 && g > 200 && b < 70 },
    { name: 'av1.webm', codec: ['-c:v', 'libaom-av1', '-cpu-used', '8'], colour: '0x00ff00', is: (r, g, b) => r < 70 && g > 200 && b < 70 },
];

// The screen's box of a colour once it satisfies `wanted`.
async function waitForPixels(display, colour, wanted, timeoutMs) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const box = findPixels(grabScreen(display), colour);
        if (box && wanted(box)) return box;
        if (Date.now() > end) throw new Error(`nothing on screen matched (${JSON.stringify(box)})`);
        await new Promise((r) => setTimeout(r, 250));
    }
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

describe('video playback in the desktop application', { skip: noBuild || (!hasXdotool && 'xdotool is not installed') }, () => {
    const x = desktopSuite('kestrova-video-');

    test('VP9, H.264, HEVC and AV1 clips stream from the loopback endpoint and play in the lightbox', async () => {
        const library = path.join(x.dir, 'library');
        await mkdir(library);
        for (const clip of CLIPS) {
            execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `color=c=${clip.colour}:s=320x240:rate=25`,
                '-t', '8', ...clip.codec, '-pix_fmt', 'yuv420p', path.join(library, clip.name)]);
        }
        const configDir = path.join(x.dir, 'config');
        const folder = writeLibraryGrant(configDir, library);
        const xdo = (...args) => xdotool(x.display, args);

        const app = launchApp(appBinary, x.display, configDir, path.join(x.dir, 'cache'));
        const { errors } = collect(app);
        try {
            await waitForStderr(errors, new RegExp(`Directory scanned: ${escapeRegExp(folder)}$`), 90000);
            for (const clip of CLIPS) {
                const tile = await waitForPixels(x.display, clip.is, (box) => box.count >= 200, 60000);
                const cx = String(Math.round(tile.left + tile.width / 2));
                const cy = String(Math.round(tile.top + tile.height / 2));
                assert.ok(xdo('mousemove', '--sync', cx, cy, 'click', '1').ok);

                const line = await waitForStderr(errors, new RegExp(`▶️ Video playing: ${escapeRegExp(clip.name)} `), 60000);
                const played = /· t=([\d.]+) s · readyState (\d) · (\w+)/.exec(line);
                assert.ok(played, line);
                assert.ok(Number(played[1]) > 0, line);
                assert.ok(Number(played[2]) >= 2, line);
                assert.equal(played[3], 'stream', `${clip.name} played from the loopback endpoint, not the byte fallback`);
                // The decoded picture is on the screen at the clip's own size (the tile was a square crop).
                const clipSized = (box) => Math.abs(box.width - 320) <= 4 && Math.abs(box.height - 240) <= 4;
                await waitForPixels(x.display, clip.is, clipSized, 20000);

                // Back to the gallery for the next clip.
                const win = xdo('search', '--onlyvisible', '--pid', String(app.pid)).out.split('\n')[0];
                assert.ok(win && xdo('windowfocus', '--sync', win).ok && xdo('key', 'Escape').ok);
                await waitForPixels(x.display, clip.is, (box) => Math.abs(box.width - tile.width) <= 4, 20000);
            }
        } finally {
            app.kill('SIGTERM');
            await exited(app);
        }
        assert.ok(!errors.join('').includes('AddressSanitizer'), errors.join(''));
    });
});
