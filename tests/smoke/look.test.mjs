// The real application under Xvfb, photographed for a person to look at: the library with its folder tree
// and gallery, and the lightbox, in English and in Japanese, and the library in a dark theme chosen in the
// settings. The pictures are kept in test-results/look
// (not compared pixel by pixel). Ctrl+W closes the window as the window menu's "Close Window" does.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdir, stat } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
    appBinary, collect, desktopSuite, exited, findPixels, grabScreen, hasXdotool, launchApp, noBuild, waitForStderr,
    writeLibraryGrant, xdotool,
} from './desktop.mjs';

const shots = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../test-results/look');
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

async function photograph(display, name) {
    const file = path.join(shots, `${name}.png`);
    const grab = spawn('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', '1600x1000', '-i', display, '-frames:v', '1', '-y', file],
        { stdio: 'ignore' });
    assert.equal(await exited(grab), 0);
    assert.ok((await stat(file)).size > 1000, `${name} has content`);
}

// A magenta picture, so its tile can be found on the screen.
const isMagenta = (r, g, b) => r > 200 && g < 70 && b > 200;
async function waitForPixels(display, colour, wanted, timeoutMs) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const box = findPixels(grabScreen(display), colour);
        if (box && wanted(box)) return box;
        if (Date.now() > end) throw new Error(`nothing on screen matched (${JSON.stringify(box)})`);
        await new Promise((r) => setTimeout(r, 250));
    }
}

describe('the finished look in the desktop application', { skip: noBuild || (!hasXdotool && 'xdotool is not installed') }, () => {
    const x = desktopSuite('kestrova-look-');

    for (const { language, env } of [
        { language: 'en', env: { LANG: 'en_US.UTF-8', LANGUAGE: 'en_US' } },
        { language: 'ja', env: { LANG: 'ja_JP.UTF-8', LANGUAGE: 'ja' } },
    ]) {
        test(`library, folder tree and lightbox are photographed (${language}); Ctrl+W closes the window`, async () => {
            await mkdir(shots, { recursive: true });
            const library = path.join(x.dir, `library-${language}`);
            for (const folder of ['Familie', '2023-03 Berlin', '2023-03 Berlin/Tag 2']) await mkdir(path.join(library, folder), { recursive: true });
            const ffmpeg = (...args) => execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...args]);
            ffmpeg('-f', 'lavfi', '-i', 'color=c=0xff00ff:s=640x480', '-frames:v', '1', path.join(library, 'Familie', 'magenta.jpg'));
            for (const [i, folder] of ['Familie', '2023-03 Berlin', '2023-03 Berlin/Tag 2'].entries())
                ffmpeg('-f', 'lavfi', '-i', `color=c=0x808080:s=${480 + i * 40}x320`, '-frames:v', '1', path.join(library, folder, `bild-${i}.jpg`));
            const configDir = path.join(x.dir, `config-${language}`);
            const folder = writeLibraryGrant(configDir, library);
            const xdo = (...args) => xdotool(x.display, args);

            const app = launchApp(appBinary, x.display, configDir, path.join(x.dir, `cache-${language}`), env);
            const { errors } = collect(app);
            try {
                await waitForStderr(errors, new RegExp(`Directory scanned: ${escapeRegExp(folder)}$`), 90000);
                const tile = await waitForPixels(x.display, isMagenta, (box) => box.count >= 200, 60000);
                await photograph(x.display, `${language}-library`);

                const cx = String(Math.round(tile.left + tile.width / 2));
                const cy = String(Math.round(tile.top + tile.height / 2));
                assert.ok(xdo('mousemove', '--sync', cx, cy, 'click', '1').ok);
                // The lightbox shows the 640 px picture; the gallery's tile and its blurred backdrop stay narrower.
                await waitForPixels(x.display, isMagenta, (box) => box.width >= 560, 20000);
                await photograph(x.display, `${language}-lightbox`);

                const win = xdo('search', '--onlyvisible', '--pid', String(app.pid)).out.split('\n')[0];
                assert.ok(win && xdo('windowfocus', '--sync', win).ok && xdo('key', 'Escape').ok);
                await waitForPixels(x.display, isMagenta, (box) => box.width < 560, 20000);
                assert.ok(xdo('key', 'ctrl+w').ok);
                const end = Date.now() + 20000;
                while (xdo('search', '--onlyvisible', '--pid', String(app.pid)).out && Date.now() < end) await new Promise((r) => setTimeout(r, 200));
                assert.equal(xdo('search', '--onlyvisible', '--pid', String(app.pid)).out, '', 'Ctrl+W closed the window');
            } finally {
                app.kill('SIGTERM');
                await exited(app);
            }
            assert.ok(!errors.join('').includes('AddressSanitizer'), errors.join(''));
        });
    }

    // A second theme, chosen as a person would: the settings button at the header's right end, the walnut
    // swatch, Save. The choice is the page's own stored setting, so it is made inside the app.
    test('the library is photographed in the dark walnut theme', async () => {
        await mkdir(shots, { recursive: true });
        const library = path.join(x.dir, 'library-walnut');
        await mkdir(path.join(library, 'Familie'), { recursive: true });
        const ffmpeg = (...args) => execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...args]);
        ffmpeg('-f', 'lavfi', '-i', 'color=c=0xff00ff:s=640x480', '-frames:v', '1', path.join(library, 'Familie', 'magenta.jpg'));
        ffmpeg('-f', 'lavfi', '-i', 'color=c=0x808080:s=480x320', '-frames:v', '1', path.join(library, 'bild.jpg'));
        const configDir = path.join(x.dir, 'config-walnut');
        const folder = writeLibraryGrant(configDir, library);
        const xdo = (...args) => xdotool(x.display, args);
        const app = launchApp(appBinary, x.display, configDir, path.join(x.dir, 'cache-walnut'), { LANG: 'en_US.UTF-8', LANGUAGE: 'en_US' });
        const { errors } = collect(app);
        const click = (left, top) => assert.ok(xdo('mousemove', '--sync', String(Math.round(left)), String(Math.round(top)), 'click', '1').ok);
        try {
            await waitForStderr(errors, new RegExp(`Directory scanned: ${escapeRegExp(folder)}$`), 90000);
            await waitForPixels(x.display, isMagenta, (box) => box.count >= 200, 60000);
            const win = xdo('search', '--onlyvisible', '--pid', String(app.pid)).out.split('\n')[0];
            const geometry = xdo('getwindowgeometry', '--shell', win).out;
            const value = (key) => Number(new RegExp(`^${key}=(\\d+)$`, 'm').exec(geometry)[1]);
            click(value('X') + value('WIDTH') - 37, value('Y') + 64);
            // The walnut swatch is the largest patch of that brown; the moss swatch and a card's border hold some
            // too, so the click goes near the patch's lower right end.
            const walnut = (r, g, b) => r > 70 && r < 130 && g > 40 && g < 85 && b > 20 && b < 60 && r - b > 35;
            const swatch = await waitForPixels(x.display, walnut, (box) => box.count >= 500, 20000);
            click(swatch.right - 60, swatch.bottom - 16);
            // Save is the walnut-filled button at the dialog's lower right, the lowest patch of the new accent.
            const accent = (r, g, b) => Math.abs(r - 146) < 14 && Math.abs(g - 95) < 14 && Math.abs(b - 58) < 14;
            const save = await waitForPixels(x.display, accent, (box) => box.bottom > swatch.bottom + 150, 20000);
            const screen = grabScreen(x.display);
            let lowest = null;
            for (let y = save.bottom; y > swatch.bottom + 150 && !lowest; y -= 1)
                for (let left = save.right; left >= save.left; left -= 1) {
                    const i = (y * screen.width + left) * 3;
                    if (accent(screen.data[i], screen.data[i + 1], screen.data[i + 2])) {
                        lowest = { left, top: y };
                        break;
                    }
                }
            assert.ok(lowest, 'the save button shows in the new accent');
            click(lowest.left - 20, lowest.top - 8);
            // The dialog is gone with its button; the page keeps the walnut header.
            const pixel = (screen, left, top) => screen.data.subarray((top * screen.width + left) * 3, (top * screen.width + left) * 3 + 3);
            const end = Date.now() + 20000;
            while (accent(...pixel(grabScreen(x.display), lowest.left, lowest.top)) && Date.now() < end)
                await new Promise((r) => setTimeout(r, 200));
            assert.ok(!accent(...pixel(grabScreen(x.display), lowest.left, lowest.top)), 'the settings dialog closed');
            await photograph(x.display, 'en-walnut-library');
            const [r, g, b] = pixel(grabScreen(x.display), value('X') + 480, value('Y') + 64);
            assert.ok(r < 120 && r > b, `the header is dark walnut (${r}, ${g}, ${b})`);

            const tile = await waitForPixels(x.display, isMagenta, (box) => box.count >= 200, 20000);
            click(tile.left + tile.width / 2, tile.top + tile.height / 2);
            await waitForPixels(x.display, isMagenta, (box) => box.width >= 560, 20000);
            await photograph(x.display, 'en-walnut-lightbox');
        } finally {
            app.kill('SIGTERM');
            await exited(app);
        }
    });
});
