// The real application under Xvfb plays a VP9 WebM: a library granted earlier opens at start-up, a click
// on the video's tile opens it in the lightbox, and the page reports on its console that the media engine
// plays it from the loopback stream (position past 0, at least the current frame's data at hand).
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { collect, exited, findPixels, grabScreen, launchApp, startXvfb, waitForStderr, writeLibraryGrant } from './desktop.mjs';

const buildDir = process.env.KESTROVA_BUILD_DIR;
const appBinary = buildDir && path.join(buildDir, 'src/app/kestrova');
const hasXdotool = spawnSync('sh', ['-c', 'command -v xdotool'], { stdio: 'ignore' }).status === 0;

// The clip is one flat magenta, so its thumbnail and its picture can be found on the screen.
const magenta = (r, g, b) => r > 200 && g < 70 && b > 200;

async function waitForPixels(display, test, minCount, timeoutMs) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const box = findPixels(grabScreen(display), test);
        if (box && box.count >= minCount) return box;
        if (Date.now() > end) throw new Error(`nothing on screen matched (${JSON.stringify(box)})`);
        await new Promise((r) => setTimeout(r, 250));
    }
}

describe('video playback in the desktop application', {
    skip: (!buildDir && 'KESTROVA_BUILD_DIR is not set') || (!hasXdotool && 'xdotool is not installed'),
}, () => {
    let x;
    let dir;
    before(async () => {
        x = await startXvfb();
        dir = await mkdtemp(path.join(tmpdir(), 'kestrova-video-'));
    });
    after(async () => {
        x?.xvfb.kill('SIGTERM');
        if (dir) await rm(dir, { recursive: true, force: true });
    });

    test('a VP9 WebM streams from the loopback endpoint and plays in the lightbox', async () => {
        const library = path.join(dir, 'library');
        await mkdir(library);
        execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0xff00ff:s=320x240:rate=25',
            '-t', '8', '-c:v', 'libvpx-vp9', '-pix_fmt', 'yuv420p', path.join(library, 'clip.webm')]);
        const configDir = path.join(dir, 'config');
        const folder = writeLibraryGrant(configDir, library);

        const app = launchApp(appBinary, x.display, configDir, path.join(dir, 'cache'));
        const { errors } = collect(app);
        try {
            await waitForStderr(errors, new RegExp(`Directory scanned: ${folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`), 90000);
            const tile = await waitForPixels(x.display, magenta, 200, 60000);
            const cx = String(Math.round(tile.left + tile.width / 2));
            const cy = String(Math.round(tile.top + tile.height / 2));
            const env = { ...process.env, DISPLAY: x.display };
            assert.equal(spawnSync('xdotool', ['mousemove', '--sync', cx, cy, 'click', '1'], { env, timeout: 20000 }).status, 0);

            const line = await waitForStderr(errors, /▶️ Video playing: /, 60000);
            const played = /▶️ Video playing: (.+) · t=([\d.]+) s · readyState (\d) · (\w+)/.exec(line);
            assert.ok(played, line);
            assert.equal(played[1], 'clip.webm');
            assert.ok(Number(played[2]) > 0, line);
            assert.ok(Number(played[3]) >= 2, line);
            assert.equal(played[4], 'stream', 'played from the loopback endpoint, not the byte fallback');
            // The decoded picture is on the screen at the clip's own size (the tile was a square crop).
            const shown = await waitForPixels(x.display, magenta, 1, 20000);
            assert.ok(Math.abs(shown.width - 320) <= 4 && Math.abs(shown.height - 240) <= 4, JSON.stringify({ tile, shown }));
        } finally {
            app.kill('SIGTERM');
            await exited(app);
        }
        assert.ok(!errors.join('').includes('AddressSanitizer'), errors.join(''));
    });
});
